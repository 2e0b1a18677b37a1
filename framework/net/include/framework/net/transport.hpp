#pragma once
// The HTTP transport shared by the HTTP plugin and the native downloads: one libcurl transfer per request,
// http and https only, redirects followed by us so that the caller approves every hop's URL before any
// connection to it, request bodies from memory or a callback, response bodies whole or streamed, an optional
// cookie jar, cancellation, a stall guard, a minimum rate and a whole-transfer deadline, and bounds on what a
// server may send: the header block of each response and, when asked, the (decoded) body.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/net/url.hpp"
#include "framework/result.hpp"

namespace framework::net {

// Initialises libcurl once for the process. Call it early, before threads start; every transfer calls it too.
void global_init();

struct Header {
  std::string name;
  std::string value;
};

// The status line and headers of the final response.
struct ResponseHead {
  int status = 0;
  std::string reason;           // the reason phrase as the server sent it (empty with HTTP/2)
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string url;              // the URL that answered (after redirects)
  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// Why a transfer failed.
enum class FailureKind {
  None,
  Builder,    // the request cannot be built (bad scheme, bad header, first URL refused by the approval)
  Send,       // connection, TLS, sending, or reading the response head (a stalled transfer included)
  Redirect,   // a redirect cannot be followed (bad Location, other scheme, refused hop, too many)
  Body,       // reading the response body, or the body sink refused the data
  Cancelled,  // the cancel flag was raised
};

struct Request {
  std::string method = "GET";
  Url url;
  std::vector<Header> headers;
  // Request body: `body_reader` when set (streamed: fills the buffer, answers the byte count, 0 at the end),
  // otherwise `body` when `has_body`.
  bool has_body = false;
  std::string body;
  std::function<Result<std::size_t>(char* buffer, std::size_t capacity)> body_reader;
  std::optional<std::uint64_t> body_length;  // streamed body length when known (else chunked)
  std::string user_agent;                    // empty: no User-Agent header
  bool decode_content = false;               // offer gzip/deflate/br and hand over the decoded body
  // Redirects: at most this many are followed; 0 answers the 3xx response itself.
  int max_redirects = 10;
  // Called with every URL before a connection is made to it, the first one included. An error refuses it.
  std::function<Status(const Url&)> approve;
  // Cookie jar file: read before and written after the transfer; empty = no cookies kept.
  std::filesystem::path cookie_jar;
  // No byte sent or received for this long = the transfer fails (connection set-up included).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Once the response has started, at least `min_rate_bytes` of it (head and body) must arrive in every
  // `rate_window`, so that a server trickling a byte now and then cannot hold a transfer forever.
  std::chrono::milliseconds rate_window{std::chrono::seconds(30)};
  std::uint64_t min_rate_bytes = 1024;
  // A deadline for the whole transfer (redirect hops included), so that a server keeping just above the
  // minimum rate cannot hold it for days either: `deadline_floor`, plus one second per
  // `deadline_bytes_per_second` of what has been sent of the request body and of what has arrived of the
  // response bodies. Time is earned as bytes move, never from a length a server announces: a transfer at that
  // rate or faster never meets the deadline (the defaults let a line of 128 kbit/s bring a 25 MiB sound), a
  // slower one meets it after about floor / (1 - its rate / that rate).
  // Counted from `deadline_from` when set (a caller's attempts sharing one deadline), else from the transfer's
  // start.
  // Past it the transfer fails like a stalled one (FailureKind::Send before the final head, Body after it),
  // with Outcome::past_deadline set.
  std::chrono::milliseconds deadline_floor{std::chrono::minutes(10)};
  std::uint64_t deadline_bytes_per_second = 16 * 1024;
  std::optional<std::chrono::steady_clock::time_point> deadline_from;
  // The largest header block of one response (status line included) and the largest body, counted after
  // decoding (0: no bound on the body). Past the first the transfer fails with FailureKind::Send, past the
  // second with FailureKind::Body.
  std::size_t max_head_bytes = 256 * 1024;
  std::uint64_t max_body_bytes = 0;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Called on the transfer's thread about once a second (with the stall and rate checks); an error ends the
  // transfer with that text (FailureKind::Send before the final head, Body after it).
  std::function<Status()> on_tick;
  // Runs on an idle handle of a small pool shared by such requests, given back afterwards with its open
  // connections, so that consecutive transfers to one server reuse them (ignored with a cookie jar).
  bool keep_alive = false;
  // Test-only TLS trust, name resolution ("host:port:address" entries) and connection routing
  // ("host:port:connect-host:connect-port" entries: the URL, the Host header and the certificate check keep the
  // named host; only the connection goes elsewhere).
  std::filesystem::path ca_file;
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
};

// Where the final response goes. Both callbacks run on the transfer's thread.
struct Sink {
  // Called once with the final response's head. Answer false to end the transfer without reading the body
  // (the transfer then succeeds with that head).
  std::function<bool(const ResponseHead&)> on_head;
  // Called with each piece of the body; an error ends the transfer with FailureKind::Body and that text.
  // An exception thrown by either callback (std::bad_alloc included) ends the transfer the same way; it never
  // crosses libcurl's frames.
  std::function<Status(const char* data, std::size_t size)> on_data;
};

struct Outcome {
  FailureKind failure = FailureKind::None;
  std::string error;  // libcurl's or our text when failed
  bool past_deadline = false;  // failed because the whole-transfer deadline passed
  ResponseHead head;
  bool ok() const { return failure == FailureKind::None; }
};

// Runs the transfer on the calling thread.
Outcome perform(const Request& request, Sink sink);

// A whole response: the head, and the body unless `on_head` refused it.
struct Response {
  Outcome outcome;
  std::string body;
};

// Runs the transfer on a thread of its own and resumes the awaiting coroutine with the result, so no thread
// of the runtime waits on the network. `keep_body` decides from the head whether the body is read.
asio::awaitable<Response> async_fetch(Request request,
                                      std::function<bool(const ResponseHead&)> keep_body = nullptr);
// The same with a caller's sink (streaming to a file, for example).
asio::awaitable<Outcome> async_perform(Request request, Sink sink);

// True for names and values that can go in a header line: no CR, LF, NUL or other control characters
// (a tab is allowed inside a value), and a name made of token characters.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace framework::net
