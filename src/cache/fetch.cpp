/*
 * Fetches one address over HTTP with up to three attempts, under a process-wide limit on
 * concurrent downloads. `fetch_with_retry` first takes a slot from `DownloadSlots`, then gives
 * each attempt a fresh `Collected`, whose sink callbacks put the body in a spool file, the
 * caller's descriptor or memory. The sink records its own refusals in `write_error`, which is read
 * before the transfer's outcome; the outcome then decides between an answer, an error and a pause
 * before the next attempt. The slot travels with the returned body, so it stays taken until the
 * body's holder lets go.
 */
#include "cache/fetch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>

#include "build_settings.hpp"
#include "cache/files.hpp"

namespace quillbarrow_lib::cache {

namespace net = framework::net;
using namespace std::chrono_literals;

namespace {

// Three attempts mean at most two pauses between them.
constexpr int kAttempts = 3;
constexpr const char* kTooManyRequests = "Le serveur reçoit trop de demandes. Réessayez dans quelques secondes.";
constexpr const char* kNoSpace = "Espace disque insuffisant pour enregistrer le fichier";
// How often the free space is checked again while a body is written.
constexpr std::uint64_t kSpaceCheckEvery = std::uint64_t{8} << 20;

// The shift rounds down to whole mebibytes: a bound of 64 << 30 bytes reads as 65536 Mio.
std::string too_large(std::uint64_t max_bytes) {
  return "Fichier trop volumineux : plus de " + std::to_string(max_bytes >> 20) + " Mio";
}

// The bytes that unprivileged writers may still use on the disk of `fd`, or nothing when it cannot be told.
std::optional<std::uint64_t> free_bytes(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  // Free blocks are counted in units of `f_frsize`; the cast comes first so that the product is
  // computed in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// An announced body length, when the header holds a plain decimal.
std::optional<std::uint64_t> content_length(const net::ResponseHead& head) {
  // Text such as `12a`, `+5`, an empty value or a number too big for 64 bits counts as no
  // announced length, and the limits are then enforced as the data arrives.
  const std::string* length = head.header("content-length");
  if (!length) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec != std::errc() || p != length->data() + length->size()) return std::nullopt;
  return n;
}

const char* standard_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

std::string with_url(const char* phrase, const net::Url& url) {
  return std::string(phrase) + " for url (" + url.href() + ")";
}

// The caller adds the address to these phrases, except for a body failure, which is answered bare.
const char* failure_phrase(net::FailureKind kind) {
  switch (kind) {
    case net::FailureKind::Builder: return "builder error";
    case net::FailureKind::Redirect: return "error following redirect";
    case net::FailureKind::Body: return "request or response body error";
    default: return "error sending request";
  }
}

// The process's download slots: one holder per slot, waiters handed a freed slot in arrival order without
// holding a thread. A holder set aside leaves its slot to the next waiter and counts among the set-aside ones.
class DownloadSlots {
 public:
  class Slot {
   public:
    explicit Slot(DownloadSlots* owner) : owner_(owner) {}
    // The moved-from slot loses its owner, so its destructor releases nothing. Without that,
    // passing a slot out of `acquire` would free it twice.
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), aside_(o.aside_) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(*this);
    }

   private:
    friend class DownloadSlots;
    DownloadSlots* owner_;
    bool aside_ = false;  // guarded by the owner's mutex
  };

  static DownloadSlots& instance() {
    static auto* slots = new DownloadSlots();  // never destroyed: tasks may outlive static destruction
    return *slots;
  }

  // Takes a free place at once, or queues a channel and waits on it. A woken waiter does not raise
  // `running_`: `hand_over` left the previous holder's place in the count for it.
  asio::awaitable<Slot> acquire() {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mutex_);
      if (running_ < kMaxConcurrentDownloads) {
        ++running_;
        co_return Slot(this);
      }
      // Room for one message lets `hand_over` send before this coroutine has begun to receive; the
      // wake-up is kept in the channel instead of being lost between the unlock and the wait.
      channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
      waiters_.push_back(channel);
    }
    co_await channel->async_receive(asio::use_awaitable);
    co_return Slot(this);
  }

  enum class Verdict { Stay, SetAside, End };
  // Whether a holder that has held its slot for `held` and received `received` bytes since stays, is set aside,
  // or ends (too slow, and no room beside the slots).
  Verdict consider(Slot& slot, std::chrono::steady_clock::duration held, std::uint64_t received,
                   const FetchOptions& options) {
    std::lock_guard lock(mutex_);
    // A download is set aside at most once; from then on it is left to finish at its own pace.
    if (slot.aside_) return Verdict::Stay;
    const bool contended = !waiters_.empty();
    // Patience depends on whether somebody is queued at this moment, so the same download can be
    // within its time on one tick and judged on the next, when a waiter has arrived.
    if (held < (contended ? options.patience_contended : options.patience)) return Verdict::Stay;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
    // Below the rate: received * 1000 < rate * held_ms, without overflow for any real figure.
    if (ms <= 0 || received >= options.slow_bytes_per_second * static_cast<std::uint64_t>(ms) / 1000)
      return Verdict::Stay;
    if (aside_ >= kMaxSetAsideDownloads) return Verdict::End;
    // The place moves from one count to the other: `aside_` grows, and `hand_over` gives the
    // running place to a waiter or lowers `running_`. Both happen under one lock, so no other
    // thread sees the download counted twice.
    ++aside_;
    slot.aside_ = true;
    hand_over();
    return Verdict::SetAside;
  }

  std::size_t running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::size_t aside() {
    std::lock_guard lock(mutex_);
    return aside_;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

  void release(Slot& slot) {
    std::lock_guard lock(mutex_);
    // A set-aside holder gave up its running place earlier, so only `aside_` goes down; handing
    // over again would let one download too many run.
    if (slot.aside_) {
      --aside_;
      return;
    }
    hand_over();
  }

  // A freed slot goes to the first waiter (still counted as running), else back to the pool. With the mutex held.
  void hand_over() {
    if (waiters_.empty()) {
      --running_;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->try_send(asio::error_code{}, 0);
  }

  std::mutex mutex_;
  std::size_t running_ = 0;
  std::size_t aside_ = 0;
  std::deque<std::shared_ptr<Channel>> waiters_;
};

asio::awaitable<void> timer_wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// What the sink of one attempt collects, shared with the transfer's thread.
struct Collected {
  std::string bytes;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{nullptr, &EVP_MD_CTX_free};
  std::filesystem::path spool_dir;
  std::shared_future<std::shared_ptr<UnnamedFile>> prepared_spool;
  std::shared_ptr<UnnamedFile> spool;
  int body_fd = -1;  // the caller's file, when no spool
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> received_total;  // all attempts, read by the slot's judgement
  std::uint64_t next_space_check = 0;
  std::optional<std::string> write_error;

  // The choice of destination for the whole attempt: the spool if there is one, else the caller's
  // descriptor, else -1, which means the body is kept in `bytes`.
  int file() const { return spool ? spool->fd() : body_fd; }
  // The prepared unnamed file when it is ready now, else a new one (null when none can be made).
  std::shared_ptr<UnnamedFile> make_spool() {
    std::shared_ptr<UnnamedFile> file;
    // A zero wait only asks whether the file is ready. A preparation still under way is not waited
    // for, since making a file here is the alternative.
    if (prepared_spool.valid() && prepared_spool.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        file = prepared_spool.get();
      } catch (const std::future_error&) {
        // Its job never ran (the pool stopped): make one here.
      }
    }
    prepared_spool = {};
    return file ? file : UnnamedFile::create(spool_dir);
  }
  // Refuses the write of `more` bytes when it would leave less than the reserve free.
  bool room_for(std::uint64_t more) {
    auto free = free_bytes(file());
    // Unknown free space lets the write go on. The first comparison keeps the unsigned subtraction
    // from wrapping: with 500 bytes free and a reserve of 100, 400 more are accepted, 401 are
    // refused, and 600 never reach the subtraction.
    if (!free || (more <= *free && *free - more >= kDiskReserveBytes)) return true;
    write_error = kNoSpace;
    return false;
  }
};

net::Sink collecting_sink(const std::shared_ptr<Collected>& c, bool hash) {
  if (hash) {
    c->digest.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(c->digest.get(), EVP_sha256(), nullptr);
  }
  net::Sink sink;
  // Returning false declines the body. `write_error` tells the two reasons apart: it is set for a
  // local refusal, and left empty for an HTTP error, whose status `fetch_with_retry` then handles.
  sink.on_head = [c](const net::ResponseHead& head) {
    // Error bodies are not downloaded.
    if (head.status >= 400 && head.status <= 599) return false;
    const auto length = content_length(head);
    if (length && *length > c->max_bytes) {
      c->write_error = too_large(c->max_bytes);
      return false;
    }
    // The spool is made only once the head is accepted. If none can be made, `file()` falls back
    // to the caller's descriptor or to memory.
    if (!c->spool_dir.empty()) c->spool = c->make_spool();
    if (c->file() >= 0) {
      // The caller's descriptor serves all attempts, so it is emptied and rewound for each. Both
      // calls are needed: truncating alone keeps the old offset, and the next write would leave a
      // gap of zeros before it.
      if (!c->spool && (::ftruncate(c->body_fd, 0) != 0 || ::lseek(c->body_fd, 0, SEEK_SET) != 0)) {
        c->write_error = os_error(errno);
        return false;
      }
      if (length && !c->room_for(*length)) return false;
      c->next_space_check = kSpaceCheckEvery;
      return true;
    }
    // The length was checked against `max_bytes` above, so a server cannot make this reserve more
    // than the bound.
    if (length) c->bytes.reserve(static_cast<std::size_t>(*length));
    return true;
  };
  sink.on_data = [c](const char* data, std::size_t size) -> framework::Status {
    c->received += size;
    if (c->received_total) c->received_total->fetch_add(size, std::memory_order_relaxed);
    // Counted on arrival, this also holds for a body with no announced length or with more data
    // than announced. Exactly `max_bytes` is accepted.
    if (c->received > c->max_bytes) {
      c->write_error = too_large(c->max_bytes);
      return framework::fail(*c->write_error);
    }
    if (c->digest) EVP_DigestUpdate(c->digest.get(), data, size);
    if (c->file() < 0) {
      c->bytes.append(data, size);
      return {};
    }
    // Each check asks for room for the next 8 MiB, so space taken by other programs is noticed on
    // the way. If a chunk brings the count to 8 MiB + 100 bytes, the next check is due at 16 MiB +
    // 100.
    if (c->received >= c->next_space_check) {
      if (!c->room_for(kSpaceCheckEvery)) return framework::fail(*c->write_error);
      c->next_space_check = c->received + kSpaceCheckEvery;
    }
    if (!write_all(c->file(), std::string_view(data, size))) {
      // The message is stored as well as returned, because `fetch_with_retry` answers with
      // `write_error` and not with the transfer's own text.
      c->write_error = os_error(errno);
      return framework::fail(*c->write_error);
    }
    return {};
  };
  return sink;
}

}  // namespace

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// `O_TMPFILE` gives a file without a name, which the system discards when its last descriptor
// closes unless `link_as` has named it. Null is returned when it cannot be opened, for instance on
// a file system without support for such files.
std::shared_ptr<UnnamedFile> UnnamedFile::create(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::make_shared<UnnamedFile>(fd);
}

// Gives the file a name through its entry in `/proc`, whose link must be followed to reach the
// file itself. Answers 0 or the errno; an existing `path` is not replaced but yields `EEXIST`.
int UnnamedFile::link_as(const std::filesystem::path& path) const {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

std::string user_agent() { return std::string("QuillBarrow/") + build::kVersion; }

// Turns a Retry-After value into a pause from 1 to 10 seconds. `7` and `+7` give 7 s, `0` gives 1
// s and `120` gives 10 s. A missing value, a date (it contains spaces) or a number too big for 64
// bits gives the fallback, which doubles with `index`: 1 s, 2 s, 4 s, 8 s, then 10 s.
std::chrono::milliseconds retry_wait(const std::string* retry_after, int index) {
  const std::chrono::milliseconds fallback = std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << index), 10s);
  if (!retry_after || retry_after->empty()) return fallback;
  for (unsigned char c : *retry_after)
    if (!((c >= 0x21 && c <= 0x7E) || c == '\t')) return fallback;
  std::string_view v = *retry_after;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t seconds = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || p != v.data() + v.size()) return fallback;
  if (seconds == 0) return 1s;
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, 10));
}

// Meant for statuses of 400 and above. The server's own reason wins over the standard one: 404
// with an empty reason gives `HTTP status client error (404 Not Found)`.
std::string status_error(int status, const std::string& reason) {
  const char* phrase = status < 500 ? "HTTP status client error" : "HTTP status server error";
  std::string why = reason;
  if (why.empty()) {
    const char* standard = standard_reason(status);
    why = standard ? standard : "<unknown status code>";
  }
  char code[8];
  std::snprintf(code, sizeof code, "%03d", status);
  return std::string(phrase) + " (" + code + " " + why + ")";
}

// Each of these three takes the lock for itself, so figures read one after another may belong to
// different moments.
std::size_t downloads_running() { return DownloadSlots::instance().running(); }
std::size_t downloads_set_aside() { return DownloadSlots::instance().aside(); }
std::size_t downloads_waiting() { return DownloadSlots::instance().waiting(); }

asio::awaitable<framework::Result<FetchedBody>> fetch_with_retry(net::Url url, std::optional<std::string> token,
                                                                 FetchOptions options) {
  // The slot is held for the whole download, its retry waits included: the deadline then counts only the
  // download's own time, never its wait for a turn.
  auto slot = std::make_shared<DownloadSlots::Slot>(co_await DownloadSlots::instance().acquire());
  const auto started = std::chrono::steady_clock::now();
  // What has arrived of the bodies, all attempts together, for the judgement of a slow download.
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto set_aside = std::make_shared<std::atomic<bool>>(false);
  std::function<framework::Status()> tick;
  // Without `on_set_aside` no tick is installed, and a slow download is then neither set aside nor
  // ended by the slots. The closure refers to `options` in this coroutine's frame, so it must not
  // be called after the coroutine has ended.
  if (options.on_set_aside) {
    tick = [slot, received, set_aside, started, &options]() -> framework::Status {
      if (set_aside->load()) return {};
      switch (DownloadSlots::instance().consider(*slot, std::chrono::steady_clock::now() - started, received->load(),
                                                 options)) {
        case DownloadSlots::Verdict::Stay:
          return {};
        case DownloadSlots::Verdict::SetAside:
          set_aside->store(true);
          options.on_set_aside();
          return {};
        case DownloadSlots::Verdict::End:
          return framework::fail(kTooSlowLater);
      }
      return {};
    };
  }
  std::shared_future<std::shared_ptr<UnnamedFile>> prepared_spool;
  // Asked for before the first request, so that the file can be made while the server is still
  // answering.
  if (options.prepare_spool && !options.spool_dir.empty()) prepared_spool = options.prepare_spool();
  for (int i = 0; i < kAttempts; ++i) {
    const bool last = i == kAttempts - 1;
    net::Request request;
    request.url = url;
    request.user_agent = user_agent();
    if (token) request.headers.push_back(net::Header{"Authorization", "Bearer " + *token});
    request.stall_timeout = options.stall_timeout;
    request.rate_window = options.rate_window;
    request.min_rate_bytes = options.min_rate_bytes;
    request.deadline_floor = options.deadline_floor;
    request.deadline_bytes_per_second = options.deadline_bytes_per_second;
    // Every attempt counts from the same start, so retries and their pauses use up one common
    // deadline.
    request.deadline_from = started;
    request.approve = options.approve;
    request.ca_file = options.ca_file;
    request.resolve = options.resolve;
    request.connect_to = options.connect_to;
    request.keep_alive = options.keep_alive;
    request.on_tick = tick;
    // New for each attempt, so a retry starts with no bytes, a new digest and a zero count;
    // `received` alone carries on across attempts.
    auto collected = std::make_shared<Collected>();
    collected->received_total = received;
    collected->spool_dir = options.spool_dir;
    collected->prepared_spool = std::exchange(prepared_spool, {});  // the first attempt's only
    collected->body_fd = options.body_fd;
    collected->max_bytes = options.max_bytes;
    net::Sink sink = collecting_sink(collected, options.sha256);
    net::Outcome outcome = co_await net::async_perform(std::move(request), std::move(sink));

    std::chrono::milliseconds pause{0};
    // Looked at first, so the caller gets the precise reason, such as a full disk, and not the
    // general phrase for a broken transfer. Such a refusal is not retried.
    if (collected->write_error) co_return framework::fail(*collected->write_error);
    if (!outcome.ok() && outcome.error == kTooSlowLater) co_return framework::fail(kTooSlowLater);
    if (!outcome.ok()) {
      // A failure in the body ends the download even when attempts remain.
      if (outcome.failure == net::FailureKind::Body) co_return framework::fail(failure_phrase(outcome.failure));
      // Past the deadline, a further attempt would start past it too.
      if (last || outcome.past_deadline) co_return framework::fail(with_url(failure_phrase(outcome.failure), url));
      // Transport failures wait 750 ms after the first attempt and 1500 ms after the second.
      pause = std::chrono::milliseconds(750 * (i + 1));
    } else {
      const net::ResponseHead& head = outcome.head;
      const bool server_error = head.status >= 500 && head.status <= 599;
      if (head.status == 429) {
        if (last) co_return framework::fail(kTooManyRequests);
        pause = retry_wait(head.header("retry-after"), i);
      } else if (server_error && !last) {
        pause = retry_wait(head.header("retry-after"), i);
      } else if (head.status >= 400 && head.status <= 599) {
        // The head's address is the one reported, with the requested address as the fallback when
        // it does not parse.
        auto final_url = net::parse_url(head.url);
        std::string text = status_error(head.status, head.reason) + " for url (" +
                           (final_url ? final_url->href() : url.href()) + ")";
        co_return framework::fail(text);
      } else {
        FetchedBody body;
        body.bytes = std::move(collected->bytes);
        body.spool = std::move(collected->spool);
        // Shares the slot with the body, so that work such as syncing and renaming the file still
        // counts as part of the download.
        body.slot = slot;
        if (collected->digest) {
          unsigned int n = 0;
          EVP_DigestFinal_ex(collected->digest.get(), body.sha256.data(), &n);
        }
        co_return body;
      }
    }
    // A caller's `wait` takes the place of the timer and receives the same pause.
    if (options.wait) co_await options.wait(pause);
    else co_await timer_wait(pause);
  }
  co_return framework::fail("error sending request");  // not reached: the last attempt always answers
}

}  // namespace quillbarrow_lib::cache
