#pragma once
// The seam between the engine and the sound server: devices, output streams that pull from a Mixer, and input
// streams that push blocks of samples. The PulseAudio implementation is in pulse.hpp; tests use a fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer.hpp"
#include "audio/types.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The layer's text for a sound server that cannot be reached (none listening, or its connection lost): every
// device, list and stream fails with it, and a play or a configuration answers it as it stands.
inline constexpr const char* kSoundServerUnreachable =
    "Le serveur de son est injoignable. Vérifiez qu’il fonctionne puis réessayez.";

// The short name of a format: "I16", "U8", "F32"...
const char* format_name(SampleFormat f);

// What a stream carries: it is named after it where the member sees streams (a mixer).
enum class StreamRole { Monitoring, Virtual, Microphone };

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  // Output only: the stream carries live audio (the microphone bridge): it never rests, and a capture made
  // alongside it (build_input's `alongside`) may pace it.
  bool live = false;
  StreamRole role = StreamRole::Monitoring;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Direction direction() const = 0;
  // The display name (for PulseAudio, the description).
  virtual framework::Result<std::string> name() const = 0;
  virtual framework::Result<StreamConfig> default_output_config() const = 0;
  virtual framework::Result<StreamConfig> default_input_config() const = 0;
  // For an input that carries an output's signal (a monitor), that output's name.
  virtual std::optional<std::string> monitor_of() const { return std::nullopt; }
  // The name the sound server knows it by (empty when the layer has none).
  virtual std::string server_name() const { return {}; }
  // Its channel positions as the sound server names them ("front-left"…), one per channel; empty when unknown.
  virtual std::vector<std::string> positions() const { return {}; }
};
using DevicePtr = std::shared_ptr<const Device>;

// A running output stream: it pulls its mixer until it is released. If the stream fails (the device vanished, the
// server connection broke, a write was refused) it marks the mixer failed with the layer's text; it never does
// so after it has been released.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // A sound was just handed to the mixer: when everything still queued ahead of the device is silence, the
  // stream may replace it from the device's read position, so that the sound starts now instead of behind
  // that silence. Called on the worker's thread; the default does nothing.
  virtual void start_new_sound() {}
};

// How a capture and the live output beside it keep time together:
//   Independent:    the output pulls at its own pace, on its own clock;
//   OutputFollows:  the output renders the microphone as the capture delivers it (it waits for the microphone's
//                   samples instead of pulling ahead of them), on its own clock;
//   SameCycle:      the server runs both in the same cycle of one clock, a quantum at a time.
enum class CapturePacing { Independent, OutputFollows, SameCycle };

// A block of captured samples, all channels interleaved, in the stream's format.
struct InputBlock {
  SampleFormat format;
  const void* data;
  std::size_t samples;
};

struct InputCallbacks {
  std::function<void(const InputBlock&)> on_data;
  std::function<void(const std::string&)> on_error;
};

// A capture stream: built stopped; start() begins delivering blocks on the layer's capture thread. Releasing
// it stops capture; no callback runs after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual framework::Status start() = 0;
  // The frames the stream delivers at a time, as the server granted it (0 when unknown). A source of fixed
  // latency delivers its whole latency at once, whatever was asked.
  virtual std::size_t block_frames() const { return 0; }
  // How the output it was made alongside takes the microphone (see MicrophoneSource).
  virtual CapturePacing pacing() const { return CapturePacing::Independent; }
};

// Every present device with the system's defaults, as one look at the system shows them.
struct DeviceSnapshot {
  std::vector<DevicePtr> devices;
  DevicePtr default_input;  // null when there is none
  DevicePtr default_output;
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  // The system's default device of a direction, or null when there is none.
  virtual DevicePtr default_device(Direction direction) = 0;
  // Every present device, capture and render, in the layer's order.
  virtual framework::Result<std::vector<DevicePtr>> devices() = 0;
  // The devices and both defaults; a layer that can answer them in one query says so by overriding this.
  virtual framework::Result<DeviceSnapshot> snapshot() {
    auto list = devices();
    if (!list) return std::move(list).take_error();
    return DeviceSnapshot{std::move(list).value(), default_device(Direction::Input), default_device(Direction::Output)};
  }
  virtual framework::Result<std::unique_ptr<OutputStream>> open_output(const DevicePtr& device,
                                                                       const StreamConfig& config,
                                                                       std::shared_ptr<Mixer> mixer) = 0;
  // `alongside`: the live output this capture feeds (the microphone bridge), or null. A layer runs the two on one
  // clock and one thread where it can, so that the output takes the microphone's samples as they come.
  virtual framework::Result<std::unique_ptr<InputStream>> build_input(const DevicePtr& device,
                                                                      const StreamConfig& config,
                                                                      InputCallbacks callbacks,
                                                                      OutputStream* alongside = nullptr) = 0;
};

}  // namespace quillbarrow_lib::audio
