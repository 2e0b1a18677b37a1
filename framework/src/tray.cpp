// The notification-area icon: an AppIndicator with a GtkMenu. It is shown only by a StatusNotifier host on the
// session bus (a desktop's panel, or GNOME's AppIndicator extension); without one, or without a session bus,
// the application goes on without it and says so in the log.
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <fstream>

#include "framework/log.hpp"
#include "framework/tray.hpp"
#include "shell.hpp"

namespace framework {

namespace {

// One indicator with its menu. Clicks in the GTK menu and calls to activate() meet in clicked(),
// which runs the configured handler. The object has to be owned by a shared_ptr, because
// activate() takes its weak reference from it; without one the weak pointer is empty and the
// activation is lost.
class IndicatorTray final : public TrayIcon, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(AppHandle app, TrayConfig config) : app_(std::move(app)), config_(std::move(config)) {}
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
  }

  void activate(const std::string& item_id) override {
    // Weak, so that a queued activation does not prolong the tray's life: if the tray is gone when
    // the main loop gets to it, nothing happens.
    std::weak_ptr<IndicatorTray> weak = weak_from_this();
    detail::run_on_main([weak, item_id] {
      if (auto self = weak.lock()) self->clicked(item_id);
    });
  }
  std::vector<MenuItem> items() const override { return config_.items; }

  // Builds the menu first, then the indicator that shows it. An empty `icon_dir` leaves
  // `icon_name` to the icon theme; otherwise that folder is given as the place to look the name
  // up.
  Status build(const std::string& identifier, const std::string& icon_dir, const std::string& icon_name,
               const std::string& title) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : config_.items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      // The widget holds its own copy of the id, which g_free releases together with the widget.
      g_object_set_data_full(G_OBJECT(widget), "qb-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "qb-item-id"));
                         static_cast<IndicatorTray*>(self)->clicked(id ? id : "");
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    if (icon_dir.empty())
      indicator_ = app_indicator_new(identifier.c_str(), icon_name.c_str(),
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    else
      indicator_ = app_indicator_new_with_path(identifier.c_str(), icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!indicator_) {
      // Nothing has taken the menu over yet on this path, so it is destroyed here.
      gtk_widget_destroy(menu);
      return fail("the tray icon cannot be created");
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu));  // the indicator takes the menu
    if (!title.empty()) app_indicator_set_title(indicator_, title.c_str());
    // A new indicator starts out passive, which asks the host not to show it; it becomes active
    // once the menu and title are in place.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  void clicked(const std::string& item_id) {
    if (!config_.on_menu) return;
    // This can be called from a GTK signal, so a std::exception is logged here instead of
    // unwinding through GTK's C frames.
    try {
      config_.on_menu(app_, item_id);
    } catch (const std::exception& e) {
      framework::log::get("framework")->error("tray menu handler failed: {}", e.what());
    }
  }

  AppHandle app_;
  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
};

// Writes the application's icon where the indicator can load it by name (the private runtime folder).
Result<std::string> write_icon(const AppHandle& app, std::string_view png) {
  std::filesystem::path dir = app.paths().runtime / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create the tray icon folder: " + ec.message());
  ::chmod(dir.c_str(), 0700);
  // The file's base name must equal the icon name that build_tray passes on. For the identifier
  // "demo.app" the file is tray/demo.app.png, the icon name "demo.app", and the value returned is
  // the folder, not the file.
  std::filesystem::path file = dir / (app.identifier() + ".png");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing writes out what is still buffered, so the check below also catches an error that shows
  // only then, such as a full disk.
  out.close();
  if (!out) return fail("cannot write the tray icon " + file.string());
  return dir.string();
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kWatcherTimeoutMs = 2000;

using HostAnswer = std::function<void(bool shown, const std::string& why)>;

// Takes ownership of `done`. The call is asynchronous and limited to two seconds, so a silent
// watcher does not hold up the main loop, and NO_AUTO_START keeps the question itself from
// launching a watcher.
void ask_watcher(GDBusConnection* bus, HostAnswer* done) {
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the callback on both ways out, after it has been called once.
        std::unique_ptr<HostAnswer> done(static_cast<HostAnswer*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          // Both errors mean that nobody owns the watcher's name, which gets a plain explanation;
          // any other failure, such as a timeout, is passed on with its own message.
          const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
          (*done)(false, absent ? std::string("no StatusNotifierWatcher on the session bus (no tray on this desktop)")
                                : std::string("the StatusNotifierWatcher did not answer: ") + error->message);
          g_error_free(error);
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // Properties.Get wraps the value in a variant of any type, so the type is checked before
        // the read; a value that is not a boolean counts as no host.
        const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        if (registered) (*done)(true, {});
        else (*done)(false, "no StatusNotifier host is registered on the session bus (no tray on this desktop)");
      },
      done);
}

}  // namespace

namespace detail {

// The answer comes after this function has returned, so `done` moves to the heap. The bus callback
// deletes it when there is no bus and otherwise hands it to ask_watcher.
void ask_tray_host(std::function<void(bool shown, const std::string& why)> done) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
              auto* done = static_cast<HostAnswer*>(data);
              GError* error = nullptr;
              GDBusConnection* bus = g_bus_get_finish(result, &error);
              if (!bus) {
                (*done)(false, std::string("no session bus: ") + error->message);
                g_error_free(error);
                delete done;
                return;
              }
              ask_watcher(bus, done);
              // The call in progress holds its own reference to the connection, so this one can be
              // released already.
              g_object_unref(bus);
            },
            new HostAnswer(std::move(done)));
}

}  // namespace detail

// Every failure returns before the shell keeps the tray. A missing host is not a failure: the
// answer arrives later and is only logged, while the caller already has its tray.
Result<std::shared_ptr<TrayIcon>> build_tray(AppHandle app, TrayConfig config) {
  detail::Shell* shell = detail::Shell::current();
  if (!shell || !app) return fail("the tray is not available without the application's window layer");
  if (!detail::on_main_thread()) return fail("the tray icon must be built on the main thread");

  std::string icon_dir, icon_name;
  std::string_view png = shell->context().config.icon_png;
  if (config.use_app_icon && !png.empty()) {
    auto dir = write_icon(app, png);
    if (!dir) return std::move(dir).take_error();
    icon_dir = dir.value();
    icon_name = app.identifier();
  }
  // Copied now, because `config` is moved into the tray on the next line.
  std::string title = config.tooltip;
  auto tray = std::make_shared<IndicatorTray>(app, std::move(config));
  if (auto s = tray->build(app.identifier(), icon_dir, icon_name, title); !s) return std::move(s).take_error();
  // Whether the desktop shows it at all: without a host nothing leads back to a hidden window, so closing the
  // window minimises it then (Shell::hide_window_to_tray).
  detail::ask_tray_host([](bool shown, const std::string& why) {
    auto log = framework::log::get("framework");
    if (shown) log->info("the tray icon is shown by the desktop's StatusNotifier host");
    else log->warn("the tray icon cannot be shown: {}; closing the window to the tray minimises it instead", why);
  });
  shell->keep_tray(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace framework
