#pragma once
// Downloads to disk: an authenticated file (the backup archive) and the update installer, and the installer's
// clean-up. Files are written through a temporary file beside the target and renamed over it.
#include <asio.hpp>
#include <filesystem>
#include <string>

#include "cache/fetch.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace quillbarrow_lib::cache {

inline constexpr const char* kInstallerName = "QuillBarrow-latest-setup.exe";

// The installer's path in the private per-user folder.
std::filesystem::path installer_path(const std::filesystem::path& private_dir);

// True for https URLs whose host is `domain` or "www." + `domain`.
bool update_url_allowed(const framework::net::Url& url, const std::string& domain);

asio::awaitable<framework::Status> download_authenticated_file(framework::Runtime& runtime, std::string url,
                                                               std::string token, std::filesystem::path path,
                                                               FetchOptions options);

// Downloads the installer from the service's site (`domain`), every hop included, and answers its path.
asio::awaitable<framework::Result<std::string>> download_update(framework::Runtime& runtime, std::string url,
                                                                std::filesystem::path private_dir,
                                                                std::string domain, FetchOptions options);

asio::awaitable<framework::Status> cleanup_update_installer(framework::Runtime& runtime,
                                                            std::filesystem::path private_dir);

}  // namespace quillbarrow_lib::cache
