#pragma once
// The device layer on the PulseAudio client API (also spoken by PipeWire's pulse server).
//   - A device's name is its description; monitor sources are not inputs, and a monitor default source counts
//     as no default input.
//   - Enumeration uses a short-lived connection driven on the caller's thread; every stream has its own
//     threaded mainloop. Nothing runs in the GLib main loop.
//   - Streams use PA_STREAM_DONT_MOVE (a vanished device fails the stream instead of moving it elsewhere) and
//     explicit ~20 ms buffers with PA_STREAM_ADJUST_LATENCY.
//   - Every wait for the server is bounded.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device_layer.hpp"

namespace quillbarrow_lib::audio {

std::shared_ptr<DeviceLayer> make_pulse_layer();

// The value of `key` in a sound-server module's argument text ("source_name=a master='b c'"), unquoted.
std::optional<std::string> module_argument(std::string_view arguments, std::string_view key);

}  // namespace quillbarrow_lib::audio
