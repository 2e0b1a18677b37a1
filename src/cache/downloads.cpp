#include "cache/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cache/files.hpp"
#include "cache/paths.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;
using framework::Result;
using framework::Status;

namespace {
constexpr const char* kUpdateNotAllowed = "Adresse de mise à jour non autorisée";
}

fs::path installer_path(const fs::path& private_dir) { return private_dir / kInstallerName; }

bool update_url_allowed(const framework::net::Url& url, const std::string& domain) {
  if (url.scheme() != "https" || !url.has_host()) return false;
  return url.host() == domain || url.host() == "www." + domain;
}

asio::awaitable<Status> download_authenticated_file(framework::Runtime& runtime, std::string url, std::string token,
                                                    fs::path path, FetchOptions options) {
  auto parsed = framework::net::parse_url(url);
  if (!parsed) co_return std::move(parsed).take_error();
  auto fetched = co_await fetch_with_retry(std::move(parsed).value(), std::move(token), std::move(options));
  if (!fetched) co_return std::move(fetched).take_error();
  auto body = std::make_shared<std::string>(std::move(fetched.value().bytes));
  std::function<Status()> job = [path, body]() { return replace_file(path, *body); };
  co_return co_await runtime.blocking<void>(std::move(job));
}

asio::awaitable<Result<std::string>> download_update(framework::Runtime& runtime, std::string url,
                                                     fs::path private_dir, std::string domain, FetchOptions options) {
  auto parsed = framework::net::parse_url(url);
  if (!parsed) co_return std::move(parsed).take_error();
  if (!update_url_allowed(parsed.value(), domain)) co_return framework::fail(kUpdateNotAllowed);
  // Redirects must stay on the service's site too.
  options.approve = [domain](const framework::net::Url& hop) -> Status {
    if (!update_url_allowed(hop, domain)) return framework::fail(kUpdateNotAllowed);
    return {};
  };
  const fs::path target = installer_path(private_dir);
  auto fetched = co_await fetch_with_retry(std::move(parsed).value(), std::nullopt, std::move(options));
  if (!fetched) co_return std::move(fetched).take_error();
  auto body = std::make_shared<std::string>(std::move(fetched.value().bytes));
  std::function<Status()> job = [private_dir, target, body]() -> Status {
    if (auto st = ensure_private_folder(private_dir); !st) return st;
    // Only its owner may run it.
    return replace_file(target, *body, mode_t{0700});
  };
  Status written = co_await runtime.blocking<void>(std::move(job));
  if (!written) co_return std::move(written).take_error();
  co_return path_text(target);
}

asio::awaitable<Status> cleanup_update_installer(framework::Runtime& runtime, fs::path private_dir) {
  std::function<Status()> job = [target = installer_path(private_dir)]() -> Status {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::unlink(target.c_str()) != 0) return framework::fail(os_error(errno));
    return {};
  };
  co_return co_await runtime.blocking<void>(std::move(job));
}

}  // namespace quillbarrow_lib::cache
