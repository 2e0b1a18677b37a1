#include "cache/sounds.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

#include "cache/files.hpp"
#include "cache/paths.hpp"
#include "cache/records.hpp"
#include "cache/state.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;
using framework::Result;
using framework::Status;

namespace {

constexpr const char* kBadChecksum = "Empreinte du fichier audio invalide";
constexpr const char* kBadCachePath = "Chemin de cache audio invalide";

// One holder at a time per sound id; waiters are handed the lock in arrival order without holding a thread. While
// the holder's download is set aside (too slow, see FetchOptions::on_set_aside), callers for that id are
// answered at once instead of waiting behind it.
class SoundLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(SoundLocks* owner, std::int64_t id) : owner_(owner), id_(id) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Guard& operator=(Guard&& o) noexcept {
      std::swap(owner_, o.owner_);
      std::swap(id_, o.id_);
      return *this;
    }
    ~Guard() {
      if (owner_) owner_->release(id_);
    }

   private:
    SoundLocks* owner_ = nullptr;
    std::int64_t id_ = 0;
  };

  static SoundLocks& instance() {
    static auto* locks = new SoundLocks();  // never destroyed: tasks may outlive static destruction
    return *locks;
  }

  // The lock, or nothing when the holder's download is set aside.
  asio::awaitable<std::optional<Guard>> acquire(std::int64_t id) {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[id];
      if (!slot.held) {
        slot.held = true;
        co_return Guard(this, id);
      }
      if (slot.aside) co_return std::nullopt;
      channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
      slot.waiters.push_back(channel);
    }
    const int answer = co_await channel->async_receive(asio::use_awaitable);
    if (answer == kLater) co_return std::nullopt;
    co_return Guard(this, id);
  }

  // The holder's download is set aside: the waiters are answered now, and later callers at once.
  void set_aside(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    it->second.aside = true;
    for (auto& waiter : it->second.waiters) waiter->try_send(asio::error_code{}, kLater);
    it->second.waiters.clear();
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  static constexpr int kGranted = 0, kLater = 1;
  struct Slot {
    bool held = false;
    bool aside = false;
    std::deque<std::shared_ptr<Channel>> waiters;
  };

  void release(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    it->second.aside = false;
    if (it->second.waiters.empty()) {
      slots_.erase(it);
      return;
    }
    auto next = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
    next->try_send(asio::error_code{}, kGranted);
  }

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Slot> slots_;
};

// The answer of one cache_sound call, given once: by the task that downloads and stores, or when its download
// is set aside (the task then goes on, and caches the sound later).
struct Answer {
  explicit Answer(const asio::any_io_executor& executor) : ready(executor, 1) {}
  void give(Result<std::string> answer) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(answer));
    }
    ready.try_send(asio::error_code{}, 0);
  }
  std::mutex mutex;
  std::optional<Result<std::string>> result;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> ready;
};

bool regular_file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool valid_utf8(const std::string& s) { return path_text(fs::path(s)) == s; }

// The state of the paths, or one of this call's own (which lists the folder and opens a connection for itself).
std::shared_ptr<CacheState> state_of(const CachePaths& paths) {
  return paths.state ? paths.state : std::make_shared<CacheState>(paths.database_path, paths.audio_dir);
}

// Writes `bytes` under the temporary name, new and never through a link (flushed with its burst, see
// CacheState).
Status write_temporary(const fs::path& tmp_path, const std::string& bytes) {
  auto fd = create_new_file(tmp_path);
  if (!fd) return std::move(fd).take_error();
  int error = 0;
  if (!write_all(fd.value(), bytes)) error = errno;
  if (::close(fd.value()) != 0 && !error) error = errno;
  if (error) {
    ::unlink(tmp_path.c_str());
    return framework::fail(os_error(error));
  }
  return {};
}

// Makes an unnamed file of `dir` on the blocking pool while the request travels: on a journalled file system
// making it waits on the other downloads' flushes, and costs about as much as the server takes to answer. Only
// a download that holds its slot asks for one.
std::shared_future<std::shared_ptr<UnnamedFile>> prepare_spool(framework::Runtime& runtime, const fs::path& dir) {
  auto made = std::make_shared<std::promise<std::shared_ptr<UnnamedFile>>>();
  auto ready = made->get_future().share();
  runtime.post_blocking([made, dir] { made->set_value(UnnamedFile::create(dir)); });
  return ready;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Stores a verified body under the sound's name, prunes the sound's other files and records the path. Every name
// given is recorded first, and only recorded names are removed: the folder may be the member's own (a link), with
// the member's files beside ours. Answers the path of the sound's file: ours, or one of that name that appeared
// meanwhile (trusted by name, as a present file always is; never replaced).
struct StoreJob {
  std::shared_ptr<CacheState> state;
  fs::path dir;
  std::int64_t sound_id;
  std::string name, tmp_name;
  std::chrono::milliseconds busy_timeout;
  std::shared_ptr<UnnamedFile> spool;
  std::shared_ptr<std::string> body;

  Result<std::string> operator()() const {
    // The folder may have been replaced since start-up: never write into another's folder (nor through a link
    // to one).
    if (Status st = check_owned_folder(dir); !st) return std::move(st).take_error();
    const fs::path final_path = dir / name, tmp_path = dir / tmp_name;
    const std::string final_text = path_text(final_path);
    auto naming = state->begin_naming();
    if (!naming) return std::move(naming).take_error();

    // The names recorded for the sound before this call, and the ones it is about to give, recorded before they
    // are given. A name already taken by a file the cache did not write is never recorded: a file of the final
    // name that appeared meanwhile is answered as a present file always is; a temporary name taken by another's
    // entry makes the call fail. A left-over temporary file of an earlier call is the cache's to remove.
    std::vector<std::string> known, fresh;
    bool appeared = false;
    Status recorded = state->with_connection(busy_timeout, [&](Connection& conn) -> Status {
      auto names = records::names_of(conn, sound_id);
      if (!names) return std::move(names).take_error();
      known = std::move(names).value();
      struct stat st {};
      if (::lstat(final_path.c_str(), &st) == 0) {
        appeared = true;
        return {};
      }
      if (!spool && ::lstat(tmp_path.c_str(), &st) == 0) {
        if (!contains(known, tmp_name)) return framework::fail(os_error(EEXIST));
        if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) return framework::fail(os_error(errno));
      }
      fresh.push_back(name);
      if (!spool) fresh.push_back(tmp_name);
      std::erase_if(fresh, [&](const std::string& n) { return contains(known, n); });
      return conn.write_transaction([&]() -> Status {
        if (Status st = records::record(conn, name, sound_id); !st || spool) return st;
        return records::record(conn, tmp_name, sound_id);
      });
    });
    if (!recorded) return std::move(recorded).take_error();
    if (appeared) return final_text;
    // On failure, the records of names this call did not give go.
    auto abandon = [&](Result<std::string> answer) {
      (void)state->with_connection(busy_timeout, [&](Connection& conn) { return records::forget(conn, fresh); });
      return answer;
    };

    int error = 0;
    if (spool) {
      error = spool->link_as(final_path);
    } else {
      if (Status st = write_temporary(tmp_path, *body); !st) return abandon(std::move(st).take_error());
      error = rename_new(tmp_path, final_path);
      if (error) ::unlink(tmp_path.c_str());
    }
    if (error == EEXIST) return abandon(final_text);  // a file of that name appeared meanwhile
    if (error) return abandon(framework::fail(os_error(error)));
    naming->named(name);

    // The sound's other recorded files go: earlier checksums, left-over temporary files. A failure leaves the
    // name recorded (tried again at the next caching); a folder of that name stays (unlink refuses it).
    std::vector<std::string> gone;
    if (!spool) gone.push_back(tmp_name);
    for (const std::string& n : known) {
      if (n == name || n == tmp_name || !valid_utf8(n)) continue;
      if (::unlink((dir / n).c_str()) == 0 || errno == ENOENT) gone.push_back(n);
    }
    Status stored = state->with_connection(busy_timeout, [&](Connection& conn) -> Status {
      return conn.write_transaction([&]() -> Status {
        if (Status st = records::forget(conn, gone); !st) return st;
        return conn.run(sql::kUpdateLocalPath, final_text, sound_id);
      });
    });
    if (!stored) return std::move(stored).take_error();
    return final_text;
  }
};

}  // namespace

std::string cached_file_name(std::int64_t sound_id, const std::string& checksum) {
  return std::to_string(sound_id) + "-" + checksum + ".audio";
}

std::string temporary_file_name(std::int64_t sound_id, const std::string& checksum) {
  return std::to_string(sound_id) + "-" + checksum + ".tmp";
}

namespace {

// Downloads the sound, checks it and stores it, holding the sound's lock; gives the outcome to `answer`.
asio::awaitable<void> download_and_store(framework::Runtime& runtime, CachePaths paths, std::int64_t sound_id,
                                         framework::net::Url url, std::optional<std::string> token,
                                         std::string checksum, FetchOptions options,
                                         std::chrono::milliseconds busy_timeout, SoundLocks::Guard guard,
                                         std::shared_ptr<Answer> answer) {
  // The sound's lock is held to the end of the task, past an answer given early.
  const SoundLocks::Guard held = std::move(guard);
  Result<std::string> outcome = framework::fail("background task failed");
  try {
    auto fetched = co_await fetch_with_retry(std::move(url), std::move(token), std::move(options));
    if (!fetched) {
      outcome = std::move(fetched).take_error();
    } else if (hex_digest(fetched.value().sha256.data(), fetched.value().sha256.size()) != checksum) {
      outcome = framework::fail(kBadChecksum);
    } else {
      // Naming, pruning and recording run as one job of the blocking pool: a library's first caching makes
      // thousands of these, and each hop between threads costs more than the work itself on a busy machine.
      // `fetched` holds the download's slot until then: unnamed files waiting for a slow disk count among the
      // downloads.
      std::function<Result<std::string>()> store_job =
          StoreJob{state_of(paths), paths.audio_dir, sound_id, cached_file_name(sound_id, checksum),
                   temporary_file_name(sound_id, checksum), busy_timeout, fetched.value().spool,
                   std::make_shared<std::string>(std::move(fetched.value().bytes))};
      outcome = co_await runtime.blocking<std::string>(std::move(store_job));
    }
  } catch (const std::exception& e) {
    outcome = framework::fail(e.what());
  }
  answer->give(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<std::string>> cache_sound(framework::Runtime& runtime, CachePaths paths, std::int64_t sound_id,
                                                 std::string url, std::optional<std::string> token,
                                                 std::string checksum, FetchOptions options,
                                                 std::chrono::milliseconds busy_timeout) {
  const std::string name = cached_file_name(sound_id, checksum);
  const std::string tmp_name = temporary_file_name(sound_id, checksum);
  // A checksum that would make the name anything but one plain file name is refused before any file access.
  if (!plain_file_name(name) || !plain_file_name(tmp_name) || checksum.find('/') != std::string::npos)
    co_return framework::fail(kBadChecksum);

  std::optional<SoundLocks::Guard> guard = co_await SoundLocks::instance().acquire(sound_id);
  // The sound's download is set aside, too slow: it caches the sound when it ends.
  if (!guard) co_return framework::fail(kTooSlowLater);

  const fs::path final_path = paths.audio_dir / name;
  const std::string final_text = path_text(final_path);
  if (regular_file_exists(final_path)) co_return final_text;

  auto parsed = framework::net::parse_url(url);
  if (!parsed) co_return std::move(parsed).take_error();

  // The body is hashed as it arrives and spooled into an unnamed file of the audio folder, which gets a
  // name only once its digest has matched. Where an unnamed file cannot be named later (no /proc) or cannot be
  // made (the file system), the body is kept in memory and written under a new temporary name instead.
  options.sha256 = true;
  options.keep_alive = true;
  // A sound is never larger than the upload takes: a longer announced or arriving body is refused.
  options.max_bytes = std::min<std::uint64_t>(options.max_bytes, kMaxSoundBytes);
  if (unnamed_files_linkable()) {
    options.spool_dir = paths.audio_dir;
    options.prepare_spool = [&runtime, dir = paths.audio_dir] { return prepare_spool(runtime, dir); };
  }
  // One slow sound holds neither the others' download slots nor its caller (the page's sync waits for its
  // sounds): set aside, its download goes on beside the slots and stores the sound when it ends, and the call
  // answers now.
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor);
  options.on_set_aside = [answer, sound_id] {
    SoundLocks::instance().set_aside(sound_id);
    answer->give(framework::fail(kTooSlowLater));
  };
  asio::co_spawn(runtime.executor(),
                 download_and_store(runtime, std::move(paths), sound_id, std::move(parsed).value(), std::move(token),
                                    std::move(checksum), std::move(options), busy_timeout, std::move(*guard), answer),
                 asio::detached);
  co_await answer->ready.async_receive(asio::use_awaitable);
  co_return std::move(*answer->result);
}

asio::awaitable<Result<std::vector<unsigned char>>> read_cached_sound(framework::Runtime& runtime, CachePaths paths,
                                                                      std::int64_t sound_id) {
  std::function<Result<fs::path>()> lookup = [paths, sound_id]() -> Result<fs::path> {
    fs::path recorded;
    Status found = state_of(paths)->with_connection(kBusyTimeout, [&](Connection& conn) -> Status {
      auto select = conn.prepare(sql::kSelectLocalPath);
      if (!select) return std::move(select).take_error();
      Statement& s = *select.value();
      s.bind(1, sound_id);
      int rc = s.step();
      Status answer;
      if (rc == SQLITE_DONE) answer = framework::fail("Query returned no rows");
      else if (rc != SQLITE_ROW) answer = framework::fail(conn.error());
      else if (s.column_type(0) != SQLITE_TEXT) {
        const char* type = s.column_type(0) == SQLITE_NULL ? "Null" : "non-text";
        answer = framework::fail(std::string("Invalid column type ") + type + " at index: 0, name: local_path");
      } else {
        recorded = s.text(0);
      }
      s.reset();  // no read transaction stays open on the long-lived connection
      return answer;
    });
    if (!found) return std::move(found).take_error();
    std::error_code ec;
    fs::path file = fs::canonical(recorded, ec);
    if (ec) return framework::fail(ec.message());
    fs::path folder = fs::canonical(paths.audio_dir, ec);
    if (ec) return framework::fail(ec.message());
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
      if (f == file.end() || *f != *d) return framework::fail(kBadCachePath);
    return file;
  };
  auto file = co_await runtime.blocking<fs::path>(std::move(lookup));
  if (!file) co_return std::move(file).take_error();
  std::function<Result<std::vector<unsigned char>>()> read_job = [path = file.value()]() { return read_file(path); };
  co_return co_await runtime.blocking<std::vector<unsigned char>>(std::move(read_job));
}

}  // namespace quillbarrow_lib::cache
