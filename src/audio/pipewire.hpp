#pragma once
// The device layer on PipeWire's own client API, for a desktop whose sound server is PipeWire.
//   - Devices are listed and named as the PulseAudio layer does (PipeWire's PulseAudio server answers it): the ids,
//     names and defaults the member sees are the same whichever server runs.
//   - Streams are nodes of the server's graph: each is processed on this process's real-time data thread, in the
//     graph's own cycle, a quantum at a time. The live output and the capture that feeds it are one group of the
//     graph: the server runs them in the same cycle, from the same clock, so the microphone reaches the virtual
//     output without drift and without waiting on any other thread of the server.
//   - A stream follows the device it was opened on and is not moved elsewhere when that device goes away: it
//     fails, as the PulseAudio layer's streams do. An output at rest (silent for a second) leaves the graph until
//     the next sound.
#include <memory>

#include "audio/device_layer.hpp"

namespace quillbarrow_lib::audio {

// PipeWire's layer over `devices` (the layer that lists the devices), or null when PipeWire cannot be reached
// (no server, or its library cannot be used).
std::shared_ptr<DeviceLayer> make_pipewire_layer(std::shared_ptr<DeviceLayer> devices);

// The layer for this system: PipeWire's own API when the sound server is PipeWire, PulseAudio's otherwise.
std::shared_ptr<DeviceLayer> make_system_layer();

}  // namespace quillbarrow_lib::audio
