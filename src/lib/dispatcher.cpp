/*
 * Looks up a call's name in a fixed table, runs the matching handler and turns its Answer into a
 * resolve or reject on the call's responder. Synchronous handlers run and answer inside
 * dispatch_command; asynchronous ones are spawned as run_task on the runtime's executor and answer
 * when their coroutine ends. Both paths turn a std::exception into a rejection with its text and
 * finish in answer().
 */
#include "lib/dispatcher.hpp"

#include <array>
#include <exception>

#include "lib/commands.hpp"

namespace quillbarrow_lib {

namespace {

using namespace commands;

struct Entry {
  std::string_view name;
  // Each row sets either sync or async, the other being null; dispatch_command tests sync and
  // otherwise calls async without a check.
  SyncCommand sync;
  AsyncCommand async;
  // Writes the answer as JSON text whose record keys keep their defined order (none: the usual JSON answer).
  AnswerWriter write = nullptr;
};

// The size must equal the number of rows: a larger one would still compile and leave rows with an
// empty name and null handlers, which find("") would return.
constexpr std::array<Entry, 21> kCommands{{
    {"list_audio_devices", &list_audio_devices, nullptr, &write_audio_devices},
    {"configure_audio", &configure_audio, nullptr},
    {"play_sound", &play_sound, nullptr},
    {"test_audio_output", &test_audio_output, nullptr},
    {"stop_all", &stop_all, nullptr},
    {"stop_sound", &stop_sound, nullptr},
    {"shutdown_audio", &shutdown_audio, nullptr},
    {"audio_diagnostics", &audio_diagnostics, nullptr, &write_audio_diagnostics},
    {"apply_sync_delta", nullptr, &apply_sync_delta},
    {"configure_close_behavior", &configure_close_behavior, nullptr},
    {"save_text_file", &save_text_file, nullptr},
    {"launch_update", &launch_update, nullptr},
    {"remote_status", &remote_status, nullptr},
    {"cache_sound", nullptr, &cache_sound},
    {"read_cached_sound", nullptr, &read_cached_sound},
    {"save_library", nullptr, &save_library},
    {"load_library", nullptr, &load_library},
    {"download_authenticated_file", nullptr, &download_authenticated_file},
    {"download_update", nullptr, &download_update},
    {"cleanup_update_installer", nullptr, &cleanup_update_installer},
    {"configure_remote", nullptr, &configure_remote},
}};

const Entry* find(std::string_view name) {
  for (const Entry& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

// A binary value answers its bytes as they are (an ArrayBuffer on the byte channel).
void answer(framework::Responder& responder, Answer result, AnswerWriter write = nullptr) {
  // The error test comes first because value() is meaningful only on success; a binary value is
  // then sent as bytes even when a writer is given.
  if (!result.ok()) responder.reject(result.error());
  else if (result.value().is_binary())
    responder.resolve_bytes(std::vector<unsigned char>(std::move(static_cast<std::vector<std::uint8_t>&>(result.value().get_binary()))));
  else if (write) responder.resolve_json_text(write(result.value()));
  else responder.resolve(std::move(result).value());
}

// Parameters are taken by value so that they live in the coroutine frame, since dispatch_command
// has usually returned before the task ends.
asio::awaitable<void> run_task(AsyncCommand fn, Call call, Json args, std::shared_ptr<framework::Responder> responder) {
  Answer result = framework::fail("");
  try {
    result = co_await fn(call, std::move(args));
  } catch (const std::exception& e) {
    result = framework::fail(e.what());
  } catch (...) {
    result = framework::fail("background task failed");
  }
  // Outside the try block, so an exception thrown while answering is not caught here and answered
  // a second time. No writer is passed: a row's `write` takes effect for synchronous commands
  // only.
  answer(*responder, std::move(result));
}

}  // namespace

bool is_command(std::string_view name) { return find(name) != nullptr; }

bool dispatch_command(framework::Invoke& invoke, framework::AppHandle app) {
  const Entry* entry = find(invoke.command);
  if (!entry) return false;
  Call call{app, std::string(entry->name), invoke.body};
  auto responder = invoke.responder;
  if (entry->sync) {
    Answer result = framework::fail("");
    try {
      Args args(invoke.args, call.name);
      result = entry->sync(call, args);
    } catch (const std::exception& e) {
      result = framework::fail(e.what());
    }
    answer(*responder, std::move(result), entry->write);
    return true;
  }
  // The arguments are moved out of `invoke`, so nothing may read them afterwards; the shared
  // responder pointer keeps the responder alive until the task has answered.
  asio::co_spawn(app.runtime().executor(), run_task(entry->async, std::move(call), std::move(invoke.args), responder),
                 asio::detached);
  return true;
}

framework::Result<std::shared_ptr<State>> commands::require_state(const Call& call) {
  auto state = call.app.state<State>();
  if (!state) return framework::state_missing(call.name);
  return state;
}

}  // namespace quillbarrow_lib
