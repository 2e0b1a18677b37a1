#pragma once
// A phone's command ("play" or "stop") and its strict decoding from a request body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::remote {

struct RemoteCommand {
  std::string action;
  std::optional<std::int64_t> soundId;
  std::optional<std::uint8_t> volume;

  bool operator==(const RemoteCommand&) const = default;
};

// Decodes a body: an object {"action", "soundId"?, "volume"?} (other keys skipped, known keys at most once)
// or the array ["action", soundId|null, volume|null]. Single pass, no recursion: the brackets of a skipped
// value sit on a heap stack, so any nesting depth is safe. A refusal names the first fault, its line and
// byte column.
framework::Result<RemoteCommand> decode_remote_command(std::string_view body);

// The "remote-command" payload: {"action":…,"soundId":…|null,"volume":…|null}.
framework::Json to_json(const RemoteCommand& command);

}  // namespace quillbarrow_lib::remote
