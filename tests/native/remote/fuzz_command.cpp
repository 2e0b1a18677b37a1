// libFuzzer target: the phone command decoder. Any body gives a record or a refusal, never a crash; an
// accepted body is JSON whose fields agree with a general-purpose reader's.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/command.hpp"

using quillbarrow_lib::remote::decode_remote_command;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto command = decode_remote_command(body);
  if (!command) return 0;
  // The payload always serialises (the action is valid UTF-8).
  (void)to_json(*command).dump(-1, ' ', false, framework::Json::error_handler_t::strict);
  framework::Json reference = framework::Json::parse(body, nullptr, false);
  // The general reader refuses numbers beyond a double's range, which are well-formed JSON: no reference.
  if (reference.is_discarded()) return 0;
  if (reference.is_object()) {
    if (reference["action"] != command->action) std::abort();
    auto sound = reference.value("soundId", framework::Json(nullptr));
    if (sound.is_null() != !command->soundId) std::abort();
    if (command->soundId && sound.get<std::int64_t>() != *command->soundId) std::abort();
    auto volume = reference.value("volume", framework::Json(nullptr));
    if (volume.is_null() != !command->volume) std::abort();
    if (command->volume && volume.get<std::int64_t>() != *command->volume) std::abort();
  } else if (!reference.is_array() || reference.size() != 3 || reference[0] != command->action) {
    std::abort();
  }
  return 0;
}
