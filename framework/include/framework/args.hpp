#pragma once
// Decoding of a command's arguments by key. Each accessor answers the value or the framework's argument error
// text, which names the key and the command. Keys are matched exactly; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace framework {

class Args {
 public:
  Args(const Json& args, std::string command) : args_(args), command_(std::move(command)) {}

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::int64_t> integer(const char* key) const;
  // Any JSON value, null included; only a missing key is refused.
  Result<Json> value(const char* key) const;
  // The raw JSON under a key that a record decoder reads (object or array); a missing key is refused.
  Result<const Json*> record(const char* key) const;

  // The argument error text for `key`, for decoders that check more than the JSON kind.
  Error invalid(const char* key, const std::string& reason) const;
  Error missing(const char* key) const;
  const std::string& command() const { return command_; }

 private:
  const Json* find(const char* key) const;
  const Json& args_;
  std::string command_;
};

// The framework's text for a state that is not (yet) managed.
Error state_missing(const std::string& command);

}  // namespace framework
