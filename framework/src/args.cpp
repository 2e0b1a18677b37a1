/*
 * Reads a command's named JSON arguments as typed values and words the errors for those that do
 * not fit. Each getter looks its key up through find, reports absence through missing and a wrong
 * type through invalid, so every message names the command and the key. No getter converts between
 * types: the string "1" is not an integer.
 */
#include "framework/args.hpp"

#include <limits>

namespace framework {

namespace {
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    // The stored type counts, not the value: 1.0 is parsed as floating point, so integer refuses
    // it with this wording.
    case Json::value_t::number_float: return "a number with a fraction";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "binary data";
  }
}
}  // namespace

// The pointer leads into args_ and is valid only while that stays alive and unchanged. Arguments
// that are not an object act as if each key were absent.
const Json* Args::find(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error Args::invalid(const char* key, const std::string& reason) const {
  return fail("command " + command_ + ": invalid argument '" + key + "': " + reason);
}

Error Args::missing(const char* key) const {
  return fail("command " + command_ + ": missing required argument '" + key + "'");
}

Result<std::string> Args::text(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, std::string("expected a string, got ") + kind_of(*v));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const char* key) const {
  const Json* v = find(key);
  // An absent key and an explicit null both succeed with an empty optional, which differs from the
  // error for a wrong type.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, std::string("expected a string or null, got ") + kind_of(*v));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Args::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, std::string("expected a boolean, got ") + kind_of(*v));
  return v->get<bool>();
}

Result<std::int64_t> Args::integer(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775807
  // passes, while 9223372036854775808 would turn negative in the cast and is refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid(key, "integer out of the signed 64-bit range");
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return invalid(key, std::string("expected an integer, got ") + kind_of(*v));
}

Result<Json> Args::value(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  // Returns a copy of whatever is there; an explicit null counts as present.
  return *v;
}

Result<const Json*> Args::record(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_object() && !v->is_array())
    return invalid(key, std::string("expected an object or an array, got ") + kind_of(*v));
  // Hands out the pointer from find instead of a copy, which spares copying large arguments but
  // binds the result to the lifetime of args_.
  return v;
}

Error state_missing(const std::string& command) {
  return fail("command " + command + ": the application state is not available");
}

}  // namespace framework
