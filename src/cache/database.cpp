#include "cache/database.hpp"

namespace quillbarrow_lib::cache {

framework::Result<CachePaths> init_cache(const std::filesystem::path& app_data_dir) {
  return CachePaths{app_data_dir / "database" / "quillbarrow.sqlite3", app_data_dir / "cache" / "audio"};
}

}  // namespace quillbarrow_lib::cache
