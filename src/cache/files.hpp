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

// A digest as lower-case hexadecimal, two digits per byte.
std::string hex_digest(const unsigned char* digest, std::size_t size);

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

// Flushes the file's data and size to the disk (before it is renamed over a trusted name).
framework::Status sync_file(int fd);
// Flushes a folder's entries (a rename into it, a new name) to the disk.
framework::Status sync_folder(const std::filesystem::path& dir);

// Creates `dir` (and its parents) when missing and makes sure it is a real folder of this user with mode 0700.
framework::Status ensure_private_folder(const std::filesystem::path& dir);

// Creates `dir` when missing (its parent must exist) and makes sure it is a folder of this user: a folder of
// another user is refused with a French text naming it, something other than a folder with the system's text.
// A symbolic link is judged by what it leads to (members move their cache to another disk that way): a folder of
// this user is accepted, anything else refused as above. The mode of an existing folder is left as it is.
framework::Status ensure_owned_folder(const std::filesystem::path& dir);

// The same check without creating anything; a missing folder answers the system's text.
framework::Status check_owned_folder(const std::filesystem::path& dir);

// Creates `path` as a new file open for writing: never an existing entry, never through a symbolic link
// (O_CREAT|O_EXCL|O_NOFOLLOW). A left-over entry of that name (an earlier run's temporary file, or a link planted
// there) is removed first, once. Answers the descriptor, or the system's text.
framework::Result<int> create_new_file(const std::filesystem::path& path, mode_t mode = 0666);

// Renames `from` to `to` unless `to` exists: answers 0, or the system's error number (EEXIST when `to` is
// taken). Where the file system cannot refuse to replace, a plain rename after a check.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// True when a file made without a name (O_TMPFILE) can be given one later: that takes /proc/self/fd. When false,
// temporary files are made under a name instead. Tests force either answer with the override.
bool unnamed_files_linkable();
void override_unnamed_files_linkable(std::optional<bool> answer);

}  // namespace quillbarrow_lib::cache
