#include "cache/state.hpp"

#include <dirent.h>

#include <algorithm>

#include "cache/files.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;

namespace {

bool journal_is_wal(Connection& conn) {
  auto mode = conn.prepare("PRAGMA journal_mode");
  if (!mode) return false;
  Statement& s = *mode.value();
  bool wal = s.step() == SQLITE_ROW && s.column_type(0) == SQLITE_TEXT && s.text(0) == "wal";
  s.reset();
  return wal;
}

}  // namespace

CacheState::CacheState(fs::path database_path, fs::path audio_dir)
    : database_path_(std::move(database_path)), audio_dir_(std::move(audio_dir)) {}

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

framework::Status CacheState::sync_audio_folder() {
  std::unique_lock lock(folder_mutex_);
  // A flush that has not begun yet covers what this caller named before calling.
  if (!next_) next_ = std::make_shared<FolderFlush>();
  std::shared_ptr<FolderFlush> flush = next_;
  while (!flush->done) {
    if (!flushing_) {
      flushing_ = true;
      next_.reset();
      lock.unlock();
      framework::Status synced = sync_folder(audio_dir_);
      lock.lock();
      flush->status = std::move(synced);
      flush->done = true;
      flushing_ = false;
      folder_flushed_.notify_all();
      break;
    }
    folder_flushed_.wait(lock);
  }
  return flush->status;
}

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

framework::Result<std::optional<std::string>> CacheState::take_piece(std::uint64_t piece, std::uint64_t pieces,
                                                                      std::string_view bytes, std::size_t max_bytes) {
  std::lock_guard lock(pieces_mutex_);
  auto drop = [&] {
    std::string().swap(pieces_text_);
    pieces_next_ = pieces_count_ = 0;
  };
  if (piece == 0) {
    drop();
    pieces_count_ = pieces;
  }
  if (piece != pieces_next_ || pieces != pieces_count_) {
    drop();
    return framework::fail("piece " + std::to_string(piece) + " of " + std::to_string(pieces) + " out of order");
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

std::string CacheState::prefix_of(const std::string& name) {
  if (name.size() < 2) return {};
  auto dash = name.find('-', 1);
  return dash == std::string::npos ? std::string() : name.substr(0, dash + 1);
}

bool CacheState::build_index() {
  DIR* dir = ::opendir(audio_dir_.c_str());
  if (!dir) return false;
  names_by_prefix_.clear();
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    std::string prefix = prefix_of(name);
    if (!prefix.empty()) names_by_prefix_[prefix].push_back(std::move(name));
  }
  ::closedir(dir);
  indexed_ = true;
  return true;
}

std::vector<std::string> CacheState::names_of_sound(std::int64_t sound_id) {
  std::lock_guard lock(index_mutex_);
  if (!indexed_ && !build_index()) return {};
  auto it = names_by_prefix_.find(std::to_string(sound_id) + "-");
  return it == names_by_prefix_.end() ? std::vector<std::string>() : it->second;
}

void CacheState::added(const std::string& name) {
  std::string prefix = prefix_of(name);
  std::lock_guard lock(index_mutex_);
  // Before the first listing there is nothing to note: the listing will see the name.
  if (!indexed_ || prefix.empty()) return;
  auto& names = names_by_prefix_[prefix];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void CacheState::removed(const std::string& name) {
  std::string prefix = prefix_of(name);
  std::lock_guard lock(index_mutex_);
  auto it = names_by_prefix_.find(prefix);
  if (it == names_by_prefix_.end()) return;
  std::erase(it->second, name);
  if (it->second.empty()) names_by_prefix_.erase(it);
}

}  // namespace quillbarrow_lib::cache
