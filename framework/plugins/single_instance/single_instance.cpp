/*
 * Makes sure one process per runtime folder runs the application, and passes later starts to it.
 * An exclusive file lock decides who is first; the socket only carries messages, and only the
 * lock's holder may remove or create it. The first process serves connections from its GLib main
 * loop: on_accept registers each one, on_readable collects its bytes until the sender closes its
 * writing side, then acknowledges and calls the handler. A later process sends with blocking calls
 * in hand_over and exits, or tries for the lock again if nobody took its message.
 */
#include "plugins/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace framework::plugins {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;  // a hand-over is a few hundred bytes
constexpr unsigned kConnectionTimeoutMs = 10000;
constexpr long kAckTimeoutSeconds = 10;
// How long a start that could not hand over waits for the lock of an instance that may be ending.
constexpr std::chrono::milliseconds kEndingInstanceWait{10000};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The path must leave room for its terminating zero: where sun_path holds 108 bytes, 107
// characters fit and 108 are refused. A shortened path would name a different socket.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

// One accepted hand-over in progress. It is listed in the guard's connections_ and freed only by
// close_connection. A zero in read_watch or timeout means that no such source is left to remove.
struct InstanceGuard::Connection {
  InstanceGuard* guard;
  int fd;
  unsigned read_watch;
  unsigned timeout;
  std::string data;
};

InstanceGuard::~InstanceGuard() {
  // Iterates over a copy, because close_connection erases from connections_.
  for (Connection* c : std::vector<Connection*>(connections_)) close_connection(c);
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // The lock goes last. Were it released before the socket is unlinked, a new process could take
  // it and bind its own socket, which this one would then delete.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string InstanceGuard::encode(const SecondStart& start) {
  Json j{{"args", start.args}, {"cwd", start.cwd}, {"activation_token", start.activation_token}};
  // Arguments and folders may hold bytes that are not UTF-8, on which a strict dump throws; here
  // they become replacement characters.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<SecondStart> InstanceGuard::decode(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next test.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string())
    return fail("invalid hand-over");
  SecondStart s;
  for (const Json& a : j["args"]) {
    if (!a.is_string()) return fail("invalid hand-over");
    s.args.push_back(a.get<std::string>());
  }
  s.cwd = j["cwd"].get<std::string>();
  if (auto token = j.find("activation_token"); token != j.end()) {
    if (!token->is_string()) return fail("invalid hand-over");
    s.activation_token = token->get<std::string>();
  }
  return s;
}

Result<InstanceGuard::Role> InstanceGuard::acquire(const std::filesystem::path& dir, Handler handler) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);

  std::filesystem::path lock_path = dir / "instance.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(("cannot open " + lock_path.string()).c_str()));
  // The lock belongs to the open file and ends when its descriptor closes, also when the process
  // dies, so no stale lock needs clearing. O_CLOEXEC keeps programs started later from inheriting
  // it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno, which tells a lock held elsewhere from a real
    // failure.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Role::Other;
    errno = err;
    return fail(errno_text("cannot lock the instance file"));
  }
  lock_fd_ = fd;

  // We hold the lock: a socket left by an instance that died is stale.
  socket_path_ = dir / "instance.sock";
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) return fail("the instance socket path is too long");
  ::unlink(socket_path_.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return fail(errno_text("cannot create the instance socket"));
  // bind refuses a path that already exists, which is why the leftover socket is unlinked first.
  // Doing that without the lock would cut off a live instance.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    std::string text = errno_text("cannot listen on the instance socket");
    ::close(s);
    return fail(text);
  }
  ::chmod(socket_path_.c_str(), 0600);
  listen_fd_ = s;
  handler_ = std::move(handler);
  // The source keeps a bare pointer to this guard, so the guard must stay at its address until its
  // destructor removes the source.
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceGuard::on_accept), this);
  return Role::First;
}

Result<InstanceGuard::Role> InstanceGuard::acquire_within(const std::filesystem::path& dir, Handler handler,
                                                         std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The handler is passed by copy, since the next round needs it again. The deadline is tested
    // after each attempt: a wait of zero still tries once, and a wait of 120 ms tries at about 0,
    // 50, 100 and 150 ms. Errors return at once.
    auto role = acquire(dir, handler);
    if (!role || role.value() == Role::First || std::chrono::steady_clock::now() >= until) return role;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int InstanceGuard::on_accept(int fd, unsigned, void* self) {
  auto* guard = static_cast<InstanceGuard*>(self);
  // One wake-up may stand for several waiting connections, so it accepts until the non-blocking
  // socket has none left.
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) break;
    // Only the same user may hand over (the folder is private already; this holds even if it were not).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    auto* conn = new Connection{guard, c, 0, 0, {}};
    conn->read_watch = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     reinterpret_cast<GUnixFDSourceFunc>(&InstanceGuard::on_readable), conn);
    conn->timeout = g_timeout_add(kConnectionTimeoutMs, +[](gpointer p) -> gboolean {
      auto* conn = static_cast<Connection*>(p);
      // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first to keep
      // close_connection from removing it as well.
      conn->timeout = 0;
      conn->guard->close_connection(conn);
      return G_SOURCE_REMOVE;
    }, conn);
    guard->connections_.push_back(conn);
  }
  return G_SOURCE_CONTINUE;
}

// Gathers the message in conn->data across calls; its end is the end of the stream, not a length
// or a delimiter. On leaving the loop by break, the connection closes without an acknowledgement,
// which the sender reports as a failure.
int InstanceGuard::on_readable(int fd, unsigned, void* p) {
  auto* conn = static_cast<Connection*>(p);
  InstanceGuard* guard = conn->guard;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      conn->data.append(buf, static_cast<std::size_t>(n));
      if (conn->data.size() > kMaxMessage) break;  // not a hand-over: drop it
      continue;
    }
    // Nothing more to read for now: the partial message stays in conn->data and the source stays
    // active.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n == 0) {
      auto start = decode(conn->data);
      if (start) {
        (void)!::send(fd, "ok\n", 3, MSG_NOSIGNAL);
        // The handler is copied and the connection closed before the call, so nothing here touches
        // the guard or the connection once application code runs.
        Handler handler = guard->handler_;
        conn->read_watch = 0;
        guard->close_connection(conn);
        if (handler) handler(std::move(start).value());
        return G_SOURCE_REMOVE;
      }
    }
    break;
  }
  conn->read_watch = 0;
  guard->close_connection(conn);
  return G_SOURCE_REMOVE;
}

void InstanceGuard::close_connection(Connection* c) {
  // The pointer is looked up before it is used, so a connection that is no longer listed is left
  // alone.
  auto it = std::find(connections_.begin(), connections_.end(), c);
  if (it == connections_.end()) return;
  connections_.erase(it);
  if (c->read_watch) g_source_remove(c->read_watch);
  if (c->timeout) g_source_remove(c->timeout);
  ::close(c->fd);
  delete c;
}

Status InstanceGuard::hand_over(const std::filesystem::path& dir, const SecondStart& start, int attempts) {
  sockaddr_un addr{};
  if (!fill_address(dir / "instance.sock", addr)) return fail("the instance socket path is too long");
  // Connecting is retried while the first instance may still be creating its socket; once the message is
  // sent it is not sent again (the first instance reads it as soon as its loop runs).
  int s = -1;
  std::string last_error = "no attempt";
  // Even zero or negative attempts give one try. The default of 60 tries has 59 pauses of 50 ms,
  // about 3 seconds in all.
  for (int i = 0; i < std::max(attempts, 1) && s < 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(errno_text("cannot create a socket"));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      last_error = errno_text("cannot reach the running instance");
      ::close(s);
      s = -1;
    }
  }
  if (s < 0) return fail(last_error);
  timeval tv{kAckTimeoutSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string message = encode(start);
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(s, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  // The shutdown of the writing side marks the end of the message; without it the first instance
  // would keep waiting for more and not answer. Reading stays open for the three bytes of the
  // acknowledgement.
  char ack[4] = {};
  ssize_t n = sent == message.size() ? ::recv(s, ack, 3, MSG_WAITALL) : -1;
  ::close(s);
  if (sent != message.size()) return fail("the hand-over could not be sent");
  if (n == 3 && std::memcmp(ack, "ok\n", 3) == 0) return {};
  return fail("the running instance did not acknowledge the start");
}

Status SingleInstance::init(AppHandle app, const AppConfig& config) {
  const auto& dir = app.paths().runtime;
  // Captures this, so the plugin must outlive the guard's sources; guard_ is its own member and
  // removes them when destroyed. Both attempts to take the lock below use this handler.
  const InstanceGuard::Handler handler = [this, app](SecondStart start) {
    if (callback_) callback_(app, start.args, start.cwd, start.activation_token);
  };
  auto role = guard_.acquire(dir, handler);
  if (!role) return std::move(role).take_error();
  if (role.value() == InstanceGuard::Role::First) return {};

  SecondStart start;
  start.args = app.args();
  std::error_code ec;
  // If the folder cannot be read, the error code form gives an empty path instead of throwing, and
  // the hand-over goes on.
  start.cwd = std::filesystem::current_path(ec).string();
  start.activation_token = app.activation_token();
  if (auto s = InstanceGuard::hand_over(dir, start); !s) {
    // The instance holding the lock did not take the start: it may be ending (a member who quits and starts
    // again at once). Its lock goes with it, and this start is then the first.
    auto again = guard_.acquire_within(dir, handler, kEndingInstanceWait);
    if (again && again.value() == InstanceGuard::Role::First) return {};
    std::fprintf(stderr, "%s is already running (%s)\n", config.product_name.c_str(), s.error().c_str());
  }
  // _Exit runs no destructors and does not flush the standard streams, hence the explicit flushes.
  // The status is 0 even when the hand-over failed and the message above was printed.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void SingleInstance::handle(const std::string& operation, Invoke call, AppHandle) {
  call.responder->reject("command " + name() + ":" + operation + " not found");
}

}  // namespace framework::plugins
