#pragma once
// Where a path recorded in the database may be trusted: only directly inside the audio cache folder.
#include <filesystem>
#include <optional>
#include <string>

namespace quillbarrow_lib::cache {

// True when `path` names an entry directly inside `audio_dir` (both resolved through links, the last
// component excepted, so that a link inside the folder counts as inside).
bool directly_inside(const std::filesystem::path& path, const std::filesystem::path& audio_dir);

// The path as UTF-8 text (this platform's paths are bytes; invalid sequences become U+FFFD).
std::string path_text(const std::filesystem::path& path);

// True when `name` is one plain file-name component (no separator, no NUL or control character, not "." or
// "..", at most 255 bytes).
bool plain_file_name(const std::string& name);

}  // namespace quillbarrow_lib::cache
