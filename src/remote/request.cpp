/*
 * Takes the bytes of one request from the first read to the routing decision. The framer gathers
 * reads until the head and the announced body have arrived; parsing then decodes the head and cuts
 * it into method, path, query and body, and routing picks the outcome. The request line can also
 * be judged alone, earlier, through the same decoding, splitting and token check, so that both
 * judgements read a token alike. The enabled flag, token and layout are shared state, read afresh
 * on each call.
 */
#include "remote/request.hpp"

#include <openssl/crypto.h>

#include "remote/page.hpp"

namespace quillbarrow_lib::remote {

namespace {

constexpr const char* kLockFailed = "Verrouillage impossible";

// Length of the maximal prefix of a well-formed UTF-8 sequence at `i` (lead byte >= 0x80), and whether it
// is complete.
std::pair<std::size_t, bool> utf8_prefix(std::string_view s, std::size_t i) {
  // Past the end this gives -1, which is below every permitted range, so a truncated sequence
  // stops at its missing byte.
  auto at = [&](std::size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int b0 = at(0);
  int need;
  int lo = 0x80, hi = 0xBF;  // range of the second byte
  // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). Stray continuation bytes, C0, C1 and F5 upwards fall through to the last
  // case and count as one bad byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
  else if (b0 == 0xED) need = 2, hi = 0x9F;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else return {1, false};
  for (int k = 1; k <= need; ++k) {
    int b = at(static_cast<std::size_t>(k));
    int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: for E2 82 41 the check fails at k = 2, so two bytes are
    // reported invalid and 41 is read again as "A".
    if (b < l || b > h) return {static_cast<std::size_t>(k), false};
  }
  return {static_cast<std::size_t>(need) + 1, true};
}

// Next code point of valid UTF-8 text; advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte alone gives the length, which holds only for valid text such as decode_lossy
  // produces. For C3 A9, n is 2 and (0x03 << 6) | 0x29 gives 0xE9, "é".
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!is_white_space(next_code_point(s, i))) break;
    start = i;
  }
  s.remove_prefix(start);
  // From the end: find the last non-white code point's end.
  std::size_t end = 0, i = 0;
  // Scans forward because code points vary in width; `end` follows the last one that is not white
  // space. "12 " gives end = 2, and text of white space alone gives an empty view.
  while (i < s.size()) {
    char32_t c = next_code_point(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

// Runs of white space yield no empty pieces. The pieces are views into `s`, which must outlive
// them.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    std::size_t here = i;
    char32_t c = next_code_point(s, i);
    if (is_white_space(c)) {
      if (in_piece) pieces.push_back(s.substr(start, here - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = here;
    }
  }
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that v * 10 + d cannot wrap. With v = 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [n, complete] = utf8_prefix(bytes, i);
    if (complete) out.append(bytes.substr(i, n));
    else out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

std::vector<std::string_view> head_lines(std::string_view head_text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head_text.size()) {
    std::size_t lf = head_text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? head_text.substr(start) : head_text.substr(start, lf - start);
    // A CR is dropped only before an LF; a last line without an LF keeps its own.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::uint64_t content_length(std::string_view head_text) {
  constexpr std::string_view kPrefix = "content-length:";
  for (std::string_view line : head_lines(head_text)) {
    if (line.size() < kPrefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kPrefix[i]) {
        match = false;
        break;
      }
    }
    // A line with another name, or one whose value does not parse, does not end the search: a
    // later line can still supply the length.
    if (!match) continue;
    if (auto v = parse_u64(trim_white_space(line.substr(kPrefix.size())))) return *v;
  }
  return 0;
}

Progress receive_progress(std::string_view buffer) {
  RequestFramer framer;
  return framer.feed(buffer);
}

Progress RequestFramer::feed(std::string_view bytes) {
  buffer_.append(bytes);
  // Checked before completeness, so an oversized buffer is refused even if it holds a whole
  // request. Head and body count together, and exactly MAX_REQUEST_BYTES is still accepted.
  if (buffer_.size() > MAX_REQUEST_BYTES) return Progress::TooLarge;
  if (!head_end_) {
    constexpr std::string_view kBlankLine = "\r\n\r\n";
    const std::size_t at = std::string_view(buffer_).find(kBlankLine, search_from_);
    examined_ += (at == std::string_view::npos ? buffer_.size() : at + kBlankLine.size()) - search_from_;
    if (at == std::string_view::npos) {
      // The blank line may straddle this read and the next: keep its possible start.
      search_from_ = buffer_.size() >= kBlankLine.size() - 1 ? buffer_.size() - (kBlankLine.size() - 1) : 0;
      return Progress::NeedMore;
    }
    head_end_ = at;
    // Runs once per request, since head_end_ is set from here on; later reads only compare sizes.
    wanted_ = content_length(decode_lossy(std::string_view(buffer_).substr(0, at)));
    examined_ += at;
  }
  // The 4 is the blank line, found whole in the buffer, so the subtraction cannot wrap. With the
  // head ending at 100 and 154 bytes received, `have` is 50.
  const std::uint64_t have = buffer_.size() - *head_end_ - 4;
  return have >= wanted_ ? Progress::Complete : Progress::NeedMore;
}

framework::Result<Request> parse_request(std::string_view buffer) {
  auto end = find_head_end(buffer);
  if (!end) return framework::fail("Requête HTTP invalide");
  Request r;
  // The lines and pieces below are views into this string, so method and target are copied out of
  // them before `r` is returned.
  r.head_text = decode_lossy(buffer.substr(0, *end));
  auto lines = head_lines(r.head_text);
  if (lines.empty()) return framework::fail("Requête HTTP vide");
  auto pieces = split_white_space(lines.front());
  r.method = pieces.size() > 0 ? std::string(pieces[0]) : std::string();
  r.target = pieces.size() > 1 ? std::string(pieces[1]) : std::string("/");
  auto q = r.target.find('?');
  // Without a "?", q is npos and the whole target becomes the path.
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  // Takes the raw bytes after the blank line, without the lossy decoding applied to the head.
  r.body = std::string(buffer.substr(*end + 4));
  return r;
}

std::optional<std::string_view> extract_token(std::string_view query) {
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // For "a=1&token=xy" the first piece fails, start moves to 4 and the second gives "xy". A bare
    // "token=" gives an empty view, not nullopt.
    if (piece.substr(0, 6) == "token=") return piece.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

bool token_authorises(std::optional<std::string_view> given, std::string_view stored) {
  // The equal lengths are also what keeps the comparison below within both buffers, as it reads
  // stored.size() bytes from each.
  if (!given || stored.size() < MIN_TOKEN_BYTES || given->size() != stored.size()) return false;
  return CRYPTO_memcmp(given->data(), stored.data(), stored.size()) == 0;
}

std::optional<bool> judge_request_line(std::string_view received, const RemoteShared& shared) {
  const std::size_t lf = received.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  if (!shared.enabled.load(std::memory_order_relaxed)) return false;
  // The first line as parse_request reads it: decoded, its LF and one CR before it removed.
  std::string line = decode_lossy(received.substr(0, lf));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto pieces = split_white_space(line);
  std::string_view target = pieces.size() > 1 ? pieces[1] : std::string_view("/");
  const auto q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto stored = shared.token.read(kLockFailed);
  // A failed read of the stored token counts as not authorised here, whereas route_request ends
  // without an answer.
  return stored && token_authorises(extract_token(query), *stored);
}

Route route_request(const Request& request, const RemoteShared& shared) {
  Route out;
  auto json_answer = [&](std::uint16_t status, framework::Json value) {
    out.kind = Route::Kind::Json;
    out.status = status;
    out.json = std::move(value);
    return out;
  };
  auto end = [&](std::string error) {
    out.kind = Route::Kind::End;
    out.error = std::move(error);
    return out;
  };
  auto document = [&](std::string_view content_type, std::string_view body) {
    out.kind = Route::Kind::Document;
    out.status = 200;
    out.content_type = content_type;
    out.document = body;
    return out;
  };
  // The documents come before the enabled and token checks, so this routing serves them to a phone
  // that is not paired yet, even while the remote is disabled.
  if (request.method == "GET" && request.path == "/logo.svg") return document("image/svg+xml", logo_svg());
  if (request.method == "GET" && request.path == "/") return document("text/html; charset=utf-8", phone_page());
  if (!shared.enabled.load(std::memory_order_relaxed))
    return json_answer(503, {{"message", "Télécommande désactivée"}});

  const auto given = extract_token(request.query);
  {
    auto stored = shared.token.read(kLockFailed);
    if (!stored) return end(stored.error());
    if (!token_authorises(given, *stored)) return json_answer(401, {{"message", "Appairage requis"}});
  }

  if (request.method == "POST" && request.path == "/api/command") {
    auto command = decode_remote_command(request.body);
    // A body that cannot be decoded ends the connection without an answer; one that decodes but
    // names another action gets a 422.
    if (!command) return end(command.error());
    if (command->action != "play" && command->action != "stop")
      return json_answer(422, {{"message", "Commande inconnue"}});
    // Nothing is emitted here and status stays 0: the caller emits the command and answers 202
    // itself.
    out.kind = Route::Kind::Emit;
    out.command = std::move(command).value();
    return out;
  }
  if (request.method == "GET" && request.path == "/api/layout") {
    auto layout = shared.layout.read(kLockFailed);
    if (!layout) return end(layout.error());
    return json_answer(200, std::move(layout).value());
  }
  // Reached only with a valid token. A known path with the wrong method, such as GET on
  // /api/command, also ends here.
  return json_answer(404, {{"message", "Introuvable"}});
}

}  // namespace quillbarrow_lib::remote
