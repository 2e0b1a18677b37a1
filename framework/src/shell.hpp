#pragma once
// Internal to the windowing layer: the one running application (window, web view, custom schemes, bridge)
// and the helpers that move work onto the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/builder.hpp"
#include "framework/tray.hpp"
#include "rendering.hpp"

namespace framework::detail {

// The page's origin and the byte channel's scheme.
inline constexpr const char* kAppScheme = "quillbarrow";
inline constexpr const char* kAppOrigin = "quillbarrow://localhost";
inline constexpr const char* kIpcScheme = "qb-ipc";
inline constexpr const char* kMessageHandler = "qb";
inline constexpr const char* kThemeColorHandler = "qbThemeColor";

// The page-side bridge (framework/js/bridge.js), compiled in.
extern const char* const kBridgeScript;

// Asks the session bus whether a StatusNotifier host shows tray icons (org.kde.StatusNotifierWatcher's
// IsStatusNotifierHostRegistered); `done` runs on the main thread with the answer and, when there is none, why.
void ask_tray_host(std::function<void(bool shown, const std::string& why)> done);

// True on the thread that runs the GTK main loop.
bool on_main_thread();
// Runs `fn` on the main thread: at once when called there, otherwise queued on the main loop. Work queued
// after the loop has ended is dropped.
void run_on_main(std::function<void()> fn);
// Always queues `fn` on the main loop (never runs it inline).
void post_to_main(std::function<void()> fn);

// The answer envelope read by the bridge: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string envelope(bool ok, const Json& payload);
// The same envelope around a value given as JSON text, kept as written.
std::string envelope_text(const std::string& value_text);
std::string envelope_bytes(const std::vector<unsigned char>& bytes);
// Serialises JSON without ever throwing (invalid UTF-8 is replaced).
std::string dump_json(const Json& value);

class Shell {
 public:
  Shell(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Builder::SetupFn setup,
        std::vector<Builder::WindowEventFn> window_events, Builder::InvokeFn invoke);
  ~Shell();

  // The whole life of the application; returns the exit code (101 for a failed start).
  int run(int argc, char** argv);

  static Shell* current();

  const Context& context() const { return context_; }
  AppHandle app() const { return app_; }
  bool automation() const { return automation_; }

  // Routes one call of the page (main thread).
  void dispatch(Invoke call);
  // Asks the loop to end with `code` (any thread).
  void request_exit(int code);

  // Trays built by build_tray, kept alive until the end.
  void keep_tray(std::shared_ptr<TrayIcon> tray);
  std::vector<std::shared_ptr<TrayIcon>> trays();

  // Used by the custom schemes and the message handler (web view callbacks).
  bool view_on_app_origin(WebKitWebView* view) const;
  WebKitWebView* view() const { return view_; }

 private:
  Status build_core(const std::vector<std::string>& args);
  Status init_plugins();
  void create_window();
  Status run_setup();
  void install_signal_handlers();
  void install_test_hooks();
  void emit_to_page(const std::string& event, const Json& payload);
  void handle_event_op(const std::string& op, Invoke& call);
  bool handle_test_op(Invoke& call);
  void reset_listeners();

  // Window operations (main thread).
  bool window_exists(const std::string& label) const;
  Status show_window(const std::string& label);
  Status hide_window(const std::string& label);
  Status hide_window_to_tray(const std::string& label);
  Status unminimize_window(const std::string& label);
  Status focus_window(const std::string& label, const std::string& activation_token);
  // Runs the window-event handlers for one event of window "main"; answers the event as they left it.
  WindowEvent window_event(WindowEvent::Kind kind);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest*, gpointer self);
  static void on_ipc_scheme(WebKitURISchemeRequest*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  Context context_;
  std::string csp_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  Builder::SetupFn setup_;
  std::vector<Builder::WindowEventFn> window_events_;
  Builder::InvokeFn invoke_;

  std::shared_ptr<AppCore> core_;
  AppHandle app_;
  std::string activation_token_;  // this start's, read before GTK opens the display
  bool automation_ = false;
  bool trace_calls_ = false;  // test builds: QB_TEST_TRACE_CALLS=1
  bool own_script_dialogs_ = true;  // false under --automation unless QB_TEST_OWN_SCRIPT_DIALOGS=1
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::future<RenderingFacts> rendering_;  // started at the beginning of run(), read by create_window()
  bool setup_done_ = false;
  bool want_visible_ = true;
  // Counts the requests to hide into the tray and to show the window: a tray answer acts only if no later one came.
  std::uint64_t tray_request_ = 0;
  bool closed_by_driver_ = false;
  // When the page's process last ended on its own (for the bounded reloads).
  std::deque<std::chrono::steady_clock::time_point> page_crashes_;

  // Event listeners registered by the page: event → listener ids (main thread).
  std::map<std::string, std::set<std::int64_t>> listeners_;
  std::int64_t next_listener_ = 1;

  std::mutex trays_mutex_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;
};

}  // namespace framework::detail
