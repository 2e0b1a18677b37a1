// The single-instance guard (lock, socket hand-over) and the log plugin's size-limited file.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <thread>

#include "framework/log.hpp"
#include "plugins/log/log_plugin.hpp"
#include "plugins/single_instance/single_instance.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <algorithm>
#include <atomic>
#include <vector>
#include <cstring>
#include "test_app.hpp"

using framework::plugins::InstanceGuard;
using framework::plugins::SecondStart;

namespace {

// Runs the default main context until `done` or a time-out.
template <class F>
bool iterate_until(F done, int max_ms = 10000) {
  for (int i = 0; i < max_ms && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  return done();
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(SingleInstance, SecondGuardSeesTheFirstAndHandsOver) {
  qbtest::TempDir dir;
  auto run = dir.path() / "run";
  std::vector<SecondStart> received;
  InstanceGuard first;
  auto role = first.acquire(run, [&](SecondStart s) { received.push_back(std::move(s)); });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(role.value(), InstanceGuard::Role::First);

  InstanceGuard second;
  auto other = second.acquire(run, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other.value(), InstanceGuard::Role::Other);

  SecondStart start{{"quillbarrow", "--hidden", "é ü \"quoted\""}, "/some/where", "launcher-1234_TIME987654"};
  framework::Status sent = framework::fail("not sent");
  std::thread client([&] { sent = InstanceGuard::hand_over(run, start); });
  EXPECT_TRUE(iterate_until([&] { return !received.empty(); }));
  client.join();
  EXPECT_TRUE(sent) << sent.error();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, start.args);
  EXPECT_EQ(received[0].cwd, start.cwd);
  EXPECT_EQ(received[0].activation_token, start.activation_token);
}

TEST(SingleInstance, GarbageOnTheSocketIsDroppedAndTheGuardKeepsServing) {
  qbtest::TempDir dir;
  auto run = dir.path() / "run";
  int handovers = 0;
  InstanceGuard guard;
  ASSERT_TRUE(guard.acquire(run, [&](SecondStart) { ++handovers; }));

  std::string answer = "unset";
  std::thread client([&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (run / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)!::write(s, "{\"args\": 5}", 11);
      ::shutdown(s, SHUT_WR);
      char buf[8] = {};
      ssize_t n = ::read(s, buf, sizeof buf);
      answer = n > 0 ? std::string(buf, n) : "";
    }
    ::close(s);
  });
  EXPECT_TRUE(iterate_until([&] { return answer != "unset"; }));
  client.join();
  EXPECT_EQ(answer, "");  // closed without an acknowledgement
  EXPECT_EQ(handovers, 0);

  framework::Status sent = framework::fail("not sent");
  std::thread valid([&] { sent = InstanceGuard::hand_over(run, {{"quillbarrow"}, "/"}); });
  EXPECT_TRUE(iterate_until([&] { return handovers == 1; }));
  valid.join();
  EXPECT_TRUE(sent);
}

TEST(SingleInstance, TheLockIsReleasedWithItsGuardAndAStaleSocketIsReplaced) {
  qbtest::TempDir dir;
  auto run = dir.path() / "run";
  {
    InstanceGuard first;
    ASSERT_EQ(first.acquire(run, {}).value(), InstanceGuard::Role::First);
  }
  std::ofstream(run / "instance.sock") << "stale";
  InstanceGuard again;
  int handovers = 0;
  auto role = again.acquire(run, [&](SecondStart) { ++handovers; });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(role.value(), InstanceGuard::Role::First);
  std::thread client([&] { (void)InstanceGuard::hand_over(run, {{"x"}, "/"}); });
  EXPECT_TRUE(iterate_until([&] { return handovers == 1; }));
  client.join();
}

// A start that could not hand over waits for the lock of an instance that is ending, and is then the first; the
// lock of an instance that stays is not taken.
TEST(SingleInstance, AStartTakesTheLockOfAnInstanceEndingWithinItsWait) {
  qbtest::TempDir dir;
  auto run = dir.path() / "run";
  auto first = std::make_unique<InstanceGuard>();
  ASSERT_EQ(first->acquire(run, {}).value(), InstanceGuard::Role::First);
  InstanceGuard second;
  auto stays = second.acquire_within(run, {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(stays) << stays.error();
  EXPECT_EQ(stays.value(), InstanceGuard::Role::Other);

  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
  });
  auto role = second.acquire_within(run, {}, std::chrono::seconds(60));
  ending.join();
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(role.value(), InstanceGuard::Role::First);
}

TEST(SingleInstance, HandOverWithoutARunningInstanceFails) {
  qbtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  auto s = InstanceGuard::hand_over(dir.path() / "run", {{"x"}, "/"}, 2);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("cannot reach the running instance"), std::string::npos);
}

TEST(SingleInstance, DecodeRefusesMalformedHandOvers) {
  for (const char* text : {"", "not json", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[\"a\"]}",
                           "{\"args\":\"a\",\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":3}",
                           "{\"args\":[],\"cwd\":\"/\",\"activation_token\":5}"})
    EXPECT_FALSE(InstanceGuard::decode(text)) << text;
  auto ok = InstanceGuard::decode(InstanceGuard::encode({{"a", "b"}, "/c"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->activation_token, "");
  // A hand-over from a start that knew no activation token.
  auto older = InstanceGuard::decode("{\"args\":[\"q\"],\"cwd\":\"/\"}");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->activation_token, "");
}

TEST(LogFile, NeverExceedsItsLimitUnderHeavyLogging) {
  qbtest::TempDir dir;
  auto file = dir.path() / "QuillBarrow.log";
  constexpr std::size_t kLimit = 40000;
  auto sink = std::make_shared<framework::plugins::CappedFileSink>(file, kLimit);
  spdlog::logger logger("quillbarrow_lib::audio", sink);
  logger.set_level(spdlog::level::trace);
  std::size_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text(static_cast<std::size_t>(i * 37 % 900), static_cast<char>('a' + i % 26));
    if (i == 1500) text = std::string(100000, 'x') + "é";  // one record longer than the whole file
    logger.info("record {} {}", i, text);
    if (i % 50 == 0) {
      logger.flush();
      largest = std::max<std::size_t>(largest, std::filesystem::file_size(file));
    }
  }
  logger.info("last record");
  logger.flush();
  auto size = std::filesystem::file_size(file);
  EXPECT_LE(size, kLimit);
  EXPECT_LE(largest, kLimit);
  EXPECT_NE(read_all(file).find("last record"), std::string::npos);

  // Reopening an oversized file (left by another build) starts it over.
  std::ofstream(file, std::ios::binary) << std::string(kLimit + 10, 'z');
  framework::plugins::CappedFileSink reopened(file, kLimit);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(LogPlugin, WritesInfoAndAboveToTheLogFolder) {
  qbtest::TestApp t;
  framework::AppConfig config;
  config.product_name = "QuillBarrow";
  framework::plugins::Log plugin(spdlog::level::info);
  ASSERT_TRUE(plugin.init(t.app, config));
  auto log = framework::log::get("quillbarrow_lib::cache");
  log->debug("debug-record-dropped");
  log->trace("trace-record-dropped");
  log->info("info-record-kept");
  log->error("error-record-kept");
  framework::log::flush_all();
  std::string text = read_all(framework::plugins::Log::file_for(t.app, config));
  EXPECT_NE(text.find("[quillbarrow_lib::cache][info] info-record-kept"), std::string::npos) << text;
  EXPECT_NE(text.find("error-record-kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  framework::log::set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, spdlog::level::info);
}

// The sinks are replaced when the log plugin starts, while threads started earlier may already be writing (the
// start-up's background removal of a former cache folder logs its outcome): every record reaches exactly one of
// the sinks in place, and nothing is torn down under a writer.
TEST(Log, RecordsWrittenWhileTheSinksAreReplacedReachOneOfThem) {
  // Lists of one and of two sinks in turn, each sink made anew: what a writer may still be going through is
  // freed at each swap unless the logging keeps it.
  std::ostringstream one, two;
  auto sink = [](std::ostringstream& out) {
    auto s = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    s->set_pattern("%v");
    return s;
  };
  framework::log::set_sinks({sink(one)}, spdlog::level::info);
  constexpr int kWriters = 3, kRecords = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &done] {
      auto log = framework::log::get("writer" + std::to_string(w));
      for (int i = 0; i < kRecords; ++i) log->info("r");
      done.fetch_add(1);
    });
  }
  for (int swaps = 0; done.load() < kWriters; ++swaps) {
    if (swaps % 2) framework::log::set_sinks({sink(one)}, spdlog::level::info);
    else framework::log::set_sinks({sink(two), sink(two)}, spdlog::level::info);
  }
  for (auto& t : writers) t.join();
  framework::log::set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, spdlog::level::info);
  auto lines = [](const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
  // A record written while a list of two was in place is in `two` twice.
  EXPECT_EQ(lines(two.str()) % 2, 0);
  EXPECT_EQ(lines(one.str()) + lines(two.str()) / 2, kWriters * kRecords);
}
