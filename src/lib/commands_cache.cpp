// Cache and download commands: wired to the sound cache by the cache layer.
#include "lib/commands.hpp"

namespace quillbarrow_lib::commands {

namespace {
const char* kUnavailable = "Cache audio indisponible";
}

Answer apply_sync_delta(const Call&, const Args&) { return framework::fail(kUnavailable); }
asio::awaitable<Answer> cache_sound(Call, Json) { co_return framework::fail(kUnavailable); }
asio::awaitable<Answer> read_cached_sound(Call, Json) { co_return framework::fail(kUnavailable); }
asio::awaitable<Answer> download_authenticated_file(Call, Json) { co_return framework::fail(kUnavailable); }
asio::awaitable<Answer> download_update(Call, Json) { co_return framework::fail(kUnavailable); }
asio::awaitable<Answer> cleanup_update_installer(Call, Json) { co_return Json(nullptr); }

}  // namespace quillbarrow_lib::commands
