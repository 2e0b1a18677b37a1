#include "remote/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <utility>

#include "remote/command.hpp"
#include "remote/http.hpp"
#include "remote/request.hpp"

namespace quillbarrow_lib::remote {

namespace {

constexpr const char* kConfigLockFailed = "Verrouillage de la télécommande impossible";

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Cancels whatever the connection waits for and refuses every later operation (on its strand).
void expire(Connection& c) {
  c.expired = true;
  asio::error_code ignored;
  c.socket.cancel(ignored);
  c.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// Arms the connection's deadline: when it passes, the connection expires.
void arm_deadline(const std::shared_ptr<Connection>& c, std::chrono::milliseconds after) {
  c->deadline.expires_after(after);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](const asio::error_code& ec) {
    if (ec) return;
    if (auto conn = weak.lock()) expire(*conn);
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

// The connections being served: in all, per peer address, and those that have not shown the pairing token
// ("strangers"), in the order they were accepted. No single address may hold more than its share, and strangers
// leave the paired headroom free: a newcomer past their room is on probation, kept only if its request line
// carries the token. So neither one peer nor several can lock the paired phone out until their deadlines.
class LiveConnections {
 public:
  struct Entry {
    std::weak_ptr<Connection> connection;
    asio::ip::address peer;
    bool probation = false;  // let in past the strangers' room: it must show the token
    bool paired = false;     // its request line carried the token
    bool idle = true;        // still sending its request
    bool evicted = false;    // closed to make room at the cap
    int unread = -1;         // its socket, to ask how many bytes wait there unread
  };
  using Ticket = std::list<Entry>::iterator;

  explicit LiveConnections(std::size_t cap)
      : cap_(cap),
        strangers_room_(cap - paired_headroom(cap)),
        per_address_(per_address_share(cap)),
        max_evicting_(std::max<std::size_t>(1, paired_headroom(cap))) {}

  bool at_cap() const { return total_.load(std::memory_order_acquire) >= cap_; }

  // Counts a connection from `peer`, unless that address already holds its share.
  std::optional<Ticket> admit(const asio::ip::address& peer, const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    std::size_t& held = per_peer_[peer];
    if (held >= per_address_) return std::nullopt;
    ++held;
    total_.fetch_add(1, std::memory_order_acq_rel);
    // Strangers being closed to make room no longer count against it.
    order_.push_back(Entry{connection, peer, strangers_ - evicting_ >= strangers_room_});
    order_.back().unread = connection->socket.native_handle();
    ++strangers_;
    return std::prev(order_.end());
  }

  // The request line's verdict; answers whether the connection goes on.
  bool judged(Ticket t, bool authorised) {
    std::lock_guard lock(mutex_);
    if (authorised && !t->paired) {
      t->paired = true;
      --strangers_;
    }
    return authorised || !t->probation;
  }

  void received(Ticket t) {
    std::lock_guard lock(mutex_);
    t->idle = false;
  }

  void release(Ticket t) {
    std::lock_guard lock(mutex_);
    auto it = per_peer_.find(t->peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    if (!t->paired) --strangers_;
    if (t->evicted) --evicting_;
    order_.erase(t);
    total_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Closes the oldest stranger still sending its request, to make room at the cap for a newcomer; one with bytes
  // not read yet is left to show its request line (a phone's request arrives with its connection). At most
  // `max_evicting` closings are under way at once (each ends when its task does); false when none can start now.
  bool evict_oldest_idle_stranger() {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mutex_);
      if (evicting_ >= max_evicting_) return false;
      for (Entry& e : order_) {
        if (e.paired || !e.idle || e.evicted || e.unread < 0) continue;
        int unread = 0;
        if (::ioctl(e.unread, FIONREAD, &unread) == 0 && unread > 0) continue;
        if ((victim = e.connection.lock())) {
          e.evicted = true;
          ++evicting_;
          break;
        }
      }
    }
    if (!victim) return false;
    close_connection(victim);
    return true;
  }

 private:
  const std::size_t cap_;
  const std::size_t strangers_room_;
  const std::size_t per_address_;
  const std::size_t max_evicting_;
  std::atomic<std::size_t> total_{0};
  std::mutex mutex_;
  std::size_t strangers_ = 0;
  std::size_t evicting_ = 0;
  std::list<Entry> order_;
  std::map<asio::ip::address, std::size_t> per_peer_;
};

// One connection's place in the count, given back once: when its socket closes, or when its task ends
// without having closed it. Used on the connection's strand only.
class LiveCount {
 public:
  LiveCount(std::shared_ptr<LiveConnections> live, LiveConnections::Ticket ticket)
      : live_(std::move(live)), ticket_(ticket) {}
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    live_->release(ticket_);
  }

 private:
  std::shared_ptr<LiveConnections> live_;
  LiveConnections::Ticket ticket_;
  bool released_ = false;
};

asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection, std::shared_ptr<RemoteShared> shared,
                                      framework::AppHandle app, std::shared_ptr<LiveCount> counted) {
  try {
    (void)co_await handle_remote_connection(std::move(connection), std::move(shared), std::move(app));
  } catch (...) {
    // The connection's failure stays with it.
  }
  counted->release();
}

}  // namespace

void close_connection(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->socket.get_executor(), [weak = std::weak_ptr<Connection>(connection)] {
    if (auto conn = weak.lock()) expire(*conn);
  });
}

asio::awaitable<framework::Status> handle_remote_connection(std::shared_ptr<Connection> connection,
                                                            std::shared_ptr<RemoteShared> shared,
                                                            framework::AppHandle app) {
  auto& socket = connection->socket;
  const RemoteOptions& options = shared->options();
  struct Closer {
    Connection& c;
    ~Closer() {
      if (auto closing = std::exchange(c.closing, nullptr)) closing();
      asio::error_code ignored;
      c.deadline.cancel();
      c.socket.close(ignored);
    }
  } closer{*connection};

  RequestFramer framer;
  std::array<char, READ_CHUNK_BYTES> chunk{};
  arm_deadline(connection, options.read_timeout);
  bool too_large = false;
  // The request line is judged once, as soon as its LF has arrived; the search resumes where it stopped.
  bool judged = !connection->judged;
  std::size_t searched = 0;
  auto judge = [&](bool ended) -> bool {
    if (judged) return true;
    const std::string& received = framer.buffer();
    const std::size_t lf = received.find('\n', searched);
    searched = received.size();
    if (lf == std::string::npos && !ended) return true;
    judged = true;
    std::optional<bool> verdict =
        lf == std::string::npos ? std::nullopt : judge_request_line(std::string_view(received).substr(0, lf + 1), *shared);
    return connection->judged(verdict.value_or(false));
  };
  while (true) {
    asio::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (connection->expired) co_return framework::fail("délai de lecture dépassé");
    if (ec == asio::error::eof) break;
    if (ec) co_return framework::fail(ec.message());
    Progress progress = framer.feed(std::string_view(chunk.data(), n));
    if (!judge(false)) co_return framework::fail("Appairage requis");
    if (progress == Progress::TooLarge) {
      too_large = true;
      break;
    }
    if (progress == Progress::Complete) break;
  }
  // A connection on probation that ends its request without a request line is not served either.
  if (!judge(true)) co_return framework::fail("Appairage requis");
  if (connection->received) connection->received();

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
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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
    // At the cap, a newcomer never waits in the backlog behind strangers (a full backlog would drop the paired
    // phone's connection, which its system tries again only a second or more later): it takes the place of the
    // oldest stranger still sending its request, closed now. Only when none can be closed (every connection
    // paired or being answered, or enough closings under way) does the loop wait a moment.
    if (live->at_cap()) {
      asio::error_code ready;
      co_await listener.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ready));
      if (live->at_cap() && !live->evict_oldest_idle_stranger()) {
        co_await wait(std::chrono::milliseconds(5));
        continue;
      }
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
    std::optional<LiveConnections::Ticket> ticket;
    if (!peer_error) ticket = live->admit(peer, connection);
    if (!ticket) {
      asio::error_code ignored;
      connection->socket.close(ignored);
      continue;
    }
    connection->judged = [live, t = *ticket](bool authorised) { return live->judged(t, authorised); };
    connection->received = [live, t = *ticket] { live->received(t); };
    auto counted = std::make_shared<LiveCount>(live, *ticket);
    connection->closing = [counted] { counted->release(); };
    auto strand = connection->socket.get_executor();
    asio::co_spawn(strand, connection_task(std::move(connection), shared, app, std::move(counted)), asio::detached);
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
