/*
 * Sends one complete HTTP/1.1 answer over a connected socket. The JSON path turns its value into
 * text first and then joins the plain path, which builds the head, sends head and body in that
 * order and ends the sending direction. Failures travel back as a Status or Result holding a
 * message. No state is kept between calls, and the socket is left for the caller to close.
 */
#include "remote/http.hpp"

#include <sys/socket.h>

namespace quillbarrow_lib::remote {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t body_length) {
  std::string head;
  // With a three-digit status and the longest phrase, everything but the content type and the
  // length's digits takes 148 bytes, so 12 digits fit without a second allocation.
  head.reserve(160 + content_type.size());
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(body_length);
  head +=
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return head;
}

framework::Result<std::string> compact_json(const framework::Json& value) {
  try {
    // Indent -1 gives a single line, and false keeps é as UTF-8 instead of an escape. The strict
    // handler throws on invalid UTF-8, which the catch turns into a failure.
    return value.dump(-1, ' ', false, framework::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return framework::fail(e.what());
  }
}

namespace {

// Offers the bytes until all are taken. MSG_NOSIGNAL: a peer that has gone gives an error, never SIGPIPE.
// `more` (MSG_MORE) tells the system that the body follows, so that the head does not leave alone in a small
// segment and the body wait for its acknowledgement.
asio::awaitable<framework::Status> write_all(asio::ip::tcp::socket& socket, std::string_view bytes, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    asio::error_code ec;
    std::size_t n = co_await socket.async_send(asio::buffer(bytes.data(), bytes.size()), flags,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return framework::fail(ec.message());
    // Without this, a send that succeeds with zero bytes would repeat forever on the same
    // remainder.
    if (n == 0) co_return framework::fail("the connection accepted no bytes");
    bytes.remove_prefix(n);
  }
  co_return framework::Status{};
}

}  // namespace

asio::awaitable<framework::Status> write_http_response(asio::ip::tcp::socket& socket, std::uint16_t status,
                                                       std::string_view content_type, std::string_view body) {
  // Lives in the coroutine frame, so the view given to write_all stays valid while the send is
  // suspended.
  const std::string head = response_head(status, content_type, body.size());
  auto written = co_await write_all(socket, head, !body.empty());
  if (!written) co_return written;
  if (!body.empty()) {
    written = co_await write_all(socket, body, false);
    if (!written) co_return written;
  }
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return framework::fail(ec.message());
  co_return framework::Status{};
}

asio::awaitable<framework::Status> write_json_response(asio::ip::tcp::socket& socket, std::uint16_t status,
                                                       framework::Json value) {
  auto body = compact_json(value);
  if (!body) co_return framework::fail(body.error());
  co_return co_await write_http_response(socket, status, kJsonContentType, *body);
}

}  // namespace quillbarrow_lib::remote
