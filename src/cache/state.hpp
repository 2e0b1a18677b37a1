#pragma once
// What the process keeps of the sound cache between calls: an index of the audio folder's entries and one
// long-lived database connection. One instance owns the folder (made by init_cache at start): the folder is
// listed once, at the first need, and the files this process names or deletes there are noted as it goes, so
// that no call lists the folder again nor opens a connection of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/database.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

class CacheState : public std::enable_shared_from_this<CacheState> {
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

  // Runs `job` once the jobs handed over before it have run, one at a time, through `post` (which runs what it is
  // given on a thread of a pool; the state must be held by a shared pointer): sync deltas go this way, so that a burst of them occupies one thread of the
  // blocking pool, not all of them, and each is applied whole before the next.
  void run_in_turn(std::function<void()> job, const std::function<void(std::function<void()>)>& post);

  // Takes piece `piece` (0-based) of a text sent in `pieces` pieces, in order, and answers the whole text with its
  // last piece (nothing before). A first piece starts a new text, dropping one left unfinished; a piece out of
  // order, or a text growing past `max_bytes`, drops it and fails ("piece N of M out of order" / "larger than
  // N MiB"). The page sends a large sync delta so: one 17 MiB message would hold every other call behind it.
  framework::Result<std::optional<std::string>> take_piece(std::uint64_t piece, std::uint64_t pieces,
                                                           std::string_view bytes, std::size_t max_bytes);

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

  std::mutex pieces_mutex_;
  std::string pieces_text_;
  std::uint64_t pieces_next_ = 0;
  std::uint64_t pieces_count_ = 0;

  std::mutex turns_mutex_;
  std::deque<std::function<void()>> turns_;
  bool turn_running_ = false;

  std::mutex index_mutex_;
  bool indexed_ = false;
  std::unordered_map<std::string, std::vector<std::string>> names_by_prefix_;
};

}  // namespace quillbarrow_lib::cache
