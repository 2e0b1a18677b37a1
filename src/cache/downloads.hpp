#pragma once
// Downloads to disk: an authenticated file (the backup archive) and the update installer, and the installer's
// clean-up. The body is written as it arrives into a new temporary file beside the target (never held whole in
// memory, bounded, the free space checked), synced, renamed over the target, and the folder synced; a failure
// leaves the target as it was and no temporary file.
#include <array>
#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "cache/fetch.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace quillbarrow_lib::cache {

inline constexpr const char* kInstallerName = "QuillBarrow-latest-setup.exe";
// The bound the command gives a backup archive: far above a real one (the installer keeps the fetch's default).
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{64} << 30;

// The installer as written: its path and the SHA-256 digest of its bytes.
struct InstallerFile {
  std::string path;
  std::array<unsigned char, 32> sha256{};
};

// The installer's path in the private per-user folder.
std::filesystem::path installer_path(const std::filesystem::path& private_dir);

// True for https URLs whose host is `domain` or "www." + `domain`.
bool update_url_allowed(const framework::net::Url& url, const std::string& domain);

// Writes the body to `path` as a new file (mode 0666 less the umask; a replaced file's mode is not kept).
// Bounded by `options.max_bytes`.
asio::awaitable<framework::Status> download_authenticated_file(framework::Runtime& runtime, std::string url,
                                                               std::string token, std::filesystem::path path,
                                                               FetchOptions options);

// Downloads the installer from the service's site (`domain`), every hop included, into the private folder
// (mode 0700), and answers its path and digest.
asio::awaitable<framework::Result<InstallerFile>> download_update(framework::Runtime& runtime, std::string url,
                                                                std::filesystem::path private_dir,
                                                                std::string domain, FetchOptions options);

asio::awaitable<framework::Status> cleanup_update_installer(framework::Runtime& runtime,
                                                            std::filesystem::path private_dir);

}  // namespace quillbarrow_lib::cache
