// The shell's own commands: close behaviour, text-file save, installer launch.
#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/commands.hpp"
#include "lib/shell.hpp"

// Writes text to a file the user picked, starts a downloaded installer and stores the
// close-to-tray flag. A save passes through admit_save_path, which checks the resolved path
// against the shared picked files, before anything is opened. A launch needs an earlier
// remember_installer call: start_installer compares the file on disk with the recorded path and
// digest, spawns it, and only then does the command ask the application to exit. The installer
// record is shared between calls and guarded by its own mutex.
extern char** environ;

namespace quillbarrow_lib {

namespace {

std::string os_error(int err) { return std::strerror(err); }

constexpr const char* kMissing = "Programme d’installation introuvable";
constexpr const char* kUnknownInstaller = "Programme d’installation non reconnu : téléchargez à nouveau la mise à jour";
constexpr const char* kNotPicked = "Emplacement non autorisé : choisissez le fichier dans la fenêtre d’enregistrement";

struct InstallerRecord {
  std::mutex mutex;
  // Empty until remember_installer runs, and while it is empty every launch is refused. Path and
  // digest are set together under the mutex, so a reader never pairs one download's path with
  // another's digest.
  std::optional<std::pair<std::string, std::array<unsigned char, 32>>> written;
};

InstallerRecord& installer_record() {
  static auto* record = new InstallerRecord();  // never destroyed: commands may run until the process ends
  return *record;
}

// The SHA-256 digest of what `fd` reads from its start.
std::optional<std::array<unsigned char, 32>> digest_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size()) return std::nullopt;
  return out;
}

// The installer at `path` is the one remembered, unchanged: the same path, a regular file of this user that
// is not a link, with the digest it was written with.
framework::Status check_installer(const std::string& path) {
  std::optional<std::pair<std::string, std::array<unsigned char, 32>>> written;
  {
    // Held only for the copy: hashing a large installer below must not block remember_installer.
    std::lock_guard lock(installer_record().mutex);
    written = installer_record().written;
  }
  if (!written || written->first != path) return framework::fail(kUnknownInstaller);
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO put at this
  // path from hanging the call. The checks and the digest then use this one descriptor, so they
  // all concern the same file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return framework::fail(kUnknownInstaller);
  struct stat st {};
  // A link count of 1 refuses a file that also has another name through a hard link.
  bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  std::optional<std::array<unsigned char, 32>> digest;
  if (fits) digest = digest_of(fd);
  ::close(fd);
  if (!fits || !digest || *digest != written->second) return framework::fail(kUnknownInstaller);
  return {};
}

}  // namespace

const std::shared_ptr<framework::plugins::PickedFiles>& picked_files() {
  static const auto* picked = new std::shared_ptr<framework::plugins::PickedFiles>(
      std::make_shared<framework::plugins::PickedFiles>());
  return *picked;
}

framework::Result<std::filesystem::path> admit_save_path(const std::string& path) {
  auto resolved = framework::plugins::resolve_path(path);
  // The resolved path is both looked up and returned, so callers must open the result and not the
  // text they passed in.
  if (!resolved || !picked_files()->consume(*resolved, framework::plugins::PickedFiles::Access::Write))
    return framework::fail(kNotPicked);
  return resolved;
}

void remember_installer(const std::string& path, const std::array<unsigned char, 32>& sha256) {
  std::lock_guard lock(installer_record().mutex);
  // Replaces any earlier record: after two downloads only the second can be launched.
  installer_record().written.emplace(path, sha256);
}

framework::Status write_text_file(const std::string& path, const std::string& contents) {
  // An existing file is emptied here, so a write that fails later leaves it empty or partial. Mode
  // 0644 applies only to a newly created file, less the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return framework::fail(os_error(errno));
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return framework::fail(os_error(err));
    }
    // A write may take fewer bytes than asked: with 10 left and 4 written, the next round starts 4
    // further on with 6 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts. EINTR is let
  // through since Linux has already released the descriptor by then.
  if (::close(fd) != 0 && errno != EINTR) return framework::fail(os_error(errno));
  return {};
}

framework::Status start_installer(const std::string& path) {
  gchar* lower = g_utf8_strdown(path.c_str(), static_cast<gssize>(path.size()));
  std::string lowered = lower ? lower : "";
  g_free(lower);
  // The length test comes first because size() - 4 would wrap around on a shorter name.
  // "SETUP.EXE" passes once lowered; "exe", with 3 bytes, does not.
  if (lowered.size() < 4 || lowered.compare(lowered.size() - 4, 4, ".exe") != 0) return framework::fail(kMissing);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return framework::fail(kMissing);
  if (auto known = check_installer(path); !known) return known;

  const char* argv[] = {path.c_str(), "/P", "/UPDATE", "/R", nullptr};
  // The installer gets the standard handles and nothing else: descriptors that libraries opened without
  // close-on-exec (the web engine's, the sound server's) would otherwise stay open in it for as long as it runs.
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) return framework::fail(os_error(err));
  int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so one variable carries a
  // failure of either step to the test below.
  if (err == 0) err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return framework::fail(os_error(err));
  // The installer runs on its own; a detached waiter reaps it should this process outlive it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return {};
}

namespace commands {

Answer configure_close_behavior(const Call& call, const Args& args) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  auto flag = args.boolean("closeToTray");
  if (!flag) return std::move(flag).take_error();
  (*state)->close_to_tray.store(*flag, std::memory_order_relaxed);
  return Json(nullptr);
}

Answer save_text_file(const Call&, const Args& args) {
  auto path = args.text("path");
  if (!path) return std::move(path).take_error();
  auto contents = args.text("contents");
  if (!contents) return std::move(contents).take_error();
  // Both arguments are decoded before this call, so a malformed request returns without consuming
  // the user's pick.
  auto target = admit_save_path(*path);
  if (!target) return std::move(target).take_error();
  auto written = write_text_file(target->string(), *contents);
  if (!written) return std::move(written).take_error();
  return Json(nullptr);
}

Answer launch_update(const Call& call, const Args& args) {
  auto path = args.text("path");
  if (!path) return std::move(path).take_error();
  auto started = start_installer(*path);
  if (!started) return std::move(started).take_error();
  // Reached only once the installer has been spawned; after a refusal the application keeps
  // running and the page gets the error.
  call.app.exit(0);
  return Json(nullptr);
}

}  // namespace commands
}  // namespace quillbarrow_lib
