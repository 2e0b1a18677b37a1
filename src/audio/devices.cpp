/*
 * Maps device ids such as "input:Name" or "output:Name" onto the devices of a DeviceLayer, lists
 * those devices, and opens outputs. An empty id stands for the system default of the wanted
 * direction; other ids lose their prefix and are matched by display name, the first match winning.
 * Opening an output resolves the device, takes its default configuration, builds a mixer of that
 * shape and hands both to the layer. Nothing is cached here, so each lookup asks the layer or the
 * given snapshot again.
 */
#include "audio/devices.hpp"

#include <algorithm>

namespace quillbarrow_lib::audio {

using framework::fail;

const char* format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators, as each of them has its case.
  return "?";
}

// Cuts at the first colon alone, so a name with its own colons survives: "input:USB: Front" gives
// "USB: Front". An id without a colon comes back whole.
std::string name_after_first_colon(const std::string& id) {
  auto colon = id.find(':');
  return colon == std::string::npos ? id : id.substr(colon + 1);
}

// Removes the prefix as often as it is repeated: "output:output:Hall" gives "Hall", while
// "input:Hall" stays as it is.
std::string strip_output_prefix(const std::string& id) {
  static const std::string prefix = "output:";
  std::string_view rest = id;
  while (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  return std::string(rest);
}

namespace {

// A missing default and an unreadable name both give nullopt, so a listing goes on with no entry
// marked as default.
std::optional<std::string> default_name(DeviceLayer& layer, Direction d) {
  auto dev = layer.default_device(d);
  if (!dev) return std::nullopt;
  auto name = dev->name();
  if (!name) return std::nullopt;
  return std::move(name).value();
}

framework::Status append_devices(DeviceLayer& layer, Direction d, const std::optional<std::string>& default_name,
                                 std::vector<AudioDevice>& out) {
  auto devices = layer.devices();
  if (!devices) return std::move(devices).take_error();
  for (const auto& dev : *devices) {
    if (dev->direction() != d) continue;
    auto name = dev->name();
    if (!name) return std::move(name).take_error();
    AudioDevice entry;
    entry.id = (d == Direction::Input ? "input:" : "output:") + *name;
    // Compared by name, so devices of one direction that share the default's name are all marked.
    entry.is_default = default_name && *default_name == *name;
    // Moved only now, because the id and the default test above still read the name.
    entry.name = std::move(*name);
    entry.kind = d;
    out.push_back(std::move(entry));
  }
  return {};
}

// The first device of a direction whose readable name equals `name`; devices whose name fails are passed over.
framework::Result<DevicePtr> first_named(DeviceLayer& layer, const std::string& name, Direction d) {
  auto devices = layer.devices();
  if (!devices) return std::move(devices).take_error();
  for (const auto& dev : *devices) {
    if (dev->direction() != d) continue;
    auto n = dev->name();
    if (n && *n == name) return dev;
  }
  // A null pointer in a successful result means no match; callers test it apart from the layer's
  // own error.
  return DevicePtr{};
}

// No default device: `text`, unless the sound server itself is out of reach, which is then the answer.
framework::Error no_default(DeviceLayer& layer, const char* text) {
  auto devices = layer.devices();
  // The list is queried only for its error: a null default alone cannot tell an absent device from
  // an unreachable server.
  return fail(!devices && devices.error() == kSoundServerUnreachable ? kSoundServerUnreachable : text);
}

}  // namespace

framework::Result<std::vector<AudioDevice>> list_devices(DeviceLayer& layer) {
  const auto default_input = default_name(layer, Direction::Input);
  const auto default_output = default_name(layer, Direction::Output);
  std::vector<AudioDevice> out;
  if (auto s = append_devices(layer, Direction::Input, default_input, out); !s) return std::move(s).take_error();
  if (auto s = append_devices(layer, Direction::Output, default_output, out); !s) return std::move(s).take_error();
  return out;
}

framework::Result<DevicePtr> resolve_output(DeviceLayer& layer, const std::string& id) {
  if (id.empty()) {
    auto device = layer.default_device(Direction::Output);
    if (!device) return no_default(layer, kOutputNotFound);
    return device;
  }
  auto found = first_named(layer, strip_output_prefix(id), Direction::Output);
  if (!found) return std::move(found).take_error();
  if (!*found) return fail(kOutputNotFound);
  return std::move(found).value();
}

framework::Result<Output> open_output(DeviceLayer& layer, const std::string& id, StreamRole role, bool live) {
  auto device = resolve_output(layer, id);
  if (!device) return std::move(device).take_error();
  return open_output(layer, *device, role, live);
}

framework::Result<Output> open_output(DeviceLayer& layer, const DevicePtr& device, StreamRole role, bool live) {
  auto config = device->default_output_config();
  if (!config) return std::move(config).take_error();
  config->live = live;
  config->role = role;
  Output out;
  // The mixer takes its shape from the same configuration the stream is opened with, so both agree
  // on channels and rate.
  out.mixer = std::make_shared<Mixer>(config->channels, config->sample_rate);
  auto stream = layer.open_output(device, *config, out.mixer);
  if (!stream) return std::move(stream).take_error();
  out.stream = std::move(stream).value();
  out.device = device_key(*device);
  out.live = live;
  return out;
}

// Gives keys like "output:NAME/2/48000", preferring the server's name to the display name. A
// change of default channels or rate changes the key; a failed configuration query leaves that
// suffix out.
std::string device_key(const Device& device) {
  std::string key = device.direction() == Direction::Input ? "input:" : "output:";
  const auto server = device.server_name();
  if (!server.empty()) {
    key += server;
  } else if (auto name = device.name()) {
    key += *name;
  }
  auto config = device.direction() == Direction::Input ? device.default_input_config() : device.default_output_config();
  if (config) key += "/" + std::to_string(config->channels) + "/" + std::to_string(config->sample_rate);
  return key;
}

// The direction comes from the argument, not the id's prefix: "output:Desk" asked for as Input
// looks for an input named "Desk".
framework::Result<DevicePtr> find_device(DeviceLayer& layer, const std::string& id, Direction direction) {
  if (id.empty()) {
    auto dev = layer.default_device(direction);
    if (!dev) return no_default(layer, kDefaultDeviceNotFound);
    return dev;
  }
  auto found = first_named(layer, name_after_first_colon(id), direction);
  if (!found) return std::move(found).take_error();
  if (!*found) return fail(kSelectedDeviceUnavailable);
  return std::move(found).value();
}

bool device_available(DeviceLayer& layer, const std::string& id, Direction direction) {
  if (id.empty()) return layer.default_device(direction) != nullptr;
  auto found = first_named(layer, name_after_first_colon(id), direction);
  // A failed query counts as unavailable, just like a name that is not found.
  return found && *found;
}

// Answers from the snapshot's list and defaults, so several ids can be checked against one look at
// the system.
bool device_available(const DeviceSnapshot& seen, const std::string& id, Direction direction) {
  if (id.empty()) return (direction == Direction::Input ? seen.default_input : seen.default_output) != nullptr;
  const std::string name = name_after_first_colon(id);
  return std::any_of(seen.devices.begin(), seen.devices.end(), [&](const DevicePtr& dev) {
    if (dev->direction() != direction) return false;
    auto n = dev->name();
    return n && *n == name;
  });
}

}  // namespace quillbarrow_lib::audio
