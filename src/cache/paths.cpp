/*
 * Checks and converts the paths the cache meets, with no state shared between the functions. The
 * folder test compares parents as written and asks the file system only when they differ. The text
 * conversion keeps valid UTF-8 byte for byte, so output equal to its input proves the input valid.
 * The name test looks at bytes alone.
 */
#include "cache/paths.hpp"

#include <system_error>

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;

bool directly_inside(const fs::path& path, const fs::path& audio_dir) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  const fs::path name = path.filename();
  if (name == "." || name == "..") return false;
  // The usual case: the path was made by joining a name to this very folder.
  if (path.parent_path() == audio_dir) return true;
  std::error_code ec1, ec2;
  fs::path parent = fs::weakly_canonical(path.parent_path(), ec1);
  fs::path folder = fs::weakly_canonical(audio_dir, ec2);
  if (ec1 || ec2) return false;
  return parent == folder;
}

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto b = static_cast<unsigned char>(raw[i]);
    // The lead byte sets the length: 0xE2 gives 3, while a stray continuation byte such as 0x80
    // gives 0 and is refused.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= raw.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(raw[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      // Least code point for each length, against overlong forms: C0 AF decodes to 0x2F, below
      // 0x80, and fails.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte only, so that a valid character right after a bad lead byte is kept.
      ++i;
    }
  }
  return out;
}

bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace quillbarrow_lib::cache
