#pragma once
// The phone remote's LAN server: one connection's handling, the accept loop, and the configuration that
// starts it all.
#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "remote/shared.hpp"

namespace quillbarrow_lib::remote {

// An accepted stream with the deadline that guards it. Everything runs on the connection's strand.
struct Connection {
  explicit Connection(const asio::any_io_executor& strand) : socket(strand), deadline(strand) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool expired = false;
  // Set by the accept loop, called on the strand: `judged` with whether the request line carries the pairing
  // token, as soon as it has arrived (false back: the connection ends at once, unanswered); `received` once the
  // whole request has arrived.
  std::function<bool(bool authorised)> judged;
  std::function<void()> received;
  // Called once on the strand just before the socket closes: from then on the connection no longer counts
  // against the cap, so a peer that sees its stream closed never finds the server still counting it.
  std::function<void()> closing;
};

// Ends a connection from outside its strand, as its deadline would: whatever it waits for is cancelled.
void close_connection(const std::shared_ptr<Connection>& connection);

// Serves one connection: one request read, at most one answer written, then the stream is closed. Returns
// why it ended without an answer (discarded by the caller).
asio::awaitable<framework::Status> handle_remote_connection(std::shared_ptr<Connection> connection,
                                                            std::shared_ptr<RemoteShared> shared,
                                                            framework::AppHandle app);

// A listening TCP socket (close-on-exec, non-blocking, SO_REUSEADDR, the system's largest backlog, so that a
// flood of connections does not overflow it and drop the paired phone's) registered with `executor`.
// Fails with the system's text and code: "<message> (os error <n>)".
framework::Result<asio::ip::tcp::acceptor> bind_remote_listener(const asio::any_io_executor& executor,
                                                                const std::string& address, std::uint16_t port);

// Room of the connection cap kept for requests that carry the pairing token: an eighth of the cap (the smallest
// cap the server derives, 8, keeps one).
inline std::size_t paired_headroom(std::size_t cap) { return cap / 8; }
// Connections one peer address may hold at once: a quarter of what the cap leaves to requests without the
// token, at least 4.
inline std::size_t per_address_share(std::size_t cap) {
  return std::max<std::size_t>(4, (cap - paired_headroom(cap)) / 4);
}

// Accepts connections until the process ends, one detached task per connection on the runtime. At most the
// cap are served at once; a connection from an address that already holds its share is closed at once. The
// connections that have not shown the pairing token ("strangers") hold at most the cap minus the paired
// headroom: past that, a newcomer is let in only on its request line's showing the token, else closed then.
// At the cap, the backlog is still drained: each newcomer takes the place of the oldest stranger still sending
// its request (one with bytes not yet read excepted), so a paired phone never waits behind a flood.
asio::awaitable<void> run_remote_server(asio::ip::tcp::acceptor listener, std::shared_ptr<RemoteShared> shared,
                                        framework::AppHandle app);

// Stores token, layout and `enabled`; the first call that finds the remote enabled binds the listener and
// starts the server. Answers the status, or "Verrouillage de la télécommande impossible" or the bind failure
// "Impossible d’ouvrir le port <port> : <system text>".
framework::Result<RemoteStatus> apply_remote_config(framework::AppHandle app,
                                                    const std::shared_ptr<RemoteShared>& shared, bool enabled,
                                                    std::string token, framework::Json layout);

}  // namespace quillbarrow_lib::remote
