// The page's HTTP plugin: its URL scope, and real requests to servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "cache/test_server.hpp"
#include "framework/loopback_listener.hpp"
#include "plugins/http/http_plugin.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;
using framework::Json;
using framework::UrlPattern;
using framework::plugins::HttpPlugin;
using framework::plugins::HttpScope;

namespace {

// Accepts and counts TCP connections on 127.0.0.1, answering nothing.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    fd_ = qbtest::listen_on_loopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++count_;
          ::close(c);
        }
      }
    });
  }
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

struct Answer {
  bool ok;
  Json value;
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// The plugin driven as the page's wrapper drives it.
struct Client {
  qbtest::TestApp t;
  std::unique_ptr<HttpPlugin> plugin;

  explicit Client(std::vector<UrlPattern> scope, fs::path jar = {}) {
    framework::AppConfig config;
    config.product_name = "QuillBarrow";
    config.version = "1.5.4";
    plugin = std::make_unique<HttpPlugin>(HttpPlugin::Options{std::move(scope), std::move(jar)});
    auto st = plugin->init(t.app, config);
    EXPECT_TRUE(st) << (st ? "" : st.error());
  }

  qbtest::Reply op(const std::string& name, Json args, const std::string* body = nullptr) {
    auto r = std::make_shared<qbtest::WaitingResponder>();
    framework::Invoke call;
    call.command = "http:" + name;
    call.args = std::move(args);
    if (body) call.body = std::make_shared<std::vector<unsigned char>>(body->begin(), body->end());
    call.responder = r;
    plugin->handle(name, std::move(call), t.app);
    return r->wait();
  }

  struct Result {
    bool ok = false;
    std::string error;
    Json head;
    std::string body;
  };
  Result fetch(const std::string& method, const std::string& url, Json headers = Json::array(),
               const std::string* body = nullptr) {
    Result out;
    auto rid = op("fetch", {{"method", method}, {"url", url}, {"headers", headers}}, body);
    if (!rid.ok) return {false, rid.error(), {}, {}};
    auto head = op("fetch_send", {{"rid", rid.value}});
    if (!head.ok) return {false, head.error(), {}, {}};
    auto bytes = op("fetch_read_body", {{"rid", rid.value}});
    if (!bytes.ok) return {false, bytes.error(), {}, {}};
    out.ok = true;
    out.head = head.value;
    for (const auto& b : bytes.value) out.body += static_cast<char>(b.get<int>());
    return out;
  }
};

std::string header_of(const Json& head, const std::string& name) {
  for (const auto& h : head["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return {};
}

}  // namespace

TEST(HttpScope, AdmitsExactlyTheServiceHostsOverTheirSchemes) {
  auto scope = HttpScope::create({{"https", "api.quillbarrow.test", std::nullopt},
                                  {"https", "quillbarrow.test", std::nullopt},
                                  {"https", "www.quillbarrow.test", std::nullopt},
                                  {"http", "localhost", 8080}});
  ASSERT_TRUE(scope) << scope.error();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.quillbarrow.test/api/sounds", true},
      {"https://quillbarrow.test/", true},
      {"https://www.quillbarrow.test/updates/latest.json?check=1", true},
      {"https://API.QuillBarrow.TEST/api/me", true},
      {"https://api.quillbarrow.test:443/api", true},
      {"http://localhost:8080/api/auth/login", true},
      {"http://api.quillbarrow.test/api/sounds", false},  // http on an https host
      {"http://quillbarrow.test/", false},
      {"http://www.quillbarrow.test/", false},
      {"https://other.test/", false},
      {"https://quillbarrow.test.evil.example/", false},  // look-alikes
      {"https://evilquillbarrow.test/", false},
      {"https://api.quillbarrow.test.evil.example/", false},
      {"https://wwwquillbarrow.test/", false},
      {"https://api.quillbarrow.test:8443/", false},
      {"https://api.quillbarrow.test@evil.example/", false},  // userinfo tricks
      {"https://evil.example\\@api.quillbarrow.test/", false},
      {"https://user:pw@api.quillbarrow.test/", false},
      {"https://api.quillbarrow.test./", false},
      {"http://localhost/api", false},
      {"http://localhost:8081/api", false},
      {"https://localhost:8080/api", false},
      {"http://127.0.0.1:8080/api", false},
  };
  for (const auto& c : cases) {
    auto url = framework::net::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(scope->allows(*url), c.allowed) << c.url;
  }
  EXPECT_FALSE(HttpScope::create({{"https", "", std::nullopt}}));
  EXPECT_FALSE(HttpScope::create({{"ftp", "example.test", std::nullopt}}));
}

TEST(HttpPlugin, ARefusedUrlMakesNoConnection) {
  ConnectionCounter server;
  std::string port = std::to_string(server.port());
  Client client({{"http", "127.0.0.1", server.port()}});
  const std::string refused[] = {
      "https://127.0.0.1:" + port + "/",               // another scheme
      "http://localhost:" + port + "/",                // another host name for the same address
      "http://user:secret@127.0.0.1:" + port + "/",    // userinfo
      "http://other.test@127.0.0.1:" + port + "/",
      "file:///etc/passwd",
      "not a url",
  };
  for (const auto& url : refused) {
    auto r = client.fetch("GET", url);
    EXPECT_FALSE(r.ok) << url;
  }
  EXPECT_EQ(server.count(), 0);
  auto allowed = client.fetch("GET", "http://127.0.0.1:" + port + "/");
  EXPECT_FALSE(allowed.ok);  // the counter answers nothing
  for (int i = 0; i < 100 && server.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.count(), 1);
}

TEST(HttpPlugin, JsonRequestAndAnswer) {
  qbtest::TestServer server([](const qbtest::HttpRequest& req, qbtest::Connection& c) {
    Json echo = {{"method", req.method},
                 {"target", req.target},
                 {"body", req.body},
                 {"authorization", req.header("Authorization") ? *req.header("Authorization") : ""},
                 {"contentType", req.header("Content-Type") ? *req.header("Content-Type") : ""},
                 {"userAgent", req.header("User-Agent") ? *req.header("User-Agent") : ""}};
    c.respond(201, "Created", echo.dump(), {{"Content-Type", "application/json"}, {"X-Note", "caf\xe9"}});
  });
  Client client({{"http", "127.0.0.1", server.port()}});
  std::string body = R"({"name":"Cloche é","tags":["a"]})";
  auto r = client.fetch("post", server.url("/api/sounds/3/details"),
                        Json::array({Json::array({"accept", "application/json"}),
                                     Json::array({"authorization", "Bearer tok"}),
                                     Json::array({"content-type", "application/json"}),
                                     Json::array({"content-length", "1"}),  // ignored: set by the transport
                                     Json::array({"host", "evil.test"})}),
                        &body);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.head["status"], 201);
  EXPECT_EQ(r.head["statusText"], "Created");
  EXPECT_EQ(r.head["url"], server.url("/api/sounds/3/details"));
  EXPECT_EQ(header_of(r.head, "content-type"), "application/json");
  EXPECT_EQ(header_of(r.head, "x-note"), "café");  // header bytes read as ISO-8859-1
  Json echo = Json::parse(r.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/api/sounds/3/details");
  EXPECT_EQ(echo["body"], body);
  EXPECT_EQ(echo["authorization"], "Bearer tok");
  EXPECT_EQ(echo["contentType"], "application/json");
  EXPECT_EQ(echo["userAgent"], "QuillBarrow/1.5.4");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*server.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));

  // Methods without a body.
  for (const char* method : {"GET", "DELETE", "PUT", "PATCH"}) {
    auto m = client.fetch(method, server.url("/api/favorites/4"));
    ASSERT_TRUE(m.ok) << method << ": " << m.error;
    EXPECT_EQ(Json::parse(m.body)["method"], method);
  }
}

TEST(HttpPlugin, MultipartUploadArrivesByteExact) {
  qbtest::TestServer server([](const qbtest::HttpRequest&, qbtest::Connection& c) {
    c.respond(200, "OK", R"({"sound":{"id":9}})", {{"Content-Type", "application/json"}});
  });
  Client client({{"http", "127.0.0.1", server.port()}});

  std::string file(20u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : file) ch = static_cast<char>(rng());
  const std::string boundary = "----QuillBarrowFormBoundary0123456789abcdef";
  std::string metadata = R"({"name":"Cloche","categoryId":null,"tags":[],"volume":100})";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"cloche é.mp3\"\r\n"
                     "Content-Type: audio/mpeg\r\n\r\n" +
                     file + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata + "\r\n--" +
                     boundary + "--\r\n";
  auto r = client.fetch("POST", server.url("/api/sounds"),
                        Json::array({Json::array({"content-type", "multipart/form-data; boundary=" + boundary})}),
                        &body);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.head["status"], 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(*got.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(*got.header("Content-Length"), std::to_string(body.size()));
  ASSERT_EQ(got.body.size(), body.size());
  EXPECT_TRUE(got.body == body);

  // The parts as the server reads them.
  std::vector<std::pair<std::string, std::string>> parts;  // head, content
  std::string delimiter = "--" + boundary;
  std::size_t pos = got.body.find(delimiter);
  while (pos != std::string::npos) {
    std::size_t start = pos + delimiter.size();
    if (got.body.compare(start, 2, "--") == 0) break;
    std::size_t head_end = got.body.find("\r\n\r\n", start);
    std::size_t next = got.body.find("\r\n" + delimiter, head_end);
    parts.emplace_back(got.body.substr(start + 2, head_end - start - 2), got.body.substr(head_end + 4, next - head_end - 4));
    pos = next + 2;
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first,
            "Content-Disposition: form-data; name=\"audio\"; filename=\"cloche é.mp3\"\r\nContent-Type: audio/mpeg");
  EXPECT_TRUE(parts[0].second == file);
  EXPECT_EQ(parts[1].first, "Content-Disposition: form-data; name=\"metadata\"");
  EXPECT_EQ(parts[1].second, metadata);
}

TEST(HttpPlugin, RedirectsAreFollowedOnlyWithinTheScope) {
  ConnectionCounter outside;
  std::string outside_url = "http://127.0.0.1:" + std::to_string(outside.port()) + "/stolen";
  qbtest::TestServer server([&](const qbtest::HttpRequest& req, qbtest::Connection& c) {
    if (req.target == "/hop") c.respond(302, "Found", "", {{"Location", "/final"}});
    else if (req.target == "/away") c.respond(302, "Found", "", {{"Location", outside_url}});
    else c.respond(200, "OK", "final", {{"Content-Type", "text/plain"}});
  });
  Client client({{"http", "127.0.0.1", server.port()}});
  auto followed = client.fetch("GET", server.url("/hop"));
  ASSERT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(followed.body, "final");
  EXPECT_EQ(followed.head["url"], server.url("/final"));

  auto refused = client.fetch("GET", server.url("/away"));
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("not allowed on the configured scope"), std::string::npos) << refused.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(outside.count(), 0);
}

TEST(HttpPlugin, CookiesPersistAcrossARestartInAnOwnerOnlyJar) {
  qbtest::TestServer server([](const qbtest::HttpRequest& req, qbtest::Connection& c) {
    if (req.target == "/login")
      c.respond(200, "OK", "", {{"Set-Cookie", "sid=abc123; Max-Age=3600; Path=/; HttpOnly"}});
    else
      c.respond(200, "OK", req.header("Cookie") ? *req.header("Cookie") : "", {{"Content-Type", "text/plain"}});
  });
  std::vector<UrlPattern> scope = {{"http", "127.0.0.1", server.port()}};
  fs::path jar;
  qbtest::TempDir second_home;
  {
    Client first(scope);
    jar = first.plugin->cookie_jar();
    EXPECT_EQ(jar, first.t.dir.path() / "data" / ".cookies");
    auto login = first.fetch("GET", server.url("/login"));
    ASSERT_TRUE(login.ok) << login.error;
    EXPECT_EQ(header_of(login.head, "set-cookie"), "");  // never shown to the page
    EXPECT_EQ(first.fetch("GET", server.url("/me")).body, "sid=abc123");
    struct stat st {};
    ASSERT_EQ(::stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The next run: a new application whose jar file is this one (a fresh path, so nothing is shared in
    // memory with the first instance).
    fs::create_directories(second_home.path());
    fs::copy_file(jar, second_home.path() / ".cookies");
  }
  Client second(scope, second_home.path() / ".cookies");
  auto me = second.fetch("GET", server.url("/me"));
  ASSERT_TRUE(me.ok) << me.error;
  EXPECT_EQ(me.body, "sid=abc123");
}

TEST(HttpPlugin, CancelEndsAPendingRequest) {
  qbtest::TestServer server([](const qbtest::HttpRequest&, qbtest::Connection& c) {
    c.pause(std::chrono::seconds(20));
    c.respond(200, "OK", "late");
  });
  Client client({{"http", "127.0.0.1", server.port()}});
  auto rid = client.op("fetch", {{"method", "GET"}, {"url", server.url("/slow")}});
  ASSERT_TRUE(rid.ok);
  auto pending = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke send;
  send.args = {{"rid", rid.value}};
  send.responder = pending;
  client.plugin->handle("fetch_send", std::move(send), client.t.app);
  for (int i = 0; i < 200 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client.op("fetch_cancel", {{"rid", rid.value}}).ok);
  auto r = pending->wait(std::chrono::seconds(10));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "request cancelled");
  EXPECT_FALSE(client.op("fetch_read_body", {{"rid", rid.value}}).ok);  // forgotten
  EXPECT_TRUE(client.op("fetch_cancel", {{"rid", rid.value}}).ok);      // cancelling again is harmless
}

TEST(HttpPlugin, MalformedCallsAreRefusedBeforeSending) {
  qbtest::TestServer server([](const qbtest::HttpRequest&, qbtest::Connection& c) { c.respond(200, "OK", "x"); });
  Client client({{"http", "127.0.0.1", server.port()}});
  std::string body = "x";
  EXPECT_FALSE(client.op("fetch", {{"method", "GET"}, {"url", server.url("/")}}, &body).ok);
  EXPECT_FALSE(client.op("fetch", {{"method", "TRACE"}, {"url", server.url("/")}}).ok);
  EXPECT_FALSE(client.op("fetch", {{"url", server.url("/")}}).ok);
  EXPECT_FALSE(client.op("fetch", {{"method", "GET"},
                                   {"url", server.url("/")},
                                   {"headers", Json::array({Json::array({"x-a", "1\r\nX-Injected: 1"})})}})
                   .ok);
  EXPECT_FALSE(client.op("fetch_send", {{"rid", 999}}).ok);
  auto rid = client.op("fetch", {{"method", "GET"}, {"url", server.url("/")}});
  ASSERT_TRUE(rid.ok);
  EXPECT_FALSE(client.op("fetch_read_body", {{"rid", rid.value}}).ok);  // not sent yet
  ASSERT_TRUE(client.op("fetch_send", {{"rid", rid.value}}).ok);
  EXPECT_FALSE(client.op("fetch_send", {{"rid", rid.value}}).ok);  // sent once only
  ASSERT_TRUE(client.op("fetch_cancel_body", {{"rid", rid.value}}).ok);
  EXPECT_FALSE(client.op("fetch_read_body", {{"rid", rid.value}}).ok);
  EXPECT_EQ(server.request_count(), 1u);
}
