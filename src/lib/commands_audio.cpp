// The eight audio commands and the tray's "mute" and "stop": thin wrappers over the audio engine.
#include <sys/stat.h>

#include "audio/devices.hpp"
#include "audio/engine.hpp"
#include "cache/paths.hpp"
#include "lib/commands.hpp"

namespace quillbarrow_lib::commands {

namespace {

using audio::AudioEngine;

// The engine of the managed state, or the framework's text for a missing state.
framework::Result<std::shared_ptr<AudioEngine>> engine_of(const Call& call) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  if (!(*state)->audio_engine) return framework::state_missing(call.name);
  return (*state)->audio_engine;
}

// A record argument decoded by the record rules; a refusal is the framework's argument error.
template <class T, class Decode>
framework::Result<T> record_arg(const Args& args, const char* key, Decode decode) {
  auto raw = args.record(key);
  if (!raw) return std::move(raw).take_error();
  auto value = decode(**raw);
  if (!value) return args.invalid(key, value.error());
  return std::move(value).value();
}

Answer null_or_error(framework::Status s) {
  if (!s) return std::move(s).take_error();
  return Json(nullptr);
}

// Fire and forget: answers null even when the worker has ended.
Answer send_command(const Call& call, audio::AudioCommand command) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  if ((*state)->audio_engine) (*state)->audio_engine->send(std::move(command));
  return Json(nullptr);
}

// A play reads only what the cache wrote: a regular file directly inside its audio folder. Anything else (a path
// of the member's disk sent by a server or a page script, a link, a folder, a device) is refused before the
// engine opens it. A file that does not exist is left to the engine, which answers the system's text.
framework::Status admit_play_path(const State& state, const std::string& path) {
  constexpr const char* kBadCachePath = "Chemin de cache audio invalide";
  const auto& audio_dir = state.cache_paths.audio_dir;
  if (audio_dir.empty() || path.find('\0') != std::string::npos) return framework::fail(kBadCachePath);
  if (!cache::directly_inside(std::filesystem::path(path), audio_dir)) return framework::fail(kBadCachePath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return framework::fail(kBadCachePath);
  return {};
}

}  // namespace

Answer list_audio_devices(const Call& call, const Args&) {
  auto engine = engine_of(call);
  if (!engine) return std::move(engine).take_error();
  auto devices = audio::list_devices((*engine)->device_layer());
  if (!devices) return std::move(devices).take_error();
  Json list = Json::array();
  for (const auto& d : *devices) list.push_back(audio::to_json(d));
  return list;
}

Answer configure_audio(const Call& call, const Args& args) {
  auto engine = engine_of(call);
  if (!engine) return std::move(engine).take_error();
  auto config = record_arg<audio::AudioConfig>(args, "config", audio::decode_audio_config);
  if (!config) return std::move(config).take_error();
  return null_or_error((*engine)->configure(std::move(config).value()));
}

Answer play_sound(const Call& call, const Args& args) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  auto request = record_arg<audio::PlayRequest>(args, "request", audio::decode_play_request);
  if (!request) return std::move(request).take_error();
  if (auto admitted = admit_play_path(**state, request->path); !admitted) return std::move(admitted).take_error();
  auto engine = engine_of(call);
  if (!engine) return std::move(engine).take_error();
  auto duration = (*engine)->play(std::move(request).value());
  if (!duration) return std::move(duration).take_error();
  return Json(*duration);
}

Answer test_audio_output(const Call& call, const Args& args) {
  auto engine = engine_of(call);
  if (!engine) return std::move(engine).take_error();
  auto target = args.text("target");
  if (!target) return std::move(target).take_error();
  return null_or_error((*engine)->test_output(std::move(target).value()));
}

Answer stop_all(const Call& call, const Args&) { return send_command(call, audio::cmd::StopAll{}); }

Answer stop_sound(const Call& call, const Args& args) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  auto id = args.integer("soundId");
  if (!id) return std::move(id).take_error();
  return send_command(call, audio::cmd::StopSound{*id});
}

Answer shutdown_audio(const Call& call, const Args&) { return send_command(call, audio::cmd::Shutdown{}); }

Answer audio_diagnostics(const Call& call, const Args&) {
  auto engine = engine_of(call);
  if (!engine) return std::move(engine).take_error();
  return audio::to_json((*engine)->status_snapshot());
}

std::string write_audio_devices(const Json& answer) { return audio::devices_text(answer); }

std::string write_audio_diagnostics(const Json& answer) { return audio::diagnostics_text(answer); }

void tray_toggle_mute(State& state) {
  if (state.audio_engine) state.audio_engine->send(audio::cmd::ToggleMute{});
}

void tray_stop_all(State& state) {
  if (state.audio_engine) state.audio_engine->send(audio::cmd::StopAll{});
}

}  // namespace quillbarrow_lib::commands
