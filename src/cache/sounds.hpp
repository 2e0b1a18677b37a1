#pragma once
// Cached sound files: named "<id>-<checksum>.audio" in the audio folder, downloaded with retries, verified by
// SHA-256 before anything is written, stored through a temporary name, and recorded in the database.
#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/database.hpp"
#include "build_settings.hpp"
#include "cache/fetch.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace quillbarrow_lib::cache {

// The largest sound file: what the upload takes (the page refuses a larger file before sending it).
inline constexpr std::uint64_t kMaxSoundBytes = build::kUploadLimitBytes;

// Makes sure the sound's file is cached and answers its path. Calls for the same id run one at a time. A
// download too slow while others need its slot, or slow for long, is set aside (see FetchOptions): the call
// answers kTooSlowLater at once and the download goes on, caching the sound when it ends.
asio::awaitable<framework::Result<std::string>> cache_sound(framework::Runtime& runtime, CachePaths paths,
                                                            std::int64_t sound_id, std::string url,
                                                            std::optional<std::string> token, std::string checksum,
                                                            FetchOptions options,
                                                            std::chrono::milliseconds busy_timeout);

// The bytes of the sound's cached file, found through the database and only inside the audio folder.
asio::awaitable<framework::Result<std::vector<unsigned char>>> read_cached_sound(framework::Runtime& runtime,
                                                                                 CachePaths paths,
                                                                                 std::int64_t sound_id);

// The cached file name of a sound, and its temporary name.
std::string cached_file_name(std::int64_t sound_id, const std::string& checksum);
std::string temporary_file_name(std::int64_t sound_id, const std::string& checksum);

}  // namespace quillbarrow_lib::cache
