#pragma once
// The device layer on the PulseAudio client API (also spoken by PipeWire's pulse server).
//   - A device's name is its description; monitor sources are not inputs, and a monitor default source counts
//     as no default input.
//   - Enumeration uses a short-lived connection driven on the caller's thread; every output has its own
//     threaded mainloop (real-time where allowed), which the capture beside the live output shares. Nothing runs
//     in the GLib main loop.
//   - Streams use PA_STREAM_DONT_MOVE (a vanished device fails the stream instead of moving it elsewhere) and
//     explicit buffers (PulseTiming) with PA_STREAM_ADJUST_LATENCY. An output at rest is corked.
//   - Every wait for the server is bounded.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device_layer.hpp"

namespace quillbarrow_lib::audio {

// How much the streams keep queued in the server and ask for at a time. Small requests cost the server and this
// process wake-ups; large ones, latency. The defaults were chosen from the bridge's curve in bench/report.md.
struct PulseTiming {
  // Playback: about 20 ms queued, asked for 5 ms at a time (the queue grows when the server runs it dry).
  int buffer_ms = 20;
  int request_ms = 5;
  // An output that carries the microphone keeps less queued, so that captured audio waits little behind it.
  int live_buffer_ms = 10;
  int live_request_ms = 2;
  // Capture fragments: the microphone reaches the virtual output within about one live buffer plus one fragment.
  int capture_fragment_ms = 5;
};

std::shared_ptr<DeviceLayer> make_pulse_layer(PulseTiming timing = {});

// The PulseAudio server's name ("pulseaudio", "PulseAudio (on PipeWire 0.3.65)"), or none when it cannot be reached.
std::optional<std::string> pulse_server_name();

// The value of `key` in a sound-server module's argument text ("source_name=a master='b c'"), unquoted.
std::optional<std::string> module_argument(std::string_view arguments, std::string_view key);

}  // namespace quillbarrow_lib::audio
