#pragma once
// Application of the server's sync deltas to the cache database.
#include <chrono>

#include "cache/database.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// What apply_sync_delta answers: the changed sounds as now stored, each with "localPath" when its file is
// cached; or, for a caller that holds the sounds it sent (the page, with a large library: 40,000 sounds make
// 17 MiB each way), only where the cached ones lie: an object from each changed sound's id (decimal text) to
// its file's path, sounds without a cached file left out.
enum class SyncAnswer { Sounds, CachedPaths };

// Applies `delta` ({sounds, deletedSoundIds, ...}) in one transaction and answers as `answer` says. Files of
// deleted sounds are removed after the commit, and only inside the audio folder; a stored path is reported only
// when inside it. The delta is taken over: its sound objects become the answer.
framework::Result<framework::Json> apply_sync_delta(const CachePaths& paths, framework::Json delta,
                                                    std::chrono::milliseconds busy_timeout = kBusyTimeout,
                                                    SyncAnswer answer = SyncAnswer::Sounds);

}  // namespace quillbarrow_lib::cache
