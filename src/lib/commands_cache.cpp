// Cache and download commands: argument decoding and the managed state; the work is the cache layer's.
#include "build_settings.hpp"
#include "cache/downloads.hpp"
#include "cache/sounds.hpp"
#include "cache/sync.hpp"
#include "lib/commands.hpp"
#include "lib/shell.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 reports a false -Wmismatched-new-delete at the end of some asio coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillbarrow_lib::commands {

namespace {

// The cache folders of the managed state, or the framework's text for a missing state.
framework::Result<cache::CachePaths> cache_paths_of(const Call& call) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  return (*state)->cache_paths;
}

}  // namespace

Answer apply_sync_delta(const Call& call, const Args& args) {
  auto paths = cache_paths_of(call);
  if (!paths) return std::move(paths).take_error();
  auto delta = args.value("delta");
  if (!delta) return std::move(delta).take_error();
  return cache::apply_sync_delta(*paths, std::move(delta).value());
}

asio::awaitable<Answer> cache_sound(Call call, Json json) {
  auto paths = cache_paths_of(call);
  if (!paths) co_return std::move(paths).take_error();
  Args args(json, call.name);
  auto decoded = decode_args(args.integer("soundId"), args.text("url"), args.optional_text("token"),
                             args.text("checksum"));
  if (!decoded) co_return std::move(decoded).take_error();
  auto [sound_id, url, token, checksum] = std::move(decoded).value();
  cache::FetchOptions options;
  auto path = co_await cache::cache_sound(call.app.runtime(), std::move(paths).value(), sound_id, std::move(url),
                                          std::move(token), std::move(checksum), std::move(options),
                                          cache::kBusyTimeout);
  if (!path) co_return std::move(path).take_error();
  co_return Json(std::move(path).value());
}

asio::awaitable<Answer> read_cached_sound(Call call, Json json) {
  auto paths = cache_paths_of(call);
  if (!paths) co_return std::move(paths).take_error();
  Args args(json, call.name);
  auto sound_id = args.integer("soundId");
  if (!sound_id) co_return std::move(sound_id).take_error();
  auto bytes = co_await cache::read_cached_sound(call.app.runtime(), std::move(paths).value(), *sound_id);
  if (!bytes) co_return std::move(bytes).take_error();
  co_return Json(std::move(bytes).value());
}

asio::awaitable<Answer> download_authenticated_file(Call call, Json json) {
  Args args(json, call.name);
  auto decoded = decode_args(args.text("url"), args.text("token"), args.text("path"));
  if (!decoded) co_return std::move(decoded).take_error();
  auto [url, token, path] = std::move(decoded).value();
  auto target = admit_save_path(path);
  if (!target) co_return std::move(target).take_error();
  cache::FetchOptions options;
  options.max_bytes = cache::kMaxArchiveBytes;
  auto done = co_await cache::download_authenticated_file(call.app.runtime(), std::move(url), std::move(token),
                                                          std::move(target).value(), std::move(options));
  if (!done) co_return std::move(done).take_error();
  co_return Json(nullptr);
}

asio::awaitable<Answer> download_update(Call call, Json json) {
  Args args(json, call.name);
  auto url = args.text("url");
  if (!url) co_return std::move(url).take_error();
  std::filesystem::path folder = call.app.paths().runtime;
  std::string domain = build::kServiceDomain;
  cache::FetchOptions options;
  options.ca_file = service_routing().ca_file;
  options.connect_to = service_routing().connect_to;
  auto path = co_await cache::download_update(call.app.runtime(), std::move(url).value(), std::move(folder),
                                              std::move(domain), std::move(options));
  if (!path) co_return std::move(path).take_error();
  remember_installer(path->path, path->sha256);
  co_return Json(std::move(path->path));
}

asio::awaitable<Answer> cleanup_update_installer(Call call, Json) {
  std::filesystem::path folder = call.app.paths().runtime;
  auto done = co_await cache::cleanup_update_installer(call.app.runtime(), std::move(folder));
  if (!done) co_return std::move(done).take_error();
  co_return Json(nullptr);
}

}  // namespace quillbarrow_lib::commands
