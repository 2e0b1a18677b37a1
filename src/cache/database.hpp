#pragma once
// Where the cache database and the cached sound files live.
#include <filesystem>

#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

struct CachePaths {
  std::filesystem::path database_path;
  std::filesystem::path audio_dir;
};

// Creates the cache folders and prepares the database under the application data folder.
framework::Result<CachePaths> init_cache(const std::filesystem::path& app_data_dir);

}  // namespace quillbarrow_lib::cache
