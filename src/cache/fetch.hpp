#pragma once
// The retrying download used by the sound cache, the authenticated file download and the update download:
// GET with the user agent "QuillBarrow/<version>" and an optional bearer token, at most three attempts,
// short waits, the server's Retry-After honoured within 10 s, and the whole body in memory.
#include <array>
#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/net/transport.hpp"
#include "framework/net/url.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

struct FetchOptions {
  // How a wait between attempts is made; the default suspends the task on a timer. Tests record instead.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // No byte for this long counts as a transport failure.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Approves every URL before it is requested, redirects included (none: http and https are enough).
  std::function<framework::Status(const framework::net::Url&)> approve;
  // Compute the body's SHA-256 digest while it arrives.
  bool sha256 = false;
  // Test-only TLS trust and name resolution.
  std::filesystem::path ca_file;
  std::vector<std::string> resolve;
};

struct FetchedBody {
  std::string bytes;
  std::array<unsigned char, 32> sha256{};  // when asked for
};

// The user agent of every native request.
std::string user_agent();

// The wait before the next attempt after a 429 or 5xx response in attempt `index` (0-based), from the
// response's Retry-After value (nullptr when absent).
std::chrono::milliseconds retry_wait(const std::string* retry_after, int index);

// The HTTP client's status error text, without the URL.
std::string status_error(int status, const std::string& reason);

// The coroutines of the cache take no default arguments: g++ 12 destroys a coroutine's defaulted class-type
// arguments twice.
asio::awaitable<framework::Result<FetchedBody>> fetch_with_retry(framework::net::Url url,
                                                                 std::optional<std::string> token,
                                                                 FetchOptions options);

}  // namespace quillbarrow_lib::cache
