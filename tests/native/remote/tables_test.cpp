// The remote server's pure parts, as tables: response heads, command decoding, request framing and parsing,
// tokens and routes. No sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "remote/command.hpp"
#include "remote/http.hpp"
#include "remote/page.hpp"
#include "remote/request.hpp"
#include "remote/shared.hpp"

using framework::Json;
using namespace quillbarrow_lib::remote;

namespace {

// Reads in binary mode so that line endings come back untouched, which a byte-for-byte comparison
// needs. A file that cannot be opened raises no error here: nothing is streamed and the result is
// an empty string, so callers need a separate check that there was something to compare.
std::string file_bytes(const std::string& relative) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Forty bytes long, well over the sixteen that a stored token needs before it can authorise
// anything. It must not contain a run of six zeros, because post_of_size searches its head for
// that placeholder.
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

}  // namespace

// ---- Response heads ---------------------------------------------------------------------------------------

TEST(RemoteResponses, HeadsByteForByte) {
  EXPECT_EQ(response_head(202, kJsonContentType, 11),
            "HTTP/1.1 202 Accepted\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  // Traced through the sum: 125 fixed bytes, 3 for the digits, 8 for "Accepted", 31 for the JSON
  // content type and 2 for "11" make 169. Changing or adding a header moves the fixed part and
  // must be reflected in both size checks.
  EXPECT_EQ(response_head(202, kJsonContentType, 11).size(), 169u);
  // The fixed text is 125 bytes; the rest is the digits, the phrase, the type and the length.
  EXPECT_EQ(response_head(500, "", 0).size(), 125u + 3 + 5 + 1);
  EXPECT_EQ(response_head(413, "text/plain", kTooLargeBody.size()),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");

  // The last three rows pin the fallback: a code without a phrase of its own gets "Error", whether
  // it is a real status such as 201 or not a status at all, such as 0.
  const std::pair<int, const char*> phrases[] = {{200, "OK"},
                                                 {202, "Accepted"},
                                                 {401, "Unauthorized"},
                                                 {404, "Not Found"},
                                                 {413, "Payload Too Large"},
                                                 {422, "Unprocessable Entity"},
                                                 {503, "Service Unavailable"},
                                                 {500, "Error"},
                                                 {201, "Error"},
                                                 {0, "Error"}};
  for (auto [status, phrase] : phrases) {
    // The type and length are arbitrary here, since only the status line is compared: the text up
    // to the first CRLF.
    std::string head = response_head(static_cast<std::uint16_t>(status), "x", 0);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 " + std::to_string(status) + " " + phrase);
  }
}

TEST(RemoteResponses, CompactJsonBodies) {
  EXPECT_EQ(kTooLargeBody.size(), 25u);
  EXPECT_EQ(*compact_json(Json{{"ok", true}}), R"({"ok":true})");
  EXPECT_EQ(compact_json(Json{{"message", "Télécommande désactivée"}})->size(), 41u);
  EXPECT_EQ(*compact_json(Json(nullptr)), "null");
  // Members in byte order whatever the order sent; only quotes, backslashes and controls are escaped.
  Json button = Json::parse(R"({"soundId":7,"name":"a/é","icon":"🔊","color":null})");
  EXPECT_EQ(*compact_json(button), R"({"color":null,"icon":"🔊","name":"a/é","soundId":7})");
  Json page = Json::parse(R"({"name":"P","id":"page-1","buttons":[]})");
  EXPECT_EQ(*compact_json(page), R"({"buttons":[],"id":"page-1","name":"P"})");
  EXPECT_EQ(*compact_json(Json(std::string("\"\\\b\t\n\f\r\x01\x1f"))), R"("\"\\\b\t\n\f\r\u0001\u001f")");
  EXPECT_EQ(*compact_json(Json::parse("[1.5,-3,0.1]")), "[1.5,-3,0.1]");
  // Text that is not UTF-8 cannot be written.
  EXPECT_FALSE(compact_json(Json(std::string("\xff"))).ok());
}

// ---- Command decoding -------------------------------------------------------------------------------------

TEST(RemoteCommandDecoding, AcceptedBodies) {
  using C = RemoteCommand;
  const std::pair<std::string, C> rows[] = {
      {R"({"action":"play","soundId":42,"volume":80})", C{"play", 42, 80}},
      {R"(["play",42,80])", C{"play", 42, 80}},
      {R"({"action":"stop"})", C{"stop", {}, {}}},
      {R"({"action":"stop","soundId":null,"volume":null})", C{"stop", {}, {}}},
      {R"(["stop",null,null])", C{"stop", {}, {}}},
      {R"({"volume":80,"action":"play","extra":{"a":[1,{"b":null}]}})", C{"play", {}, 80}},
      {R"({"extra":1,"action":"play","extra":[true,false]})", C{"play", {}, {}}},
      {R"({"\u0061ction":"play"})", C{"play", {}, {}}},
      {R"({"action":"play","volume":255})", C{"play", {}, 255}},
      {R"({"action":"play","volume":0})", C{"play", {}, 0}},
      {R"({"action":"play","soundId":9223372036854775807})", C{"play", INT64_MAX, {}}},
      {R"({"action":"play","soundId":-9223372036854775808})", C{"play", INT64_MIN, {}}},
      {R"({"action":"play","soundId":-3})", C{"play", -3, {}}},
      {R"({"action":""})", C{"", {}, {}}},
      {R"({"action":"PLAY"})", C{"PLAY", {}, {}}},
      {"\r\n {\"action\":\"stop\"} \n", C{"stop", {}, {}}},
      {"{ \"action\" :\t\"stop\" , \"soundId\" : 1 }", C{"stop", 1, {}}},
      {R"({"action":"\ud83d\udd0a \u00e9\n"})", C{"\xF0\x9F\x94\x8A \xC3\xA9\n", {}, {}}},
      {R"({"action":"stop","soundId":5,"volume":9})", C{"stop", 5, 9}},
      {R"({"x":"\ud83d\ude00","action":"stop","y":-0,"z":1e2,"w":0.5E-3})", C{"stop", {}, {}}},
  };
  for (const auto& [body, expected] : rows) {
    auto got = decode_remote_command(body);
    // Must be an ASSERT, because the next line dereferences the result. The streamed error text is
    // evaluated only when the assertion fails, so it is not read from a successful result.
    ASSERT_TRUE(got.ok()) << body << ": " << got.error();
    EXPECT_EQ(*got, expected) << body;
  }
}

TEST(RemoteCommandDecoding, RefusedBodies) {
  // Rules that are easy to break: the array form needs exactly three elements; a known key may
  // appear once only, even if both values are null, so presence has to be tracked apart from the
  // value; and numbers are judged by how they are written, so 100.0, 1e2 and -0 are refused
  // although each equals an integer in range. Values under unknown keys are ignored but still have
  // to be valid JSON, which is why "x":01 or a lone surrogate in "x" fails the whole body.
  const std::string rows[] = {
      "",
      "   \r\n",
      "null",
      "\"play\"",
      "42",
      "true",
      "\xEF\xBB\xBF{\"action\":\"stop\"}",  // byte-order mark
      "\f{\"action\":\"stop\"}",            // form feed is not white space
      "\xC2\xA0{\"action\":\"stop\"}",      // no-break space neither
      "{}",
      R"({"Action":"play"})",
      R"({"action":"play","action":"stop"})",
      R"({"action":"play","soundId":null,"soundId":5})",
      R"({"action":"play","volume":null,"volume":null})",
      R"(["stop"])",
      "[]",
      R"(["play",42,80,1])",
      R"(["play",42,80,])",
      R"(["play",42])",
      R"(["play",])",
      R"({"action":"play","volume":256})",
      R"({"action":"play","volume":-1})",
      R"({"action":"play","volume":1.5})",
      R"({"action":"play","volume":100.0})",
      R"({"action":"play","volume":1e2})",
      R"({"action":"play","volume":-0})",
      R"({"action":"play","volume":"50"})",
      R"({"action":"play","soundId":9223372036854775808})",
      R"({"action":"play","soundId":-9223372036854775809})",
      R"({"action":"play","soundId":1.0})",
      R"({"action":"play","soundId":true})",
      R"({"action":"play","soundId":007})",
      R"({"action":"play","soundId":-0})",
      R"({"action":"play","soundId":[1]})",
      R"({"action":5})",
      R"({"action":null})",
      R"({"action":"stop"}x)",
      R"({"action":"stop"}{"action":"stop"})",
      R"({"action":"stop",})",
      R"({"action":"stop" "soundId":1})",
      R"({action:"stop"})",
      R"({"action":"\ud800"})",        // lone leading surrogate
      R"({"action":"\udc00"})",        // lone trailing surrogate
      R"({"action":"\ud800\u0041"})",  // leading surrogate without its pair
      R"({"x":"\ud800","action":"stop"})",
      "{\"action\":\"\xff\"}",                  // invalid UTF-8
      "{\"action\":\"\xC0\xAF\"}",              // overlong
      "{\"action\":\"\xED\xA0\x80\"}",          // encoded surrogate
      "{\"x\":\"\xF4\x90\x80\x80\",\"action\":\"stop\"}",  // beyond U+10FFFF
      "{\"action\":\"a\tb\"}",                  // raw control character
      R"({"action":"\x"})",
      R"({"action":"stop)",
      R"({"action":"stop","x":[1,2})",
      R"({"action":"stop","x":{"a"}})",
      R"({"action":"stop","x":01})",
      R"({"action":"stop","x":1.})",
      R"({"action":"stop","x":tru})",
      R"({"action":"stop","x":[1,]})",
  };
  for (const auto& body : rows) {
    auto got = decode_remote_command(body);
    EXPECT_FALSE(got.ok()) << body;
    // EXPECT_FALSE lets the loop go on after a failure, so the error is read only when there is
    // one. Every refusal has to carry a position, including that of an empty body.
    if (!got.ok()) {
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
  }
}

TEST(RemoteCommandDecoding, DeepUnknownValuesAreSkippedWithoutRecursion) {
  // Deep enough that one stack frame per level could exhaust the stack. The brackets are balanced,
  // so the only difficulty in this body is its depth.
  constexpr int kDepth = 50000;
  std::string deep = R"({"action":"stop","extra":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto got = decode_remote_command(deep);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->action, "stop");

  // Here the deep value comes before "action", so the decoder must also find its way back to the
  // outermost object after 50000 closing braces and go on reading keys there.
  std::string objects = R"({"extra":)";
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}') + R"(,"action":"play"})";
  EXPECT_TRUE(decode_remote_command(objects).ok());

  // Unbalanced depth is refused, not crashed on.
  std::string open = R"({"action":"stop","extra":)" + std::string(kDepth, '[') + "}";
  // The final "}" meets an open "[", so a skipper that only counted depth, without remembering
  // which kind of bracket is open, would not be enough to tell the mismatch.
  EXPECT_FALSE(decode_remote_command(open).ok());
}

TEST(RemoteCommandDecoding, FaultsNameLineAndColumn) {
  // On the second line the two spaces fill columns 1 and 2, "action" with its quotes 3 to 10, the
  // colon 11 and a space 12. Counting from one, the wrongly typed 5 is therefore at column 13.
  auto got = decode_remote_command("{\n  \"action\": 5\n}");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("line 2 column 13"), std::string::npos) << got.error();
}

TEST(RemoteCommandEvent, PayloadHoldsAllThreeKeysInOrder) {
  // An empty field is written as null and not left out, so whoever receives the event can rely on
  // the same keys each time.
  EXPECT_EQ(to_json(RemoteCommand{"stop", {}, {}}).dump(), R"({"action":"stop","soundId":null,"volume":null})");
  // The body lists its keys in the reverse order, which shows that the output order does not
  // depend on what the client sent.
  EXPECT_EQ(to_json(*decode_remote_command(R"({"volume":5,"soundId":-3,"action":"play"})")).dump(),
            R"({"action":"play","soundId":-3,"volume":5})");
  // The extremes must come out as exact integers. A detour through a double would round INT64_MAX,
  // and a volume of 0 must stay distinct from an absent one.
  EXPECT_EQ(to_json(RemoteCommand{"play", INT64_MIN, 0}).dump(),
            R"({"action":"play","soundId":-9223372036854775808,"volume":0})");
  EXPECT_EQ(to_json(RemoteCommand{"play", INT64_MAX, 255}).dump(),
            R"({"action":"play","soundId":9223372036854775807,"volume":255})");
}

// ---- Request framing and parsing ----------------------------------------------------------------------------

namespace {
// A POST whose head and body together are exactly `total` bytes.
std::string post_of_size(std::size_t total) {
  // The six zeros reserve room for the length, so the size of the head is settled before the size
  // of the body is known. For 131072 bytes the head takes 101 and the body 130971. The total must
  // be at least the size of the head, since the subtraction below is unsigned and would wrap.
  std::string head = "POST /api/command?token=" + kToken + " HTTP/1.1\r\nContent-Length: 000000\r\n\r\n";
  std::size_t body = total - head.size();
  char digits[7];
  // Zero padding keeps the number at six characters, so the replacement does not change the size
  // of the head. The seventh byte of the buffer is for the terminating null.
  std::snprintf(digits, sizeof digits, "%06zu", body);
  head.replace(head.find("000000"), 6, digits);
  return head + std::string(body, ' ');
}
}  // namespace

TEST(RemoteRequestFraming, SizeLimit) {
  // The limit itself is still allowed: 131072 bytes can be Complete, and one byte more is
  // TooLarge. The size is decided before completeness, so a finished request followed by one extra
  // byte is refused too.
  std::string exact = post_of_size(MAX_REQUEST_BYTES);
  ASSERT_EQ(exact.size(), 131072u);
  EXPECT_EQ(receive_progress(exact), Progress::Complete);
  EXPECT_EQ(receive_progress(exact + " "), Progress::TooLarge);  // completed by a read that went past the limit
  // Filling the limit without ending the head is not yet an error. The verdict changes only when
  // another byte arrives.
  EXPECT_EQ(receive_progress(std::string(MAX_REQUEST_BYTES, 'a')), Progress::NeedMore);
  EXPECT_EQ(receive_progress(std::string(MAX_REQUEST_BYTES + 1, 'a')), Progress::TooLarge);
  EXPECT_EQ(receive_progress(exact.substr(0, exact.size() - 1)), Progress::NeedMore);
}

TEST(RemoteRequestFraming, CompletenessFollowsContentLength) {
  // The two huge lengths differ by one but end up in opposite places. 18446744073709551615 fits in
  // 64 bits, so the body is still awaited; adding it to the 58 bytes of the head would wrap to 57
  // and make the 61 bytes received look complete, so that sum must not be compared directly. One
  // more does not fit, counts as no length at all, and the head alone completes the request.
  const std::pair<std::string, Progress> rows[] = {
      {"", Progress::NeedMore},
      {"GET / HTTP/1.1\r\n\r", Progress::NeedMore},
      {"GET / HTTP/1.1\r\n\r\n", Progress::Complete},
      {"\r\n\r\n", Progress::Complete},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", Progress::NeedMore},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Progress::Complete},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", Progress::Complete},
      {"POST /x HTTP/1.1\r\n\r\n{\"action\"", Progress::Complete},  // no length: the head alone
      {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc", Progress::NeedMore},
      {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nabc", Progress::Complete},
  };
  for (const auto& [buffer, expected] : rows) EXPECT_EQ(receive_progress(buffer), expected) << buffer;
}

// The server frames a request one read at a time: whatever the sizes of the reads, each read answers what the
// whole buffer received so far answers, and the work stays in proportion to the bytes received.
TEST(RemoteRequestFraming, IncrementalFramingMatchesWholeBuffer) {
  // The rows aim at state kept between reads. In the third one the five body bytes are themselves
  // CRs and LFs, which must not be taken for the end of the head again. The last two cross the
  // size limit, one after a complete request and one without any blank line.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef",
      "POST /x HTTP/1.1\r\ncontent-length: +5\r\n\r\n\r\n\r\n\r",
      "\r\n\r\n",
      "\r\r\n\n\r\n\r\r\n\r\n",  // blank lines that almost match before the real one
      "GET /" + std::string(300, '\xff') + " HTTP/1.1\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
      post_of_size(MAX_REQUEST_BYTES) + "x",
      std::string(MAX_REQUEST_BYTES + 1, '\r'),
  };
  for (const std::string& request : requests) {
    // The small sizes split the four-byte blank line at different places, so a match has to
    // survive from one read to the next. 4096 covers several parts of a request arriving together.
    for (std::size_t read_size : {1u, 2u, 3u, 5u, 4096u}) {
      RequestFramer framer;
      for (std::size_t at = 0; at < request.size();) {
        const std::size_t n = std::min(read_size, request.size() - at);
        const Progress got = framer.feed(std::string_view(request).substr(at, n));
        // Advanced before the comparison, so that the prefix given to receive_progress is exactly
        // what the framer has been fed.
        at += n;
        // A full comparison at every read would be quadratic for the long rows: sample them.
        if (request.size() < 1000 || at % 997 == 0 || got != Progress::NeedMore || at == request.size()) {
          ASSERT_EQ(got, receive_progress(std::string_view(request).substr(0, at)))
              << request.substr(0, 40) << " read " << read_size << " at " << at;
        }
        // Any answer other than NeedMore is final, so nothing more is fed to this framer.
        if (got != Progress::NeedMore) break;
      }
      // Checks that what the framer holds is an unbroken prefix of the input, with nothing lost or
      // reordered, without fixing how much it holds when the request is too large.
      EXPECT_EQ(framer.buffer(), request.substr(0, framer.buffer().size()));
    }
  }
}

TEST(RemoteRequestFraming, SlowHeadIsScannedOnce) {
  // A head that never ends, delivered one byte at a time up to the size limit: the bytes looked at stay a
  // small multiple of the bytes received (a search from the start after each read would look at ~8.6e9).
  std::string head = "GET /api/layout?token=" + kToken + " HTTP/1.1\r\n";
  while (head.size() < MAX_REQUEST_BYTES) head += "X-Slow: \r\n";
  // The loop adds ten bytes at a time and can overshoot by up to nine. Cutting back puts the head
  // exactly on the limit, where each single-byte read must still answer NeedMore.
  head.resize(MAX_REQUEST_BYTES);
  RequestFramer framer;
  for (char c : head) ASSERT_EQ(framer.feed(std::string_view(&c, 1)), Progress::NeedMore);
  // For 131072 bytes this allows 524288 to be examined. The cost is counted, not timed, so the
  // result does not depend on the speed of the machine.
  EXPECT_LE(framer.examined(), 4 * head.size());
  // The blank line does arrive here, but it brings the total to 131076 bytes, and the size limit
  // wins over completeness.
  EXPECT_EQ(framer.feed("\r\n\r\n"), Progress::TooLarge);

  // The same head completed within the limit is read once more, when it ends.
  RequestFramer complete;
  // 100004 bytes in all, comfortably under the limit, so that the end of the head is really
  // processed. That extra pass is why the bound below is five times the size where the unfinished
  // head was held to four.
  const std::string request = head.substr(0, 100000) + "\r\n\r\n";
  Progress last = Progress::NeedMore;
  for (char c : request) last = complete.feed(std::string_view(&c, 1));
  EXPECT_EQ(last, Progress::Complete);
  EXPECT_LE(complete.examined(), 5 * request.size());
}

TEST(RemoteRequestFraming, ContentLengthLines) {
  // Zero stands both for no header and for one that cannot be read. A line that cannot be read is
  // passed over, so "x" then 7 gives 7, while of two valid lines the first wins, so 3 then 7 gives
  // 3. The name must touch both the start of the line and the colon, in any letter case. The value
  // may have blanks around it and a single plus sign, but no minus sign, inner space or
  // hexadecimal form. A bare LF also ends a line.
  const std::pair<std::string, std::uint64_t> rows[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5", 5},
      {"POST / HTTP/1.1\r\ncontent-length:5", 5},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:\t 5 \t", 5},
      {"POST / HTTP/1.1\r\nContent-Length: +5", 5},
      {"POST / HTTP/1.1\r\nContent-Length: \xC2\xA0" "5\xE3\x80\x80", 5},  // Unicode blanks trimmed
      {"POST / HTTP/1.1\r\nContent-Length : 5", 0},
      {"POST / HTTP/1.1\r\n Content-Length: 5", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -5", 0},
      {"POST / HTTP/1.1\r\nContent-Length: ++5", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5x", 0},
      {"POST / HTTP/1.1\r\nContent-Length:", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10", 0},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 7", 7},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 7", 3},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", UINT64_MAX},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", 0},
      {"POST / HTTP/1.1\nContent-Length: 4", 4},
      {"Content-Length: 9", 9},  // the request line is a line like the others
      {"POST / HTTP/1.1\r\nX-Content-Length: 5", 0},
  };
  for (const auto& [head, expected] : rows) EXPECT_EQ(content_length(head), expected) << head;
}

TEST(RemoteRequestParsing, RequestLines) {
  struct Row {
    std::string buffer;
    std::string method, path, query, body;
  };
  // The parser is lenient about the request line. Without a target the path is "/", an empty first
  // line gives an empty method, and what follows the target is ignored. The first "?" starts the
  // query and later ones belong to it. Percent escapes stay as they are, and a byte that is not
  // UTF-8 becomes U+FFFD. The body is all that follows the blank line: with a Content-Length of 2,
  // "{}xyz" is still kept whole.
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", "", ""},
      {"GET\r\n\r\n", "GET", "/", "", ""},
      {"GET /?token=abc HTTP/1.1\r\n\r\n", "GET", "/", "token=abc", ""},
      {"GET / anything at all\r\n\r\n", "GET", "/", "", ""},
      {"get / HTTP/1.1\r\n\r\n", "get", "/", "", ""},
      {"\r\nGET / HTTP/1.1\r\n\r\n", "", "/", "", ""},
      {"GET  \t /api/layout?a=b?c \t HTTP/1.1\r\n\r\n", "GET", "/api/layout", "a=b?c", ""},
      {"GET\xE2\x80\x83/x HTTP/1.1\r\n\r\n", "GET", "/x", "", ""},  // em space separates
      {"GET /%41 HTTP/1.1\r\n\r\n", "GET", "/%41", "", ""},
      {"GET /\xff HTTP/1.1\r\n\r\n", "GET", "/\xEF\xBF\xBD", "", ""},
      {"POST /api/command HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}xyz", "POST", "/api/command", "", "{}xyz"},
  };
  for (const auto& r : rows) {
    auto got = parse_request(r.buffer);
    ASSERT_TRUE(got.ok()) << r.buffer << ": " << got.error();
    EXPECT_EQ(got->method, r.method) << r.buffer;
    EXPECT_EQ(got->path, r.path) << r.buffer;
    EXPECT_EQ(got->query, r.query) << r.buffer;
    EXPECT_EQ(got->body, r.body) << r.buffer;
  }
  // A buffer that starts with the blank line has an empty head and is refused, whatever follows.
  // This differs from the row above that starts with a single CRLF: there the head is not empty,
  // only its first line is.
  EXPECT_EQ(parse_request("\r\n\r\nGET / HTTP/1.1\r\n\r\n").error(), "Requête HTTP vide");
  // Framing would ask for more bytes in this state. The parser has no such answer, so a head
  // without its blank line is an error.
  EXPECT_EQ(parse_request("GET / HTTP/1.1\r\n").error(), "Requête HTTP invalide");
  EXPECT_EQ(parse_request("").error(), "Requête HTTP invalide");
}

TEST(RemoteRequestParsing, LossyDecoding) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(decode_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(decode_lossy("\xC3\xA9"), "\xC3\xA9");
  // Three replacements where the truncated sequence above gives one. E2 82 is the valid start of a
  // character, so it is replaced as a unit; ED cannot be followed by A0, so ED, A0 and 80 are each
  // replaced alone.
  EXPECT_EQ(decode_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RemoteTokens, Extraction) {
  // The first parameter named exactly "token" wins, in lowercase only. Its value runs to the next
  // "&", keeps further "=" signs and is not percent-decoded. "token=" yields an empty value and
  // not nullopt: it was given, and refusing it is left to token_authorises.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"token=abc", "abc"},
      {"a=1&token=abc&token=def", "abc"},
      {"&token=x", "x"},
      {"token=", ""},
      {"token=a=b", "a=b"},
      {"token=%41+b", "%41+b"},
      {"TOKEN=abc", std::nullopt},
      {"Token=abc", std::nullopt},
      {"tokenx=abc", std::nullopt},
      {"token", std::nullopt},
      {"xtoken=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [query, expected] : rows) {
    auto got = extract_token(query);
    // Copies the value found into a string of its own, so that both sides of the comparison are
    // optional strings and absent stays distinct from empty.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, expected) << query;
  }
}

TEST(RemoteTokens, OnlyAStoredTokenOfSixteenBytesOrMoreAuthorises) {
  const std::string sixteen = "0123456789abcdef";
  EXPECT_TRUE(token_authorises(sixteen, sixteen));
  // Both sides match, yet the answer is no: the minimum length applies to the stored token itself.
  // This also covers the next line, where an empty token must not open a server that has none
  // stored.
  EXPECT_FALSE(token_authorises(sixteen.substr(0, 15), sixteen.substr(0, 15)));
  EXPECT_FALSE(token_authorises(std::string_view(""), ""));
  EXPECT_FALSE(token_authorises(std::nullopt, sixteen));
  EXPECT_FALSE(token_authorises(sixteen + "0", sixteen));
  EXPECT_FALSE(token_authorises(sixteen.substr(0, 15), sixteen));
  // The difference lies in the last byte here and in the first byte on the next line, so a
  // comparison that skips either end is caught. Letter case counts.
  EXPECT_FALSE(token_authorises("0123456789abcdeF", sixteen));
  EXPECT_FALSE(token_authorises("X123456789abcdef", sixteen));
}

// ---- Routes -----------------------------------------------------------------------------------------------

namespace {
// Each call builds a block of its own, so switching one off or poisoning its locks in one test
// does not reach another. The layout is empty but not null, which lets a served layout be told
// from one that was never set.
std::shared_ptr<RemoteShared> block(bool enabled, const std::string& token = kToken) {
  auto shared = RemoteShared::create();
  (void)shared->token.replace(token, "");
  (void)shared->layout.replace(Json::parse(R"({"pages":[],"covers":{}})"), "");
  shared->enabled.store(enabled);
  return shared;
}

// Goes through parse_request as a real request would, but not through framing. No Content-Length
// is sent, and the body arrives all the same because the parser takes everything after the blank
// line.
Route route(const RemoteShared& shared, const std::string& method, const std::string& target,
            const std::string& body = "") {
  auto request = parse_request(method + " " + target + " HTTP/1.1\r\n\r\n" + body);
  EXPECT_TRUE(request.ok());
  return route_request(*request, shared);
}
}  // namespace

TEST(RemoteRoutes, RemoteOnAndOff) {
  const std::string t = "?token=" + kToken;
  struct Row {
    bool enabled;
    std::string method, target, body;
    Route::Kind kind;
    int status;
    std::string json;  // compact body of a JSON answer
  };
  const std::string off = R"({"message":"Télécommande désactivée"})";
  const std::string pairing = R"({"message":"Appairage requis"})";
  const std::string missing = R"({"message":"Introuvable"})";
  // The rows follow the order of the decisions. The two documents are served first, even when the
  // remote is off and whatever the token; then the switch gives 503, the token 401, and an unknown
  // path or method 404. Only then is the command read. A well-formed command with an unknown
  // action, such as "Play", gets 422, whereas a body that cannot be decoded ends the connection
  // without an answer. HEAD and lowercase "get" do not count as GET, so they miss the documents.
  const Row rows[] = {
      {false, "GET", "/", "", Route::Kind::Document, 200, ""},
      {false, "GET", "/?token=nope", "", Route::Kind::Document, 200, ""},
      {false, "GET", "/logo.svg", "", Route::Kind::Document, 200, ""},
      {false, "HEAD", "/", "", Route::Kind::Json, 503, off},
      {false, "get", "/", "", Route::Kind::Json, 503, off},
      {false, "GET", "/api/layout" + t, "", Route::Kind::Json, 503, off},
      {false, "POST", "/api/command" + t, R"({"action":"stop"})", Route::Kind::Json, 503, off},
      {true, "GET", "/", "", Route::Kind::Document, 200, ""},
      {true, "HEAD", "/", "", Route::Kind::Json, 401, pairing},
      {true, "HEAD", "/" + t, "", Route::Kind::Json, 404, missing},
      {true, "GET", "/api/layout", "", Route::Kind::Json, 401, pairing},
      {true, "GET", "/api/layout?token=", "", Route::Kind::Json, 401, pairing},
      {true, "GET", "/api/layout?TOKEN=" + kToken, "", Route::Kind::Json, 401, pairing},
      {true, "GET", "/api/layout?token=" + kToken.substr(1), "", Route::Kind::Json, 401, pairing},
      {true, "GET", "/api/layout" + t, "", Route::Kind::Json, 200, R"({"covers":{},"pages":[]})"},
      {true, "GET", "/api/layout?x=1&token=" + kToken + "&token=bad", "", Route::Kind::Json, 200,
       R"({"covers":{},"pages":[]})"},
      {true, "GET", "/api/layout/" + t, "", Route::Kind::Json, 404, missing},
      {true, "POST", "/api/layout" + t, "", Route::Kind::Json, 404, missing},
      {true, "GET", "/api/command" + t, "", Route::Kind::Json, 404, missing},
      {true, "GET", "/elsewhere" + t, "", Route::Kind::Json, 404, missing},
      {true, "POST", "/api/command" + t, R"({"action":"stop"})", Route::Kind::Emit, 0, ""},
      {true, "POST", "/api/command" + t, R"({"action":"Play","soundId":1})", Route::Kind::Json, 422,
       R"({"message":"Commande inconnue"})"},
      {true, "POST", "/api/command" + t, "not json", Route::Kind::End, 0, ""},
      {true, "POST", "/api/command" + t, R"({"soundId":1})", Route::Kind::End, 0, ""},
      {true, "POST", "/api/command", R"({"action":"stop"})", Route::Kind::Json, 401, pairing},
  };
  auto on = block(true), off_block = block(false);
  for (const auto& r : rows) {
    Route got = route(r.enabled ? *on : *off_block, r.method, r.target, r.body);
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(got.kind, r.kind);
    // Emit and End rows carry a status of 0 only to fill the field, so it is not compared for
    // them.
    if (r.kind == Route::Kind::Json || r.kind == Route::Kind::Document) {
      EXPECT_EQ(got.status, r.status);
    }
    if (r.kind == Route::Kind::Json) {
      // Compared as compact text, whose keys are sorted. That is why the stored layout, written
      // with "pages" first, is expected with "covers" first.
      EXPECT_EQ(*compact_json(got.json), r.json);
    }
  }
  Route page = route(*on, "GET", "/");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.document, phone_page());
  Route logo = route(*on, "GET", "/logo.svg");
  EXPECT_EQ(logo.content_type, "image/svg+xml");
  EXPECT_EQ(logo.document, logo_svg());
  Route emit = route(*on, "POST", "/api/command" + t, R"({"volume":5,"soundId":-3,"action":"play"})");
  // The parentheses around the expected command are needed: the preprocessor does not treat braces
  // as grouping and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(emit.command, (RemoteCommand{"play", -3, 5}));
}

TEST(RemoteRoutes, ShortStoredTokensNeverAuthorise) {
  // Each request presents exactly the stored token, so its length is the only ground for the 401.
  // The longest has fifteen bytes; the block after the loop adds one more and gets 200.
  for (std::string stored : {std::string(), std::string("a"), std::string("0123456789abcde")}) {
    auto shared = block(true, stored);
    EXPECT_EQ(route(*shared, "GET", "/api/layout?token=" + stored).status, 401) << stored;
  }
  auto shared = block(true, "0123456789abcdef");
  EXPECT_EQ(route(*shared, "GET", "/api/layout?token=0123456789abcdef").status, 200);
}

TEST(RemoteRoutes, PoisonedLocksEndWithoutAnswer) {
  // An exception thrown inside modify leaves the lock marked as poisoned, as if a writer had
  // stopped halfway. The parameter is generic because the layout and token locks hold different
  // types. The final assertion matters: without it the checks below could run against a healthy
  // lock.
  auto poison = [](auto& lock) {
    try {
      (void)lock.modify([](auto&) { throw std::runtime_error("abandoned"); }, "");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(lock.poisoned());
  };
  const std::string t = "?token=" + kToken;
  auto layout_poisoned = block(true);
  poison(layout_poisoned->layout);
  Route r = route(*layout_poisoned, "GET", "/api/layout" + t);
  EXPECT_EQ(r.kind, Route::Kind::End);
  EXPECT_EQ(r.error, "Verrouillage impossible");
  // Commands do not read the layout, so a poisoned layout lock must not stop them.
  EXPECT_EQ(route(*layout_poisoned, "POST", "/api/command" + t, R"({"action":"stop"})").kind, Route::Kind::Emit);

  auto token_poisoned = block(true);
  poison(token_poisoned->token);
  // With its lock poisoned the token cannot be checked, so both protected routes end without
  // answering and do not claim a 401. The page on the next lines needs no token and is still
  // served.
  EXPECT_EQ(route(*token_poisoned, "GET", "/api/layout" + t).error, "Verrouillage impossible");
  EXPECT_EQ(route(*token_poisoned, "POST", "/api/command" + t, R"({"action":"stop"})").kind, Route::Kind::End);
  EXPECT_EQ(route(*token_poisoned, "GET", "/").kind, Route::Kind::Document);
  // Once the remote is off the answer is 503 again, which shows that the switch is consulted
  // before the token lock is touched.
  token_poisoned->enabled.store(false);
  EXPECT_EQ(route(*token_poisoned, "GET", "/api/layout" + t).status, 503);
}

// The request line is judged as soon as its LF arrives, with the verdict that the whole request then earns.
TEST(RemoteRoutes, TheRequestLineIsJudgedAsTheWholeRequest) {
  const std::string t = "token=" + kToken;
  struct Row {
    bool enabled;
    std::string received;       // the bytes received so far
    std::optional<bool> verdict;  // nullopt: the line has not ended yet
  };
  // A line ends at its LF, with or without a CR before it, so a lone CR still gives nullopt. False
  // means that the line earns no authorisation, not that the request will be refused: "GET /" is
  // false and its page is served all the same. In the broken-byte row the stray \xC3 turns into
  // U+FFFD and becomes part of the token, which then no longer matches.
  const Row rows[] = {
      {true, "GET /api/layout?" + t, std::nullopt},
      {true, "GET /api/layout?" + t + "\r", std::nullopt},
      {true, "GET /api/layout?" + t + "\r\n", true},
      {true, "GET /api/layout?" + t + " HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {true, "GET /api/layout?" + t + "\n", true},
      {true, "POST /api/command?x=1&" + t + "&token=bad HTTP/1.1\r\n", true},
      {true, "GET /api/layout?token=bad&" + t + " HTTP/1.1\r\n", false},
      {true, "GET /api/layout?TOKEN=" + kToken + " HTTP/1.1\r\n", false},
      {true, "GET /api/layout HTTP/1.1\r\n", false},
      {true, "GET / HTTP/1.1\r\n", false},
      {true, "GET\r\n", false},
      {true, "\r\nGET /api/layout?" + t + " HTTP/1.1\r\n", false},
      {true, "\r\n\r\n", false},
      {true, "GET\t/api/layout?" + t + "\xC2\xA0HTTP/1.1\r\n", true},  // any Unicode white space splits
      {true, "GET /api/layout?" + t + "\xC3\r\n", false},              // a broken byte joins the token
      {false, "GET /api/layout?" + t + " HTTP/1.1\r\n", false},
  };
  auto on = block(true), off_block = block(false);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.received);
    const RemoteShared& shared = r.enabled ? *on : *off_block;
    // The comparison is between optionals, so a verdict of false does not pass for one not yet
    // reached.
    EXPECT_EQ(judge_request_line(r.received, shared), r.verdict);
    // Once the request is whole, routing agrees with the early verdict.
    auto request = parse_request(r.received + (r.received.find("\r\n\r\n") == std::string::npos ? "\r\n\r\n" : ""));
    // Skips lines that have not ended, and the row made only of blank lines, which parse_request
    // refuses as empty.
    if (!r.verdict || !request) continue;
    const Route routed = route_request(*request, shared);
    // Works back from the route to whether the token was accepted. Emit and End both lie beyond
    // the token check: the POST row has no body, so it ends as an undecodable command, yet it was
    // authorised. A JSON answer counts unless it is 401 or 503, so a 404 counts. A document does
    // not, since it is served without a token.
    const bool authorised = routed.kind == Route::Kind::Emit || routed.kind == Route::Kind::End ||
                            (routed.kind == Route::Kind::Json && routed.status != 401 && routed.status != 503);
    EXPECT_EQ(authorised, *r.verdict);
  }
  auto poisoned = block(true);
  try {
    (void)poisoned->token.modify([](auto&) { throw std::runtime_error("abandoned"); }, "");
  } catch (const std::runtime_error&) {
  }
  // Kept out of the table because the two sides differ here: a token that cannot be read gives an
  // early false, while full routing gives End, which the rule above counts as authorised.
  EXPECT_EQ(judge_request_line("GET /api/layout?" + t + "\r\n", *poisoned), false);
}

// ---- Documents and status -----------------------------------------------------------------------------------

TEST(RemoteDocuments, ServedExactlyAsTheFiles) {
  EXPECT_EQ(phone_page(), file_bytes("src/remote/phone.html"));
  EXPECT_EQ(logo_svg(), file_bytes("src/remote/logo.svg"));
  // file_bytes gives an empty string for a file it cannot open, so the equality above would also
  // hold if both sides were empty. The search for a known name in the logo guards the second
  // comparison likewise.
  EXPECT_FALSE(phone_page().empty());
  EXPECT_NE(logo_svg().find("quillo-gradient"), std::string_view::npos);
}

TEST(RemoteStatusTest, FreshBlockAndJsonForm) {
  // Probing the loopback address makes the URL the same on every machine, whatever networks it is
  // connected to. The probe's port serves only to find the route and does not appear in the URL.
  RemoteOptions options;
  options.probe_address = "127.0.0.1";
  options.probe_port = 9;
  auto shared = RemoteShared::create(options);
  auto status = shared->status_snapshot();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.url, "http://127.0.0.1:37821");
  EXPECT_EQ(to_json(status).dump(), R"({"enabled":false,"running":false,"url":"http://127.0.0.1:37821"})");
  // Before anything is stored the layout is null and the token empty. An empty token cannot
  // authorise, so a fresh block does not open the protected routes even if it is switched on.
  EXPECT_TRUE(shared->layout.read("")->is_null());
  EXPECT_EQ(*shared->token.read(""), "");

  // Running and enabled are separate flags: setting one must leave the other as it was in the
  // snapshot.
  shared->running.store(true);
  EXPECT_EQ(to_json(shared->status_snapshot()).dump(),
            R"({"enabled":false,"running":true,"url":"http://127.0.0.1:37821"})");
}

TEST(RemoteStatusTest, LanAddressFallsBackToLoopback) {
  // This result alone does not tell a successful probe from the fallback, because both give the
  // loopback address. The direct calls to probe_route below separate them.
  EXPECT_EQ(lan_address("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(lan_address("not an address", 80), "127.0.0.1");
  EXPECT_EQ(lan_address("127.0.0.1", 0), "127.0.0.1");

  // Which path answered: the real probe finds the loopback route, and fails on a destination it cannot parse.
  EXPECT_EQ(probe_route("127.0.0.1", 9), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(probe_route("not an address", 80), std::nullopt);
  // With an injected probe: its address when it finds one, loopback only when it fails.
  static std::vector<std::pair<std::string, std::uint16_t>> asked;
  // Each probe records its arguments before answering. The list is static, so the lambdas can
  // reach it without capturing anything.
  const RouteProbe finds = [](const std::string& a, std::uint16_t p) -> std::optional<std::string> {
    asked.emplace_back(a, p);
    return "192.168.1.20";
  };
  const RouteProbe fails = [](const std::string& a, std::uint16_t p) -> std::optional<std::string> {
    asked.emplace_back(a, p);
    return std::nullopt;
  };
  // The probe's answer is returned as it stands, so the fallback does not override an address that
  // was found.
  EXPECT_EQ(lan_address("10.0.0.1", 80, finds), "192.168.1.20");
  EXPECT_EQ(lan_address("10.0.0.2", 81, fails), "127.0.0.1");
  // Two entries in all: each call asks its probe once, with the destination and port passed on
  // unchanged, and a failed probe is not retried before falling back.
  const std::vector<std::pair<std::string, std::uint16_t>> expected{{"10.0.0.1", 80}, {"10.0.0.2", 81}};
  EXPECT_EQ(asked, expected);
}
