#include "cache/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "cache/files.hpp"
#include "cache/paths.hpp"
#include "cache/records.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;

namespace {

// How far before the mark's time a file named without a record still counts as named in its burst: the
// clocks of the mark's time and of the file's change time are the same, their steps are not.
constexpr std::int64_t kMarkSlackNs = 2'000'000'000;

bool journal_is_wal(Connection& conn) {
  auto mode = conn.prepare("PRAGMA journal_mode");
  if (!mode) return false;
  Statement& s = *mode.value();
  bool wal = s.step() == SQLITE_ROW && s.column_type(0) == SQLITE_TEXT && s.text(0) == "wal";
  s.reset();
  return wal;
}

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The time written in the mark, or 0 (every file counts as named since) when it cannot be read.
std::int64_t mark_time(const fs::path& mark) {
  int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::int64_t t = 0;
  if (n <= 0) return 0;
  auto [end, ec] = std::from_chars(buf, buf + n, t);
  return ec == std::errc() ? t : 0;
}

// The SHA-256 of a regular file as lower-case hex, never through a link; nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_digest(digest, len);
}

// Flushes the file system that holds `dir`: every name given there, and every file's bytes, reach the disk.
framework::Status sync_file_system(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return framework::fail(os_error(errno));
  int rc = ::syncfs(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) return framework::fail(os_error(error));
  return {};
}

}  // namespace

fs::path unflushed_mark_path(const fs::path& database_path) { return database_path.parent_path() / "audio-unflushed"; }

CacheState::CacheState(fs::path database_path, fs::path audio_dir)
    : CacheState(std::move(database_path), std::move(audio_dir), BarrierTiming{}) {}

CacheState::CacheState(fs::path database_path, fs::path audio_dir, BarrierTiming timing)
    : database_path_(std::move(database_path)),
      audio_dir_(std::move(audio_dir)),
      mark_path_(unflushed_mark_path(database_path_)),
      timing_(timing) {}

CacheState::~CacheState() {
  {
    std::lock_guard lock(names_mutex_);
    stopping_ = true;
    flush_wanted_ = true;
  }
  names_changed_.notify_all();
  if (barrier_thread_.joinable()) barrier_thread_.join();
}

framework::Status CacheState::with_connection(std::chrono::milliseconds busy_timeout,
                                              const std::function<framework::Status(Connection&)>& job) {
  std::lock_guard lock(connection_mutex_);
  if (!connection_) {
    auto opened = open_cache_connection(database_path_, busy_timeout);
    if (!opened) return std::move(opened).take_error();
    connection_ = std::move(opened).value();
    // Only with the write-ahead log: in rollback-journal mode a commit that is not flushed may corrupt the file.
    if (journal_is_wal(*connection_)) (void)connection_->exec("PRAGMA synchronous=NORMAL");
  }
  sqlite3_busy_timeout(connection_->handle(), static_cast<int>(busy_timeout.count()));
  return job(*connection_);
}

// ---- names, barriers and the mark ----------------------------------------------------------------------------

CacheState::Naming& CacheState::Naming::operator=(Naming&& o) noexcept {
  std::swap(state_, o.state_);
  std::swap(named_, o.named_);
  return *this;
}

CacheState::Naming::~Naming() {
  if (state_) state_->end_naming();
}

void CacheState::Naming::named(const std::string& name) {
  if (state_ && !named_) {
    named_ = true;
    state_->named(name);
  }
}

framework::Status CacheState::make_mark() {
  if (!mark_on_disk_) {
    struct stat st {};
    // A mark left by a burst that a start has not looked at yet keeps its earlier time.
    mark_on_disk_ = ::lstat(mark_path_.c_str(), &st) == 0;
    if (*mark_on_disk_) return {};
  }
  if (*mark_on_disk_) return {};
  int fd = ::open(mark_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return framework::fail(os_error(errno));
  const std::string when = std::to_string(realtime_ns());
  int error = write_all(fd, when) ? 0 : errno;
  framework::Status synced = error ? framework::Status{} : sync_file(fd);
  ::close(fd);
  if (!error && synced) synced = sync_folder(mark_path_.parent_path());
  if (error || !synced) {
    ::unlink(mark_path_.c_str());
    return error ? framework::fail(os_error(error)) : synced;
  }
  mark_on_disk_ = true;
  return {};
}

framework::Result<CacheState::Naming> CacheState::begin_naming() {
  std::lock_guard lock(names_mutex_);
  if (auto st = make_mark(); !st) return std::move(st).take_error();
  ++naming_;
  return Naming(std::shared_ptr<CacheState>(shared_from_this()));
}

void CacheState::named(const std::string& name) {
  std::lock_guard lock(names_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) first_pending_ = now;
  last_named_ = now;
  pending_.push_back(name);
  ++named_total_;
  if (!barrier_thread_.joinable()) barrier_thread_ = std::thread([this] { barrier_loop(); });
  names_changed_.notify_all();
}

void CacheState::end_naming() {
  std::lock_guard lock(names_mutex_);
  --naming_;
  names_changed_.notify_all();
}

void CacheState::barrier_loop() {
  std::unique_lock lock(names_mutex_);
  for (;;) {
    names_changed_.wait(lock, [&] { return stopping_ || flush_wanted_ || !pending_.empty(); });
    if (pending_.empty()) {
      flush_wanted_ = false;
      if (stopping_) return;
      continue;
    }
    // The burst goes quiet, or has waited long enough.
    while (!flush_wanted_ && !stopping_) {
      const auto due = std::min(last_named_ + timing_.quiet, first_pending_ + timing_.longest);
      if (std::chrono::steady_clock::now() >= due) break;
      names_changed_.wait_until(lock, due);
    }
    run_barrier(lock);
    if (stopping_ && (pending_.empty() || barrier_error_)) return;
  }
}

void CacheState::run_barrier(std::unique_lock<std::mutex>& lock) {
  std::vector<std::string> batch = std::move(pending_);
  pending_.clear();
  flush_wanted_ = false;
  lock.unlock();
  framework::Status done = sync_file_system(audio_dir_);
  if (done)
    done = with_connection(kBusyTimeout, [&](Connection& conn) { return records::mark_durable(conn, batch); });
  lock.lock();
  ++barriers_;
  if (!done) {
    // Tried again after a while; the mark stays, so a start re-hashes these meanwhile.
    barrier_error_ = done.error();
    batch.insert(batch.end(), pending_.begin(), pending_.end());
    pending_ = std::move(batch);
    first_pending_ = last_named_ = std::chrono::steady_clock::now();
  } else {
    barrier_error_.reset();
    durable_total_ += batch.size();
    if (pending_.empty() && naming_ == 0 && mark_on_disk_.value_or(false)) {
      // Every name given is durable: the mark goes (a removal lost to a crash only makes a start re-hash).
      if (::unlink(mark_path_.c_str()) == 0 || errno == ENOENT) mark_on_disk_ = false;
    }
  }
  names_changed_.notify_all();
}

framework::Status CacheState::wait_durable() {
  std::unique_lock lock(names_mutex_);
  const std::uint64_t target = named_total_;
  if (durable_total_ >= target) return {};
  const std::uint64_t barriers_before = barriers_;
  flush_wanted_ = true;
  names_changed_.notify_all();
  names_changed_.wait(lock, [&] {
    return durable_total_ >= target || (barrier_error_ && barriers_ > barriers_before);
  });
  if (durable_total_ >= target) return {};
  return framework::fail(*barrier_error_);
}

std::uint64_t CacheState::barriers_run() {
  std::lock_guard lock(names_mutex_);
  return barriers_;
}

bool CacheState::unflushed() {
  struct stat st {};
  return ::lstat(mark_path_.c_str(), &st) == 0;
}

framework::Result<CacheState::Recovery> CacheState::recover() {
  Recovery report;
  std::lock_guard lock(names_mutex_);
  struct stat mark_stat {};
  if (::lstat(mark_path_.c_str(), &mark_stat) != 0) {
    mark_on_disk_ = false;
    return report;
  }
  mark_on_disk_ = true;
  const std::int64_t since = mark_time(mark_path_) - kMarkSlackNs;

  // The names to look at: recorded and not known durable, and names of the cache's form given since the mark
  // without a record (the crash took the record, not the name).
  struct Candidate {
    std::string name;
    std::int64_t sound_id;
    bool recorded;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> undurable_names;
  framework::Status listed = with_connection(kBusyTimeout, [&](Connection& conn) -> framework::Status {
    auto rows = records::undurable(conn);
    if (!rows) return std::move(rows).take_error();
    for (auto& [name, id] : *rows) {
      undurable_names.insert(name);
      candidates.push_back(Candidate{std::move(name), id, true});
    }
    if (DIR* dir = ::opendir(audio_dir_.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        auto form = parse_cache_file_name(name);
        if (!form || form->temporary || undurable_names.count(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
        if (changed < since) continue;
        auto known = records::recorded(conn, name);
        if (!known) {
          ::closedir(dir);
          return std::move(known).take_error();
        }
        if (!*known) candidates.push_back(Candidate{name, form->sound_id, false});
      }
      ::closedir(dir);
    }
    return {};
  });
  if (!listed) return std::move(listed).take_error();

  std::vector<std::string> verified, forgotten;
  std::vector<std::pair<std::int64_t, std::string>> lost_paths;
  for (const Candidate& c : candidates) {
    const fs::path path = audio_dir_ / c.name;
    auto form = parse_cache_file_name(c.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !form) {
      // Not there (never named, or removed since), or not a file of ours any more: only the record goes.
      if (c.recorded) forgotten.push_back(c.name);
      continue;
    }
    if (form->temporary) {
      if (c.recorded && ::unlink(path.c_str()) == 0) forgotten.push_back(c.name);
      continue;
    }
    ++report.checked;
    auto digest = file_sha256(path);
    if (digest && *digest == form->checksum) {
      if (c.recorded) verified.push_back(c.name);
      continue;
    }
    // Cut by the crash: never trusted, downloaded again.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      ++report.dropped;
      if (c.recorded) forgotten.push_back(c.name);
      lost_paths.emplace_back(c.sound_id, path_text(path));
    }
  }

  // What was checked reaches the disk before it counts as durable (after a process crash alone it may still be
  // in the system's memory only).
  framework::Status flushed = sync_file_system(audio_dir_);
  framework::Status noted = with_connection(kBusyTimeout, [&](Connection& conn) -> framework::Status {
    return conn.write_transaction([&]() -> framework::Status {
      if (auto st = records::forget(conn, forgotten); !st) return st;
      if (flushed)
        if (auto st = records::mark_durable(conn, verified); !st) return st;
      for (const auto& [id, text] : lost_paths) {
        if (auto st = conn.run(sql::kClearLocalPath, id, text); !st) return st;
      }
      return {};
    });
  });
  if (!noted) return std::move(noted).take_error();
  // The mark stays until the checked files are known durable: the next start looks again.
  if (flushed && (::unlink(mark_path_.c_str()) == 0 || errno == ENOENT)) mark_on_disk_ = false;
  return report;
}

// ---- sync deltas ---------------------------------------------------------------------------------------------

void CacheState::run_in_turn(std::function<void()> job, const std::function<void(std::function<void()>)>& post) {
  {
    std::lock_guard lock(turns_mutex_);
    turns_.push_back(std::move(job));
    if (turn_running_) return;
    turn_running_ = true;
  }
  post([self = shared_from_this(), this] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(turns_mutex_);
        if (turns_.empty()) {
          turn_running_ = false;
          return;
        }
        next = std::move(turns_.front());
        turns_.pop_front();
      }
      try {
        next();
      } catch (...) {
        // A job answers its own failures; nothing may stop the ones behind it.
      }
    }
  });
}

framework::Result<std::optional<std::string>> CacheState::take_piece(std::string_view delta_id, std::uint64_t piece,
                                                                      std::uint64_t pieces, std::string_view bytes,
                                                                      std::size_t max_bytes) {
  std::lock_guard lock(pieces_mutex_);
  auto drop = [&] {
    std::string().swap(pieces_text_);
    pieces_id_.clear();
    pieces_next_ = pieces_count_ = 0;
  };
  const std::string which = "piece " + std::to_string(piece) + " of " + std::to_string(pieces);
  if (piece == 0) {
    drop();
    pieces_id_ = std::string(delta_id);
    pieces_count_ = pieces;
  } else if (!pieces_id_.empty() && delta_id != pieces_id_) {
    // Another delta's piece: refused, and the delta being received goes on.
    return framework::fail(which + " of another delta");
  }
  if (piece != pieces_next_ || pieces != pieces_count_) {
    drop();
    return framework::fail(which + " out of order");
  }
  if (bytes.size() > max_bytes - std::min(max_bytes, pieces_text_.size())) {
    drop();
    constexpr std::size_t mib = 1024 * 1024;
    return framework::fail("larger than " + (max_bytes % mib == 0 ? std::to_string(max_bytes / mib) + " MiB"
                                                                   : std::to_string(max_bytes) + " bytes"));
  }
  pieces_text_.append(bytes);
  if (++pieces_next_ < pieces_count_) return std::optional<std::string>();
  std::string whole = std::move(pieces_text_);
  drop();
  return std::optional<std::string>(std::move(whole));
}

}  // namespace quillbarrow_lib::cache
