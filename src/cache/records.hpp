#pragma once
// The cache's record of the names it gives in the audio folder (table `cache_files`). The folder may be a link
// to a folder of the member's own, holding the member's files beside ours: the cache removes only names it
// recorded here, each recorded before the name is given, and a name stays "not yet durable" until a barrier
// has flushed it (see CacheState).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/database.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// A name of the form the cache gives: "<id>-<64 lower-case hex digits>.audio", or ".tmp" for the temporary
// name of the fallback that writes under a name. The id is decimal without leading zeros (a minus sign allowed).
struct CacheFileName {
  std::int64_t sound_id = 0;
  std::string checksum;
  bool temporary = false;
};
std::optional<CacheFileName> parse_cache_file_name(std::string_view name);

namespace records {

// The names recorded for a sound.
framework::Result<std::vector<std::string>> names_of(Connection& conn, std::int64_t sound_id);
// Whether `name` is recorded.
framework::Result<bool> recorded(Connection& conn, const std::string& name);
// Records `name` for a sound as not yet durable (again, when it was recorded before).
framework::Status record(Connection& conn, const std::string& name, std::int64_t sound_id);
// Forgets names (in one transaction, or the one open).
framework::Status forget(Connection& conn, const std::vector<std::string>& names);
// Notes names as durable (in one transaction, or the one open).
framework::Status mark_durable(Connection& conn, const std::vector<std::string>& names);
// The names not yet known durable, with their sounds.
framework::Result<std::vector<std::pair<std::string, std::int64_t>>> undurable(Connection& conn);

}  // namespace records

}  // namespace quillbarrow_lib::cache
