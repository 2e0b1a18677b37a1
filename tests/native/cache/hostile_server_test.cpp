// Hostile servers on 127.0.0.1: endless bodies and header blocks, a gzip bomb, trickles, oversized sounds and
// backups, a body larger than the free disk space, redirect tricks. For each case the call answers its error,
// the process runs on (the next call succeeds), no partial file is left, and the resident high-water mark stays
// under a generous bound (what an unbounded read would pass many times over).
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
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

// Retries without their waits.
FetchOptions without_waits() {
  FetchOptions o;
  o.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  return o;
}

FetchOptions quick_options() {
  FetchOptions o = without_waits();
  o.rate_window = 300ms;  // the trickles send far less than 1 KiB in that time
  return o;
}

// The page's HTTP plugin allowed to reach `server`, with the rate window shortened as above.
framework::plugins::HttpPlugin::Options page_plugin_options(const TestServer& server, const qbtest::TestApp& t) {
  framework::plugins::HttpPlugin::Options options;
  options.scope = std::vector<framework::UrlPattern>{{"http", "127.0.0.1", server.port()}};
  options.cookie_jar = t.dir.path() / ".cookies";
  options.rate_window = 300ms;
  return options;
}

// One operation of the plugin, as the page calls it, and its answer.
qbtest::Reply plugin_op(framework::plugins::HttpPlugin& plugin, framework::AppHandle app, const std::string& name,
                        Json args) {
  auto responder = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke call;
  call.command = "http:" + name;
  call.args = std::move(args);
  call.responder = responder;
  plugin.handle(name, std::move(call), app);
  return responder->wait(120s);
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
  // Announced just above what the upload takes (25 MiB): no sound is larger.
  TestServer server([](const HttpRequest& r, Connection& c) { hostile(r, c, kMaxSoundBytes + 1); });
  const std::string sum = qbtest::sha256_hex("a fine body");
  std::vector<Case> cases(std::begin(kTransportCases), std::end(kTransportCases));
  cases.push_back({"/announced", "Fichier trop volumineux : plus de 25 Mio"});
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
  framework::plugins::HttpPlugin plugin(page_plugin_options(server, t));
  framework::AppConfig config;
  config.product_name = "QuillBarrow";
  config.version = "1.5.4";
  ASSERT_TRUE(plugin.init(t.app, config).ok());
  auto op = [&](const std::string& name, Json args) { return plugin_op(plugin, t.app, name, std::move(args)); };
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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A thousand sounds asked for at once (a page script, or a phone playing many uncached sounds) against a slow
// server: at most the process's download slots are on the network at a time, the others wait holding no
// connection and no file, and every call ends with its file.
TEST(HostileServer, AThousandConcurrentSoundDownloadsKeepTheDescriptorsBounded) {
  constexpr int kCalls = 1000;
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  auto paths = init_cache(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  const std::string audio = "a short sound";
  const std::string sum = qbtest::sha256_hex(audio);
  const std::size_t baseline = open_descriptors();
  std::mutex mutex;
  int serving = 0, most_serving = 0;
  std::size_t most_descriptors = 0;
  TestServer server([&](const HttpRequest&, Connection& c) {
    {
      std::lock_guard l(mutex);
      most_serving = std::max(most_serving, ++serving);
      most_descriptors = std::max(most_descriptors, open_descriptors());
    }
    c.pause(20ms);
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(audio.size()) + "\r\nConnection: close\r\n\r\n" +
            audio.substr(0, audio.size() - 1));
    {
      // Counted out before the last byte: the client cannot be done (and start its next download) before.
      std::lock_guard l(mutex);
      --serving;
    }
    c.write(audio.substr(audio.size() - 1));
  });
  std::condition_variable done_cv;
  int done = 0;
  std::vector<std::string> failures;
  for (int id = 1; id <= kCalls; ++id) {
    asio::co_spawn(
        runtime.executor(),
        [&, id]() -> asio::awaitable<void> {
          // The usual rate window: a loaded machine may well hold the last byte a while. No download is set
          // aside: this counts the descriptors of the slots alone.
          FetchOptions options = without_waits();
          options.patience = options.patience_contended = std::chrono::hours(1);
          auto r = co_await cache_sound(runtime, *paths, id, server.url("/sounds/" + std::to_string(id)), std::nullopt,
                                        sum, std::move(options), kBusyTimeout);
          std::lock_guard l(mutex);
          if (!r.ok()) failures.push_back(std::to_string(id) + ": " + r.error());
          ++done;
          done_cv.notify_all();
        },
        asio::detached);
  }
  {
    std::unique_lock l(mutex);
    ASSERT_TRUE(done_cv.wait_for(l, 10min, [&] { return done == kCalls; })) << done << " of " << kCalls << " ended";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_LE(most_serving, static_cast<int>(kMaxConcurrentDownloads));
    // Per download holding a slot: its connection, the server's end of it, its unnamed file (until stored) and
    // the transfer's wake-up socket pair; then the idle transfers kept for reuse (a socket pair each), the
    // database and its log, the folder, the listing, the server's listener, and server ends closing late. An
    // unbounded run holds hundreds.
    EXPECT_LE(most_descriptors, baseline + 6 * kMaxConcurrentDownloads + 16) << "baseline " << baseline;
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(qbtest::names_in(paths->audio_dir).size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(downloads_running(), 0u);
  EXPECT_EQ(downloads_waiting(), 0u);
}

// A server that keeps just above the minimum rate cannot hold a download or a page request for long: the whole
// transfer has a deadline (shortened here), earned by what arrives, never by the length announced. Counted in
// bytes and calls: the trickle is cut long before its end, and a download past its deadline is not tried again.
TEST(HostileServer, TrickledTransfersEndAtTheirDeadline) {
  constexpr std::size_t kAnnounced = 400'000;
  const std::string whole(kAnnounced, 'x');
  std::atomic<std::size_t> sent{0};
  // 1,100 bytes every 50 ms: far above the minimum rate, even that of a window shortened to 300 ms.
  auto trickle_fast_enough = [&](Connection& c, const std::string& piece) {
    for (std::size_t i = 0; i < 4000 && c.write(piece); ++i) {
      sent += piece.size();
      c.pause(50ms);
    }
  };
  TestServer server([&](const HttpRequest& r, Connection& c) {
    if (r.target == "/trickle-body") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n");
      trickle_fast_enough(c, std::string(1100, 'x'));
    } else if (r.target == "/trickle-headers") {
      c.write("HTTP/1.1 200 OK\r\n");
      trickle_fast_enough(c, "X-Padding: " + std::string(1087, 'a') + "\r\n");
    } else if (r.target == "/paced") {
      // 2 MiB in 64 KiB pieces, 20 ms apart: slower than the floor allows, within what its length is given.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kMiB) + "\r\n\r\n");
      for (int i = 0; i < 32 && c.write(std::string(64 * 1024, 'p')); ++i) c.pause(20ms);
    } else if (r.target == "/trickle-announcing-much") {
      // Announces a whole sound's worth, which no longer earns time: only what arrives does.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxSoundBytes) + "\r\n\r\n");
      trickle_fast_enough(c, std::string(1100, 'x'));
    } else if (r.target == "/trickle-unannounced") {
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      trickle_fast_enough(c, std::string(1100, 'x'));
    } else if (r.target == "/paced-unannounced") {
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < 32 && c.write(std::string(64 * 1024, 'p')); ++i) c.pause(20ms);
    } else {
      hostile(r, c, 0);
    }
  });
  // The deadline: 200 ms, plus what arrives at `rate` bytes per second (the usual rate window: the trickles keep
  // far above its minimum).
  auto options = [](std::uint64_t rate) {
    FetchOptions o = without_waits();
    o.deadline_floor = 200ms;
    o.deadline_bytes_per_second = rate;
    return o;
  };
  constexpr std::uint64_t kQuick = 64 * kMiB;     // 400,000 bytes: 5 ms more
  constexpr std::uint64_t kSlowLine = 64 * 1024;  // 2 MiB: 32 s more

  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  auto paths = init_cache(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  struct Row {
    Case c;
    std::uint64_t rate;
  };
  const Row rows[] = {
      {{"/trickle-body", "request or response body error"}, kQuick},
      {{"/trickle-headers", "error sending request for url (<url>)"}, kQuick},
      // What arrives earns time at the deadline's rate, whatever length is announced: a trickle slower than it
      // ends (25 MiB announced would have earned more than six minutes at this rate).
      {{"/trickle-announcing-much", "request or response body error"}, kSlowLine},
      {{"/trickle-unannounced", "request or response body error"}, kSlowLine},
  };
  for (const auto& [c, rate] : rows) {
    SCOPED_TRACE(c.path);
    sent = 0;
    const std::size_t requests = server.request_count();
    auto r = qbtest::run(runtime, cache_sound(runtime, *paths, 5, server.url(c.path), std::nullopt,
                                              qbtest::sha256_hex(whole), options(rate), kBusyTimeout));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected(c, server));
    EXPECT_EQ(server.request_count(), requests + 1);  // not tried again past the deadline
    // 200 ms of a 2 s-per-window trickle: a few thousand bytes, never the announced body nor a full head block.
    EXPECT_LT(sent.load(), kAnnounced / 4);
    EXPECT_TRUE(qbtest::names_in(paths->audio_dir).empty());
  }
  // A download slower than the floor allows lands within the time what arrives earns, announced or not.
  const std::string paced(2 * kMiB, 'p');
  for (const char* path : {"/paced", "/paced-unannounced"}) {
    auto slow = qbtest::run(runtime, cache_sound(runtime, *paths, 6, server.url(path), std::nullopt,
                                                 qbtest::sha256_hex(paced), options(kSlowLine), kBusyTimeout));
    ASSERT_TRUE(slow.ok()) << path << ": " << slow.error();
    ASSERT_TRUE(fs::remove(slow.value()));
  }

  // The page's requests through its HTTP plugin.
  qbtest::TestApp t;
  framework::plugins::HttpPlugin::Options plugin_options = page_plugin_options(server, t);
  plugin_options.deadline_floor = 200ms;
  plugin_options.deadline_bytes_per_second = kQuick;
  framework::plugins::HttpPlugin plugin(plugin_options);
  framework::AppConfig config;
  ASSERT_TRUE(plugin.init(t.app, config).ok());
  auto op = [&](const std::string& name, Json args) { return plugin_op(plugin, t.app, name, std::move(args)); };
  for (const char* path : {"/trickle-body", "/trickle-headers"}) {
    SCOPED_TRACE(path);
    sent = 0;
    auto rid = op("fetch", {{"method", "GET"}, {"url", server.url(path)}, {"headers", Json::array()}});
    ASSERT_TRUE(rid.ok) << rid.error();
    auto head = op("fetch_send", {{"rid", rid.value}});
    ASSERT_FALSE(head.ok);
    EXPECT_EQ(head.error().rfind("transfer took longer than 20", 0), 0u) << head.error();
    EXPECT_LT(sent.load(), kAnnounced / 4);
  }
}

// Sound downloads that trickle (a byte every 20 ms: far above the minimum rate, and a deadline of hours) hold
// neither the download slots nor the page's sync. Six of them fill the slots: a seventh sound is cached at once
// (one trickle hands its slot over, its call answered "later", its download going on beside the slots); the
// page's sync, whose sounds trickle, goes on (its calls answer "later" once the trickles have been slow for a
// while), new sounds are cached, and the trickled sounds are stored when they end. Counted in calls and bytes.
TEST(HostileServer, TrickledSoundsHoldNeitherTheSlotsNorTheSync) {
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  auto paths = init_cache(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  auto body_of = [](int id) { return "sound " + std::to_string(id) + std::string(3000, 's'); };
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::map<int, std::size_t> trickled;  // bytes of the body sent, by sound
  TestServer server([&](const HttpRequest& r, Connection& c) {
    const int id = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    const std::string body = body_of(id);
    if (r.target.rfind("/trickle/", 0) != 0) {
      c.respond(200, "OK", body);
      return;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::size_t at = 0;
    std::unique_lock lock(mutex);
    while (!released) {
      // The last byte waits for the release: a trickle never ends by itself here.
      if (at + 1 < body.size()) {
        lock.unlock();
        if (!c.write(body.substr(at, 1))) return;
        lock.lock();
        ++at;
        ++trickled[id];
        changed.notify_all();
      }
      changed.wait_for(lock, 20ms, [&] { return released; });
    }
    lock.unlock();
    c.write(body.substr(at));
  });
  qbtest::ReleaseAtEnd release_at_end{mutex, changed, released};

  std::map<int, framework::Result<std::string>> answers;
  auto start = [&](int id, const std::string& kind, FetchOptions options) {
    asio::co_spawn(
        runtime.executor(),
        [&, id, kind, options]() -> asio::awaitable<void> {
          auto r = co_await cache_sound(runtime, *paths, id, server.url("/" + kind + "/" + std::to_string(id)),
                                        std::nullopt, qbtest::sha256_hex(body_of(id)), options, kBusyTimeout);
          std::lock_guard lock(mutex);
          answers.emplace(id, std::move(r));
          changed.notify_all();
        },
        asio::detached);
  };
  auto answered = [&](int id) { return answers.count(id) > 0; };
  auto wait_for = [&](auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 120s, done);
  };
  Json sounds = Json::array();
  for (int id = 1; id <= 30; ++id) sounds.push_back({{"id", id}});
  ASSERT_TRUE(apply_sync_delta(*paths, Json{{"sounds", sounds}}).ok());

  // Six trickles hold the six slots; alone, each would keep its slot (no patience runs out here).
  FetchOptions held = without_waits();
  held.patience = std::chrono::hours(1);
  held.patience_contended = 200ms;
  for (int id = 1; id <= 6; ++id) start(id, "trickle", held);
  ASSERT_TRUE(wait_for([&] {
    if (trickled.size() < 6) return false;
    for (const auto& [id, bytes] : trickled)
      if (bytes == 0) return false;
    return true;
  }));
  EXPECT_EQ(downloads_running(), kMaxConcurrentDownloads);

  // A seventh sound is cached: one trickle hands its slot over.
  start(7, "fast", held);
  ASSERT_TRUE(wait_for([&] { return answered(7); })) << "the seventh sound never got a slot";
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(answers.at(7).ok()) << answers.at(7).error();
    EXPECT_EQ(qbtest::read_text(answers.at(7).value()), body_of(7));
    int later = 0;
    for (int id = 1; id <= 6; ++id) {
      if (!answered(id)) continue;
      EXPECT_EQ(answers.at(id).error(), kTooSlowLater) << id;
      ++later;
    }
    EXPECT_EQ(later, 1);  // one waiter, one slot handed over
    for (const auto& [id, bytes] : trickled) EXPECT_LT(bytes, body_of(id).size()) << id;
  }
  EXPECT_EQ(downloads_set_aside(), 1u);

  // The page's sync meanwhile: a delta whose two first sounds trickle too. Its calls, two at a time as the page
  // makes them, answer "later" for those once they have been slow for a while, and the rest of it is cached; the
  // next delta (the cursor moved on) brings new sounds, cached as well.
  FetchOptions usual = without_waits();
  usual.patience = 300ms;
  usual.patience_contended = 200ms;
  auto page_caches = [&](std::vector<std::pair<int, std::string>> list) {
    for (std::size_t i = 0; i < list.size(); i += 2) {
      const std::size_t end = std::min(list.size(), i + 2);
      for (std::size_t k = i; k < end; ++k) start(list[k].first, list[k].second, usual);
      EXPECT_TRUE(wait_for([&] {
        for (std::size_t k = i; k < end; ++k)
          if (!answered(list[k].first)) return false;
        return true;
      })) << "the sync is held at sound " << list[i].first;
    }
  };
  page_caches({{11, "trickle"}, {12, "trickle"}, {13, "fast"}, {14, "fast"}});
  page_caches({{21, "fast"}, {22, "fast"}});
  {
    std::lock_guard lock(mutex);
    for (int id : {11, 12}) EXPECT_EQ(answers.at(id).error(), kTooSlowLater) << id;
    for (int id : {13, 14, 21, 22}) {
      ASSERT_TRUE(answers.at(id).ok()) << id << ": " << answers.at(id).error();
      EXPECT_EQ(qbtest::read_text(answers.at(id).value()), body_of(id)) << id;
    }
    EXPECT_FALSE(released);
  }
  // A call for a sound whose download is set aside answers at once, without a second download.
  const std::size_t requests = server.request_count();
  auto again = qbtest::run(runtime, cache_sound(runtime, *paths, 11, server.url("/trickle/11"), std::nullopt,
                                                qbtest::sha256_hex(body_of(11)), usual, kBusyTimeout));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kTooSlowLater);
  EXPECT_EQ(server.request_count(), requests);

  // The trickles end: the calls still waiting answer their files, and the sounds set aside are stored and
  // recorded all the same (cached later).
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_for([&] {
    for (int id = 1; id <= 6; ++id)
      if (!answered(id)) return false;
    return true;
  }));
  for (int id : {1, 2, 3, 4, 5, 6, 11, 12}) {
    const fs::path file = paths->audio_dir / cached_file_name(id, qbtest::sha256_hex(body_of(id)));
    bool stored = false;
    for (int i = 0; i < 1200 && !stored; ++i) {
      stored = fs::exists(file) && qbtest::query_text(paths->database_path, "SELECT local_path FROM sounds WHERE id=" +
                                                                                std::to_string(id)) == file.string();
      if (!stored) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(stored) << id;
    if (stored) {
      EXPECT_EQ(qbtest::read_text(file), body_of(id));
    }
  }
  for (int i = 0; i < 1200 && (downloads_running() || downloads_set_aside()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(downloads_running(), 0u);
  EXPECT_EQ(downloads_set_aside(), 0u);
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
