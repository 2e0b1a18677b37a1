// Hostile servers on 127.0.0.1: endless bodies and header blocks, a gzip bomb, trickles, oversized sounds and
// backups, a body larger than the free disk space, redirect tricks. For each case the call answers its error,
// the process runs on (the next call succeeds), no partial file is left, and the resident high-water mark stays
// under a generous bound (what an unbounded read would pass many times over).
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>

#include "cache/database.hpp"
#include "cache/downloads.hpp"
#include "cache/sounds.hpp"
#include "cache/sync.hpp"
#include "cache_test_util.hpp"
#include "framework/net/transport.hpp"
#include "plugins/http/http_plugin.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = framework::net;
using namespace quillbarrow_lib::cache;
using namespace std::chrono_literals;
using framework::Json;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

constexpr std::uint64_t kMiB = 1 << 20;

// The process's resident high-water mark (VmHWM), in bytes.
std::uint64_t peak_resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string gzip_of_zeros(std::uint64_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(kMiB, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::uint64_t fed = 0; fed < size; fed += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = fed + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Writes until the client hangs up.
void write_forever(Connection& c, const std::string& piece) {
  while (c.write(piece)) {}
}

// A byte (or a short header line) every 50 ms until the client hangs up.
void trickle(Connection& c, const std::string& piece) {
  for (int i = 0; i < 2000 && c.write(piece); ++i) c.pause(50ms);
}

// The scripted hostile behaviours, by path; "/ok" answers normally.
void hostile(const HttpRequest& r, Connection& c, std::uint64_t announced) {
  const std::string& t = r.target;
  if (t == "/ok") {
    c.respond(200, "OK", "a fine body");
  } else if (t == "/endless-body") {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    write_forever(c, std::string(64 * 1024, 'x'));
  } else if (t == "/announced") {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n");
    write_forever(c, std::string(64 * 1024, 'x'));
  } else if (t == "/endless-headers") {
    c.write("HTTP/1.1 200 OK\r\n");
    write_forever(c, "X-Padding: " + std::string(1000, 'a') + "\r\n");
  } else if (t == "/trickle-body") {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    trickle(c, "x");
  } else if (t == "/trickle-headers") {
    c.write("HTTP/1.1 200 OK\r\n");
    trickle(c, "X-A: b\r\n");
  } else if (t == "/redirect-loop") {
    c.respond(302, "Found", "", {{"Location", "/redirect-loop"}});
  } else if (t == "/redirect-file") {
    c.respond(302, "Found", "", {{"Location", "file:///etc/passwd"}});
  } else if (t == "/redirect-ftp") {
    c.respond(302, "Found", "", {{"Location", "ftp://127.0.0.1/archive"}});
  } else {
    c.respond(404, "Not Found", "");
  }
}

FetchOptions quick_options() {
  FetchOptions o;
  o.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  o.rate_window = 300ms;  // the trickles send far less than 1 KiB in that time
  return o;
}

struct Case {
  const char* path;
  std::string error;  // "<url>" stands for the case's URL
};

std::string expected(const Case& c, const TestServer& server) {
  std::string e = c.error;
  auto at = e.find("<url>");
  if (at != std::string::npos) e.replace(at, 5, server.url(c.path));
  return e;
}

const Case kTransportCases[] = {
    {"/endless-headers", "error sending request for url (<url>)"},
    {"/trickle-headers", "error sending request for url (<url>)"},
    {"/trickle-body", "request or response body error"},
    {"/redirect-loop", "error following redirect for url (<url>)"},
    {"/redirect-file", "error following redirect for url (<url>)"},
    {"/redirect-ftp", "error following redirect for url (<url>)"},
};

TEST(HostileServer, BackupDownloadsFailCleanlyAndLeaveTheFileAsItWas) {
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  TestServer server([](const HttpRequest& r, Connection& c) { hostile(r, c, 64 * kMiB); });
  const fs::path target = dir.path() / "backup.zip";
  qbtest::write_text(target, "the previous archive");
  std::vector<Case> cases(std::begin(kTransportCases), std::end(kTransportCases));
  cases.push_back({"/endless-body", "Fichier trop volumineux : plus de 8 Mio"});
  cases.push_back({"/announced", "Fichier trop volumineux : plus de 8 Mio"});
  for (const auto& c : cases) {
    FetchOptions options = quick_options();
    options.max_bytes = 8 * kMiB;
    auto r = qbtest::run(runtime, download_authenticated_file(runtime, server.url(c.path), "t", target, options));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), expected(c, server)) << c.path;
    EXPECT_EQ(qbtest::read_text(target), "the previous archive") << c.path;
    EXPECT_EQ(qbtest::names_in(dir.path()), (std::set<std::string>{"backup.zip"})) << c.path;
    EXPECT_LT(peak_resident(), 200 * kMiB) << c.path;
  }
  // The default bound of an archive is far above any real one; the same server's good answer still lands.
  auto ok = qbtest::run(runtime, download_authenticated_file(runtime, server.url("/ok"), "t", target, quick_options()));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(qbtest::read_text(target), "a fine body");
}

TEST(HostileServer, ABodyLargerThanTheFreeSpaceIsRefusedBeforeItIsWritten) {
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const std::uint64_t free_space = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  TestServer server([&](const HttpRequest& r, Connection& c) { hostile(r, c, free_space); });
  const fs::path target = dir.path() / "backup.zip";
  FetchOptions options = quick_options();
  options.max_bytes = ~std::uint64_t{0};
  auto r = qbtest::run(runtime, download_authenticated_file(runtime, server.url("/announced"), "t", target, options));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Espace disque insuffisant pour enregistrer le fichier");
  EXPECT_TRUE(qbtest::names_in(dir.path()).empty());
  EXPECT_EQ(server.request_count(), 1u);  // not retried
}

TEST(HostileServer, SoundDownloadsAreBoundedAndLeaveNothingBehind) {
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  auto paths = init_cache(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  ASSERT_TRUE(apply_sync_delta(*paths, Json::parse(R"({"sounds":[{"id":5}]})")).ok());
  // Announced above the default bound (uploads stop at 25 MiB; the bound is 256 MiB).
  TestServer server([](const HttpRequest& r, Connection& c) { hostile(r, c, 300 * kMiB); });
  const std::string sum = qbtest::sha256_hex("a fine body");
  std::vector<Case> cases(std::begin(kTransportCases), std::end(kTransportCases));
  cases.push_back({"/announced", "Fichier trop volumineux : plus de 256 Mio"});
  cases.push_back({"/endless-body", "Fichier trop volumineux : plus de 8 Mio"});
  for (const auto& c : cases) {
    FetchOptions options = quick_options();
    if (std::string(c.path) == "/endless-body") options.max_bytes = 8 * kMiB;
    auto r = qbtest::run(runtime, cache_sound(runtime, *paths, 5, server.url(c.path), std::nullopt, sum, options,
                                              kBusyTimeout));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), expected(c, server)) << c.path;
    EXPECT_TRUE(qbtest::names_in(paths->audio_dir).empty()) << c.path;
    EXPECT_LT(peak_resident(), 200 * kMiB) << c.path;
  }
  auto ok = qbtest::run(runtime, cache_sound(runtime, *paths, 5, server.url("/ok"), std::nullopt, sum,
                                             quick_options(), kBusyTimeout));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(qbtest::read_text(ok.value()), "a fine body");
}

// The page's HTTP plugin keeps bodies in memory: the decoded size is bounded as it arrives.
TEST(HostileServer, ThePagesRequestsAreBoundedAfterDecoding) {
  const std::string bomb = gzip_of_zeros(320 * kMiB);
  ASSERT_LT(bomb.size(), 2 * kMiB);
  TestServer server([&](const HttpRequest& r, Connection& c) {
    if (r.target == "/bomb") c.respond(200, "OK", bomb, {{"Content-Encoding", "gzip"}});
    else hostile(r, c, 0);
  });
  qbtest::TestApp t;
  framework::plugins::HttpPlugin::Options options;
  options.scope = std::vector<framework::UrlPattern>{{"http", "127.0.0.1", server.port()}};
  options.cookie_jar = t.dir.path() / ".cookies";
  options.rate_window = 300ms;
  framework::plugins::HttpPlugin plugin(options);
  framework::AppConfig config;
  config.product_name = "QuillBarrow";
  config.version = "1.5.4";
  ASSERT_TRUE(plugin.init(t.app, config).ok());
  auto op = [&](const std::string& name, Json args) {
    auto r = std::make_shared<qbtest::WaitingResponder>();
    framework::Invoke call;
    call.command = "http:" + name;
    call.args = std::move(args);
    call.responder = r;
    plugin.handle(name, std::move(call), t.app);
    return r->wait(120s);
  };
  auto fetch = [&](const std::string& path) {
    auto rid = op("fetch", {{"method", "GET"}, {"url", server.url(path)}, {"headers", Json::array()}});
    EXPECT_TRUE(rid.ok) << rid.error();
    auto head = op("fetch_send", {{"rid", rid.value}});
    if (!head.ok) return head;
    return op("fetch_read_body", {{"rid", rid.value}});
  };
  const Case cases[] = {
      {"/bomb", "response body larger than 134217728 bytes"},
      {"/endless-body", "response body larger than 134217728 bytes"},
      {"/endless-headers", "response header block larger than 262144 bytes"},
      {"/trickle-body", "transfer too slow: fewer than 1024 bytes in 300 ms"},
      {"/redirect-file", "URL scheme is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.path);
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
    // 128 MiB held at most, plus the string's growth: far below the 320 MiB (and its copy) of an unbounded read.
    EXPECT_LT(peak_resident(), 450 * kMiB) << c.path;
  }
  auto ok = fetch("/ok");
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_EQ(ok.value.size(), std::string("a fine body").size());
}

// No exception thrown in a sink ever crosses libcurl's frames: the transfer fails with its text instead.
TEST(HostileServer, AnExceptionInASinkFailsTheTransfer) {
  TestServer server([](const HttpRequest& r, Connection& c) { hostile(r, c, 0); });
  struct Row {
    const char* what;
    std::function<void(net::Sink&)> arrange;
    net::FailureKind failure;
    std::string error;
  };
  const Row rows[] = {
      {"out of memory in the body sink",
       [](net::Sink& s) { s.on_data = [](const char*, std::size_t) -> framework::Status { throw std::bad_alloc(); }; },
       net::FailureKind::Body, "out of memory"},
      {"another exception in the head callback",
       [](net::Sink& s) { s.on_head = [](const net::ResponseHead&) -> bool { throw std::runtime_error("head refused"); }; },
       net::FailureKind::Body, "head refused"},
  };
  for (const auto& r : rows) {
    net::Request request;
    request.url = *net::parse_url(server.url("/endless-body"));
    net::Sink sink;
    r.arrange(sink);
    net::Outcome outcome = net::perform(request, std::move(sink));
    EXPECT_EQ(outcome.failure, r.failure) << r.what;
    EXPECT_EQ(outcome.error, r.error) << r.what;
  }
  net::Request request;
  request.url = *net::parse_url(server.url("/ok"));
  EXPECT_TRUE(net::perform(request, net::Sink{}).ok());
}

}  // namespace
