#pragma once
// The remote server's request side, free of sockets: framing of the one request of a connection, its
// parsing, the pairing-token check and the routing decision.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"
#include "framework/result.hpp"
#include "remote/command.hpp"
#include "remote/shared.hpp"

namespace quillbarrow_lib::remote {

// Most bytes taken from the stream by one read.
inline constexpr std::size_t READ_CHUNK_BYTES = 4096;
// Most bytes that may be received up to and including the read that completes the request.
inline constexpr std::size_t MAX_REQUEST_BYTES = 131072;

// Where a connection's receive buffer stands after a read.
enum class Progress { NeedMore, TooLarge, Complete };
Progress receive_progress(std::string_view buffer);

// The same framing, one read at a time: the search for the head's end resumes where the last one stopped and
// the head is read once, when it is complete, so a request delivered in many small reads costs work in
// proportion to its size.
class RequestFramer {
 public:
  Progress feed(std::string_view bytes);
  const std::string& buffer() const { return buffer_; }
  // Bytes looked at so far by the head search and the head's reading (for the tests).
  std::size_t examined() const { return examined_; }

 private:
  std::string buffer_;
  std::size_t search_from_ = 0;
  std::optional<std::size_t> head_end_;
  std::uint64_t wanted_ = 0;
  std::size_t examined_ = 0;
};

// Offset of the first CR LF CR LF.
std::optional<std::size_t> find_head_end(std::string_view buffer);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
// The head's lines: split after each LF, the LF and one CR before it removed.
std::vector<std::string_view> head_lines(std::string_view head_text);
// The first "Content-Length" line whose value parses (any letter case, optional "+", 64-bit), else 0.
std::uint64_t content_length(std::string_view head_text);

struct Request {
  std::string head_text;
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::string body;
};
// Reads method, target, path, query and body out of a received buffer. Fails with "Requête HTTP invalide"
// when the head is incomplete and "Requête HTTP vide" when it is empty.
framework::Result<Request> parse_request(std::string_view buffer);

// The rest of the first query piece that begins with "token=", used unchanged.
std::optional<std::string_view> extract_token(std::string_view query);
// True when `given` has the stored token's bytes and the stored token is at least MIN_TOKEN_BYTES long. The
// byte comparison takes the same time wherever the first difference lies.
bool token_authorises(std::optional<std::string_view> given, std::string_view stored);

// Whether the request carries the pairing token that authorises it, judged on its request line alone as soon as
// that line (up to its LF) has arrived; nullopt while it has not. The verdict is the one route_request gives the
// whole request: the remote enabled, and the first "token=" piece of the target's query holding the stored
// token. The server lets only such requests into the room it keeps for the paired phone.
std::optional<bool> judge_request_line(std::string_view received, const RemoteShared& shared);

// What one request earns.
struct Route {
  enum class Kind {
    Document,  // a constant document: `status`, `content_type`, `document`
    Json,      // `status` and `json`
    Emit,      // emit `command` as "remote-command", then 202 {"ok":true}
    End,       // no answer; `error` says why
  };
  Kind kind = Kind::End;
  std::uint16_t status = 0;
  std::string_view content_type;
  std::string_view document;
  framework::Json json;
  RemoteCommand command;
  std::string error;
};
Route route_request(const Request& request, const RemoteShared& shared);

// The answer to a request that grew past MAX_REQUEST_BYTES.
inline constexpr std::string_view kTooLargeBody = "Requête trop volumineuse";

}  // namespace quillbarrow_lib::remote
