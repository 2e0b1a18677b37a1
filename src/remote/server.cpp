#include "remote/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "remote/command.hpp"
#include "remote/http.hpp"
#include "remote/request.hpp"

namespace quillbarrow_lib::remote {

namespace {

constexpr const char* kConfigLockFailed = "Verrouillage de la télécommande impossible";

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Arms the connection's deadline: when it passes, whatever the connection waits for is cancelled and every
// later operation is refused.
void arm_deadline(const std::shared_ptr<Connection>& c, std::chrono::milliseconds after) {
  c->deadline.expires_after(after);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](const asio::error_code& ec) {
    if (ec) return;
    if (auto conn = weak.lock()) {
      conn->expired = true;
      asio::error_code ignored;
      conn->socket.cancel(ignored);
      conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
  });
}

// Most connections served at once: the configured number, else what the open-file limit leaves room for.
std::size_t connection_cap(const RemoteOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  rlimit limit{};
  std::size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    files = static_cast<std::size_t>(limit.rlim_cur);
  else if (limit.rlim_cur == RLIM_INFINITY)
    files = 65536;
  // Leave room for the rest of the application (database, audio, web view, log files).
  return std::clamp<std::size_t>(files > 128 ? files - 128 : files / 2, 8, 4096);
}

// Failures that concern only the connection being accepted: try the next one straight away. Anything else
// is waited out (back-off), whether it passes or lasts.
bool is_passing_error(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == EPROTO;
}

// The connections being served, in all and per peer address. No single address may hold more than its share
// of the cap, so one peer's idle connections cannot lock the phone out until their deadline.
class LiveConnections {
 public:
  explicit LiveConnections(std::size_t cap) : cap_(cap), per_address_(per_address_share(cap)) {}

  bool at_cap() const { return total_.load(std::memory_order_acquire) >= cap_; }

  // Counts a connection from `peer`, unless that address already holds its share.
  bool admit(const asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    std::size_t& held = per_peer_[peer];
    if (held >= per_address_) return false;
    ++held;
    total_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  void release(const asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    total_.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  const std::size_t cap_;
  const std::size_t per_address_;
  std::atomic<std::size_t> total_{0};
  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> per_peer_;
};

class LiveCount {
 public:
  LiveCount(std::shared_ptr<LiveConnections> live, asio::ip::address peer) : live_(std::move(live)), peer_(peer) {}
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() { live_->release(peer_); }

 private:
  std::shared_ptr<LiveConnections> live_;
  asio::ip::address peer_;
};

asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection, std::shared_ptr<RemoteShared> shared,
                                      framework::AppHandle app, std::shared_ptr<LiveConnections> live,
                                      asio::ip::address peer) {
  LiveCount counted(std::move(live), peer);
  try {
    (void)co_await handle_remote_connection(std::move(connection), std::move(shared), std::move(app));
  } catch (...) {
    // The connection's failure stays with it.
  }
}

}  // namespace

asio::awaitable<framework::Status> handle_remote_connection(std::shared_ptr<Connection> connection,
                                                            std::shared_ptr<RemoteShared> shared,
                                                            framework::AppHandle app) {
  auto& socket = connection->socket;
  const RemoteOptions& options = shared->options();
  struct Closer {
    Connection& c;
    ~Closer() {
      asio::error_code ignored;
      c.deadline.cancel();
      c.socket.close(ignored);
    }
  } closer{*connection};

  RequestFramer framer;
  std::array<char, READ_CHUNK_BYTES> chunk{};
  arm_deadline(connection, options.read_timeout);
  bool too_large = false;
  while (true) {
    asio::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (connection->expired) co_return framework::fail("délai de lecture dépassé");
    if (ec == asio::error::eof) break;
    if (ec) co_return framework::fail(ec.message());
    Progress progress = framer.feed(std::string_view(chunk.data(), n));
    if (progress == Progress::TooLarge) {
      too_large = true;
      break;
    }
    if (progress == Progress::Complete) break;
  }

  arm_deadline(connection, options.write_timeout);
  if (too_large) co_return co_await write_http_response(socket, 413, "text/plain", kTooLargeBody);

  auto request = parse_request(framer.buffer());
  if (!request) co_return framework::fail(request.error());
  Route route = route_request(*request, *shared);
  switch (route.kind) {
    case Route::Kind::End:
      co_return framework::fail(route.error);
    case Route::Kind::Document:
      co_return co_await write_http_response(socket, route.status, route.content_type, route.document);
    case Route::Kind::Json:
      co_return co_await write_json_response(socket, route.status, std::move(route.json));
    case Route::Kind::Emit: {
      app.emit("remote-command", to_json(route.command));
      framework::Json accepted = framework::Json::object();
      accepted["ok"] = true;
      co_return co_await write_json_response(socket, 202, std::move(accepted));
    }
  }
  co_return framework::fail("unreachable");
}

framework::Result<asio::ip::tcp::acceptor> bind_remote_listener(const asio::any_io_executor& executor,
                                                                const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return framework::fail(os_error_text(EINVAL));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return framework::fail(os_error_text(errno));
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return framework::fail(os_error_text(e));
  }
  asio::ip::tcp::acceptor listener(executor);
  asio::error_code ec;
  listener.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return framework::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  return listener;
}

asio::awaitable<void> run_remote_server(asio::ip::tcp::acceptor listener, std::shared_ptr<RemoteShared> shared,
                                        framework::AppHandle app) {
  auto executor = co_await asio::this_coro::executor;
  auto live = std::make_shared<LiveConnections>(connection_cap(shared->options()));
  asio::steady_timer pause(executor);
  std::chrono::milliseconds backoff{0};
  auto wait = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    pause.expires_after(d);
    asio::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto back_off = [&]() -> asio::awaitable<void> {
    backoff = std::clamp(backoff * 2, std::chrono::milliseconds(25), std::chrono::milliseconds(1000));
    co_await wait(backoff);
  };

  while (true) {
    // At the cap, leave new connections in the backlog until one ends.
    if (live->at_cap()) {
      co_await wait(std::chrono::milliseconds(10));
      continue;
    }
    auto connection = std::make_shared<Connection>(asio::make_strand(executor));
    asio::error_code ec;
    co_await listener.async_accept(connection->socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_passing_error(ec)) continue;
      // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), or anything unexpected: wait
      // before trying again, never spin.
      co_await back_off();
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // The runtime accepts without close-on-exec: mark the socket at once.
    const int fd = connection->socket.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // A peer that already holds its share is closed at once: the others keep their room.
    asio::error_code peer_error;
    const asio::ip::address peer = connection->socket.remote_endpoint(peer_error).address();
    if (peer_error || !live->admit(peer)) {
      asio::error_code ignored;
      connection->socket.close(ignored);
      continue;
    }
    auto strand = connection->socket.get_executor();
    asio::co_spawn(strand, connection_task(std::move(connection), shared, app, live, peer), asio::detached);
  }
}

framework::Result<RemoteStatus> apply_remote_config(framework::AppHandle app,
                                                    const std::shared_ptr<RemoteShared>& shared, bool enabled,
                                                    std::string token, framework::Json layout) {
  if (auto stored = shared->token.replace(std::move(token), kConfigLockFailed); !stored)
    return std::move(stored).take_error();
  if (auto stored = shared->layout.replace(std::move(layout), kConfigLockFailed); !stored)
    return std::move(stored).take_error();
  shared->enabled.store(enabled, std::memory_order_relaxed);

  if (enabled) {
    bool expected = false;
    if (shared->running.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
      const RemoteOptions& options = shared->options();
      auto listener = bind_remote_listener(app.runtime().executor(), options.bind_address, options.port);
      if (!listener) {
        shared->running.store(false, std::memory_order_seq_cst);
        return framework::fail("Impossible d’ouvrir le port " + std::to_string(options.port) + " : " +
                               listener.error());
      }
      auto executor = app.runtime().executor();
      asio::co_spawn(executor, run_remote_server(std::move(listener).value(), shared, std::move(app)),
                     asio::detached);
    }
  }
  return shared->status_snapshot();
}

}  // namespace quillbarrow_lib::remote
