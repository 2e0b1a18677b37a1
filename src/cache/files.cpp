/*
 * POSIX file calls are wrapped here so that a failure comes back as a value, mostly the system's
 * text for errno. The writers go through write_all and remember the first error while still
 * closing the descriptor. replace_file prepares a complete sibling and renames it into place,
 * while write_file empties its target first. ensure_private_folder judges the last path component
 * itself, the owned-folder checks what it leads to. The one setting shared between threads is the
 * atomic override of the unnamed-file answer.
 */
#include "cache/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // When 4096 of 10000 bytes were taken, the next turn offers the remaining 5904.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::string random_suffix() {
  // One generator per thread needs no lock. A repeated suffix does no harm, since O_EXCL in
  // replace_file detects the clash.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

}  // namespace

std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string hex_digest(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

framework::Status replace_file(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  std::optional<mode_t> keep;
  struct stat st {};
  // The mask 07777 keeps the set-id and sticky bits along with the permissions and drops the file
  // type.
  if (!mode && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep = st.st_mode & 07777;
  // A bare name such as "a.txt" has an empty parent. The temporary file shares the target's folder
  // because rename cannot cross file systems.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int fd = -1;
  fs::path tmp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + "." + random_suffix() + ".part");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
    // Only a taken name is worth another suffix; a full disk or a missing folder would fail the
    // same way again.
    if (fd < 0 && errno != EEXIST) return framework::fail(os_error(errno));
  }
  if (fd < 0) return framework::fail(os_error(EEXIST));
  int error = 0;
  if (!write_all(fd, bytes)) error = errno;
  // The umask may have cleared bits of the mode given to open, so fchmod sets them exactly.
  if (!error && mode && ::fchmod(fd, *mode) != 0) error = errno;
  if (!error && keep && ::fchmod(fd, *keep) != 0) error = errno;
  // close can report a delayed write error, which must stop the rename below. An earlier error is
  // the one kept.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(tmp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(tmp.c_str());
    return framework::fail(os_error(error));
  }
  return {};
}

framework::Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return framework::fail(os_error(errno));
  int error = 0;
  if (!write_all(fd, bytes)) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) return framework::fail(os_error(error));
  return {};
}

framework::Result<std::vector<unsigned char>> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return framework::fail(os_error(errno));
  std::vector<unsigned char> out;
  struct stat st {};
  // The size only saves reallocations. Reading goes on to the end of the file, so one that grows
  // or reports size 0 is still read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return framework::fail(os_error(error));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

framework::Status sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return framework::fail(os_error(errno));
  }
  return {};
}

framework::Status sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return framework::fail(os_error(errno));
  framework::Status synced = sync_file(fd);
  ::close(fd);
  return synced;
}

framework::Status ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return framework::fail(ec.message());
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link fails the folder test below even when
  // it leads to a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0) return framework::fail(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return framework::fail(os_error(EPERM));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return framework::fail(os_error(errno));
  return {};
}

namespace {

framework::Status owned_folder(const fs::path& dir, const struct stat& st) {
  const std::string name = "« " + dir.string() + " »";
  if (!S_ISDIR(st.st_mode)) return framework::fail(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid())
    return framework::fail("Dossier refusé : " + name + " appartient à un autre utilisateur");
  return {};
}

// -1: not overridden; 0 or 1: the forced answer.
std::atomic<int> linkable_override{-1};

}  // namespace

framework::Status check_owned_folder(const fs::path& dir) {
  // What the path leads to, links followed: a link's own owner and mode say nothing of where files go.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return framework::fail(os_error(errno));
  return owned_folder(dir, st);
}

framework::Status ensure_owned_folder(const fs::path& dir) {
  // EEXIST covers an entry of whatever kind, a dangling link included; the check that follows
  // decides whether it will do.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return framework::fail(os_error(errno));
  return check_owned_folder(dir);
}

framework::Result<int> create_new_file(const fs::path& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Unlinking removes a link itself, never what it points to.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return framework::fail(os_error(errno));
    // If the name was taken again since the unlink, this second open fails with EEXIST and that is
    // the answer.
    fd = ::open(path.c_str(), kFlags, mode);
  }
  if (fd < 0) return framework::fail(os_error(errno));
  return fd;
}

int rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from a file system without RENAME_NOREPLACE, ENOSYS from a kernel without the
  // call. Other errors, EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  // lstat makes a dangling link count as taken too.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool unnamed_files_linkable() {
  int forced = linkable_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  // Looked up once per process, at the first call that is not overridden.
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
}

void override_unnamed_files_linkable(std::optional<bool> answer) {
  linkable_override.store(answer ? (*answer ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace quillbarrow_lib::cache
