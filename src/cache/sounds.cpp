#include "cache/sounds.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

#include "cache/files.hpp"
#include "cache/paths.hpp"
#include "cache/state.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;
using framework::Result;
using framework::Status;

namespace {

constexpr const char* kBadChecksum = "Empreinte du fichier audio invalide";
constexpr const char* kBadCachePath = "Chemin de cache audio invalide";

// One holder at a time per sound id; waiters are handed the lock in arrival order without holding a thread.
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

  asio::awaitable<Guard> acquire(std::int64_t id) {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[id];
      if (!slot.held) {
        slot.held = true;
        co_return Guard(this, id);
      }
      channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
      slot.waiters.push_back(channel);
    }
    co_await channel->async_receive(asio::use_awaitable);
    co_return Guard(this, id);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct Slot {
    bool held = false;
    std::deque<std::shared_ptr<Channel>> waiters;
  };

  void release(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    if (it->second.waiters.empty()) {
      slots_.erase(it);
      return;
    }
    auto next = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
    next->try_send(asio::error_code{}, 0);
  }

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Slot> slots_;
};

std::string hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool regular_file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool valid_utf8(const std::string& s) { return path_text(fs::path(s)) == s; }

// The state of the paths, or one of this call's own (which lists the folder and opens a connection for itself).
std::shared_ptr<CacheState> state_of(const CachePaths& paths) {
  return paths.state ? paths.state : std::make_shared<CacheState>(paths.database_path, paths.audio_dir);
}

// Removes the sound's other files (earlier checksums, left-over temporary files). Failures are ignored; a
// folder of that name stays (unlink refuses it).
void prune(CacheState& state, const fs::path& audio_dir, std::int64_t sound_id, const std::string& keep) {
  for (const std::string& name : state.names_of_sound(sound_id)) {
    if (name == keep || !valid_utf8(name)) continue;
    const fs::path file = audio_dir / name;
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) state.removed(name);
  }
}

// Writes `bytes` under the temporary name, new and never through a link, and flushes them to the disk.
Status write_temporary(const fs::path& tmp_path, const std::string& bytes) {
  auto fd = create_new_file(tmp_path);
  if (!fd) return std::move(fd).take_error();
  int error = 0;
  if (!write_all(fd.value(), bytes)) error = errno;
  Status synced = error ? Status{} : sync_file(fd.value());
  if (::close(fd.value()) != 0 && !error) error = errno;
  if (error || !synced) {
    ::unlink(tmp_path.c_str());
    if (error) return framework::fail(os_error(error));
    return synced;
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

Status record_path(CacheState& state, std::int64_t id, const std::string& path, std::chrono::milliseconds busy_timeout) {
  return state.with_connection(busy_timeout, [&](Connection& conn) -> Status {
    auto update = conn.prepare(sql::kUpdateLocalPath);
    if (!update) return std::move(update).take_error();
    Statement& s = *update.value();
    s.bind(1, path);
    s.bind(2, id);
    int rc = s.step();
    s.reset();
    if (rc != SQLITE_DONE) return framework::fail(conn.error());
    return {};
  });
}

}  // namespace

std::string cached_file_name(std::int64_t sound_id, const std::string& checksum) {
  return std::to_string(sound_id) + "-" + checksum + ".audio";
}

std::string temporary_file_name(std::int64_t sound_id, const std::string& checksum) {
  return std::to_string(sound_id) + "-" + checksum + ".tmp";
}

asio::awaitable<Result<std::string>> cache_sound(framework::Runtime& runtime, CachePaths paths, std::int64_t sound_id,
                                                 std::string url, std::optional<std::string> token,
                                                 std::string checksum, FetchOptions options,
                                                 std::chrono::milliseconds busy_timeout) {
  const std::string name = cached_file_name(sound_id, checksum);
  const std::string tmp_name = temporary_file_name(sound_id, checksum);
  // A checksum that would make the name anything but one plain file name is refused before any file access.
  if (!plain_file_name(name) || !plain_file_name(tmp_name) || checksum.find('/') != std::string::npos)
    co_return framework::fail(kBadChecksum);

  SoundLocks::Guard guard = co_await SoundLocks::instance().acquire(sound_id);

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
  if (unnamed_files_linkable()) {
    options.spool_dir = paths.audio_dir;
    options.prepare_spool = [&runtime, dir = paths.audio_dir] { return prepare_spool(runtime, dir); };
  }
  auto fetched = co_await fetch_with_retry(std::move(parsed).value(), std::move(token), std::move(options));
  if (!fetched) co_return std::move(fetched).take_error();
  if (hex(fetched.value().sha256) != checksum) co_return framework::fail(kBadChecksum);

  // Writing, naming, pruning and recording run as one job of the blocking pool: a library's first caching makes
  // thousands of these, and each hop between threads costs more than the work itself on a busy machine.
  // The file's bytes reach the disk before it is named, and the name before it is recorded: after a power loss
  // a name is never left on an empty or partial file that its checksum would then vouch for. `fetched` holds the
  // download's slot until then: unnamed files waiting for a slow disk count among the downloads.
  const fs::path tmp_path = paths.audio_dir / tmp_name;
  std::function<Status()> store_job = [tmp_path, final_path, final_text, sound_id, name, busy_timeout,
                                       dir = paths.audio_dir, state = state_of(paths),
                                       spool = fetched.value().spool,
                                       body = std::make_shared<std::string>(std::move(fetched.value().bytes))]() -> Status {
    // The folder may have been replaced since start-up: never write into another's folder (nor through a link
    // to one).
    if (Status st = check_owned_folder(dir); !st) return st;
    if (spool) {
      if (Status st = sync_file(spool->fd()); !st) return st;
      if (Status st = spool->link_as(tmp_path); !st) return st;
    } else {
      if (Status st = write_temporary(tmp_path, *body); !st) return st;
    }
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
      int error = errno;
      ::unlink(tmp_path.c_str());
      return framework::fail(os_error(error));
    }
    if (Status st = state->sync_audio_folder(); !st) return st;
    state->added(name);
    prune(*state, dir, sound_id, name);
    return record_path(*state, sound_id, final_text, busy_timeout);
  };
  Status stored = co_await runtime.blocking<void>(std::move(store_job));
  if (!stored) co_return std::move(stored).take_error();
  co_return final_text;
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
