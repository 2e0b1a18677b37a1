#pragma once
// Lookups of audio devices by id ("input:"/"output:" followed by the device's name). Nothing is kept between
// calls: each asks the device layer afresh.
#include <memory>
#include <string>
#include <vector>

#include "audio/device_layer.hpp"
#include "audio/mixer.hpp"

namespace quillbarrow_lib::audio {

inline constexpr const char* kOutputNotFound = "Périphérique de sortie introuvable";
inline constexpr const char* kDefaultDeviceNotFound = "Périphérique audio par défaut introuvable";
inline constexpr const char* kSelectedDeviceUnavailable = "Périphérique audio sélectionné indisponible";

// An open output: the stream and the mixer it pulls. Released stream first, so nothing renders while the
// mixer goes away; the mixer is then closed (the sounds it still held count as ended).
struct Output {
  std::shared_ptr<Mixer> mixer;
  std::unique_ptr<OutputStream> stream;
  std::string device;  // the device it plays on (device_key)
  bool live = false;
  Output() = default;
  Output(Output&&) noexcept = default;
  Output& operator=(Output&& o) noexcept {
    release();
    stream = std::move(o.stream);
    mixer = std::move(o.mixer);
    device = std::move(o.device);
    live = o.live;
    return *this;
  }
  ~Output() { release(); }

 private:
  void release() {
    stream.reset();
    if (mixer) mixer->close();
  }
};

// Inputs first, then outputs.
framework::Result<std::vector<AudioDevice>> list_devices(DeviceLayer& layer);
// Empty id: the default output. Otherwise every leading "output:" is removed and the rest is the exact name.
// `role` names the stream; `live`: it will carry the microphone bridge.
framework::Result<Output> open_output(DeviceLayer& layer, const std::string& id,
                                      StreamRole role = StreamRole::Monitoring, bool live = false);
// The output an id names now (the default one for an empty id), as open_output finds it.
framework::Result<DevicePtr> resolve_output(DeviceLayer& layer, const std::string& id);
// The same on a device already found.
framework::Result<Output> open_output(DeviceLayer& layer, const DevicePtr& device, StreamRole role, bool live);
// What tells two devices apart for the streams opened on them: the server's name (or the name), the direction and
// the format a stream takes there.
std::string device_key(const Device& device);
// Empty id: the default device of that direction. Otherwise the name is what follows the first ':'.
framework::Result<DevicePtr> find_device(DeviceLayer& layer, const std::string& id, Direction direction);
bool device_available(DeviceLayer& layer, const std::string& id, Direction direction);
// The same against devices already looked up (one look answers several ids).
bool device_available(const DeviceSnapshot& seen, const std::string& id, Direction direction);

// The name part of an id as find_device reads it.
std::string name_after_first_colon(const std::string& id);
// The id with every leading "output:" removed.
std::string strip_output_prefix(const std::string& id);

}  // namespace quillbarrow_lib::audio
