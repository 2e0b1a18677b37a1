// The libcurl transport. Each request uses one easy handle for all its hops: libcurl's own redirect
// following is off, and every Location is resolved, parsed by our URL parser, checked (http/https only) and
// approved by the caller before the next hop connects.
#include "framework/net/transport.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace framework::net {

namespace {

using Clock = std::chrono::steady_clock;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One cookie store per jar file, shared by every transfer that names it, so that concurrent transfers see
// each other's cookies and the file written last holds them all.
class CookieShares {
 public:
  static CookieShares& instance() {
    static auto* shares = new CookieShares();  // never destroyed: transfers may run until the process ends
    return *shares;
  }
  CURLSH* for_jar(const std::filesystem::path& jar) {
    std::lock_guard lock(mutex_);
    auto it = shares_.find(jar.string());
    if (it != shares_.end()) return it->second->share;
    auto entry = std::make_unique<Entry>();
    entry->share = curl_share_init();
    if (!entry->share) return nullptr;
    curl_share_setopt(entry->share, CURLSHOPT_LOCKFUNC, &lock_cb);
    curl_share_setopt(entry->share, CURLSHOPT_UNLOCKFUNC, &unlock_cb);
    curl_share_setopt(entry->share, CURLSHOPT_USERDATA, entry.get());
    curl_share_setopt(entry->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    CURLSH* share = entry->share;
    shares_.emplace(jar.string(), std::move(entry));
    return share;
  }

 private:
  struct Entry {
    CURLSH* share = nullptr;
    std::recursive_mutex mutex;
  };
  static void lock_cb(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<Entry*>(user)->mutex.lock();
  }
  static void unlock_cb(CURL*, curl_lock_data, void* user) { static_cast<Entry*>(user)->mutex.unlock(); }
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> shares_;
};

struct Transfer {
  const Request* request = nullptr;
  Sink* sink = nullptr;
  Url current;
  int max_redirects = 0;
  // Per hop.
  ResponseHead head;
  bool head_delivered = false;
  bool redirect_pending = false;
  bool head_refused = false;
  std::optional<std::string> sink_error;
  // Whole transfer.
  bool stalled = false;
  bool cancelled = false;
  // A bound was passed or a callback threw: the transfer ends with this failure.
  std::optional<std::pair<FailureKind, std::string>> aborted;
  std::size_t head_bytes = 0;
  std::uint64_t body_bytes = 0;
  // Minimum rate: bytes received in the current window, which starts with the response's first byte.
  bool rate_started = false;
  Clock::time_point window_start;
  std::uint64_t window_bytes = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0, last_up = 0;
  // Whole-transfer deadline: from `deadline_start`, the floor plus the time what has gone of the request body
  // and what has arrived of the response bodies earn at the deadline's rate (never what a length announces).
  Clock::time_point deadline_start;
  std::uint64_t sent_bytes = 0;
  std::uint64_t earned_body_bytes = 0;  // the bodies of the hops before this one
  bool past_deadline = false;
  // Request body.
  std::size_t body_offset = 0;
  std::optional<std::string> body_error;

  void reset_hop() {
    earned_body_bytes += body_bytes;
    head = ResponseHead{};
    head_delivered = redirect_pending = head_refused = false;
    sink_error.reset();
    last_down = last_up = 0;
    last_activity = Clock::now();
    head_bytes = 0;
    body_bytes = 0;
    rate_started = false;
    window_bytes = 0;
  }

  void abort(FailureKind kind, std::string_view text) noexcept {
    if (aborted) return;
    try {
      aborted.emplace(kind, std::string(text));
    } catch (...) {
      aborted.emplace(kind, std::string());
    }
  }

  std::chrono::milliseconds allowed_time() const {
    const std::uint64_t rate = request->deadline_bytes_per_second;
    const std::uint64_t bytes = sent_bytes + earned_body_bytes + body_bytes;
    const std::uint64_t scaled = rate == 0 ? 0 : bytes / rate * 1000 + bytes % rate * 1000 / rate;
    return request->deadline_floor + std::chrono::milliseconds(static_cast<std::int64_t>(
                                         std::min<std::uint64_t>(scaled, std::uint64_t{1} << 52)));
  }

  void received(std::size_t n) {
    if (!rate_started) {
      rate_started = true;
      window_start = Clock::now();
    }
    window_bytes += n;
  }
};

// Runs a callback body and turns any exception into the transfer's failure, so that none crosses libcurl's
// C frames (where it would end the process): `failed` is what the callback then answers libcurl.
template <class R, class Fn>
R guarded(Transfer* t, R failed, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    t->abort(FailureKind::Body, "out of memory");
  } catch (const std::exception& e) {
    t->abort(FailureKind::Body, e.what());
  } catch (...) {
    t->abort(FailureKind::Body, "unexpected failure");
  }
  return failed;
}

size_t header_line(Transfer* t, char* data, size_t n) {
  t->last_activity = Clock::now();
  t->received(n);
  std::string_view line(data, n);
  // Interim heads and trailers count with the head of their response.
  t->head_bytes += n;
  if (t->head_bytes > t->request->max_head_bytes) {
    t->abort(t->head_delivered ? FailureKind::Body : FailureKind::Send,
             "response header block larger than " + std::to_string(t->request->max_head_bytes) + " bytes");
    return 0;
  }
  if (t->head_delivered) return n;  // trailers
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line: interim (1xx) heads and redirect hops each start over.
    t->head = ResponseHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') status = status * 10 + (rest[i++] - '0');
      t->head.status = status;
      t->head.reason = std::string(trim(rest.substr(i)));
    }
    return n;
  }
  if (trim(line).empty()) {
    if (t->head.status >= 100 && t->head.status < 200) return n;
    if (t->max_redirects > 0 && is_redirect_status(t->head.status) && t->head.header("location")) {
      t->redirect_pending = true;
      return 0;  // ends this hop without reading its body
    }
    t->head.url = t->current.href();
    t->head_delivered = true;
    if (t->sink->on_head && !t->sink->on_head(t->head)) {
      t->head_refused = true;
      return 0;
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
    t->head.headers.back().value += " ";
    t->head.headers.back().value += std::string(trim(line));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->head.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded<size_t>(t, 0, [&] { return header_line(t, data, size * count); });
}

size_t body_piece(Transfer* t, char* data, size_t n) {
  t->last_activity = Clock::now();
  t->received(n);
  if (!t->head_delivered) return 0;
  t->body_bytes += n;
  if (t->request->max_body_bytes && t->body_bytes > t->request->max_body_bytes) {
    t->abort(FailureKind::Body, "response body larger than " + std::to_string(t->request->max_body_bytes) + " bytes");
    return 0;
  }
  if (t->sink->on_data) {
    Status st = t->sink->on_data(data, n);
    if (!st.ok()) {
      t->sink_error = st.error();
      return 0;
    }
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded<size_t>(t, 0, [&] { return body_piece(t, data, size * count); });
}

size_t request_piece(Transfer* t, char* buffer, size_t cap) {
  t->last_activity = Clock::now();
  if (t->request->body_reader) {
    auto r = t->request->body_reader(buffer, cap);
    if (!r.ok()) {
      t->body_error = r.error();
      return CURL_READFUNC_ABORT;
    }
    const std::size_t n = std::min(r.value(), cap);
    t->sent_bytes += n;
    return n;
  }
  const std::string& body = t->request->body;
  size_t left = body.size() - std::min(t->body_offset, body.size());
  size_t k = std::min(left, cap);
  std::memcpy(buffer, body.data() + t->body_offset, k);
  t->body_offset += k;
  t->sent_bytes += k;
  return k;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded<size_t>(t, CURL_READFUNC_ABORT, [&] { return request_piece(t, buffer, size * count); });
}

int progress(Transfer* t, curl_off_t dlnow, curl_off_t ulnow) {
  if (t->request->cancel && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  auto now = Clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  }
  if (now - t->last_activity > t->request->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  if (const auto allowed = t->allowed_time(); now - t->deadline_start > allowed) {
    t->past_deadline = true;
    t->abort(t->head_delivered ? FailureKind::Body : FailureKind::Send,
             "transfer took longer than " + std::to_string(allowed.count()) + " ms");
    return 1;
  }
  if (t->request->on_tick) {
    Status st = t->request->on_tick();
    if (!st.ok()) {
      t->abort(t->head_delivered ? FailureKind::Body : FailureKind::Send, st.error());
      return 1;
    }
  }
  if (t->rate_started && now - t->window_start >= t->request->rate_window) {
    if (t->window_bytes < t->request->min_rate_bytes) {
      t->abort(t->head_delivered ? FailureKind::Body : FailureKind::Send,
               "transfer too slow: fewer than " + std::to_string(t->request->min_rate_bytes) + " bytes in " +
                   std::to_string(t->request->rate_window.count()) + " ms");
      return 1;
    }
    t->window_start = now;
    t->window_bytes = 0;
  }
  return 0;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  return guarded<int>(t, 1, [&] { return progress(t, dlnow, ulnow); });
}

// The absolute URL that a Location value names, relative to the current URL.
Result<Url> resolve_location(const Url& current, const std::string& location) {
  auto absolute = parse_url(location);
  if (absolute.ok()) return absolute;
  if (absolute.error() != "relative URL without a base") return absolute;
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  std::string href = current.href();
  char* joined = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, href.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK)
    rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &joined, 0);
  std::string out = joined ? joined : "";
  curl_free(joined);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return parse_url(out);
}

Outcome failed(FailureKind kind, std::string text) {
  Outcome o;
  o.failure = kind;
  o.error = std::move(text);
  return o;
}

bool is_http(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
// Idle easy handles of keep-alive requests, each with the connections it left open. A handle serves one
// transfer at a time; curl_easy_reset clears its options but keeps its connections.
class IdleHandles {
 public:
  static IdleHandles& instance() {
    static auto* handles = new IdleHandles();  // never destroyed: transfers may run until the process ends
    return *handles;
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

struct EasyDeleter {
  bool pooled = false;
  void operator()(CURL* h) const {
    if (pooled) IdleHandles::instance().give_back(h);
    else curl_easy_cleanup(h);
  }
};

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ieq(h.name, name)) return &h.value;
  return nullptr;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == 0) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Outcome perform(const Request& request, Sink sink) {
  global_init();
  if (!is_http(request.url)) return failed(FailureKind::Builder, "URL scheme is not allowed");
  for (const auto& h : request.headers)
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return failed(FailureKind::Builder, "invalid HTTP header");
  if (!valid_header_value(request.user_agent)) return failed(FailureKind::Builder, "invalid HTTP header");
  if (request.approve) {
    Status st = request.approve(request.url);
    if (!st.ok()) return failed(FailureKind::Builder, st.error());
  }

  const bool pooled = request.keep_alive && request.cookie_jar.empty();
  std::unique_ptr<CURL, EasyDeleter> easy(pooled ? IdleHandles::instance().take() : curl_easy_init(),
                                          EasyDeleter{pooled});
  if (!easy) return failed(FailureKind::Builder, "unable to create a transfer");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  Transfer t;
  t.request = &request;
  t.sink = &sink;
  t.current = request.url;
  t.max_redirects = request.max_redirects;
  t.deadline_start = request.deadline_from.value_or(Clock::now());

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy's own CONNECT answer must not be taken for the server's response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  if (request.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  std::string ca = request.ca_file.string();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  Slist resolve;
  for (const auto& r : request.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  Slist connect_to;
  for (const auto& c : request.connect_to) connect_to.reset(curl_slist_append(connect_to.release(), c.c_str()));
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  std::string jar = request.cookie_jar.string();
  if (!jar.empty()) {
    if (CURLSH* share = CookieShares::instance().for_jar(request.cookie_jar)) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, jar.c_str());
    curl_easy_setopt(h, CURLOPT_COOKIEJAR, jar.c_str());
  }

  std::string method = request.method;
  bool send_body = request.has_body || static_cast<bool>(request.body_reader);
  std::vector<Header> headers = request.headers;
  const std::string first_origin = request.url.origin();

  for (int hop = 0;; ++hop) {
    t.reset_hop();
    t.body_offset = 0;
    errbuf[0] = 0;
    std::string target = t.current.href_without_fragment();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (send_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_off_t length = -1;
      if (!request.body_reader) length = static_cast<curl_off_t>(request.body.size());
      else if (request.body_length) length = static_cast<curl_off_t>(*request.body_length);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length);
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    Slist list;
    for (const auto& hd : headers) {
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    if (send_body) list.reset(curl_slist_append(list.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (t.cancelled) return failed(FailureKind::Cancelled, "request cancelled");
    if (t.stalled) {
      return failed(t.head_delivered ? FailureKind::Body : FailureKind::Send,
                    "no data received for " + std::to_string(request.stall_timeout.count()) + " ms");
    }
    if (t.aborted) {
      Outcome o = failed(t.aborted->first, t.aborted->second);
      o.past_deadline = t.past_deadline;
      return o;
    }
    if (t.head_refused) {
      Outcome o;
      o.head = std::move(t.head);
      return o;
    }
    if (t.sink_error) return failed(FailureKind::Body, *t.sink_error);
    if (t.body_error) return failed(FailureKind::Send, *t.body_error);
    if (!t.redirect_pending) {
      if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return failed(t.head_delivered ? FailureKind::Body : FailureKind::Send, text);
      }
      if (!t.head_delivered) return failed(FailureKind::Send, "no response");
      Outcome o;
      o.head = std::move(t.head);
      return o;
    }

    // Redirect.
    if (hop + 1 > request.max_redirects) return failed(FailureKind::Redirect, "too many redirects");
    auto next = resolve_location(t.current, *t.head.header("location"));
    if (!next) return failed(FailureKind::Redirect, next.error());
    if (!is_http(next.value())) return failed(FailureKind::Redirect, "URL scheme is not allowed");
    if (request.approve) {
      Status st = request.approve(next.value());
      if (!st.ok()) return failed(FailureKind::Redirect, st.error());
    }
    const int status = t.head.status;
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      if (send_body) {
        send_body = false;
        std::erase_if(headers, [](const Header& hd) {
          return ieq(hd.name, "content-type") || ieq(hd.name, "content-length") ||
                 ieq(hd.name, "content-encoding") || ieq(hd.name, "content-language");
        });
      }
    } else if (send_body && request.body_reader) {
      return failed(FailureKind::Redirect, "a streamed request body cannot be sent again");
    }
    if (next->origin() != first_origin) {
      std::erase_if(headers, [](const Header& hd) {
        return ieq(hd.name, "authorization") || ieq(hd.name, "cookie") || ieq(hd.name, "proxy-authorization");
      });
    }
    t.current = std::move(next).value();
  }
}

namespace {

// The threads transfers run on: each transfer has one to itself for as long as it runs (a transfer blocks its
// thread), and a thread that finished one waits a while for the next instead of ending, since starting a
// thread per request costs more than a small download from a near server. Threads are never joined: a
// transfer may run until the process ends.
class TransferThreads {
 public:
  // A transfer, which answers what to do once its thread is free again (its completion: a caller that starts
  // the next transfer at once then finds this thread waiting instead of starting another).
  using Job = std::function<std::function<void()>()>;

  static TransferThreads& instance() {
    static auto* threads = new TransferThreads();  // never destroyed, as its threads
    return *threads;
  }
  void run(Job job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { serve(); }).detach();
  }

 private:
  static constexpr auto kIdleFor = std::chrono::seconds(30);
  void serve() {
    pthread_setname_np(pthread_self(), "qb-http");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      if (!wake_.wait_for(lock, kIdleFor, [this] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      --idle_;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      std::function<void()> then = job();
      job = nullptr;
      lock.lock();
      ++idle_;
      lock.unlock();
      then();
      then = nullptr;
      lock.lock();
      --idle_;
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;  // threads free for a job
};

// Runs `fn` on a transfer thread and resumes the awaiting coroutine with its result. These wrappers are
// plain functions returning the awaitable (no coroutine frame of their own): g++ 12 mishandles lambdas that
// capture coroutine parameters inside a co_await expression.
template <class T, class Fn>
asio::awaitable<T> on_own_thread(Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(handler);
        auto state = std::make_shared<std::tuple<Fn, decltype(handler), decltype(work)>>(
            std::move(fn), std::move(handler), std::move(work));
        TransferThreads::instance().run([state]() -> std::function<void()> {
          auto out = std::make_shared<T>(std::get<0>(*state)());
          return [state, out] {
            auto& [fn, handler, work] = *state;
            // The work guard travels with the completion and ends on the runtime's own thread: this thread may
            // outlive the runtime, and a guard released here after the awaiting side has finished would count
            // down the work of a context that is gone (or of a new one at the same address).
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), out = std::move(*out), work = std::move(work)]() mutable {
              std::move(handler)(std::move(out));
            });
          };
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Outcome> async_perform(Request request, Sink sink) {
  return on_own_thread<Outcome>(
      [request = std::move(request), sink = std::move(sink)]() mutable { return perform(request, std::move(sink)); });
}

asio::awaitable<Response> async_fetch(Request request, std::function<bool(const ResponseHead&)> keep_body) {
  return on_own_thread<Response>([request = std::move(request), keep_body = std::move(keep_body)]() {
    Response r;
    Sink sink;
    sink.on_head = keep_body;
    sink.on_data = [&r](const char* data, std::size_t size) -> Status {
      r.body.append(data, size);
      return {};
    };
    r.outcome = perform(request, std::move(sink));
    return r;
  });
}

}  // namespace framework::net
