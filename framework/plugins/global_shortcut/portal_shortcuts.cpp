/*
 * Registers shortcuts with the XDG desktop portal over D-Bus, on a private GLib main context run
 * by the layer's own thread. Public calls post their work to that thread, which alone touches the
 * connection and the set. A registration enters the set, kick() creates a session if there is
 * none, and bind() then sends the whole set; the portal's answer settles the waiting callbacks. At
 * most one session or binding is awaited at a time, and a change made meanwhile is picked up by
 * the kick() that follows the answer. A generation counter makes answers from before a reset or a
 * portal loss recognisable as stale.
 */
#include "plugins/global_shortcut/portal_shortcuts.hpp"

#include <gio/gio.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace framework::plugins {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// Bounds the method return, which merely hands over the request's path; the two limits below bound
// the wait for the actual answer.
constexpr int kCallTimeoutMs = 10000;
constexpr unsigned kSessionTimeoutS = 30;
// Binding may wait for the member to confirm on the desktop.
constexpr unsigned kBindTimeoutS = 180;

// The outcome of a portal request: its results, or why there are none.
struct Answer {
  GVariant* results = nullptr;  // owned; a{sv}
  std::string error;
  const char* offers_none = nullptr;  // the desktop offers no global shortcuts: the refusal's text
  ~Answer() {
    if (results) g_variant_unref(results);
  }
};

// The id used both when binding and when matching Activated signals. The binding's answer and
// apply_triggers() look the portal's ids up by the plain text, so they rely on this returning the
// text unchanged.
std::string shortcut_id_of(const std::string& text) { return text; }

// Why a failed portal call means that the desktop offers no global shortcuts, or null. A portal that is there
// but lacks the interface (an older portal, or no desktop side offering it) answers that the method or interface
// is unknown; no portal at all, or one that never answers, leaves the name without an owner or the call without
// a reply.
const char* offers_none(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    return kNoPortalInterfaceMessage;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return kNoPortalMessage;
  // Any other error keeps its own message and does not count as the desktop lacking shortcuts.
  return nullptr;
}

// A registration is in entries_ from add() on. Its callback moves from waiting_ to in_bind_ when a
// binding is sent, and leaves when it is answered; the entry stays as long as the shortcut is
// registered.
class Layer final : public PortalShortcuts {
 public:
  Layer(const char* address, Handler handler, TriggerHandler triggers)
      : address_(address ? address : ""), handler_(std::move(handler)), triggers_(std::move(triggers)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Started last, from the body: run() uses the context and the loop, and the members declared
    // after thread_ have their initial values by now. Work posted before the loop runs stays
    // queued in the context.
    thread_ = std::thread([this] { run(); });
  }

  ~Layer() override {
    // The quit is posted so that it runs inside the loop. Called directly while the thread is
    // still connecting, it would come before g_main_loop_run and be lost.
    post([this] {
      forget_all("the application is closing");
      g_main_loop_quit(loop_);
    });
    // The loop and the context may be released only after the thread that uses them has ended.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void grab(const Accelerator& accelerator, Done done) override {
    // Returns at once; done runs later on the layer's thread, also for a refusal.
    post([this, accelerator, done = std::move(done)]() mutable { add(accelerator, std::move(done)); });
  }

  void ungrab_all() override {
    post([this] { forget_all("unregistered meanwhile"); });
  }

 private:
  struct Entry {
    std::string text;       // canonical text, also the portal's shortcut id
    std::string preferred;  // trigger form
    std::string bound;      // the trigger the desktop reports, once known
  };
  using Waiter = std::pair<int, Done>;

  // One request of the portal's Request/Response pattern, alive until it answered and its call returned.
  struct Request {
    Layer* layer = nullptr;
    std::string path;
    guint subscription = 0;
    GSource* timer = nullptr;
    // Set by whichever comes first: the Response signal, the timer or a failed call.
    bool answered = false;
    // GLib still holds the request's pointer for on_called until the call returns, so an answer
    // that comes earlier must not free it.
    bool call_returned = false;
    std::function<void(Answer&)> then;
  };

  // ---- threading --------------------------------------------------------------------------------------------
  void post(std::function<void()> fn) {
    // GLib's C callback carries one pointer, so the function is boxed on the heap and the destroy
    // callback frees it after it ran. From another thread the call is queued; on the layer's own
    // thread it runs at once.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void run() {
    // GDBus delivers signals and call results to the context that is the thread's default when
    // they are set up, so this must precede connect().
    g_main_context_push_thread_default(context_);
    connect();
    // Runs without a connection too, so that posted registrations still get their refusal from
    // add().
    g_main_loop_run(loop_);
    if (connection_) {
      for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, s);
      if (watch_) g_bus_unwatch_name(watch_);
      // Sends out what is queued, such as the session's Close from forget_all(), before the
      // connection goes.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      // Requests still in flight end with the context: drain what the close dispatched.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  }

  void connect() {
    GError* error = nullptr;
    std::string address = address_;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (a) address = a;
      g_free(a);
    }
    // Reached with an address only if the lookup above succeeded or was not needed, so error is
    // still null as GLib requires.
    if (!address.empty())
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    // The cause is dropped here: connection_ stays null and add() refuses with
    // kNoSessionBusMessage.
    if (error) g_error_free(error);
    if (!connection_) return;
    // Otherwise GLib would end the whole process when the bus closes the connection.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Request paths carry our unique name without its colon, dots as underscores.
    std::string unique = g_dbus_connection_get_unique_name(connection_);
    // For example ":1.42" becomes "1_42".
    for (char c : unique.substr(1)) sender_ += c == '.' ? '_' : c;
    for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          connection_, kPortalName, kShortcutsInterface, member, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          on_signal, this, nullptr));
    // The watch also reports the initial state, so on_vanished can run before the portal was ever
    // seen.
    watch_ = g_bus_watch_name_on_connection(connection_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                            on_vanished, this, nullptr);
  }

  // ---- the set ------------------------------------------------------------------------------------------------
  void add(const Accelerator& accelerator, Done done) {
    if (auto allowed = check_global(accelerator); !allowed) return done(std::move(allowed).take_error());
    std::string text = accelerator_text(accelerator);
    if (!connection_) return done(fail(kNoSessionBusMessage));
    // Entries still awaiting their answer count as well. Texts must be unique because the text is
    // the portal's id for the shortcut.
    for (const auto& [id, e] : entries_)
      if (e.text == text) return done(fail(text + " is already registered"));
    // The first id is 1, and numbers are not reused after the set is emptied, so an old id cannot
    // point to a new shortcut.
    int id = ++last_id_;
    entries_[id] = Entry{text, portal_trigger(accelerator), {}};
    waiting_.emplace_back(id, std::move(done));
    // If a request is in flight, kick() does nothing now and this flag makes the next one bind the
    // set again.
    dirty_ = true;
    kick();
  }

  // Fails every registration not yet answered and closes the session.
  void forget_all(const std::string& why) {
    // Raised first, so that answers to requests already sent are recognised as stale.
    ++generation_;
    creating_ = binding_ = dirty_ = false;
    fail_waiters(waiting_, [&](const Entry& e) { return "cannot register " + e.text + ": " + why; });
    fail_waiters(in_bind_, [&](const Entry& e) { return "cannot register " + e.text + ": " + why; });
    // After the two calls above, which read the entries' texts for their messages.
    entries_.clear();
    close_session();
  }

  template <class Why>
  void fail_waiters(std::vector<Waiter>& waiters, Why why) {
    // Taken out of the live list first, since a callback may register again and append to it.
    auto list = std::move(waiters);
    waiters.clear();
    for (auto& [id, done] : list) {
      auto it = entries_.find(id);
      std::string message = it != entries_.end() ? why(it->second) : "cannot register the shortcut";
      // The message is built before the entry goes, and the entry goes before the callback runs,
      // so registering the same text from there does not meet its own leftover.
      if (it != entries_.end()) entries_.erase(it);
      done(fail(message));
    }
  }

  void close_session() {
    if (session_.empty() || !connection_) return;
    // No reply is awaited, and the portal is not started merely to close a session.
    g_dbus_connection_call(connection_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr,
                           nullptr);
    session_.clear();
  }

  // Moves the portal towards the set: a session first, then a binding of the whole set whenever it changed.
  void kick() {
    // Both answers call kick() again on success. For example, a second shortcut added while the
    // first is being bound waits here, and the next binding carries both.
    if (creating_ || binding_) return;
    if (session_.empty()) {
      if (!entries_.empty()) create_session();
      return;
    }
    if (dirty_) bind();
  }

  void create_session() {
    creating_ = true;
    unsigned generation = generation_;
    // Session and request tokens share one counter: the first session is "qb_session_1" and its
    // request is "qb_2".
    std::string session_token = "qb_session_" + std::to_string(++last_token_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    request("CreateSession", &options, [](GVariantBuilder* o) { return g_variant_new("(a{sv})", o); },
            kSessionTimeoutS, [this, generation](Answer& answer) {
              const char* handle = nullptr;
              // The handle is accepted as a string or as an object path. It points into the
              // answer's results, so it is copied before the answer goes.
              if (answer.results) g_variant_lookup(answer.results, "session_handle", "&s", &handle) ||
                                      g_variant_lookup(answer.results, "session_handle", "&o", &handle);
              if (generation != generation_) {
                // Unregistered or lost meanwhile: a session made for nobody is closed at once.
                if (handle) {
                  // close_session() works on session_, so the stale handle is swapped in and the
                  // current session, possibly a newer one, is put back.
                  std::string keep = session_;
                  session_ = handle;
                  close_session();
                  session_ = keep;
                }
                return;
              }
              creating_ = false;
              if (!handle) {
                fail_waiters(waiting_, [&](const Entry& e) {
                  // This text is passed on without a prefix because desktop_offers_none() compares
                  // whole messages.
                  return answer.offers_none ? std::string(answer.offers_none)
                                            : "cannot register " + e.text + ": " + answer.error;
                });
                return;
              }
              session_ = handle;
              // The new session holds no shortcuts yet, so the set has to be bound even if it did
              // not change.
              dirty_ = true;
              kick();
            });
  }

  void bind() {
    binding_ = true;
    // Cleared before sending: a registration that arrives while the portal answers sets it again
    // and gets its own binding.
    dirty_ = false;
    unsigned generation = generation_;
    in_bind_ = std::move(waiting_);
    waiting_.clear();
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    // The whole set is sent, including shortcuts bound earlier, not just the new ones.
    for (const auto& [id, e] : entries_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(e.text.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(e.preferred.c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id_of(e.text).c_str(), &props);
    }
    // Takes a real reference, since the value is built here but used in the parameter callback
    // below. That callback gives it back, so request() must call it exactly once.
    GVariant* set = g_variant_ref_sink(g_variant_builder_end(&shortcuts));
    std::string session = session_;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    request(
        "BindShortcuts", &options,
        [set, session](GVariantBuilder* o) {
          GVariant* params = g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), set, "", o);
          g_variant_unref(set);
          return params;
        },
        kBindTimeoutS, [this, generation](Answer& answer) {
          // The reset that raised the generation has already failed these callbacks and cleared
          // binding_.
          if (generation != generation_) return;
          binding_ = false;
          auto batch = std::move(in_bind_);
          in_bind_.clear();
          if (!answer.results) {
            // A session existed, so the portal was there before: this is told as a loss, not as a
            // desktop without shortcuts.
            std::string why = answer.offers_none ? "the desktop portal went away" : answer.error;
            fail_waiters(batch, [&](const Entry& e) { return "cannot register " + e.text + ": " + why; });
            // Registrations that arrived during the failed binding still get their turn.
            kick();
            return;
          }
          GVariant* bound = g_variant_lookup_value(answer.results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
          std::map<std::string, std::string> triggers;
          if (bound) {
            triggers = read_triggers(bound);
            g_variant_unref(bound);
          }
          std::vector<Waiter> refused;
          for (auto& [id, done] : batch) {
            auto it = entries_.find(id);
            if (it == entries_.end()) continue;
            // A shortcut missing from the returned list was not granted: if CTRL+SHIFT+A and
            // ALT+F9 were asked for and only ALT+F9 is listed, the first is refused. Without a
            // list the whole batch is accepted. The list's reference is already released, so the
            // pointer may only be tested for null here.
            if (bound && !triggers.count(it->second.text)) refused.emplace_back(id, std::move(done));
            else done(id);
          }
          fail_waiters(refused, [](const Entry& e) { return e.text + " is already in use by another program"; });
          // After the callbacks above, because the plugin stores the text for an id in its
          // callback and ignores triggers for ids it does not know.
          apply_triggers(triggers);
          kick();
        });
  }

  static std::map<std::string, std::string> read_triggers(GVariant* shortcuts) {
    std::map<std::string, std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* props = nullptr;
    // The id is borrowed from the list, while props is a new reference in each round and is
    // released below.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const char* trigger = nullptr;
      // An entry without a description is kept with an empty text: it still counts as granted, and
      // apply_triggers() passes over it.
      out[id] = g_variant_lookup(props, "trigger_description", "&s", &trigger) ? trigger : "";
      g_variant_unref(props);
    }
    return out;
  }

  void apply_triggers(const std::map<std::string, std::string>& triggers) {
    for (auto& [id, e] : entries_) {
      auto it = triggers.find(e.text);
      // A trigger is reported when it differs from the last one known, so binding the set again
      // does not repeat unchanged ones.
      if (it == triggers.end() || it->second.empty() || it->second == e.bound) continue;
      e.bound = it->second;
      if (triggers_) triggers_(id, e.bound);
    }
  }

  // ---- requests -----------------------------------------------------------------------------------------------
  template <class Params>
  void request(const char* method, GVariantBuilder* options, Params params, unsigned timeout_s,
               std::function<void(Answer&)> then) {
    std::string token = "qb_" + std::to_string(++last_token_);
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto* r = new Request;
    r->layer = this;
    r->then = std::move(then);
    // Subscribed before the call is sent, on the path the portal derives from our name and token,
    // such as "/request/1_42/qb_2" below its own path. A Response that overtakes the method return
    // is then not missed.
    watch_request(r, std::string(kPortalPath) + "/request/" + sender_ + "/" + token);
    r->timer = g_timeout_source_new_seconds(timeout_s);
    g_source_set_callback(
        r->timer,
        [](gpointer p) -> gboolean {
          auto* req = static_cast<Request*>(p);
          Answer a;
          a.error = "the desktop portal did not answer in time";
          req->layer->finish(req, a);
          return G_SOURCE_REMOVE;
        },
        r, nullptr);
    // On the layer's context, so a timeout is handled on the same thread as the signals.
    g_source_attach(r->timer, context_);
    // The options are complete only now that handle_token is in them; params() builds the final
    // arguments from them.
    g_dbus_connection_call(connection_, kPortalName, kPortalPath, kShortcutsInterface, method, params(options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_called, r);
  }

  void watch_request(Request* r, const std::string& path) {
    // A request has one subscription at a time, so moving to another path drops the former.
    if (r->subscription) g_dbus_connection_signal_unsubscribe(connection_, r->subscription);
    r->path = path;
    r->subscription = g_dbus_connection_signal_subscribe(connection_, kPortalName, "org.freedesktop.portal.Request",
                                                         "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_response, r, nullptr);
  }

  static void on_called(GObject* source, GAsyncResult* result, gpointer p) {
    auto* r = static_cast<Request*>(p);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Set before any finish() below, which frees the request only when this is true.
    r->call_returned = true;
    if (reply) {
      const char* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      // The portal may choose another path than the predicted one; the subscription then follows
      // it.
      if (!r->answered && handle && r->path != handle) r->layer->watch_request(r, handle);
      g_variant_unref(reply);
    }
    if (error) {
      Answer a;
      a.offers_none = offers_none(error);
      g_dbus_error_strip_remote_error(error);
      a.error = error->message;
      g_error_free(error);
      r->layer->finish(r, a);  // frees r when already answered
      return;
    }
    // The answer came before the call returned, so finish() left the request to be freed here.
    if (r->answered) delete r;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer p) {
    auto* r = static_cast<Request*>(p);
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    Answer a;
    // The reference passes to the Answer, whose destructor releases it after the callback has run.
    if (code == 0) a.results = results;
    else {
      if (results) g_variant_unref(results);
      a.error = code == 1 ? "the member declined it on the desktop" : "the desktop refused it";
    }
    r->layer->finish(r, a);
  }

  // Answers a request once; frees it when its call has returned too.
  void finish(Request* r, Answer& answer) {
    // The first outcome wins: a timeout after a Response, or the reverse, changes nothing.
    if (r->answered) return;
    r->answered = true;
    if (r->subscription) g_dbus_connection_signal_unsubscribe(connection_, r->subscription);
    r->subscription = 0;
    if (r->timer) {
      g_source_destroy(r->timer);
      g_source_unref(r->timer);
      r->timer = nullptr;
    }
    // Moved out first, because the request may be freed on the next line and the callback may
    // start another request through kick().
    auto then = std::move(r->then);
    if (r->call_returned) delete r;
    if (then) then(answer);
  }

  // ---- portal events ------------------------------------------------------------------------------------------
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer p) {
    auto* self = static_cast<Layer*>(p);
    std::string name = member;
    if (name == "ShortcutsChanged") {
      const char* session = nullptr;
      GVariant* shortcuts = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
      // Changes for another session, such as one already closed, are ignored.
      if (self->session_ == session) self->apply_triggers(read_triggers(shortcuts));
      g_variant_unref(shortcuts);
      return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* shortcut = nullptr;
    // The two null arguments skip the timestamp and the options, which are not used.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &shortcut, nullptr, nullptr);
    if (self->session_ != session) return;
    for (const auto& [id, e] : self->entries_)
      if (shortcut_id_of(e.text) == shortcut) {
        // Three members are subscribed and ShortcutsChanged has returned above, so anything but
        // "Activated" is a release.
        if (self->handler_) self->handler_(id, name == "Activated");
        return;
      }
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
    auto* self = static_cast<Layer*>(p);
    self->portal_seen_ = true;
    // Back after going away: a new session for the set.
    if (self->session_.empty() && !self->entries_.empty()) {
      self->dirty_ = true;
      self->kick();
    }
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<Layer*>(p);
    if (!self->portal_seen_) return;  // not started yet: the first request may start it
    // The session went with the portal; requests in flight will never be answered.
    ++self->generation_;
    // Cleared without a Close call, as the session no longer exists.
    self->session_.clear();
    self->creating_ = self->binding_ = false;
    // Only unanswered registrations fail and lose their entries. Those already granted stay in the
    // set with their ids, and on_appeared() binds them again when the portal returns.
    self->fail_waiters(self->in_bind_, [](const Entry& e) {
      return "cannot register " + e.text + ": the desktop portal went away";
    });
    self->fail_waiters(self->waiting_, [](const Entry& e) {
      return "cannot register " + e.text + ": the desktop portal went away";
    });
  }

  // Empty: connect() asks GLib for the session bus address.
  std::string address_;
  Handler handler_;
  TriggerHandler triggers_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  // Owned by the layer's thread.
  GDBusConnection* connection_ = nullptr;
  std::string sender_;
  std::vector<guint> subscriptions_;
  guint watch_ = 0;
  bool portal_seen_ = false;
  std::map<int, Entry> entries_;
  std::vector<Waiter> waiting_;  // registrations for the next binding
  std::vector<Waiter> in_bind_;  // registrations of the binding in flight
  // The session's object path, empty while there is none.
  std::string session_;
  bool creating_ = false, binding_ = false, dirty_ = false;
  // Raised by forget_all() and on_vanished(); a request's callback compares it with the value
  // captured when it was sent.
  unsigned generation_ = 0;
  int last_id_ = 0;
  unsigned last_token_ = 0;
};

}  // namespace

// Matches the complete text, so a message with anything added to it is not recognised.
bool desktop_offers_none(const std::string& refusal) {
  return refusal == kNoX11DisplayMessage || refusal == kNoPortalInterfaceMessage || refusal == kNoPortalMessage ||
         refusal == kNoSessionBusMessage;
}

// Returns a layer even when no bus can be reached; that shows as a refusal of the first grab.
std::unique_ptr<PortalShortcuts> PortalShortcuts::open(const char* bus_address, Handler handler,
                                                       TriggerHandler triggers) {
  return std::make_unique<Layer>(bus_address, std::move(handler), std::move(triggers));
}

}  // namespace framework::plugins
