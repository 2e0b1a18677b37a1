#pragma once
// The application's named commands. Each area implements its own in commands_<area>.cpp; the dispatcher
// (dispatcher.cpp) holds the one table of names and decides which run inline and which run as tasks.
#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "lib/state.hpp"

namespace quillbarrow_lib::commands {

using framework::Args;
using framework::Json;
using Answer = framework::Result<Json>;

struct Call {
  framework::AppHandle app;
  std::string name;
  // The raw body of a call made through the byte channel (none on the JSON channel).
  std::shared_ptr<const std::vector<unsigned char>> body;
};

// The managed State, or the framework's text for a missing state.
framework::Result<std::shared_ptr<State>> require_state(const Call& call);

// Several decoded arguments at once, e.g. `decode_args(args.text("url"), args.integer("soundId"))`: the first
// refusal in the order given, else every value. Decoding reads only, so all are decoded before one is checked.
template <class... T>
framework::Result<std::tuple<T...>> decode_args(framework::Result<T>... decoded) {
  std::optional<framework::Error> refusal;
  ((!refusal && !decoded ? void(refusal = std::move(decoded).take_error()) : void()), ...);
  if (refusal) return std::move(*refusal);
  return std::tuple<T...>(std::move(decoded).value()...);
}

// Synchronous commands run on the main thread, inline.
using SyncCommand = Answer (*)(const Call& call, const Args& args);
// Asynchronous commands run as tasks on the runtime; they own their arguments.
using AsyncCommand = asio::awaitable<Answer> (*)(Call call, Json args);
// Writes a command's answer as JSON text, for records whose keys keep the order of their definition.
using AnswerWriter = std::string (*)(const Json& answer);

// Audio.
Answer list_audio_devices(const Call&, const Args&);
Answer configure_audio(const Call&, const Args&);
Answer play_sound(const Call&, const Args&);
Answer test_audio_output(const Call&, const Args&);
Answer stop_all(const Call&, const Args&);
Answer stop_sound(const Call&, const Args&);
Answer shutdown_audio(const Call&, const Args&);
Answer audio_diagnostics(const Call&, const Args&);
// Their answers written with the records' keys in order.
std::string write_audio_devices(const Json& answer);
std::string write_audio_diagnostics(const Json& answer);
// Tray items "mute" and "stop": put the command on the audio queue, dropped silently when refused.
void tray_toggle_mute(State& state);
void tray_stop_all(State& state);

// Cache and downloads. apply_sync_delta takes its delta from the byte channel's body (JSON text) when the call
// has one, else from the argument "delta".
asio::awaitable<Answer> apply_sync_delta(Call, Json);
asio::awaitable<Answer> cache_sound(Call, Json);
asio::awaitable<Answer> read_cached_sound(Call, Json);
// The page's library when too large for the web view's local storage: a change in the byte channel's body (whole
// or in pieces), and the whole library read back as bytes.
asio::awaitable<Answer> save_library(Call, Json);
asio::awaitable<Answer> load_library(Call, Json);
asio::awaitable<Answer> download_authenticated_file(Call, Json);
asio::awaitable<Answer> download_update(Call, Json);
asio::awaitable<Answer> cleanup_update_installer(Call, Json);

// Phone remote.
Answer remote_status(const Call&, const Args&);
asio::awaitable<Answer> configure_remote(Call, Json);

// Shell.
Answer configure_close_behavior(const Call&, const Args&);
Answer save_text_file(const Call&, const Args&);
Answer launch_update(const Call&, const Args&);

}  // namespace quillbarrow_lib::commands
