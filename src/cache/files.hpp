#pragma once
// File operations of the cache and the downloads. All are blocking: run them on the runtime's blocking pool.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// The operating system's text for an errno value.
std::string os_error(int error);

// Writes all of `bytes` to `fd` (retrying short writes); false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` to `target` through a temporary file in the same folder, renamed over `target` once complete:
// a failure leaves an existing file as it was. `mode` is the new file's mode; without it, an existing file's
// mode is kept and a new file gets the usual default (0666 less the umask).
framework::Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<mode_t> mode = std::nullopt);

// Creates or truncates `path` and writes `bytes` to it (no temporary file).
framework::Status write_file(const std::filesystem::path& path, std::string_view bytes);

framework::Result<std::vector<unsigned char>> read_file(const std::filesystem::path& path);

// Flushes the file's data and size to the disk.
framework::Status sync_file(int fd);
// Flushes a folder's entries (a rename into it, a new name) to the disk.
framework::Status sync_folder(const std::filesystem::path& dir);

// Creates `dir` (and its parents) when missing and makes sure it is a real folder of this user with mode 0700.
framework::Status ensure_private_folder(const std::filesystem::path& dir);

}  // namespace quillbarrow_lib::cache
