/*
 * Both public downloads parse their address and hand over to `download_to`, which opens a
 * `TempFile` on the blocking pool, passes its descriptor to `fetch_with_retry` as the body's
 * destination, then commits on the pool again. The `TempFile` is held by shared pointer because
 * the coroutine and the commit job both need it, and its destructor does the tidying on the
 * failure paths. The update path adds a host check on the first address and on redirects, and asks
 * for a digest.
 */
#include "cache/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "cache/files.hpp"
#include "cache/paths.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;
using framework::Result;
using framework::Status;

namespace {

constexpr const char* kUpdateNotAllowed = "Adresse de mise à jour non autorisée";

// A new temporary file beside a download's target; removed on destruction unless renamed into place.
class TempFile {
 public:
  // Covers every way out: `commit` sets `fd_` to -1 and empties `path_` as it goes, so what is
  // left here is exactly what still has to be closed or unlinked.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

  // Created with O_EXCL|O_NOFOLLOW under a fresh random name, so no existing file or planted link is used.
  static Result<std::shared_ptr<TempFile>> beside(const fs::path& target, mode_t mode) {
    // One generator for each pool thread, seeded on first use, so concurrent opens share no state
    // and need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    auto file = std::make_shared<TempFile>();
    for (int attempt = 0; attempt < 16; ++attempt) {
      // The file must sit in the target's own folder, since a rename cannot cross file systems.
      // For `a/b.zip` the name is like `a/.b.zip.123.part`. A name already taken leads to another
      // draw, up to 16; other errors end the loop at once.
      fs::path tmp = dir / ("." + target.filename().string() + "." + std::to_string(rng()) + ".part");
      int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        file->fd_ = fd;
        file->path_ = std::move(tmp);
        return file;
      }
      if (errno != EEXIST) return framework::fail(os_error(errno));
    }
    return framework::fail(os_error(EEXIST));
  }

  // Syncs the file, renames it over `target` and syncs the folder.
  Status commit(const fs::path& target) {
    // The data is synced before the rename: in the other order, a crash could leave the target's
    // name on a file whose contents had not reached the disk.
    if (auto st = sync_file(fd_); !st) return st;
    int fd = fd_;
    // Given up before the close, so that the destructor does not close the same number again, even
    // when `close` reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return framework::fail(os_error(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return framework::fail(os_error(errno));
    // The temporary name no longer exists after the rename; an empty path tells the destructor to
    // unlink nothing.
    path_.clear();
    return sync_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Downloads `url` into `target` through a temporary file made with `mode`.
asio::awaitable<Result<FetchedBody>> download_to(framework::Runtime& runtime, framework::net::Url url,
                                                 std::optional<std::string> token, fs::path target, mode_t mode,
                                                 FetchOptions options) {
  std::function<Result<std::shared_ptr<TempFile>>()> open = [target, mode] { return TempFile::beside(target, mode); };
  auto temp = co_await runtime.blocking<std::shared_ptr<TempFile>>(std::move(open));
  if (!temp) co_return std::move(temp).take_error();
  std::shared_ptr<TempFile> file = std::move(temp).value();
  // A spool takes precedence over `body_fd` in the fetch, so the spool folder is cleared to make
  // the body go to the temporary file. `file` has to stay alive during the fetch, as it owns that
  // descriptor.
  options.spool_dir.clear();
  options.body_fd = file->fd();
  auto fetched = co_await fetch_with_retry(std::move(url), std::move(token), std::move(options));
  if (!fetched) co_return std::move(fetched).take_error();  // the temporary file goes with `file`
  std::function<Status()> commit = [file, target, mode]() -> Status {
    // The mode given to `open` was reduced by the umask. For 0666 that is wanted; another mode,
    // such as 0700, is set again here exactly, before the file gets its final name.
    if (mode != 0666 && ::fchmod(file->fd(), mode) != 0) return framework::fail(os_error(errno));
    return file->commit(target);
  };
  Status done = co_await runtime.blocking<void>(std::move(commit));
  file.reset();
  if (!done) co_return std::move(done).take_error();
  co_return std::move(fetched.value());
}

}  // namespace

fs::path installer_path(const fs::path& private_dir) { return private_dir / kInstallerName; }

bool update_url_allowed(const framework::net::Url& url, const std::string& domain) {
  if (url.scheme() != "https" || !url.has_host()) return false;
  return url.host() == domain || url.host() == "www." + domain;
}

asio::awaitable<Status> download_authenticated_file(framework::Runtime& runtime, std::string url, std::string token,
                                                    fs::path path, FetchOptions options) {
  auto parsed = framework::net::parse_url(url);
  if (!parsed) co_return std::move(parsed).take_error();
  auto done = co_await download_to(runtime, std::move(parsed).value(), std::move(token), std::move(path), 0666,
                                   std::move(options));
  if (!done) co_return std::move(done).take_error();
  co_return Status{};
}

asio::awaitable<Result<InstallerFile>> download_update(framework::Runtime& runtime, std::string url,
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
  std::function<Status()> prepare = [private_dir]() { return ensure_private_folder(private_dir); };
  if (Status ready = co_await runtime.blocking<void>(std::move(prepare)); !ready)
    co_return std::move(ready).take_error();
  // Without this the fetch computes no digest, and `InstallerFile` would carry the body's initial
  // value.
  options.sha256 = true;
  // Only its owner may run it.
  auto fetched =
      co_await download_to(runtime, std::move(parsed).value(), std::nullopt, target, 0700, std::move(options));
  if (!fetched) co_return std::move(fetched).take_error();
  co_return InstallerFile{path_text(target), fetched.value().sha256};
}

asio::awaitable<Status> cleanup_update_installer(framework::Runtime& runtime, fs::path private_dir) {
  std::function<Status()> job = [target = installer_path(private_dir)]() -> Status {
    struct stat st {};
    // An absent installer, or something there that is not a regular file, counts as done, so the
    // clean-up can be run repeatedly.
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::unlink(target.c_str()) != 0) return framework::fail(os_error(errno));
    return {};
  };
  co_return co_await runtime.blocking<void>(std::move(job));
}

}  // namespace quillbarrow_lib::cache
