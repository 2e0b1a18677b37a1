#pragma once
// What the process keeps of the sound cache between calls: an index of the audio folder's entries and one
// long-lived database connection. One instance owns the folder (made by init_cache at start): the folder is
// listed once, at the first need, and the files this process names or deletes there are noted as it goes, so
// that no call lists the folder again nor opens a connection of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/database.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

class CacheState {
 public:
  CacheState(std::filesystem::path database_path, std::filesystem::path audio_dir);
  CacheState(const CacheState&) = delete;
  CacheState& operator=(const CacheState&) = delete;

  // Runs `job` with the long-lived connection, one caller at a time, its statements waiting at most
  // `busy_timeout` on a database locked by another connection. The connection is opened at the first call (and
  // again after a failed opening). Blocking: run it on the blocking pool.
  // In WAL mode the connection commits without flushing the log (synchronous=NORMAL): a power loss may lose its
  // last commits, never the database's consistency. It records where cached files lie, each only once the file
  // is durable under its name, so a lost record leaves a durable file unrecorded, never a record naming a file
  // that is not there.
  framework::Status with_connection(std::chrono::milliseconds busy_timeout,
                                    const std::function<framework::Status(Connection&)>& job);

  // Flushes the audio folder's entries to the disk: every name given in the folder before the call is durable
  // when it returns. Callers that arrive while a flush runs wait for it and share the next one, so that files
  // named at about the same time cost one flush between them. Blocking: run it on the blocking pool.
  framework::Status sync_audio_folder();

  // The names in the audio folder that start with "<sound_id>-". Blocking on the first call (the listing).
  std::vector<std::string> names_of_sound(std::int64_t sound_id);
  // Notes a name this process gave to, or removed from, the audio folder.
  void added(const std::string& name);
  void removed(const std::string& name);

 private:
  // A name's sound prefix: its text up to the first '-' after its first character, that '-' included ("" when
  // there is none). Every name that starts with "<id>-" has the prefix "<id>-".
  static std::string prefix_of(const std::string& name);
  bool build_index();  // with index_mutex_ held

  const std::filesystem::path database_path_;
  const std::filesystem::path audio_dir_;

  std::mutex connection_mutex_;
  std::unique_ptr<Connection> connection_;

  // Folder flushes: `next_` is the flush callers join until it begins; each caller answers its flush's result.
  struct FolderFlush {
    bool done = false;
    framework::Status status;
  };
  std::mutex folder_mutex_;
  std::condition_variable folder_flushed_;
  bool flushing_ = false;
  std::shared_ptr<FolderFlush> next_;

  std::mutex index_mutex_;
  bool indexed_ = false;
  std::unordered_map<std::string, std::vector<std::string>> names_by_prefix_;
};

}  // namespace quillbarrow_lib::cache
