#pragma once
// The phone remote's shared block: the layout and the pairing token pushed last by the page, each behind a
// read-write lock with a poisoned mark, and the `enabled` / `running` flags. One block per run, created empty
// by the setup hook, written only by configure_remote, read by the LAN server and the status.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::remote {

// The remote's TCP port, for the listener and in the status url.
inline constexpr std::uint16_t REMOTE_PORT = 37821;
// The shortest stored pairing token that authorises anything.
inline constexpr std::size_t MIN_TOKEN_BYTES = 16;

// Where the server listens and how it protects itself. Production uses the defaults; tests inject a loopback
// address, a free port and a loopback route-probe destination.
struct RemoteOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = REMOTE_PORT;
  // The UDP route probe's destination (connected, never sent to) that reveals the LAN address.
  std::string probe_address = "1.1.1.1";
  std::uint16_t probe_port = 80;
  // Most connections served at once; 0 = derived from the open-file limit at bind time.
  std::size_t max_connections = 0;
  // Time a peer has to deliver its whole request, and to take the whole answer.
  std::chrono::milliseconds read_timeout{20000};
  std::chrono::milliseconds write_timeout{20000};
};

// A value behind a read-write lock carrying a poisoned mark: the mark is set when a writer's section is left
// by an exception, and from then on every access releases the lock at once and fails.
template <class T>
class PoisonableLock {
 public:
  explicit PoisonableLock(T initial) : value_(std::move(initial)) {}

  // A copy of the value taken under the read lock, or `poisoned_text` when the mark is set.
  framework::Result<T> read(const char* poisoned_text) const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return framework::fail(poisoned_text);
    return T(value_);
  }

  // Moves a new value in under the write lock.
  framework::Status replace(T next, const char* poisoned_text) {
    return modify([&](T& v) { v = std::move(next); }, poisoned_text);
  }

  // Runs `f` on the value under the write lock; an exception leaving `f` poisons the lock and propagates.
  template <class F>
  framework::Status modify(F&& f, const char* poisoned_text) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return framework::fail(poisoned_text);
    const int unwinding = std::uncaught_exceptions();
    struct Guard {
      const PoisonableLock* self;
      int unwinding;
      ~Guard() {
        if (std::uncaught_exceptions() > unwinding) self->poisoned_.store(true, std::memory_order_release);
      }
    } guard{this, unwinding};
    f(value_);
    return {};
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

// The remote's state as the page reads it: {enabled, running, url}.
struct RemoteStatus {
  bool enabled = false;
  bool running = false;
  std::string url;
};
framework::Json to_json(const RemoteStatus& status);

// The route probe: the local address of a UDP socket connected (nothing is sent) towards the destination;
// nullopt when any step fails.
std::optional<std::string> probe_route(const std::string& probe_address, std::uint16_t probe_port);
using RouteProbe = std::optional<std::string> (*)(const std::string& probe_address, std::uint16_t probe_port);

// The computer's LAN address: what the route probe finds, "127.0.0.1" when it fails.
std::string lan_address(const std::string& probe_address = "1.1.1.1", std::uint16_t probe_port = 80,
                        RouteProbe probe = probe_route);

class RemoteShared {
 public:
  static std::shared_ptr<RemoteShared> create(RemoteOptions options = {});
  explicit RemoteShared(RemoteOptions options) : options_(std::move(options)) {}

  PoisonableLock<framework::Json> layout{framework::Json(nullptr)};
  PoisonableLock<std::string> token{std::string()};
  std::atomic<bool> enabled{false};
  std::atomic<bool> running{false};

  // Current flags and LAN address; never fails.
  RemoteStatus status_snapshot() const;
  const RemoteOptions& options() const { return options_; }

 private:
  const RemoteOptions options_;
};

}  // namespace quillbarrow_lib::remote
