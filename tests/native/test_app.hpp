/*
 * Lets a test run commands against an application core with no window and then inspect what it
 * asked for. TestApp points the core's hooks at a Recorded, whose mutex both the hooks and the
 * reading test must hold. All application paths lie under a TempDir that is deleted with the app.
 * Command replies take another way: they reach a WaitingResponder, on which the test blocks until
 * an answer or a time-out.
 */
#pragma once
// A headless application for native tests: a real runtime and state store, with events, exit requests and
// window operations recorded instead of reaching a window.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace qbtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and returns
    // that same buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, framework::Json>> events;
  std::vector<int> exits;
  std::vector<std::string> window_ops;
};

inline framework::AppPaths paths_under(const std::filesystem::path& root) {
  framework::AppPaths p;
  p.config = root / "config";
  p.data = root / "data";
  p.local_data = root / "data";
  p.cache = root / "cache";
  p.log = root / "logs";
  p.webview = root / "data" / "webview";
  p.webview_cache = root / "cache" / "webview";
  p.runtime = root / "run";
  return p;
}

// The hooks capture this, so a TestApp must stay where it was built. dir is declared first, so it
// exists before the paths are derived from it and is deleted after the other members are gone.
struct TestApp {
  TempDir dir;
  Recorded recorded;
  std::shared_ptr<framework::AppCore> core;
  framework::AppHandle app;

  explicit TestApp(std::vector<std::string> args = {"quillbarrow"}) {
    framework::AppCore::Options o;
    o.identifier = "fr.quillbarrow.test";
    o.args = std::move(args);
    o.paths = paths_under(dir.path());
    core = std::make_shared<framework::AppCore>(o);
    core->event_sink = [this](const std::string& e, const framework::Json& p) {
      std::lock_guard l(recorded.mutex);
      recorded.events.emplace_back(e, p);
    };
    core->exit_requester = [this](int code) {
      std::lock_guard l(recorded.mutex);
      recorded.exits.push_back(code);
    };
    // Builds a recording hook for one operation: op("show") called with "main" stores "show:main"
    // and reports success.
    auto op = [this](const char* name) {
      return [this, name](const std::string& label) -> framework::Status {
        std::lock_guard l(recorded.mutex);
        recorded.window_ops.push_back(std::string(name) + ":" + label);
        return {};
      };
    };
    core->windows.exists = [](const std::string& label) { return label == "main"; };
    core->windows.show = op("show");
    core->windows.hide = op("hide");
    core->windows.hide_to_tray = op("hide_to_tray");
    core->windows.unminimize = op("unminimize");
    core->windows.focus = [this](const std::string& label, const std::string& token) -> framework::Status {
      std::lock_guard l(recorded.mutex);
      // The token is added only when there is one: "focus:main" without it, "focus:main with abc"
      // for the token abc.
      recorded.window_ops.push_back("focus:" + label + (token.empty() ? "" : " with " + token));
      return {};
    };
    app = framework::AppHandle(core);
  }
  // Stops the runtime while recorded still exists, because members are destroyed only after this
  // body has run.
  ~TestApp() { core->runtime().stop(); }
};

// One answer of a command call.
struct Reply {
  bool ok = false;
  framework::Json value;
  // A string is returned as it is, without the quotes that dump() would add; other values are
  // given as JSON text.
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// A responder whose answer can be awaited; counts deliveries to prove exactly-once answers.
class WaitingResponder : public framework::Responder {
 public:
  Reply wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    // The condition is tested before sleeping, so an answer that came before the call is returned
    // at once. A time-out gives a failed reply, so a lost answer doesn't hang the test.
    if (!cv_.wait_for(l, timeout, [&] { return deliveries_ > 0; })) return Reply{false, "timed out"};
    return reply_;
  }
  int deliveries() {
    std::lock_guard l(m_);
    return deliveries_;
  }

 protected:
  void deliver(bool ok, framework::Json payload) override {
    std::lock_guard l(m_);
    // Counts every delivery, while reply_ keeps only the latest, so a second answer shows in the
    // count.
    ++deliveries_;
    reply_ = Reply{ok, std::move(payload)};
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int deliveries_ = 0;
  Reply reply_;
};

}  // namespace qbtest
