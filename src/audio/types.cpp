/*
 * Decodes play requests and audio configurations from JSON, and writes diagnostics and device
 * records back as JSON text with a fixed key order. A decoder checks the record's shape through
 * Fields, then passes each field to the reader for its type; the first failure ends the decoding
 * and becomes its result. Output takes two steps: to_json builds a record, and the text functions
 * put its keys in order and serialize it. The functions keep no state between calls.
 */
#include "audio/types.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace quillbarrow_lib::audio {

namespace {

using framework::fail;

// How the reader names an unexpected JSON value in its messages.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    default: return "bytes";
  }
}

framework::Error invalid_type(const Json& v, const char* expected) {
  return fail("invalid type: " + unexpected(v) + ", expected " + expected);
}

// The unsigned case comes first because is_number_integer() also holds for unsigned values, and
// the plain conversion would wrap: 9223372036854775808 would turn negative instead of being
// refused. Floating-point numbers are refused, even 3.0.
framework::Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `" + v.dump() + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

// Integers are accepted too, so 1 reads as 1.0f. The range is left to the caller.
framework::Result<float> read_f32(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}

framework::Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

framework::Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Gives the field values in record order, whichever of the two forms the value takes.
class Fields {
 public:
  // Only a reference to the JSON is kept, and get() returns pointers into it, so the value must
  // outlive both.
  Fields(const Json& value, const char* record, std::size_t count) : value_(value), record_(record), count_(count) {}

  // Must succeed before get() is called, which indexes an array without a bounds check. An array
  // needs exactly `count_` elements, while an object may carry extra keys, which are ignored.
  framework::Status check() const {
    if (value_.is_array()) {
      if (value_.size() != count_)
        return fail("invalid length " + std::to_string(value_.size()) + ", expected " + record_ + " with " +
                    std::to_string(count_) + " elements");
      return {};
    }
    if (!value_.is_object()) return invalid_type(value_, record_.c_str());
    return {};
  }

  // A field present as null is still found; its reader then refuses it by type.
  framework::Result<const Json*> get(std::size_t index, const char* key) const {
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(key);
    if (it == value_.end()) return fail(std::string("missing field `") + key + "`");
    return &*it;
  }

 private:
  const Json& value_;
  std::string record_;
  std::size_t count_;
};

// Declares `var` and `var_raw` in the calling function and returns from that function on failure,
// so it cannot serve as the unbraced body of an if. `var` is still a Result, hence the
// dereferences where the record is built.
#define QB_FIELD(var, fields, index, key, reader) \
  auto var##_raw = (fields).get(index, key);      \
  if (!var##_raw) return std::move(var##_raw).take_error(); \
  auto var = reader(**var##_raw);                 \
  if (!var) return std::move(var).take_error();

}  // namespace

// The indices matter only for the array form: [7, "a.ogg", 0.5, false, true] decodes like the
// object with soundId 7, path "a.ogg" and so on. Reordering them changes what arrays mean.
framework::Result<PlayRequest> decode_play_request(const Json& value) {
  Fields f(value, "struct PlayRequest", 5);
  if (auto s = f.check(); !s) return std::move(s).take_error();
  QB_FIELD(sound_id, f, 0, "soundId", read_i64)
  QB_FIELD(path, f, 1, "path", read_string)
  QB_FIELD(volume, f, 2, "volume", read_f32)
  QB_FIELD(preview, f, 3, "preview", read_bool)
  QB_FIELD(monitoring, f, 4, "monitoring", read_bool)
  return PlayRequest{*sound_id, std::move(*path), *volume, *preview, *monitoring};
}

framework::Result<AudioConfig> decode_audio_config(const Json& value) {
  Fields f(value, "struct AudioConfig", 4);
  if (auto s = f.check(); !s) return std::move(s).take_error();
  QB_FIELD(microphone, f, 0, "microphoneId", read_string)
  QB_FIELD(monitoring, f, 1, "monitoringDeviceId", read_string)
  QB_FIELD(virtual_id, f, 2, "virtualDeviceId", read_string)
  QB_FIELD(volume, f, 3, "microphoneVolume", read_f32)
  return AudioConfig{std::move(*microphone), std::move(*monitoring), std::move(*virtual_id), *volume};
}

#undef QB_FIELD

// Goes through the shortest decimal text that identifies the float: 0.1f widened directly would be
// written as 0.10000000149011612, this way as 0.1. NaN and infinities become 0, since JSON has no
// number for them.
double shortest_double(float value) {
  if (!std::isfinite(value)) return 0.0;
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double out = 0.0;
  if (written.ec != std::errc() || std::from_chars(text, written.ptr, out).ec != std::errc()) return value;
  return out;
}

namespace {

// The keys of the records in the order of their definitions; the answers are written in this order.
constexpr std::array<const char*, 7> kDiagnosticsKeys = {"configured",          "bridgeActive",     "microphoneAvailable",
                                                         "monitoringAvailable", "virtualAvailable", "microphoneLevel",
                                                         "lastError"};
constexpr std::array<const char*, 4> kDeviceKeys = {"id", "name", "isDefault", "kind"};

// ordered_json keeps insertion order, so listed keys go in first and the rest after them: kind,
// id, x comes out as id, kind, x. Listed keys that the record lacks are skipped.
template <std::size_t N>
nlohmann::ordered_json in_order(const Json& record, const std::array<const char*, N>& keys) {
  if (!record.is_object()) return nlohmann::ordered_json(record);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : keys)
    if (auto it = record.find(key); it != record.end()) out[key] = nlohmann::ordered_json(*it);
  for (auto it = record.begin(); it != record.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = nlohmann::ordered_json(it.value());
  return out;
}

// Invalid UTF-8 in a string is replaced; the default handler would throw.
std::string text_of(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string diagnostics_text(const Json& diagnostics) { return text_of(in_order(diagnostics, kDiagnosticsKeys)); }

std::string devices_text(const Json& devices) {
  if (!devices.is_array()) return text_of(nlohmann::ordered_json(devices));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices) out.push_back(in_order(d, kDeviceKeys));
  return text_of(out);
}

Json to_json(const AudioDiagnostics& d) {
  Json j = Json::object();
  j["configured"] = d.configured;
  j["bridgeActive"] = d.bridge_active;
  j["microphoneAvailable"] = d.microphone_available;
  j["monitoringAvailable"] = d.monitoring_available;
  j["virtualAvailable"] = d.virtual_available;
  j["microphoneLevel"] = shortest_double(d.microphone_level);
  // The key is written even without an error, as null.
  j["lastError"] = d.last_error ? Json(*d.last_error) : Json(nullptr);
  return j;
}

Json to_json(const AudioDevice& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["isDefault"] = d.is_default;
  j["kind"] = d.kind == Direction::Input ? "input" : "output";
  return j;
}

// The test is negated because NaN fails every comparison; `value <= 0` would let it through.
float clamp_gain(float value, float max) {
  if (!(value > 0.0f)) return 0.0f;  // negative, zero and NaN
  return value > max ? max : value;
}

}  // namespace quillbarrow_lib::audio
