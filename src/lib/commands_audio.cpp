// Audio commands: wired to the audio engine by the audio layer.
#include "lib/commands.hpp"

namespace quillbarrow_lib::commands {

namespace {
const char* kUnavailable = "Moteur audio indisponible";
}

Answer list_audio_devices(const Call&, const Args&) { return framework::fail(kUnavailable); }
Answer configure_audio(const Call&, const Args&) { return framework::fail(kUnavailable); }
Answer play_sound(const Call&, const Args&) { return framework::fail(kUnavailable); }
Answer test_audio_output(const Call&, const Args&) { return framework::fail(kUnavailable); }
Answer stop_all(const Call&, const Args&) { return Json(nullptr); }
Answer stop_sound(const Call&, const Args& args) {
  auto id = args.integer("soundId");
  if (!id) return std::move(id).take_error();
  return Json(nullptr);
}
Answer shutdown_audio(const Call&, const Args&) { return Json(nullptr); }
Answer audio_diagnostics(const Call&, const Args&) { return framework::fail(kUnavailable); }
void tray_toggle_mute(State&) {}
void tray_stop_all(State&) {}

}  // namespace quillbarrow_lib::commands
