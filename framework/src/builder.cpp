// The application's life on GTK: start-up (display, folders, core, plugins, window, setup hook), the event
// loop, window operations and events, exit requests and the process signals that end it.
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/builder.hpp"
#include "activation.hpp"
#include "framework/log.hpp"
#include "rendering.hpp"
#include "file_input.hpp"
#include "script_dialog.hpp"
#include "shell.hpp"
#include "window_look.hpp"

namespace framework {

Builder& Builder::plugin(std::unique_ptr<Plugin> p) { plugins_.push_back(std::move(p)); return *this; }
Builder& Builder::setup(SetupFn fn) { setup_ = std::move(fn); return *this; }
Builder& Builder::on_window_event(WindowEventFn fn) { window_events_.push_back(std::move(fn)); return *this; }
Builder& Builder::invoke_handler(InvokeFn fn) { invoke_ = std::move(fn); return *this; }

int Builder::run(Context context, int argc, char** argv) {
  detail::Shell shell(std::move(context), std::move(plugins_), std::move(setup_), std::move(window_events_),
                      std::move(invoke_));
  return shell.run(argc, argv);
}

namespace detail {

namespace {

Shell* g_shell = nullptr;
std::thread::id g_main_thread;

gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::shared_ptr<spdlog::logger> logger() { return framework::log::get("framework"); }

Status make_private_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create the folder " + dir.string() + ": " + ec.message());
  if (mode != 0 && ::chmod(dir.c_str(), mode) != 0)
    return fail("cannot protect the folder " + dir.string());
  return {};
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_boxed, new std::function<void()>(std::move(fn)), &delete_boxed);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) fn();
  else post_to_main(std::move(fn));
}

Shell::Shell(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Builder::SetupFn setup,
             std::vector<Builder::WindowEventFn> window_events, Builder::InvokeFn invoke)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      window_events_(std::move(window_events)),
      invoke_(std::move(invoke)) {
  csp_ = csp_text(context_.config, context_.assets);
}

Shell::~Shell() {
  if (g_shell == this) g_shell = nullptr;
}

Shell* Shell::current() { return g_shell; }

int Shell::run(int argc, char** argv) {
  g_shell = this;
  g_main_thread = std::this_thread::get_id();
  const std::string& product = context_.config.product_name;
  auto failed_to_start = [&](const std::string& text) {
    std::fprintf(stderr, "%s failed to start: %s\n", product.c_str(), text.c_str());
    std::fflush(stderr);
    return 101;
  };

  std::vector<std::string> args(argv, argv + argc);
#ifdef QB_TEST_BUILD
  automation_ = std::find(args.begin(), args.end(), "--automation") != args.end();
  // QB_TEST_TRACE_CALLS=1: every call from the page is written to standard error as
  // "qb-call <CLOCK_MONOTONIC microseconds> <command>" (the start-up benchmark times the first one).
  const char* trace = g_getenv("QB_TEST_TRACE_CALLS");
  trace_calls_ = trace && std::strcmp(trace, "1") == 0;
  // The automation driver answers the page's alert, confirm and prompt only through the engine's own dialog;
  // QB_TEST_OWN_SCRIPT_DIALOGS=1 shows ours under --automation too (the driver then sees no alert).
  const char* own_dialogs = g_getenv("QB_TEST_OWN_SCRIPT_DIALOGS");
  own_script_dialogs_ = !automation_ || (own_dialogs && std::strcmp(own_dialogs, "1") == 0);
#endif
  std::signal(SIGPIPE, SIG_IGN);
  // Whether the GL renderer is a software one is found out meanwhile: the probe may load a GPU driver.
  {
    const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
    std::string forced = software ? software : "";
    bool render_node = has_render_node();
    rendering_ = std::async(std::launch::async, [forced, render_node] {
      return gather_rendering_facts(&probe_gl_renderer, forced.c_str(), render_node);
    });
  }

  // The launcher's activation token: GDK takes it out of the environment when it opens the display, and a
  // second start hands it to the running instance.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = g_getenv(name);
    if (token && *token && g_utf8_validate(token, -1, nullptr)) {
      activation_token_ = token;
      break;
    }
  }
  // The program's name for the desktop is the application id, the name of its desktop entry: the Wayland
  // app_id and both halves of the X11 WM_CLASS, so docks and task lists match the window to the entry.
  const std::string& app_id = context_.config.identifier;
  g_set_prgname(app_id.c_str());
  g_set_application_name(product.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return failed_to_start(std::string("cannot open the display") +
                           (display && *display ? std::string(" ") + display : std::string(" (DISPLAY is not set)")));
  }
  gdk_set_program_class(app_id.c_str());
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Signals that arrive while the application starts are acted upon once the loop runs.
  install_signal_handlers();

  if (auto s = build_core(args); !s) return failed_to_start(s.error());
  if (auto s = init_plugins(); !s) return failed_to_start(s.error());

  create_window();
  if (auto s = run_setup(); !s) {
    std::fprintf(stderr, "error while running %s: setup failed: %s\n", product.c_str(), s.error().c_str());
    std::fflush(stderr);
    return 101;
  }
  install_test_hooks();
  logger()->info("{} {} started", product, context_.config.version);

  if (!exit_requested_) g_main_loop_run(loop_);  // an exit asked for during start-up ends it here

  // The loop has ended: flush what was logged, then end the process with the requested code without running
  // the destructors of objects that detached worker threads may still use.
  for (auto* stream : {stdout, stderr}) std::fflush(stream);
  framework::log::flush_all();
  if (window_) gtk_widget_destroy(window_);
  std::_Exit(exit_code_);
}

Status Shell::build_core(const std::vector<std::string>& args) {
  auto paths = AppPaths::for_identifier(context_.config.identifier);
  if (!paths) return std::move(paths).take_error();
  if (auto s = make_private_dir(paths->local_data, 0); !s) return s;
  if (auto s = make_private_dir(paths->webview, 0700); !s) return s;
  if (auto s = make_private_dir(paths->runtime, 0700); !s) return s;
  // The web view's HTTP cache lived beside its data before it moved under the cache folder: what is left there
  // is only a cache, removed in the background (a link in its place is left alone).
  if (std::filesystem::path former = paths->webview / "cache"; std::filesystem::is_directory(std::filesystem::symlink_status(former))) {
    std::thread([former] {
      std::error_code ec;
      std::filesystem::remove_all(former, ec);
      if (ec) logger()->warn("cannot remove the web view's former cache folder {}: {}", former.string(), ec.message());
      else logger()->info("removed the web view's former cache folder {}", former.string());
    }).detach();
  }

  AppCore::Options options;
  options.identifier = context_.config.identifier;
  options.args = args;
  options.activation_token = activation_token_;
  options.paths = std::move(paths).value();
  core_ = std::make_shared<AppCore>(std::move(options));
  core_->event_sink = [this](const std::string& event, const Json& payload) {
    run_on_main([this, event, payload] { emit_to_page(event, payload); });
  };
  core_->exit_requester = [this](int code) { request_exit(code); };
  core_->windows.exists = [this](const std::string& label) { return window_exists(label); };
  // Window operations act at once on the main thread; from another thread they are queued and reported done.
  auto op = [this](Status (Shell::*fn)(const std::string&)) {
    return [this, fn](const std::string& label) -> Status {
      if (on_main_thread()) return (this->*fn)(label);
      post_to_main([this, fn, label] { (void)(this->*fn)(label); });
      return {};
    };
  };
  core_->windows.show = op(&Shell::show_window);
  core_->windows.hide = op(&Shell::hide_window);
  core_->windows.hide_to_tray = op(&Shell::hide_window_to_tray);
  core_->windows.unminimize = op(&Shell::unminimize_window);
  core_->windows.focus = [this](const std::string& label, const std::string& token) -> Status {
    if (on_main_thread()) return focus_window(label, token);
    post_to_main([this, label, token] { (void)focus_window(label, token); });
    return {};
  };
  app_ = AppHandle(core_);
  return {};
}

Status Shell::init_plugins() {
  for (auto& plugin : plugins_) {
    if (auto s = plugin->init(app_, context_.config); !s)
      return fail("plugin " + plugin->name() + ": " + s.error());
  }
  return {};
}

Status Shell::run_setup() {
#ifdef QB_TEST_BUILD
  // QB_TEST_FAIL_SETUP=<text>: the setup hook fails with that text (test builds only).
  if (const char* text = g_getenv("QB_TEST_FAIL_SETUP"); text && *text) return fail(text);
#endif
  if (setup_) {
    Status s = fail("");
    try {
      s = setup_(app_);
    } catch (const std::exception& e) {
      s = fail(e.what());
    }
    if (!s) return s;
  }
  setup_done_ = true;
  if (window_ && want_visible_) {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  return {};
}

void Shell::request_exit(int code) {
  run_on_main([this, code] {
    exit_code_ = code;
    const bool first = !exit_requested_;
    exit_requested_ = true;
    if (!loop_) return;
    if (!first || !view_ || !setup_done_) {
      g_main_loop_quit(loop_);
      return;
    }
    // The page keeps some writes of its stored data for a moment and writes them when it is hidden: let it do
    // so before the process ends. Writes that go through the native side (its library, when local storage cannot
    // hold it) end later: a page that has such writes under way gives `window.__QB_BEFORE_EXIT__`, a function
    // whose promise settles once they are done, and the process ends then (a page that does not answer is given
    // a second and a half).
    static constexpr auto quit = +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    };
    webkit_web_view_call_async_javascript_function(
        view_,
        "dispatchEvent(new Event('pagehide'));"
        "if (typeof window.__QB_BEFORE_EXIT__ === 'function') await window.__QB_BEFORE_EXIT__();",
        -1, nullptr, nullptr, nullptr, nullptr, +[](GObject*, GAsyncResult*, gpointer loop) { quit(loop); }, loop_);
    g_timeout_add(1500, quit, loop_);
  });
}

void Shell::install_signal_handlers() {
  // Logging off, a shutdown or Ctrl+C end the application cleanly with code 0.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      static_cast<Shell*>(self)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  }
}

void Shell::install_test_hooks() {
#ifdef QB_TEST_BUILD
  // QB_TEST_TRAY_ACTIVATE=<item id>[,<item id>…]: activates tray items, in order, once the loop runs, as
  // clicks would. Test builds only.
  const char* items = g_getenv("QB_TEST_TRAY_ACTIVATE");
  if (!items || !*items) return;
  std::string list = items;
  post_to_main([this, list] {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string id = list.substr(start, end - start);
      for (auto& tray : trays()) tray->activate(id);
      start = end + 1;
    }
  });
#endif
}

void Shell::keep_tray(std::shared_ptr<TrayIcon> tray) {
  std::lock_guard lock(trays_mutex_);
  trays_.push_back(std::move(tray));
}

std::vector<std::shared_ptr<TrayIcon>> Shell::trays() {
  std::lock_guard lock(trays_mutex_);
  return trays_;
}

// ---- the window ------------------------------------------------------------------------------------------

bool Shell::window_exists(const std::string& label) const {
  return window_ != nullptr && label == context_.config.window.label;
}

Status Shell::show_window(const std::string& label) {
  if (!window_exists(label)) return fail("window " + label + " not found");
  want_visible_ = true;
  // A tray answer still awaited no longer hides or minimises the window shown meanwhile.
  ++tray_request_;
  if (setup_done_) gtk_widget_show_all(window_);
  return {};
}

Status Shell::hide_window(const std::string& label) {
  if (!window_exists(label)) return fail("window " + label + " not found");
  want_visible_ = false;
  gtk_widget_hide(window_);
  return {};
}

Status Shell::unminimize_window(const std::string& label) {
  if (!window_exists(label)) return fail("window " + label + " not found");
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Status Shell::hide_window_to_tray(const std::string& label) {
  if (!window_exists(label)) return fail("window " + label + " not found");
  // Hidden only where the tray icon is shown: otherwise nothing would lead back to the window but starting
  // the program again. The answer comes from the session bus; the window is looked up again then.
  // A window not shown yet (a start with "--hidden") stays unshown until the answer: then it stays hidden in
  // the tray, or it is shown minimised, so the task list leads to it.
  const bool starting = !setup_done_ || !gtk_widget_get_visible(window_);
  if (starting) want_visible_ = false;
  const std::uint64_t request = ++tray_request_;
  ask_tray_host([this, label, starting, request](bool shown, const std::string& why) {
    if (!window_exists(label) || request != tray_request_) return;
    if (shown) {
      (void)hide_window(label);
      if (starting) logger()->info("the hidden start keeps the window in the tray");
      return;
    }
    if (!starting) {
      logger()->warn("closing the window minimises it instead of hiding it in the tray: {}", why);
      gtk_window_iconify(GTK_WINDOW(window_));
      return;
    }
    logger()->warn("the hidden start minimises the window instead of hiding it in the tray: {}", why);
    // Minimised before it is first mapped: the window manager maps it minimised, nothing flashes on screen.
    gtk_window_iconify(GTK_WINDOW(window_));
    (void)show_window(label);
  });
  return {};
}

Status Shell::focus_window(const std::string& label, const std::string& activation_token) {
  if (!window_exists(label)) return fail("window " + label + " not found");
  if (!setup_done_) return {};
  present_window(GTK_WINDOW(window_), activation_token);
  return {};
}

WindowEvent Shell::window_event(WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  event.label = context_.config.window.label;
  for (auto& handler : window_events_) {
    try {
      handler(app_, event);
    } catch (const std::exception& e) {
      logger()->error("window event handler failed: {}", e.what());
    }
  }
  return event;
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WindowEvent event = shell->window_event(WindowEvent::Kind::CloseRequested);
  if (event.prevent_default) return TRUE;
  // Closing the window ends the application: the exit lets the page write what it keeps for a moment first, and
  // the window goes with the process.
  shell->request_exit(0);
  return TRUE;
}

void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->window_event(WindowEvent::Kind::Destroyed);
  // The last window is gone: the application ends with 0. When the automation driver closed it, the driver
  // ends the process itself.
  if (!shell->closed_by_driver_) shell->request_exit(0);
}

gboolean Shell::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Shell*>(self)->window_event(WindowEvent::Kind::Focused);
  return FALSE;
}

namespace {
void set_window_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}
}  // namespace

void Shell::create_window() {
  const WindowConfig& wc = context_.config.window;
  const AppPaths& paths = app_.paths();

  // The page's own records (local storage) stay in the data folder; the HTTP cache is a cache.
  std::string data_dir = (paths.webview / "data").string();
  std::string cache_dir = paths.webview_cache.string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  webkit_web_context_register_uri_scheme(web_context_, kAppScheme, &Shell::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, kIpcScheme, &Shell::on_ipc_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {kAppScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  for (auto& plugin : plugins_) {
    std::string extra = plugin->init_script();
    if (!extra.empty()) script += "\n;" + extra + "\n";
  }
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Shell::on_script_message), this);
  // The page's theme colour (<meta name="theme-color">, watched by the bridge script): GTK's own pieces of the
  // page (the list of a <select>) take its light or dark variant. Any text that is not a colour is ignored.
  webkit_user_content_manager_register_script_message_handler(content, kThemeColorHandler);
  g_signal_connect(content, (std::string("script-message-received::") + kThemeColorHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     char* text = jsc_value_to_string(value);
                     if (auto color = parse_color(text)) prefer_dark_widgets(is_dark(*color));
                     g_free(text);
                   }),
                   nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifdef QB_TEST_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  RenderingChoice rendering = choose_rendering(rendering_.get());
  if (!rendering.hardware)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  logger()->info("web view hardware acceleration: {} ({})", rendering.hardware ? "left on" : "off", rendering.reason);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&Shell::on_script_dialog), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&detail::on_run_file_chooser), nullptr);
  // A page (or the automation driver) asking to close its view closes the window like its close button.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     if (shell->automation_ && shell->window_) {
                       shell->closed_by_driver_ = true;
                       gtk_widget_destroy(shell->window_);
                     }
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, wc.label.c_str());
  set_window_icon(window, context_.config.icon_png);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (auto background = parse_color(wc.background_color)) {
    apply_background(window_, view_, *background);
    prefer_dark_widgets(is_dark(*background));
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&Shell::on_focus_in), this);
  gtk_widget_show(GTK_WIDGET(view_));
  want_visible_ = wc.visible;

  std::string url = std::string(kAppOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(view_, url.c_str());
}

// ---- what the page asks of the window -------------------------------------------------------------------

gboolean Shell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->own_script_dialogs_ || !shell->window_) return FALSE;
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  show_script_dialog(GTK_WINDOW(shell->window_), shell->context_.config.product_name, dialog);
  return TRUE;
}

// ---- automation (test builds) ------------------------------------------------------------------------------

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context_.config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell->context_.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->window_) return nullptr;
  shell->want_visible_ = true;
  gtk_widget_show_all(shell->window_);
  gtk_window_present(GTK_WINDOW(shell->window_));
  return shell->view_;
}

}  // namespace detail
}  // namespace framework
