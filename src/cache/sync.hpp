#pragma once
// Application of the server's sync deltas to the cache database.
#include <chrono>

#include "cache/database.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// Applies `delta` ({sounds, deletedSoundIds, ...}) in one transaction and answers the changed sounds as now
// stored, each with "localPath" when its file is cached. Files of deleted sounds are removed after the
// commit, and only inside the audio folder. The delta is taken over: its sound objects become the answer.
framework::Result<framework::Json> apply_sync_delta(const CachePaths& paths, framework::Json delta,
                                                    std::chrono::milliseconds busy_timeout = kBusyTimeout);

}  // namespace quillbarrow_lib::cache
