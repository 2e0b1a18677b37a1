#pragma once
// Single instance: the first process of a user takes an exclusive lock on "instance.lock" in the private
// runtime folder and listens on "instance.sock" beside it. A later process that finds the lock taken hands its
// arguments, working directory and activation token over through the socket and ends with exit status 0
// before any window exists; the first process then runs the callback on the main thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/plugin.hpp"

namespace framework::plugins {

// The hand-over of one later start.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  // The launcher's activation token of that start (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), empty when
  // it had none: the running instance presents its window with it.
  std::string activation_token;
};

// The lock and the listening socket of the first instance, usable without the rest of the framework.
class InstanceGuard {
 public:
  enum class Role { First, Other };
  using Handler = std::function<void(SecondStart)>;

  InstanceGuard() = default;
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Takes the lock in `dir` (created with mode 0700 if needed). First: the lock is held and the socket
  // listens; hand-overs are read on the default GLib main context and given to `handler`. Other: another
  // process holds the lock.
  Result<Role> acquire(const std::filesystem::path& dir, Handler handler);

  // Takes the lock in `dir` as acquire does, asking again every 50 ms while another process holds it, until
  // `wait` has passed: an instance that is ending releases it with its last breath.
  Result<Role> acquire_within(const std::filesystem::path& dir, Handler handler, std::chrono::milliseconds wait);

  // Sends a hand-over to the first instance in `dir`, retrying the connection while its socket is not ready
  // yet (up to `attempts` tries, 50 ms apart); sends once, and succeeds once the first instance acknowledged
  // it (within 10 s).
  static Status hand_over(const std::filesystem::path& dir, const SecondStart& start, int attempts = 60);

  // The wire format: one JSON object {"args":[…],"cwd":"…","activation_token":"…"}; a hand-over without
  // "activation_token" (an older start) has none.
  static std::string encode(const SecondStart& start);
  static Result<SecondStart> decode(const std::string& text);

 private:
  struct Connection;
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* connection);
  void close_connection(Connection* c);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::vector<Connection*> connections_;
};

class SingleInstance final : public Plugin {
 public:
  using Callback = std::function<void(AppHandle, const std::vector<std::string>& args, const std::string& cwd,
                                      const std::string& activation_token)>;
  explicit SingleInstance(Callback callback) : callback_(std::move(callback)) {}

  std::string name() const override { return "single-instance"; }
  // A later start hands over and ends the process here with status 0.
  Status init(AppHandle app, const AppConfig& config) override;
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

 private:
  Callback callback_;
  InstanceGuard guard_;
};

}  // namespace framework::plugins
