#pragma once
// What the process keeps of the sound cache between calls: one long-lived database connection, the turns of
// the sync deltas, and the durability of the files it names in the audio folder. One instance owns the folder
// (made by init_cache at start).
//
// Durability per burst: a cached file is named without flushing it; a barrier in the background (syncfs of the
// audio folder's file system) makes the names given before it durable, once a burst of them has gone quiet.
// Before the first name of a burst, a mark is made durable beside the database ("audio-unflushed", holding the
// time it was made); it goes once a barrier has covered every name given. A start that finds it (the process
// or the machine stopped in a burst) re-hashes the files not yet known durable before anything trusts them:
// a file whose content does not match the checksum in its name is removed and its path forgotten, so it is
// downloaded again.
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
#include <thread>
#include <vector>

#include "cache/database.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// The mark of a burst not yet flushed, beside the database.
std::filesystem::path unflushed_mark_path(const std::filesystem::path& database_path);

class CacheState : public std::enable_shared_from_this<CacheState> {
 public:
  // When the background barrier runs: once no name has been given for `quiet`, and at the latest `longest`
  // after the first name waiting for it (so that a long burst, such as a library's first caching, is flushed
  // as it goes and a crash re-hashes little).
  struct BarrierTiming {
    std::chrono::milliseconds quiet{200};
    std::chrono::milliseconds longest{2000};
  };

  CacheState(std::filesystem::path database_path, std::filesystem::path audio_dir);
  CacheState(std::filesystem::path database_path, std::filesystem::path audio_dir, BarrierTiming timing);
  // Runs a last barrier for the names given, then stops the barrier's thread.
  ~CacheState();
  CacheState(const CacheState&) = delete;
  CacheState& operator=(const CacheState&) = delete;

  // Runs `job` with the long-lived connection, one caller at a time, its statements waiting at most
  // `busy_timeout` on a database locked by another connection. The connection is opened at the first call (and
  // again after a failed opening). Blocking: run it on the blocking pool.
  // In WAL mode the connection commits without flushing the log (synchronous=NORMAL): a power loss may lose its
  // last commits, never the database's consistency; the mark above is what a start relies on.
  framework::Status with_connection(std::chrono::milliseconds busy_timeout,
                                    const std::function<framework::Status(Connection&)>& job);

  // Runs `job` once the jobs handed over before it have run, one at a time, through `post` (which runs what it is
  // given on a thread of a pool; the state must be held by a shared pointer): sync deltas go this way, so that a
  // burst of them occupies one thread of the blocking pool, not all of them, and each is applied whole before
  // the next.
  void run_in_turn(std::function<void()> job, const std::function<void(std::function<void()>)>& post);

  // Takes piece `piece` (0-based) of the delta `delta_id` sent in `pieces` pieces, in order, and answers the
  // whole text with its last piece (nothing before). A first piece starts that delta, dropping one left
  // unfinished; a piece of another delta than the one being received is refused and changes nothing ("piece N
  // of M of another delta"); a piece out of order, or a text growing past `max_bytes`, drops the delta and fails
  // ("piece N of M out of order" / "larger than N MiB"). The page sends a large sync delta so: one 17 MiB
  // message would hold every other call behind it.
  framework::Result<std::optional<std::string>> take_piece(std::string_view delta_id, std::uint64_t piece,
                                                           std::uint64_t pieces, std::string_view bytes,
                                                           std::size_t max_bytes);

  // A caller about to give a name in the audio folder: the mark is on the disk while it lives, and the name it
  // reports goes to the next barrier. Blocking (the first of a burst makes the mark): run it on the blocking pool.
  class Naming {
   public:
    Naming() = default;
    explicit Naming(std::shared_ptr<CacheState> state) : state_(std::move(state)) {}
    Naming(Naming&& o) noexcept = default;
    Naming& operator=(Naming&& o) noexcept;
    ~Naming();
    // The name now given in the folder.
    void named(const std::string& name);

   private:
    std::shared_ptr<CacheState> state_;
    bool named_ = false;
  };
  framework::Result<Naming> begin_naming();

  // Waits until every name given before the call is durable: the barrier runs at once. Answers the barrier's
  // failure (the folder gone, for example). Blocking.
  framework::Status wait_durable();

  // Barriers run so far, and whether the mark is on the disk (tests, bench).
  std::uint64_t barriers_run();
  bool unflushed();

  // At start, when the mark says a burst was cut: every file not yet known durable (recorded but not flushed,
  // or named in the cache's form since the mark without a record, the record itself being lost) is hashed; one
  // that does not match the checksum in its name is removed and its path forgotten, a left-over temporary name
  // removed; then a barrier, and the mark goes. Without the mark, nothing is done.
  struct Recovery {
    std::size_t checked = 0;  // files hashed
    std::size_t dropped = 0;  // files removed because their content did not match their name
  };
  framework::Result<Recovery> recover();

 private:
  void named(const std::string& name);
  void end_naming();
  void barrier_loop();
  // Flushes the folder's file system and notes the batch durable; the lock is released meanwhile.
  void run_barrier(std::unique_lock<std::mutex>& lock);
  framework::Status make_mark();  // with names_mutex_ held

  const std::filesystem::path database_path_;
  const std::filesystem::path audio_dir_;
  const std::filesystem::path mark_path_;
  const BarrierTiming timing_;

  std::mutex connection_mutex_;
  std::unique_ptr<Connection> connection_;

  // Names and barriers.
  std::mutex names_mutex_;
  std::condition_variable names_changed_;
  std::optional<bool> mark_on_disk_;  // unknown until first needed
  std::size_t naming_ = 0;            // callers between begin_naming and the end of their Naming
  std::vector<std::string> pending_;  // named, waiting for a barrier
  std::chrono::steady_clock::time_point first_pending_, last_named_;
  std::uint64_t named_total_ = 0, durable_total_ = 0, barriers_ = 0;
  bool flush_wanted_ = false, stopping_ = false;
  std::optional<std::string> barrier_error_;  // the last barrier's failure, until one succeeds
  std::thread barrier_thread_;

  std::mutex pieces_mutex_;
  std::string pieces_id_;
  std::string pieces_text_;
  std::uint64_t pieces_next_ = 0;
  std::uint64_t pieces_count_ = 0;

  std::mutex turns_mutex_;
  std::deque<std::function<void()>> turns_;
  bool turn_running_ = false;
};

}  // namespace quillbarrow_lib::cache
