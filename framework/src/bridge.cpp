// The page's side of the web view: serving the asset table on the application's scheme, the command bridge
// (JSON calls through a script message handler, byte calls through the qb-ipc scheme), command routing with
// the permission check, events to the page, and the navigation policy.
#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "framework/log.hpp"
#include "shell.hpp"

namespace framework::detail {

namespace {

// Calls from the page enter through on_script_message or on_ipc_scheme. Both check that the view
// shows the application's page, parse the arguments within bounds, wrap the engine's request in a
// Responder and pass an Invoke to Shell::dispatch. Dispatch routes by the text before the first
// colon to the event operations or a plugin, and names without a colon to the application's
// handler. The answer may come later and from another thread: the responder hands it to the main
// thread, where WebKit is touched. Events go the other way through emit_to_page, gated by
// listeners_, which each newly committed document empties.
std::shared_ptr<spdlog::logger> logger() { return framework::log::get("framework"); }

// ---- answers -------------------------------------------------------------------------------------------------

// Answers a call made through the script message handler. The reply (and the JavaScript context its value is
// made in) are only touched on the main thread.
class ScriptReplyResponder final : public Responder {
 public:
  // Takes its own references on the reply and the context, because the answer may come long after
  // the signal handler has returned. They are given back in send.
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}
  // When the last holder drops the responder unanswered, the page still gets a rejection, so its
  // promise settles. This is done here and not in a base destructor, where deliver would no longer
  // reach this class.
  ~ScriptReplyResponder() override {
    if (!answered()) reject("command " + command_ + " ended without an answer");
  }

 protected:
  void deliver(bool ok, Json payload) override { send(envelope(ok, payload)); }
  void deliver_json_text(std::string text) override { send(envelope_text(text)); }
  void deliver_bytes(std::vector<unsigned char> bytes) override { send(envelope_bytes(bytes)); }

 private:
  // The queued function captures the two pointers and not `this`, since the responder may be gone
  // before the main thread runs it. The constructor's references pass to that function, which
  // releases them, so send can run only once per responder.
  void send(std::string text) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      // Text the engine cannot parse as JSON reaches the page as a plain string, so the reply is
      // completed either way.
      if (!value) value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
};

// Borrows `body`: the stream takes its own reference, and the caller still has to release the one
// it holds.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type, GBytes* body,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Setting the header map replaces every header, the type included: it goes in the map as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  // The engine must go by the declared type and not guess one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The text is copied into the body, so a temporary string may be passed.
void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
  GBytes* body = g_bytes_new(text.data(), text.size());
  finish_request(request, status, "text/plain; charset=utf-8", body, extra_headers);
  g_bytes_unref(body);
}

// The page's origin and the byte channel's scheme differ, so the engine treats these calls as
// cross-origin. Without the allowed origin, the page's script could not read the answer.
const std::vector<std::pair<std::string, std::string>>& ipc_cors_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Access-Control-Allow-Origin", kAppOrigin},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"},
  };
  return headers;
}

// Answers a call made through the byte channel: a JSON envelope, or the raw bytes.
class SchemeResponder final : public Responder {
 public:
  // The reference keeps the request alive while the command runs; send passes it on and the main
  // thread drops it.
  SchemeResponder(WebKitURISchemeRequest* request, std::string command)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), command_(std::move(command)) {}
  ~SchemeResponder() override {
    if (!answered()) reject("command " + command_ + " ended without an answer");
  }

 protected:
  void deliver(bool ok, Json payload) override {
    std::string text = envelope(ok, payload);
    send("application/json", g_bytes_new(text.data(), text.size()));
  }
  void deliver_json_text(std::string value) override {
    std::string text = envelope_text(value);
    send("application/json", g_bytes_new(text.data(), text.size()));
  }
  // The bytes are not copied: the vector moves to the heap and the GBytes points into it. The free
  // function deletes the vector when the last reference to the GBytes goes.
  void deliver_bytes(std::vector<unsigned char> bytes) override {
    auto* owned = new std::vector<unsigned char>(std::move(bytes));
    send("application/octet-stream",
         g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
                                    owned));
  }

 private:
  // Takes over the caller's reference on `body`. `type` is kept as a bare pointer until the main
  // thread runs the function, so it must be a string literal or live as long.
  void send(const char* type, GBytes* body) {
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    run_on_main([request, type, body] {
      // A rejected command is also sent with status 200: the failure is told by the envelope's
      // `ok` field, not by HTTP.
      finish_request(request, 200, type, body, ipc_cors_headers());
      g_bytes_unref(body);
      g_object_unref(request);
    });
  }
  WebKitURISchemeRequest* request_;
  std::string command_;
};

// Returns the first value of `key`, decoded. With "a=1&args=%7B%7D" and "args", the field at 0
// does not match, the next starts at 4 and gives "{}". A missing key, an empty value and a value
// that cannot be decoded all give an empty string.
std::string query_value(const char* query, const char* key) {
  if (!query) return {};
  std::string q = query;
  std::string prefix = std::string(key) + "=";
  std::size_t pos = 0;
  while (pos <= q.size()) {
    std::size_t end = q.find('&', pos);
    if (end == std::string::npos) end = q.size();
    // The prefix contains no '&' as long as the key has none, so a match lies within one field and
    // the length computed below cannot go negative.
    if (q.compare(pos, prefix.size(), prefix) == 0) {
      std::string raw = q.substr(pos + prefix.size(), end - pos - prefix.size());
      // Plus signs become spaces before the percent escapes are decoded; in the other order a real
      // plus, sent as %2B, would be lost.
      std::replace(raw.begin(), raw.end(), '+', ' ');
      char* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
      std::string out = decoded ? decoded : "";
      g_free(decoded);
      return out;
    }
    pos = end + 1;
  }
  return {};
}

// The command a call's text names, read from its opening (`{"cmd":"…"` as the page's bridge writes it) without
// parsing the rest; empty when the text does not start that way.
std::string leading_command(std::string_view text) {
  constexpr std::string_view opening = "{\"cmd\":\"";
  if (text.substr(0, opening.size()) != opening) return {};
  // At most 512 bytes after the opening are searched, so the cost stays small however long the
  // refused text is.
  const std::size_t limit = std::min(text.size(), opening.size() + 512);
  for (std::size_t i = opening.size(); i < limit; ++i) {
    // Skips the escaped character, so that an escaped quote does not end the name.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      // The slice runs from the name's opening quote to its closing one, so the JSON parser
      // resolves the escapes. For `{"cmd":"ping"` the opening has 8 characters and i is 12: the
      // slice starts at 7 and is 6 long, which is "ping" with its quotes. Parsing does not throw;
      // bad text yields a value that is not a string.
      Json name = Json::parse(text.substr(opening.size() - 1, i + 2 - opening.size()), nullptr, false);
      return name.is_string() ? name.get<std::string>() : std::string();
    }
  }
  return {};
}

// Accepts 1 to 256 bytes of ASCII letters, digits and four punctuation marks, whatever the locale.
// Bytes of other scripts fail the test.
bool is_valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/')) return false;
  return true;
}

// A byte-channel call whose body is being read.
struct PendingBody {
  Shell* shell;
  std::string command;
  Json args;
  std::shared_ptr<SchemeResponder> responder;
  // An owned reference, released by finish_body.
  GOutputStream* sink;
};

// Ends the life of `p` on both paths, so the caller must not use it afterwards. It runs from the
// splice callback, or directly when the request has no body.
void finish_body(PendingBody* p, bool read_ok, const std::string& error) {
  if (!read_ok) {
    p->responder->reject("command " + p->command + ": the request body could not be read: " + error);
  } else {
    auto* mem = G_MEMORY_OUTPUT_STREAM(p->sink);
    auto* data = static_cast<const unsigned char*>(g_memory_output_stream_get_data(mem));
    std::size_t size = g_memory_output_stream_get_data_size(mem);
    Invoke call;
    call.command = p->command;
    call.args = std::move(p->args);
    // Copied out because the stream's buffer goes with the sink below. The body is set even when
    // it is empty, whereas calls through the script message handler leave it null.
    call.body = std::make_shared<const std::vector<unsigned char>>(data, data + size);
    call.window_label = p->shell->context().config.window.label;
    call.responder = p->responder;
    p->shell->dispatch(std::move(call));
  }
  g_object_unref(p->sink);
  delete p;
}

}  // namespace

// Invalid UTF-8 is replaced instead of making the dump throw, so an answer or event carrying odd
// bytes still goes out.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A success with payload 5 becomes {"ok":true,"value":5}. An error that is not a string is dumped
// into one, so the page finds text under `error` whatever the command rejected with.
std::string envelope(bool ok, const Json& payload) {
  Json out = Json::object();
  out["ok"] = ok;
  if (ok) out["value"] = payload;
  else out["error"] = payload.is_string() ? payload : Json(dump_json(payload));
  return dump_json(out);
}

// The text is spliced in without being parsed, so it must be exactly one valid JSON value: "42"
// gives {"ok":true,"value":42}.
std::string envelope_text(const std::string& value_text) { return R"({"ok":true,"value":)" + value_text + "}"; }

// Bytes travel here as an array of numbers, so {1, 2} becomes [1,2]; the `bytes` flag lets the
// page tell it from an ordinary array.
std::string envelope_bytes(const std::vector<unsigned char>& bytes) {
  Json out = Json::object();
  out["ok"] = true;
  out["bytes"] = true;
  out["value"] = bytes;
  return dump_json(out);
}

// Looks at the address the view shows now, so it must be asked anew for each call. A null view, or
// one other than the shell's own, is refused.
bool Shell::view_on_app_origin(WebKitWebView* view) const {
  if (!view || view != view_) return false;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  // The slash closes the host name; without it a longer host beginning with the same text would
  // match.
  std::string prefix = std::string(kAppOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// ---- command routing -----------------------------------------------------------------------------------------

void Shell::dispatch(Invoke call) {
  // A copy, since `call` may be moved into a plugin while the name is still needed.
  const std::string name = call.command;
  if (trace_calls_) {
    std::fprintf(stderr, "qb-call %lld %s\n", static_cast<long long>(g_get_monotonic_time()), name.c_str());
    std::fflush(stderr);
  }
  // Reads the responder from `call` when it runs, so it must not be used once the call has been
  // moved away.
  auto reject = [&](const std::string& text) { call.responder->reject(text); };
  try {
    if (automation_ && handle_test_op(call)) return;
    auto colon = name.find(':');
    if (colon != std::string::npos) {
      // A framework or plugin operation: the window's grants are checked before anything runs.
      if (!context_.config.permissions.allows(call.window_label, name))
        return reject("command " + name + " not allowed on window " + call.window_label);
      // The first colon splits the name: "event:listen" gives "event" and "listen", while "a:b:c"
      // gives "a" and "b:c".
      std::string plugin_name = name.substr(0, colon);
      std::string operation = name.substr(colon + 1);
      if (plugin_name == "event") return handle_event_op(operation, call);
      for (auto& plugin : plugins_) {
        if (plugin->name() == plugin_name) {
          // Kept aside because the next step moves the call, responder included, into the plugin;
          // an exception could not be answered otherwise.
          auto responder = call.responder;
          try {
            plugin->handle(operation, std::move(call), app_);
          } catch (const std::exception& e) {
            responder->reject(e.what());
          }
          return;
        }
      }
      return reject("command " + name + " not found");
    }
    // Names without a colon belong to the application. A handler that was not set, or that returns
    // false, counts as an unknown command.
    bool handled = invoke_ && invoke_(call, app_);
    if (!handled) reject("command " + name + " not found");
  } catch (const std::exception& e) {
    reject(e.what());
  }
}

// The event name is checked before the operation, so an unknown operation with a bad name is
// reported as a bad argument. Each path answers the call at once.
void Shell::handle_event_op(const std::string& op, Invoke& call) {
  const Json& args = call.args;
  const Json* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
  if (!event || !event->is_string() || !is_valid_event_name(event->get<std::string>()))
    return (void)call.responder->reject("command event:" + op + ": invalid argument 'event'");
  std::string name = event->get<std::string>();
  if (op == "listen") {
    // Ids run on across all events, and reset_listeners leaves the counter alone, so a late
    // unlisten from an earlier document cannot hit a newer listener.
    std::int64_t id = next_listener_++;
    listeners_[name].insert(id);
    call.responder->resolve(id);
  } else if (op == "unlisten") {
    const Json* id = args.contains("id") ? &args["id"] : nullptr;
    if (!id || !id->is_number_integer())
      return (void)call.responder->reject("command event:unlisten: invalid argument 'id'");
    auto it = listeners_.find(name);
    if (it != listeners_.end()) {
      it->second.erase(id->get<std::int64_t>());
      // Empty sets are removed because emit_to_page takes the mere presence of the name as a sign
      // that someone listens.
      if (it->second.empty()) listeners_.erase(it);
    }
    // An id or event that is not registered succeeds too, so the page may unlisten twice.
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject("command event:" + op + " not found");
  }
}

// Returns true when the operation has taken charge of the call, and false to let dispatch go on
// routing it.
bool Shell::handle_test_op(Invoke& call) {
#ifndef QB_TEST_BUILD
  (void)call;
  return false;
#else
  // Automation-only operations (test builds started with --automation): let the tests make the native side
  // emit an event and echo a call through either channel.
  if (call.command == "__qb_test:emit") {
    const Json& a = call.args;
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      call.responder->reject("invalid event");
      return true;
    }
    app_.emit(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : Json());
    call.responder->resolve(nullptr);
    return true;
  }
  if (call.command == "__qb_test:echo") {
    // Only the byte channel sets a body, so the echo answers with bytes there and with JSON
    // otherwise.
    if (call.body) call.responder->resolve_bytes(*call.body);
    else call.responder->resolve(call.args);
    return true;
  }
  if (call.command == "__qb_test:later") {
    // Answers `value` from a runtime thread after `ms` milliseconds.
    const Json& a = call.args;
    // Throws when the arguments are not an object; dispatch catches it and rejects the call.
    auto ms = a.value("ms", 0);
    // The handler holds the timer itself: if the last reference went at the end of this block, the
    // wait would be cancelled.
    auto timer = std::make_shared<asio::steady_timer>(app_.runtime().context(), std::chrono::milliseconds(ms));
    timer->async_wait([timer, responder = call.responder, value = a.value("value", Json())](const std::error_code&) {
      responder->resolve(value);
    });
    return true;
  }
  if (call.command == "__qb_test:drop") return true;  // never answered: the framework must answer for it
  return false;
#endif
}

void Shell::reset_listeners() { listeners_.clear(); }

// Must run on the main thread, which the core's event sink sees to. An event without a listener is
// dropped, not queued. The page gets one delivery per event however many ids are registered, as
// the ids are not sent along.
void Shell::emit_to_page(const std::string& event, const Json& payload) {
  if (!view_ || !listeners_.count(event)) return;
  // The payload travels as data (a JSON text argument), never as script source.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  // GLib strings must be valid UTF-8, which dump_json guarantees by replacing bad bytes.
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(dump_json(payload).c_str()));
  webkit_web_view_call_async_javascript_function(
      view_,
      "const d = window.__QB_DISPATCH__; if (typeof d === 'function') d(event, JSON.parse(payload));", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          logger()->warn("event delivery failed: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

// ---- the JSON channel ----------------------------------------------------------------------------------------

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  // Every path returns TRUE, which tells the engine that the reply is taken care of, at once or
  // later.
  auto* shell = static_cast<Shell*>(self);
  // The text is bounded in size and nesting before it is parsed: a script in the page can post anything here.
  Json message;
  std::string refused;  // why a call past the bounds is refused
  std::string named;    // the command such a call names, when it can be read
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // A view into `text`: whatever is needed from it must be copied out before g_free below.
    std::string_view view = text ? text : "";
    BoundedParse parsed = parse_bounded(view);
    if (parsed.ok()) {
      message = std::move(parsed.value);
    } else if (parsed.problem != BoundedParse::Problem::invalid) {
      // Only a text past the bounds gets its reason told. One that is not JSON leaves `message`
      // null and ends as a plain "invalid call", as does a value that is not a string.
      refused = std::move(parsed.reason);
      named = leading_command(view);
    }
    g_free(text);
  }
  bool well_formed = message.is_object() && message.contains("cmd") && message["cmd"].is_string();
  std::string command = well_formed ? message["cmd"].get<std::string>() : named.empty() ? "(invalid)" : named;
  // Made before the checks, so that each refusal below is an answer the page receives.
  auto responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(value), command);
  if (!shell->view_on_app_origin(shell->view_)) {
    responder->reject("calls are only accepted from the application's page");
    return TRUE;
  }
  if (!refused.empty()) {
    responder->reject(named.empty() ? "invalid call: " + refused
                                    : "command " + named + ": invalid argument 'args': " + refused);
    return TRUE;
  }
  if (!well_formed) {
    responder->reject("invalid call");
    return TRUE;
  }
  Invoke call;
  call.command = command;
  // Moved, not copied: nothing walks the arguments recursively on the way to the command.
  call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
  // The label comes from the configuration and not from the message, so the page cannot choose
  // whose grants are checked.
  call.window_label = shell->context_.config.window.label;
  call.responder = std::move(responder);
  shell->dispatch(std::move(call));
  return TRUE;
}

// ---- the byte channel ----------------------------------------------------------------------------------------

void Shell::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // This is the engine's preflight for a cross-origin POST. It is answered with headers alone and
  // starts no command, so it comes before the origin check.
  if (method && std::strcmp(method, "OPTIONS") == 0) return finish_text(request, 204, "", ipc_cors_headers());
  if (!shell->view_on_app_origin(webkit_uri_scheme_request_get_web_view(request)))
    return finish_text(request, 403, "calls are only accepted from the application's page");
  if (!method || std::strcmp(method, "POST") != 0) return finish_text(request, 405, "POST only", ipc_cors_headers());

  // Escapes are kept so that an encoded '&' inside the arguments does not split the query; path
  // and query are each decoded once, below.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return finish_text(request, 400, "invalid address", ipc_cors_headers());
  std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  std::string args_text = query_value(g_uri_get_query(uri), "args");
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  // The getters' strings belong to the parsed address, so they are copied before it is released.
  g_uri_unref(uri);
  // Skips the leading slash: "/notes%3Aadd" names the command "notes:add". A bare "/" gives an
  // empty name and a 404.
  char* decoded = g_uri_unescape_string(path.size() > 1 ? path.c_str() + 1 : "", nullptr);
  std::string command = decoded ? decoded : "";
  g_free(decoded);
  if (host != "localhost" || command.empty()) return finish_text(request, 404, "not found", ipc_cors_headers());

  BoundedParse parsed = parse_bounded(args_text.empty() ? std::string_view("{}") : std::string_view(args_text));
  // From here on failures are JSON envelopes with status 200; the refusals above are plain text
  // with an HTTP error status.
  auto responder = std::make_shared<SchemeResponder>(request, command);
  if (parsed.problem == BoundedParse::Problem::invalid) {
    responder->reject("command " + command + ": the arguments are not valid JSON");
    return;
  }
  if (!parsed.ok()) {
    responder->reject("command " + command + ": invalid argument 'args': " + parsed.reason);
    return;
  }
  Json args = std::move(parsed.value);

  // Read the whole body without blocking the loop, then route the call. The body holds bytes: the page's bridge
  // reads a Blob before posting it. A Blob body would reach this process as a reference to data that only the
  // engine's other processes hold, and the engine crashes reading it (a null blob registry here).
  auto* pending = new PendingBody{shell, command, std::move(args), responder, g_memory_output_stream_new_resizable()};
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {
    // Leaves the sink closed, as the splice would, and the command then gets an empty body.
    g_output_stream_close(pending->sink, nullptr, nullptr);
    return finish_body(pending, true, {});
  }
  g_output_stream_splice_async(
      pending->sink, body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
        std::string text = error ? error->message : "";
        if (error) g_error_free(error);
        // The splice reports failure as -1; zero bytes is a valid, empty body. Ownership of the
        // pending call passes to finish_body.
        finish_body(static_cast<PendingBody*>(data), n >= 0, text);
      },
      pending);
  // The running splice holds its own reference on the stream.
  g_object_unref(body);
}

// ---- the application's scheme: the asset table ---------------------------------------------------------------

void Shell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Sent with the error answers as well as with the files.
  std::vector<std::pair<std::string, std::string>> policy{{"Content-Security-Policy", shell->csp_}};
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = host == "localhost" ? shell->context_.assets.find(path) : nullptr;
  if (!asset) return finish_text(request, 404, "not found", policy);

  // g_malloc(0) returns null, so an empty file gets one byte and the decoder a real pointer.
  auto* plain = static_cast<uint8_t*>(g_malloc(asset->plain_size ? asset->plain_size : 1));
  // Goes in as the room in the buffer and comes back as the bytes written. Longer output fails for
  // lack of room, and shorter output is caught by the comparison below.
  std::size_t plain_size = asset->plain_size;
  if (BrotliDecoderDecompress(asset->size, asset->data, &plain_size, plain) != BROTLI_DECODER_RESULT_SUCCESS ||
      plain_size != asset->plain_size) {
    g_free(plain);
    logger()->error("embedded file {} cannot be decompressed", path);
    return finish_text(request, 500, "the embedded file is damaged", policy);
  }
  // The GBytes takes over the buffer and frees it with g_free, which is why it came from g_malloc.
  GBytes* body = g_bytes_new_take(plain, plain_size);
  std::string type(mime_type(path));
  finish_request(request, 200, type.c_str(), body, policy);
  g_bytes_unref(body);
}

// ---- navigation ------------------------------------------------------------------------------------------------

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Responses are left to the engine's default; the cast below fits only the two navigation kinds.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  std::string prefix = std::string(kAppOrigin) + "/";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Even the application's own address is refused when it would open in another window.
  if (!new_window && uri.compare(0, prefix.size(), prefix) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the application's page (or opening another window) is refused; plugins may act on it.
  NavigationRequest request;
  request.uri = uri;
  request.new_window = new_window;
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  // Settled before the plugins run, so the refusal stands whatever they do or throw.
  webkit_policy_decision_ignore(decision);
  logger()->info("navigation to {} refused", uri);
  for (auto& plugin : shell->plugins_) {
    // A plugin that throws neither keeps the others from being told nor lets its exception escape
    // into GTK's signal code.
    try {
      plugin->on_external_navigation(request, shell->app_);
    } catch (const std::exception& e) {
      logger()->error("plugin {} failed on a navigation: {}", plugin->name(), e.what());
    }
  }
  return TRUE;
}

// Waits for the commit because until then the old document is still there and listening; a load
// that fails earlier must not silence it.
void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has no listeners yet.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(self)->reset_listeners();
}

void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "terminated";
  logger()->error("the page's process ended ({})", why);
  // The application ended this process itself, so it is not started again.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Without its process the window stays blank and deaf to the member: load the page again, which starts a new
  // one (the native side, the audio and the remote have kept running). A page that keeps crashing is left be.
  auto* shell = static_cast<Shell*>(self);
  const auto now = std::chrono::steady_clock::now();
  // Holds the times of the reloads made within the last minute, oldest first. The steady clock
  // keeps the count right when the system time changes.
  auto& recent = shell->page_crashes_;
  while (!recent.empty() && now - recent.front() > std::chrono::minutes(1)) recent.pop_front();
  // With crashes at 0, 10 and 20 seconds the page is loaded again each time; one at 30 finds three
  // entries and is the fourth, hence the added one in the message. Had it come at 65, the entry
  // from 0 would have been dropped and the page loaded again.
  if (recent.size() >= 3) {
    logger()->error("the page's process ended {} times within a minute; the page is not loaded again", recent.size() + 1);
    return;
  }
  recent.push_back(now);
  logger()->warn("loading the page again");
  webkit_web_view_reload(view);
}

}  // namespace framework::detail
