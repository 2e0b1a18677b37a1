#pragma once
// Framing of the remote server's one response per connection: status line, fixed head, body, then the end
// of the sending direction.
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::remote {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// "OK", "Accepted", "Unauthorized", "Not Found", "Payload Too Large", "Unprocessable Entity",
// "Service Unavailable", else "Error".
std::string_view reason_phrase(std::uint16_t status);

// The whole head, ending with the blank line.
std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t body_length);

// Compact JSON with object members in ascending byte order of their names; fails on text that is not UTF-8.
framework::Result<std::string> compact_json(const framework::Json& value);

// Writes head and body (each offered again until all of it is taken) and shuts down the sending direction.
asio::awaitable<framework::Status> write_http_response(asio::ip::tcp::socket& socket, std::uint16_t status,
                                                       std::string_view content_type, std::string_view body);

// Serialises `value` and writes it with the JSON content type; nothing is written if serialisation fails.
asio::awaitable<framework::Status> write_json_response(asio::ip::tcp::socket& socket, std::uint16_t status,
                                                       framework::Json value);

}  // namespace quillbarrow_lib::remote
