#pragma once
// The retrying download used by the sound cache, the authenticated file download and the update download:
// GET with the user agent "QuillBarrow/<version>" and an optional bearer token, at most three attempts,
// short waits, the server's Retry-After honoured within 10 s, and the body in memory or streamed to a file,
// never beyond a size bound, nor beyond the free space of the file's disk, nor beyond a deadline. At most
// kMaxConcurrentDownloads run at once in the process; the others wait for a slot.
#include <array>
#include <cstdint>
#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/net/transport.hpp"
#include "framework/net/url.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// The largest body fetched unless the caller says otherwise: far above any real sound (uploads stop at 25 MiB).
inline constexpr std::uint64_t kMaxFetchBytes = std::uint64_t{256} << 20;
// The free space a download to disk always leaves on the file's disk.
inline constexpr std::uint64_t kDiskReserveBytes = std::uint64_t{16} << 20;
// Native downloads that run at once in the process; the others wait their turn, holding no connection, thread
// or file (a page script or a phone asking for a thousand uncached sounds must not exhaust the descriptors).
inline constexpr std::size_t kMaxConcurrentDownloads = 6;
// Slow downloads set aside (see FetchOptions::on_set_aside) that go on beside the slots; past them, a download
// to be set aside is ended instead.
inline constexpr std::size_t kMaxSetAsideDownloads = 6;
// The answer of a download ended because it was too slow while others needed its slot.
inline constexpr const char* kTooSlowLater = "Téléchargement trop lent : le son sera mis en cache plus tard";

class UnnamedFile;

struct FetchOptions {
  // How a wait between attempts is made; the default suspends the task on a timer. Tests record instead.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // No byte for this long counts as a transport failure.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // The minimum rate once the response has started (see framework::net::Request); shorter in tests.
  std::chrono::milliseconds rate_window{std::chrono::seconds(30)};
  std::uint64_t min_rate_bytes = 1024;
  // The whole download's deadline (see framework::net::Request), shared by its attempts and counted from the
  // moment it holds its slot; a download past it is not tried again. Shorter in tests.
  std::chrono::milliseconds deadline_floor{std::chrono::minutes(10)};
  std::uint64_t deadline_bytes_per_second = 16 * 1024;
  // A larger body (announced or received) fails the download with a clear text, without a retry.
  std::uint64_t max_bytes = kMaxFetchBytes;
  // Approves every URL before it is requested, redirects included (none: http and https are enough).
  std::function<framework::Status(const framework::net::Url&)> approve;
  // Compute the body's SHA-256 digest while it arrives.
  bool sha256 = false;
  // When set, a successful body is written as it arrives into an unnamed file of this folder (no name
  // appears in the folder until the caller links it), instead of being held in memory.
  std::filesystem::path spool_dir;
  // Starts making an unnamed file of spool_dir, so that making it overlaps the request: called once the
  // download holds its slot (a download waiting for its turn has no file open), the first attempt's body goes
  // there when it is ready by the time the response starts (never waited for); otherwise, or when it could not
  // be made, a file is made then.
  std::function<std::shared_future<std::shared_ptr<UnnamedFile>>()> prepare_spool;
  // When >= 0 (and no spool_dir), the body is written as it arrives into this open file, emptied at the start
  // of each attempt; the caller owns the descriptor.
  int body_fd = -1;
  // Reuse open connections between requests (see framework::net::Request::keep_alive).
  bool keep_alive = false;
  // A download that may leave its slot when slow (the sound cache's: one slow sound must not hold the others'
  // slots, nor its caller): once it has held its slot for `patience` (`patience_contended` while downloads wait
  // for a slot) at an average below `slow_bytes_per_second`, it hands its slot over and goes on beside the
  // slots, set aside (at most kMaxSetAsideDownloads of them; past that it ends with kTooSlowLater), and
  // `on_set_aside` is called, once, on the transfer's thread. Without it a download keeps its slot to its end.
  std::function<void()> on_set_aside;
  std::chrono::milliseconds patience{std::chrono::seconds(10)};
  std::chrono::milliseconds patience_contended{std::chrono::seconds(2)};
  std::uint64_t slow_bytes_per_second = 16 * 1024;
  // Test-only TLS trust, name resolution and connection routing (see framework::net::Request).
  std::filesystem::path ca_file;
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
};

// An open file without a name (O_TMPFILE), closed and freed on destruction unless linked.
class UnnamedFile {
 public:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  ~UnnamedFile();
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;
  int fd() const { return fd_; }
  // Gives the file the name `path` (in the folder it was made in), never over an existing entry: answers 0, or
  // the system's error number (EEXIST when the name is taken).
  int link_as(const std::filesystem::path& path) const;
  // A new unnamed file in `dir`, or null when the file system cannot make one.
  static std::shared_ptr<UnnamedFile> create(const std::filesystem::path& dir);

 private:
  int fd_;
};

struct FetchedBody {
  std::string bytes;                   // the body, unless spooled
  std::shared_ptr<UnnamedFile> spool;  // the body, when FetchOptions::spool_dir was honoured
  std::array<unsigned char, 32> sha256{};  // when asked for
  // The download's slot, held until the body is let go: a caller storing a spooled body keeps it until the file
  // is stored, so that downloads finished faster than the disk takes them do not pile up open files.
  std::shared_ptr<void> slot;
};

// The user agent of every native request.
std::string user_agent();

// The wait before the next attempt after a 429 or 5xx response in attempt `index` (0-based), from the
// response's Retry-After value (nullptr when absent).
std::chrono::milliseconds retry_wait(const std::string* retry_after, int index);

// The HTTP client's status error text, without the URL.
std::string status_error(int status, const std::string& reason);

// Downloads running now (holding one of the kMaxConcurrentDownloads slots), set aside, and waiting for a slot.
std::size_t downloads_running();
std::size_t downloads_set_aside();
std::size_t downloads_waiting();

// The coroutines of the cache take no default arguments: g++ 12 destroys a coroutine's defaulted class-type
// arguments twice.
asio::awaitable<framework::Result<FetchedBody>> fetch_with_retry(framework::net::Url url,
                                                                 std::optional<std::string> token,
                                                                 FetchOptions options);

}  // namespace quillbarrow_lib::cache
