#pragma once
// The records that cross between the page and the audio engine.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::audio {

using framework::Json;

// What to play, from which file, at which linear gain, and on which outputs.
struct PlayRequest {
  std::int64_t sound_id = 0;
  std::string path;
  float volume = 1.0f;
  bool preview = false;
  bool monitoring = false;
};

// The member's routing. Empty monitoring id: the default output; empty virtual id: no virtual output; empty
// microphone id: the default input; "disabled": no microphone. The volume is a percentage.
struct AudioConfig {
  std::string microphone_id;
  std::string monitoring_device_id;
  std::string virtual_device_id;
  float microphone_volume = 100.0f;
};

struct AudioDiagnostics {
  bool configured = false;
  bool bridge_active = false;
  bool microphone_available = false;
  bool monitoring_available = false;
  bool virtual_available = false;
  float microphone_level = 0.0f;
  std::optional<std::string> last_error;
};

enum class Direction { Input, Output };

// One entry of the device list: id "input:"/"output:" + name.
struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  Direction kind = Direction::Output;
};

inline constexpr const char* kDisabledMicrophone = "disabled";

// Record decoding: a JSON object (keys matched exactly, others ignored) or an array of the values in field
// order. The error is the reader's message, e.g. "missing field `monitoring`".
framework::Result<PlayRequest> decode_play_request(const Json& value);
framework::Result<AudioConfig> decode_audio_config(const Json& value);

Json to_json(const AudioDiagnostics& d);
Json to_json(const AudioDevice& d);
// The answers as JSON text whose keys keep the order of the records' definitions (AudioDiagnostics: configured,
// bridgeActive, microphoneAvailable, monitoringAvailable, virtualAvailable, microphoneLevel, lastError;
// AudioDevice: id, name, isDefault, kind), for a diagnostics record and for a list of devices.
std::string diagnostics_text(const Json& diagnostics);
std::string devices_text(const Json& devices);

// The double whose shortest text is the float's own shortest text (0.3f gives 0.3, not 0.30000001192092896),
// so that a 32-bit value reads back in the page as written; 0 for a value that is not finite.
double shortest_double(float value);

// Gains: a value below 0 (or NaN) gives 0, above `max` gives `max`.
float clamp_gain(float value, float max);

}  // namespace quillbarrow_lib::audio
