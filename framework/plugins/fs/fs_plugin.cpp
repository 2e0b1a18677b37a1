/*
 * Reads and replaces whole files for the page after checking that each path may be used. A call is
 * checked on the caller's thread: arguments, operation, then admit(), which consults the scope and
 * falls back on a dialog grant. The file work then runs in a coroutine that waits on the blocking
 * pool and answers through the responder. The two file helpers depend on no plugin state.
 */
#include "plugins/fs/fs_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "framework/args.hpp"

namespace framework::plugins {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// Closes the descriptor on every return path; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::vector<unsigned char>> read_whole_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink as the last component, which a resolved path should no longer
  // have. O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then
  // refuses.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return fail(os_error("failed to open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error("failed to read", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("failed to read " + path.string() + ": not a regular file");
  std::vector<unsigned char> out;
  // The size is only a hint for the allocation; the loop reads to end of file, so a file that
  // grows meanwhile is still read on.
  out.reserve(static_cast<std::size_t>(st.st_size));
  unsigned char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("failed to read", path, errno));
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

Status replace_file(const fs::path& path, const unsigned char* data, std::size_t size) {
  struct stat existing {};
  // lstat looks at the entry itself, so a symlink here is not followed: the rename replaces the
  // link, and its mode is not copied.
  bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail("failed to write " + path.string() + ": is a folder");

  std::random_device rd;
  fs::path tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // O_EXCL makes a taken name fail with EEXIST, and only that error is retried with a new
    // number.
    tmp = path.parent_path() / ("." + path.filename().string() + ".qb-" + std::to_string(rd()));
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (f.fd < 0 && errno != EEXIST) return fail(os_error("failed to write", path, errno));
  }
  if (f.fd < 0) return fail(os_error("failed to write", path, EEXIST));

  // The error code comes in as an argument because unlink may overwrite errno before the message
  // is built.
  auto abandon = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(os_error("failed to write", path, err));
  };
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(f.fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    // A write may be short: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  if (exists && S_ISREG(existing.st_mode) && ::fchmod(f.fd, existing.st_mode & 07777) != 0) return abandon(errno);
  // Flushing before the rename keeps the new name from pointing at data that has not reached the
  // disk.
  if (::fsync(f.fd) != 0) return abandon(errno);
  int fd = f.fd;
  // Cleared before closing so that the destructor does not close the same number twice.
  f.fd = -1;
  if (::close(fd) != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  return {};
}

Status FsPlugin::init(AppHandle app, const AppConfig& config) {
  if (fixed_scope_) return {};
  auto scope = PathScope::from_config(config.scopes, app.paths());
  if (!scope) return std::move(scope).take_error();
  scope_ = std::move(*scope);
  return {};
}

Result<fs::path> FsPlugin::admit(const std::string& path, PickedFiles::Access access) {
  auto resolved = resolve_path(path);
  if (!resolved) return resolved;
  if (scope_.allowed(*resolved)) return resolved;
  // Reached only when the scope does not admit the path, so a grant is not spent needlessly. A
  // denied folder wins even over a picked file, and its grant stays unused.
  if (!scope_.denied(*resolved) && picked_ && picked_->consume(*resolved, access)) return resolved;
  return fail("forbidden path: " + path + " is outside the file access scope");
}

void FsPlugin::handle(const std::string& operation, Invoke call, AppHandle app) {
  auto responder = call.responder;
  Args args(call.args, "fs:" + operation);
  auto path = args.text("path");
  if (!path) {
    responder->reject(path.error());
    return;
  }
  if (operation != "read_file" && operation != "write_file") {
    responder->reject("unknown operation fs:" + operation);
    return;
  }
  bool write = operation == "write_file";
  auto target = admit(*path, write ? PickedFiles::Access::Write : PickedFiles::Access::Read);
  if (!target) {
    responder->reject(target.error());
    return;
  }
  // File work runs on the blocking pool, never on the caller's (main) thread.
  auto body = call.body;
  asio::co_spawn(
      app.runtime().executor(),
      [app, responder, body, write, file = *target]() -> asio::awaitable<void> {
        if (write) {
          auto done = co_await app.runtime().blocking<bool>([&]() -> Result<bool> {
            // Gives an empty write a valid pointer; a call without a body leaves an empty file.
            static const unsigned char none = 0;
            auto st = body ? replace_file(file, body->data(), body->size()) : replace_file(file, &none, 0);
            if (!st) return std::move(st).take_error();
            return true;
          });
          if (done) responder->resolve(nullptr);
          else responder->reject(done.error());
        } else {
          auto bytes = co_await app.runtime().blocking<std::vector<unsigned char>>([&] { return read_whole_file(file); });
          if (bytes) responder->resolve_bytes(std::move(*bytes));
          else responder->reject(bytes.error());
        }
      },
      asio::detached);
}

}  // namespace framework::plugins
