/*
 * Carries a page's HTTP request from checked arguments to a stored answer, over separate calls
 * joined by a numeric id. create validates and stores a Pending entry, send starts a coroutine
 * that fetches and fills it, and read_body or cancel takes it out. mutex_ guards the map and the
 * entries' states, since the coroutine finishes on the runtime's executor while other calls may
 * come in. init has to run first, because it sets the scope, user agent and cookie jar path that
 * create copies into a request.
 */
#include "plugins/http/http_plugin.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "framework/args.hpp"
#include "framework/net/transport.hpp"

namespace framework::plugins {

namespace fs = std::filesystem;

namespace {

// Requests kept at once (created, in flight, or answered with an unread body).
constexpr std::size_t kMaxPending = 256;

// Headers the transport sets itself; the page's values are ignored, as a browser does.
bool forbidden_header(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* names[] = {"host",    "content-length", "transfer-encoding", "connection", "keep-alive",
                                "expect",  "te",             "trailer",           "upgrade",    "accept-encoding",
                                "cookie",  "cookie2",        "proxy-authorization"};
  for (const char* n : names)
    if (name == n) return true;
  return name.rfind("proxy-", 0) == 0;
}

// Header bytes as text: each byte is one character (ISO-8859-1), as the page's Headers expect.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    // Bytes below 0x80 are the same in both encodings; the others become two bytes. 0xE9 gives
    // 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Creates the cookie jar with owner-only permissions (libcurl keeps an existing file's mode when it
// rewrites the jar).
Status prepare_cookie_jar(const fs::path& jar) {
  std::error_code ec;
  fs::create_directories(jar.parent_path(), ec);
  if (ec) return fail("cannot create " + jar.parent_path().string() + ": " + ec.message());
  // Without O_TRUNC, cookies already saved stay; O_NOFOLLOW makes the open fail if the last part
  // of the path is a symbolic link. The mode given here applies only to a new file, hence the
  // fchmod after it.
  int fd = ::open(jar.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open the cookie jar " + jar.string() + ": " + std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  ::close(fd);
  if (rc != 0) return fail("cannot protect the cookie jar " + jar.string() + ": " + std::strerror(errno));
  return {};
}

// Accepts any letter case and answers the upper-case form, on which create relies when it compares
// methods; the error quotes the page's own spelling.
Result<std::string> method_of(const Args& args) {
  auto m = args.text("method");
  if (!m) return m;
  std::string method = *m;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  static const char* allowed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (const char* a : allowed)
    if (method == a) return method;
  return args.invalid("method", "unsupported method " + *m);
}

}  // namespace

// One request, from create until its answer is read or it is dropped. It is shared, because the
// coroutine in send goes on using it after cancel has removed it from the map. The cancel flag has
// its own shared pointer, which the transport's request also holds.
struct HttpPlugin::Pending {
  enum class State { Created, Sending, Answered };
  State state = State::Created;
  net::Request request;
  std::shared_ptr<const std::vector<unsigned char>> body;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::string response_body;
};

Status HttpPlugin::init(AppHandle app, const AppConfig& config) {
  net::global_init();
  // Patterns in the options replace the configured ones entirely. One that is invalid makes init
  // fail, so no request is checked against half a scope.
  auto scope = HttpScope::create(options_.scope ? *options_.scope : config.scopes.http_allow);
  if (!scope) return std::move(scope).take_error();
  scope_ = std::move(*scope);
  if (!config.product_name.empty()) user_agent_ = config.product_name + "/" + config.version;
  if (options_.cookie_jar.empty()) options_.cookie_jar = app.paths().local_data / ".cookies";
  return prepare_cookie_jar(options_.cookie_jar);
}

void HttpPlugin::handle(const std::string& operation, Invoke call, AppHandle app) {
  if (operation == "fetch") create(call);
  else if (operation == "fetch_send") send(call, app);
  else if (operation == "fetch_read_body") read_body(call);
  else if (operation == "fetch_cancel") cancel(call, false);
  else if (operation == "fetch_cancel_body") cancel(call, true);
  else call.responder->reject("unknown operation http:" + operation);
}

void HttpPlugin::create(Invoke& call) {
  auto& r = *call.responder;
  Args args(call.args, "http:fetch");
  auto method = method_of(args);
  if (!method) return (void)r.reject(method.error());
  auto text = args.text("url");
  if (!text) return (void)r.reject(text.error());
  auto url = net::parse_url(*text);
  if (!url) return (void)r.reject("invalid URL " + *text + ": " + url.error());
  if (auto allowed = scope_.check(*url); !allowed) return (void)r.reject(allowed.error());

  auto p = std::make_shared<Pending>();
  net::Request& req = p->request;
  req.method = *method;
  req.url = std::move(*url);
  req.user_agent = user_agent_;
  req.decode_content = true;
  req.max_body_bytes = options_.max_body_bytes;
  req.rate_window = options_.rate_window;
  req.deadline_floor = options_.deadline_floor;
  req.deadline_bytes_per_second = options_.deadline_bytes_per_second;
  req.cookie_jar = options_.cookie_jar;
  req.ca_file = options_.ca_file;
  req.connect_to = options_.connect_to;
  req.cancel = p->cancel;
  // A copy of the scope travels with the request, so the transport can test further URLs, such as
  // redirect targets, without reaching into the plugin.
  req.approve = [scope = scope_](const net::Url& u) { return scope.check(u); };

  bool has_accept = false;
  auto headers = call.args.find("headers");
  if (headers != call.args.end() && !headers->is_null()) {
    if (!headers->is_array()) return (void)r.reject(args.invalid("headers", "expected [[name, value]…]").message);
    for (const auto& h : *headers) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return (void)r.reject(args.invalid("headers", "expected [[name, value]…]").message);
      std::string name = h[0].get<std::string>(), value = h[1].get<std::string>();
      if (!net::valid_header_name(name) || !net::valid_header_value(value))
        return (void)r.reject("invalid HTTP header " + h[0].dump());
      // Dropped silently, but only after validation, so a malformed value is refused even under a
      // forbidden name.
      if (forbidden_header(name)) continue;
      if (name.size() == 6 && strncasecmp(name.c_str(), "accept", 6) == 0) has_accept = true;
      req.headers.push_back({std::move(name), std::move(value)});
    }
  }
  if (!has_accept) req.headers.push_back({"Accept", "*/*"});

  bool bodiless = req.method == "GET" || req.method == "HEAD";
  if (call.body && !call.body->empty()) {
    if (bodiless) return (void)r.reject("a " + req.method + " request cannot have a body");
    // The body is read from the call's buffer as it goes out: hundreds of MiB are never copied.
    p->body = call.body;
    // The position is shared because send copies the request, and the reader with it. A 10-byte
    // body read 4 bytes at a time gives 4, 4, 2 and then 0.
    auto offset = std::make_shared<std::size_t>(0);
    req.body_reader = [body = call.body, offset](char* buffer, std::size_t capacity) -> Result<std::size_t> {
      std::size_t n = std::min(capacity, body->size() - *offset);
      std::memcpy(buffer, body->data() + *offset, n);
      *offset += n;
      return n;
    };
    req.body_length = call.body->size();
  } else if (!bodiless && req.method != "DELETE" && req.method != "OPTIONS") {
    req.has_body = true;  // an empty body: "Content-Length: 0"
  }

  std::uint64_t rid;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kMaxPending) {
      // Requests a page abandoned (a reload between two steps) must not block the next ones: the oldest
      // one that is not on the network gives way.
      auto idle = std::find_if(pending_.begin(), pending_.end(),
                               [](const auto& e) { return e.second->state != Pending::State::Sending; });
      if (idle == pending_.end()) return (void)r.reject("too many open HTTP requests");
      pending_.erase(idle);
    }
    rid = ++last_rid_;
    pending_[rid] = std::move(p);
  }
  r.resolve(rid);
}

// The caller must hold mutex_, as the map is read without locking here. An id that was already
// read, cancelled or pushed out fails just like one never given.
Result<std::shared_ptr<HttpPlugin::Pending>> HttpPlugin::find(const Invoke& call, std::uint64_t* rid) {
  Args args(call.args, call.command.empty() ? "http" : call.command);
  auto id = args.integer("rid");
  if (!id) return std::move(id).take_error();
  *rid = static_cast<std::uint64_t>(*id);
  auto it = pending_.find(*rid);
  if (it == pending_.end()) return fail("unknown HTTP request " + std::to_string(*id));
  return it->second;
}

void HttpPlugin::send(Invoke& call, AppHandle app) {
  auto responder = call.responder;
  std::shared_ptr<Pending> p;
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = find(call, &rid);
    if (!found) return (void)responder->reject(found.error());
    p = *found;
    if (p->state != Pending::State::Created) return (void)responder->reject("the HTTP request was already sent");
    // Set under the same lock as the test, so of two sends for one id only the first starts a
    // fetch. It also keeps create from dropping the entry to make room.
    p->state = Pending::State::Sending;
  }
  asio::co_spawn(
      app.runtime().executor(),
      [this, p, rid, responder]() -> asio::awaitable<void> {
        net::Request request = p->request;
        net::Response response = co_await net::async_fetch(std::move(request));
        std::lock_guard lock(mutex_);
        auto it = pending_.find(rid);
        // A cancel during the transfer has removed the entry, so even an answer that arrived whole
        // is rejected as cancelled. A failed fetch removes its own entry, and its id is then
        // unknown.
        bool live = it != pending_.end() && it->second == p && !p->cancel->load();
        if (!response.outcome.ok() || !live) {
          if (live) pending_.erase(it);
          bool cancelled = !live || response.outcome.failure == net::FailureKind::Cancelled;
          responder->reject(cancelled ? std::string("request cancelled") : response.outcome.error);
          co_return;
        }
        const net::ResponseHead& head = response.outcome.head;
        Json headers = Json::array();
        for (const auto& h : head.headers) {
          // Cookies stay in the jar: the page never sees them, as in a browser.
          if (strcasecmp(h.name.c_str(), "set-cookie") == 0 || strcasecmp(h.name.c_str(), "set-cookie2") == 0) continue;
          headers.push_back(Json::array({latin1_to_utf8(h.name), latin1_to_utf8(h.value)}));
        }
        Json answer = Json::object();
        answer["status"] = head.status;
        answer["statusText"] = latin1_to_utf8(head.reason);
        answer["url"] = head.url;
        answer["headers"] = std::move(headers);
        p->response_body = std::move(response.body);
        p->body.reset();
        p->state = Pending::State::Answered;
        responder->resolve(std::move(answer));
      },
      asio::detached);
}

// An answer can be read once: the entry leaves the map under the lock, while p keeps the body
// alive. The copy into bytes then runs unlocked, so a large body does not hold up other requests.
void HttpPlugin::read_body(Invoke& call) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t rid = 0;
    auto found = find(call, &rid);
    if (!found) return (void)call.responder->reject(found.error());
    if ((*found)->state != Pending::State::Answered)
      return (void)call.responder->reject("the HTTP response has not arrived yet");
    p = *found;
    pending_.erase(rid);
  }
  const std::string& body = p->response_body;
  call.responder->resolve_bytes(std::vector<unsigned char>(body.begin(), body.end()));
}

void HttpPlugin::cancel(Invoke& call, bool body_only) {
  {
    std::lock_guard lock(mutex_);
    std::uint64_t rid = 0;
    auto found = find(call, &rid);
    if (found) {
      auto p = *found;
      // Dropping only the body has no effect before the answer has arrived. A full cancel sets the
      // flag for the transport and removes the entry, and from its absence send's coroutine learns
      // that it must reject.
      if (!body_only || p->state == Pending::State::Answered) {
        p->cancel->store(true);
        pending_.erase(rid);
      }
    }
  }
  // Cancelling a request that has already ended is not an error.
  call.responder->resolve(nullptr);
}

}  // namespace framework::plugins
