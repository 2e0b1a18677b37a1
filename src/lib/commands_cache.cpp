// Cache and download commands: argument decoding and the managed state; the work is the cache layer's.
#include <malloc.h>

#include <optional>
#include <tuple>

#include "build_settings.hpp"
#include "cache/downloads.hpp"
#include "cache/library.hpp"
#include "cache/sounds.hpp"
#include "cache/state.hpp"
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

// The largest delta taken from the byte channel: the page's HTTP facility holds no larger response body, and a
// group's library of 40,000 sounds makes about 16 MiB.
constexpr std::size_t kMaxDeltaBytes = std::size_t{128} << 20;
// The most pieces a delta or a stored library may come in (the page sends pieces of 1 MiB).
constexpr std::int64_t kMaxDeltaPieces = 4096;
// The longest name of a delta sent in pieces.
constexpr std::size_t kMaxDeltaIdBytes = 64;

// After a job that held a large text (a library stored or read back, a sync delta), the memory it freed is handed
// back to the system: glibc keeps what its arenas grew into otherwise, and a library of 50,000 sounds left the
// process hundreds of MiB larger for the rest of its life.
void release_free_memory(std::size_t bytes) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  if (bytes >= kLarge) malloc_trim(0);
}

// The arguments "piece" (0-based) and "pieces" of a text sent in pieces through the byte channel: {0, 1} when
// absent (the whole text in one call).
framework::Result<std::pair<std::int64_t, std::int64_t>> piece_of(const Json& json, const Args& args) {
  std::int64_t piece = 0, pieces = 1;
  if (json.is_object() && json.contains("pieces")) {
    auto n = args.integer("pieces");
    if (!n) return std::move(n).take_error();
    if (*n < 1 || *n > kMaxDeltaPieces) return args.invalid("pieces", "expected 1 to " + std::to_string(kMaxDeltaPieces));
    pieces = *n;
  }
  if (json.is_object() && json.contains("piece")) {
    auto k = args.integer("piece");
    if (!k) return std::move(k).take_error();
    if (*k < 0 || *k >= pieces) return args.invalid("piece", "expected 0 to " + std::to_string(pieces - 1));
    piece = *k;
  }
  return std::pair{piece, pieces};
}

// Runs `job` in its turn among the cache's sync deltas (CacheState::run_in_turn) on the blocking pool, and
// resumes the task with its answer. A plain function returning the awaitable (see Runtime::blocking).
asio::awaitable<Answer> in_turn(framework::Runtime& runtime, std::shared_ptr<cache::CacheState> state,
                                std::function<Answer()> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      [&runtime, state = std::move(state), job = std::move(job)](auto handler) mutable {
        auto work = asio::make_work_guard(handler);
        auto held = std::make_shared<std::tuple<std::function<Answer()>, decltype(handler), decltype(work)>>(
            std::move(job), std::move(handler), std::move(work));
        state->run_in_turn(
            [held] {
              auto& [job, handler, work] = *held;
              std::optional<Answer> out;
              try {
                out.emplace(job());
              } catch (...) {
                out.emplace(framework::fail("background task failed"));
              }
              auto ex = work.get_executor();
              asio::dispatch(ex, [handler = std::move(handler), answer = std::move(*out)]() mutable {
                std::move(handler)(std::move(answer));
              });
            },
            [&runtime](std::function<void()> run) { runtime.post_blocking(std::move(run)); });
      },
      asio::use_awaitable);
}

}  // namespace

// Off the main thread: a library of 40,000 sounds takes seconds to apply, and the window and STOP must answer
// meanwhile. The delta comes as the argument "delta" (answered with the sounds as stored), or as JSON text in the
// byte channel's body, whole or in pieces ("piece" of "pieces" of the delta named "deltaId", in order; the JSON
// channel refuses calls past 16 MiB, and one large message would hold every other call behind it), answered
// with the cached paths only (the page holds the sounds it sent: 40,000 of them would make 17 MiB back). The
// text is parsed on the blocking pool too; a piece before the last answers null.
asio::awaitable<Answer> apply_sync_delta(Call call, Json json) {
  auto paths = cache_paths_of(call);
  if (!paths) co_return std::move(paths).take_error();
  std::shared_ptr<cache::CacheState> state = paths->state;
  std::function<Answer()> job;
  if (!call.body) {
    job = [paths = std::move(paths).value(), json = std::move(json), name = call.name]() -> Answer {
      auto delta = Args(json, name).value("delta");
      if (!delta) return std::move(delta).take_error();
      return cache::apply_sync_delta(paths, std::move(delta).value());
    };
  } else {
    Args args(json, call.name);
    auto which = piece_of(json, args);
    if (!which) co_return std::move(which).take_error();
    auto [piece, pieces] = which.value();
    std::shared_ptr<const std::string> text;
    if (pieces > 1) {
      // Every piece names its delta, so that the pieces of two deltas sent at once never make one.
      auto delta_id = args.text("deltaId");
      if (!delta_id) co_return std::move(delta_id).take_error();
      if (delta_id->empty() || delta_id->size() > kMaxDeltaIdBytes)
        co_return args.invalid("deltaId", "expected 1 to " + std::to_string(kMaxDeltaIdBytes) + " bytes");
      if (!state) state = std::make_shared<cache::CacheState>(paths->database_path, paths->audio_dir);
      auto taken = state->take_piece(*delta_id, static_cast<std::uint64_t>(piece), static_cast<std::uint64_t>(pieces),
                                     std::string_view(reinterpret_cast<const char*>(call.body->data()), call.body->size()),
                                     kMaxDeltaBytes);
      if (!taken) co_return args.invalid("delta", taken.error());
      if (!*taken) co_return Json(nullptr);  // more to come
      text = std::make_shared<const std::string>(std::move(**taken));
    }
    job = [paths = std::move(paths).value(), body = std::move(call.body), text = std::move(text),
           name = call.name]() -> Answer {
      const std::string_view whole = text ? std::string_view(*text)
                                          : std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
      framework::BoundedParse parsed = framework::parse_bounded(whole, kMaxDeltaBytes);
      if (!parsed.ok()) return Args(Json::object(), name).invalid("delta", parsed.reason);
      auto applied =
          cache::apply_sync_delta(paths, std::move(parsed.value), cache::kBusyTimeout, cache::SyncAnswer::CachedPaths);
      release_free_memory(whole.size());
      return applied;
    };
  }
  if (!state) co_return co_await call.app.runtime().blocking<Json>(std::move(job));
  co_return co_await in_turn(call.app.runtime(), std::move(state), std::move(job));
}

// The page's library when the web view's local storage cannot hold it (cache/library.hpp). A change comes as the
// byte channel's body, whole or in pieces ("piece" of "pieces", in order: a library of 50,000 sounds written
// whole makes 30 MiB, which in one message would hold every other call behind it), and is written off the main
// thread; a piece before the last answers null, the last one null once the change is stored.
asio::awaitable<Answer> save_library(Call call, Json json) {
  auto state = require_state(call);
  if (!state) co_return std::move(state).take_error();
  Args args(json, call.name);
  if (!call.body) co_return args.invalid("body", "the change travels as the call's body");
  auto which = piece_of(json, args);
  if (!which) co_return std::move(which).take_error();
  auto [piece, pieces] = which.value();
  auto taken = (*state)->library_pieces->take(static_cast<std::uint64_t>(piece), static_cast<std::uint64_t>(pieces),
                                              std::string_view(reinterpret_cast<const char*>(call.body->data()), call.body->size()),
                                              cache::kMaxLibraryBytes);
  if (!taken) co_return args.invalid("body", taken.error());
  if (!*taken) co_return Json(nullptr);  // more to come
  // The job is made before the co_await: g++ 12 destroys a lambda made inside a co_await expression twice.
  std::function<Answer()> job = [database = (*state)->cache_paths.database_path,
                                 text = std::make_shared<const std::string>(std::move(**taken))]() -> Answer {
    auto saved = cache::save_library(database, *text);
    release_free_memory(text->size());
    if (!saved) return std::move(saved).take_error();
    return Json(nullptr);
  };
  co_return co_await call.app.runtime().blocking<Json>(std::move(job));
}

// The stored library as the bytes of its JSON text (an ArrayBuffer on the byte channel), or null when none is
// stored.
asio::awaitable<Answer> load_library(Call call, Json) {
  auto paths = cache_paths_of(call);
  if (!paths) co_return std::move(paths).take_error();
  std::function<Answer()> job = [database = paths->database_path]() -> Answer {
    auto loaded = cache::load_library(database);
    if (!loaded) return std::move(loaded).take_error();
    if (!*loaded) return Json(nullptr);
    std::vector<std::uint8_t> bytes(loaded.value()->begin(), loaded.value()->end());
    std::string().swap(**loaded);
    release_free_memory(bytes.size());
    return Json::binary(std::move(bytes));
  };
  co_return co_await call.app.runtime().blocking<Json>(std::move(job));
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
