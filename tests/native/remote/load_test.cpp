// A bounded load and fault run of the remote server on loopback: idle clients held while requests are
// served, malformed and oversized requests, resets, and a server under a low open-file limit. Each run
// stops by itself; afterwards the server still answers and has released every descriptor.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "lib/dispatcher.hpp"
#include "lib/state.hpp"
#include "loopback.hpp"
#include "remote/page.hpp"
#include "remote/server.hpp"
#include "remote/shared.hpp"
#include "test_app.hpp"

extern char** environ;

using framework::Json;
using namespace quillbarrow_lib;

namespace {

const std::string kToken = "feedc0defeedc0defeedc0defeedc0defeedc0de";

void raise_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

remote::RemoteOptions loopback_options(std::uint16_t port) {
  remote::RemoteOptions options;
  options.bind_address = "127.0.0.1";
  options.port = port;
  options.probe_address = "127.0.0.1";
  options.probe_port = 9;
  return options;
}

// A small cap (64) for tests that fill it with idle clients, whose deadline never ends one of them here.
remote::RemoteOptions siege_options(std::uint16_t port) {
  remote::RemoteOptions options = loopback_options(port);
  options.max_connections = 64;
  options.read_timeout = std::chrono::minutes(10);
  return options;
}

// Starts the server of `t` with `options`, enabled through the command as the page does.
bool start_remote(qbtest::TestApp& t, const remote::RemoteOptions& options) {
  auto state = std::make_shared<State>();
  state->remote_shared = remote::RemoteShared::create(options);
  t.app.manage(state);
  auto responder = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke configure{"configure_remote",
                              Json{{"enabled", true}, {"token", kToken}, {"layout", Json{{"pages", Json::array()}}}},
                              nullptr, "main", responder};
  return dispatch_command(configure, t.app) && responder->wait().ok;
}

// A client that connects and closes with a reset (linger 0) after sending part of a request.
void reset_client(std::uint16_t port) {
  int fd = qbtest::connect_client(port);
  if (fd < 0) return;
  qbtest::send_all(fd, "GET /api/lay");
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Sends `bytes`, ends the sending side, and returns what came back (nullopt on a reset).
std::optional<std::string> send_and_finish(std::uint16_t port, const std::string& bytes) {
  int fd = qbtest::connect_client(port);
  if (fd < 0) return std::nullopt;
  qbtest::send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  auto out = qbtest::read_to_end(fd);
  ::close(fd);
  return out;
}

}  // namespace

namespace {

// A client connected to the server on 127.0.0.1 from the loopback address `source` (127.0.0.0/8), or -1.
int connect_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server = qbtest::loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<qbtest::Response> get_from(const char* source, std::uint16_t port, const std::string& target) {
  int fd = connect_from(source, port);
  if (fd < 0) return std::nullopt;
  qbtest::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto raw = qbtest::read_to_end(fd);
  ::close(fd);
  if (!raw) return std::nullopt;
  return qbtest::parse_response(*raw);
}

}  // namespace

TEST(RemoteLoad, IdleClientsMalformedRequestsAndResets) {
  raise_open_file_limit(16384);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 3000) GTEST_SKIP() << "open-file limit too low for 1,000 idle clients";

  qbtest::TestApp t;
  const std::uint16_t port = qbtest::free_port();
  ASSERT_TRUE(start_remote(t, loopback_options(port)));
  // Taken before any connection: a served connection's descriptor is closed just after its answer ends.
  const std::size_t baseline = qbtest::open_descriptors();
  ASSERT_EQ(qbtest::get(port, "/")->status, 200);

  // 1,000 idle clients from two addresses (one address holds less than 1,000 of the cap), half of them in the
  // middle of a request head. They connect in batches that fit in the listen backlog (a handshake beyond it
  // waits for the system's retransmissions).
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_from(i % 4 < 2 ? "127.0.0.2" : "127.0.0.3", port);
    ASSERT_GE(fd, 0) << i;
    if (i % 2) qbtest::send_all(fd, "GET /api/layout?tok");
    idle.push_back(fd);
    if (idle.size() % 100 == 0) {
      ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() >= baseline + 2 * idle.size(); }))
          << idle.size() << " idle clients";
    }
  }

  // 2,000 requests served meanwhile.
  std::atomic<int> served{0}, posted{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 250; ++i) {
        std::optional<qbtest::Response> r;
        switch ((w + i) % 3) {
          case 0:
            r = qbtest::get(port, "/api/layout?token=" + kToken);
            if (r && r->status == 200 && r->body == R"({"pages":[]})") ++served;
            break;
          case 1:
            r = qbtest::get(port, "/");
            if (r && r->status == 200 && r->body == remote::phone_page()) ++served;
            break;
          default:
            r = qbtest::post(port, "/api/command?token=" + kToken, R"({"action":"play","soundId":1,"volume":50})");
            if (r && r->status == 202) {
              ++served;
              ++posted;
            }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(served.load(), 2000);

  // Malformed, oversized and reset connections.
  std::mt19937 random(12345);
  int settled = 0, refused_large = 0;
  for (int i = 0; i < 300; ++i) {
    std::string bytes;
    switch (i % 6) {
      case 0:  // random bytes around a blank line
        for (int k = 0; k < 64; ++k) bytes.push_back(static_cast<char>(random() & 0xff));
        bytes += "\r\n\r\n";
        break;
      case 1: bytes = "\r\n\r\n"; break;
      case 2: bytes = "GET / HTTP/1.1\r\nHost: x\r\n"; break;  // never completed
      case 3: bytes = "POST /api/command?token=" + kToken + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n{\"act"; break;
      case 4: bytes = "POST /api/command?token=" + kToken + " HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n{}"; break;
      default: bytes = "GET /" + std::string(1000, '\xff') + " HTTP/1.1\r\n\r\n"; break;
    }
    auto answer = send_and_finish(port, bytes);
    // Closed without an answer, or (for shapes that still route) answered; never left hanging.
    if (answer && (answer->empty() || answer->rfind("HTTP/1.1 ", 0) == 0)) ++settled;
  }
  EXPECT_EQ(settled, 300);
  for (int i = 0; i < 30; ++i) {
    std::string big = "POST /api/command?token=" + kToken + " HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
                      std::string(200000, ' ');
    int fd = qbtest::connect_client(port);
    ASSERT_GE(fd, 0);
    qbtest::send_all(fd, big);
    auto answer = qbtest::read_to_end(fd);
    ::close(fd);
    if (answer && answer->rfind("HTTP/1.1 413 Payload Too Large\r\n", 0) == 0 &&
        answer->substr(answer->size() - 25) == "Requête trop volumineuse")
      ++refused_large;
  }
  EXPECT_EQ(refused_large, 30);
  for (int i = 0; i < 200; ++i) reset_client(port);

  for (int fd : idle) ::close(fd);
  // Every connection's descriptor is released and the server still answers.
  EXPECT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline; }))
      << qbtest::open_descriptors() << " open, baseline " << baseline;
  EXPECT_EQ(qbtest::get(port, "/")->status, 200);
  std::lock_guard l(t.recorded.mutex);
  EXPECT_EQ(static_cast<int>(t.recorded.events.size()), posted.load());
}


TEST(RemoteLoad, OneAddressHoldsOnlyItsShareOfConnections) {
  raise_open_file_limit(4096);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2500) GTEST_SKIP() << "open-file limit too low for 1,000 idle clients";

  qbtest::TestApp t;
  const std::uint16_t port = qbtest::free_port();
  const remote::RemoteOptions options = siege_options(port);
  const std::size_t share = remote::per_address_share(options.max_connections);
  ASSERT_EQ(share, 14u);  // a quarter of what the paired headroom (8) leaves
  ASSERT_TRUE(start_remote(t, options));
  // The descriptors of the server at rest: counted once it has let go of the connection of a first request (its
  // side may still be open for a moment after the answer was read, and would count against the share).
  const std::size_t baseline = qbtest::open_descriptors();
  ASSERT_EQ(qbtest::get(port, "/")->status, 200);
  ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline; }))
      << qbtest::open_descriptors() - baseline << " descriptors left after a first request";

  // 1,000 idle clients from 127.0.0.1, half of them in the middle of a request head: the server keeps its
  // share of them and closes the rest at once. Batches fit in the listen backlog.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0) << i;
    if (i % 2) qbtest::send_all(fd, "GET /api/layout?tok");
    idle.push_back(fd);
    if (idle.size() % 100 == 0) {
      const std::size_t held = std::min(idle.size(), share);
      ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline + idle.size() + held; }))
          << idle.size() << " idle clients, " << qbtest::open_descriptors() - baseline << " descriptors";
    }
  }

  // Another address is served at once, both a document and an authorised call.
  auto page = get_from("127.0.0.2", port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto layout = get_from("127.0.0.2", port, "/api/layout?token=" + kToken);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->status, 200);
  EXPECT_EQ(layout->body, R"({"pages":[]})");

  // One more connection from the full address is closed without an answer (an end of stream, long before
  // any deadline), and the server still holds exactly its share.
  int extra = connect_from("127.0.0.1", port);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(qbtest::read_to_end(extra), std::optional<std::string>(""));
  ::close(extra);
  EXPECT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline + idle.size() + share; }));

  // Once its idle clients leave, the address is served again and every descriptor is released.
  for (int fd : idle) ::close(fd);
  std::optional<qbtest::Response> again;
  EXPECT_TRUE(qbtest::eventually([&] {
    again = get_from("127.0.0.1", port, "/");
    return again && again->status == 200;
  }));
  EXPECT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline; }))
      << qbtest::open_descriptors() << " open, baseline " << baseline;
}

// Idle connections from several addresses, each holding its share, leave the paired headroom free: a request
// carrying the token is served at once (judged on its request line), strangers past their room are closed on
// theirs, and once even the headroom is full the oldest stranger still sending its request gives way.
TEST(RemoteLoad, APairedPhoneIsServedWhileSeveralAddressesHoldTheirShares) {
  raise_open_file_limit(4096);
  qbtest::TestApp t;
  const std::uint16_t port = qbtest::free_port();
  const remote::RemoteOptions options = siege_options(port);
  const std::size_t headroom = remote::paired_headroom(options.max_connections);
  const std::size_t share = remote::per_address_share(options.max_connections);
  ASSERT_EQ(headroom, 8u);
  ASSERT_EQ(share, 14u);
  ASSERT_TRUE(start_remote(t, options));
  const std::size_t baseline = qbtest::open_descriptors();
  ASSERT_EQ(qbtest::get(port, "/")->status, 200);
  ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline; }));

  // Four addresses, 30 idle clients each (half in the middle of a request head): each keeps its share, which
  // together fill the room of the strangers.
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<int> idle;
  for (std::size_t a = 0; a < std::size(addresses); ++a) {
    const char* address = addresses[a];
    for (int i = 0; i < 30; ++i) {
      int fd = connect_from(address, port);
      ASSERT_GE(fd, 0) << address << " " << i;
      if (i % 2) qbtest::send_all(fd, "GET /api/layout?tok");
      idle.push_back(fd);
    }
    const std::size_t held = share * (a + 1);
    ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline + idle.size() + held; }))
        << address << ": " << qbtest::open_descriptors() - baseline - idle.size() << " held";
  }

  // The paired phone, from its own address, is served in the headroom: a layout and a command.
  auto layout = get_from("127.0.0.1", port, "/api/layout?token=" + kToken);
  ASSERT_TRUE(layout) << "the paired phone was not served";
  EXPECT_EQ(layout->status, 200);
  EXPECT_EQ(layout->body, R"({"pages":[]})");
  int phone = connect_from("127.0.0.1", port);
  ASSERT_GE(phone, 0);
  const std::string command = R"({"action":"stop"})";
  qbtest::send_all(phone, "POST /api/command?token=" + kToken + " HTTP/1.1\r\nContent-Length: " +
                              std::to_string(command.size()) + "\r\n\r\n" + command);
  auto accepted = qbtest::read_to_end(phone);
  ::close(phone);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(qbtest::parse_response(*accepted)->status, 202);

  // A stranger past the room is closed on its request line, unanswered: without the token, or with a wrong one.
  for (const std::string target : {"/api/layout", "/api/layout?token=wrong", "/"}) {
    int fd = connect_from("127.0.0.6", port);
    ASSERT_GE(fd, 0);
    qbtest::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto answer = qbtest::read_to_end(fd);
    EXPECT_TRUE(!answer || answer->empty()) << target << " answered: " << *answer;
    ::close(fd);
  }

  // Strangers that send nothing fill the headroom too: the server is at its cap.
  ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline + idle.size() + 4 * share; }));
  const std::size_t before_headroom = idle.size();
  for (std::size_t i = 0; i < headroom; ++i) {
    int fd = connect_from("127.0.0.6", port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(qbtest::eventually([&] {
    return qbtest::open_descriptors() == baseline + idle.size() + options.max_connections;
  })) << qbtest::open_descriptors() - baseline - idle.size() << " held";
  // The phone still gets in: the oldest stranger (the first client of the first address, still sending its
  // request) is closed to make room, and no other.
  auto again = get_from("127.0.0.1", port, "/api/layout?token=" + kToken);
  ASSERT_TRUE(again) << "the paired phone was not served at the cap";
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(qbtest::read_to_end(idle.front(), std::chrono::seconds(20)), std::optional<std::string>(""));
  pollfd others[2] = {{idle[2], POLLIN, 0}, {idle[before_headroom], POLLIN, 0}};
  EXPECT_EQ(::poll(others, 2, 0), 0);

  {
    std::lock_guard l(t.recorded.mutex);
    EXPECT_EQ(t.recorded.events.size(), 1u);
  }
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == baseline; }))
      << qbtest::open_descriptors() << " open, baseline " << baseline;
}

// A connection flood from 16 addresses, far more connections at once than the listen backlog holds, none
// sending anything: the paired phone is still served at once. The server keeps taking connections at its cap,
// each newcomer taking the place of the oldest stranger, so the phone's connection never waits in a backlog
// that only drains as strangers time out, and is never dropped from a full one (its system would send it again
// only a second later: a retransmission). Bound: no request of the phone waits that second (its p99 is the
// bench's figure).
TEST(RemoteLoad, APairedPhoneIsServedAtOnceUnderAConnectionFlood) {
  raise_open_file_limit(8192);
  qbtest::TestApp t;
  const std::uint16_t port = qbtest::free_port();
  const remote::RemoteOptions options = siege_options(port);
  ASSERT_TRUE(start_remote(t, options));
  ASSERT_EQ(qbtest::get(port, "/")->status, 200);

  std::vector<std::string> addresses;
  for (int i = 0; i < 16; ++i) addresses.push_back("127.0.0." + std::to_string(10 + i));
  qbtest::ConnectionFlood flood(port, addresses, 48);
  // The flood at work: the server at its cap, closing strangers as newcomers come.
  ASSERT_TRUE(qbtest::eventually([&] { return flood.closed() >= 2000; }, std::chrono::seconds(60)))
      << flood.connects() << " connects, " << flood.closed() << " closed";

  constexpr int kRequests = 40;
  int answered = 0, retransmitted = 0;
  std::vector<double> waited_ms;
  for (int i = 0; i < kRequests; ++i) {
    const auto started = std::chrono::steady_clock::now();
    int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0) << i;
    qbtest::send_all(fd, "GET /api/layout?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto raw = qbtest::read_to_end(fd);
    if (qbtest::retransmissions(fd) > 0) ++retransmitted;
    ::close(fd);
    auto response = raw ? qbtest::parse_response(*raw) : std::nullopt;
    if (response && response->status == 200) ++answered;
    waited_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(waited_ms.begin(), waited_ms.end());
  std::printf("paired requests under the flood: median %.1f ms, slowest %.1f ms\n", waited_ms[kRequests / 2],
              waited_ms.back());
  const std::size_t churned = flood.closed();
  flood.stop();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(retransmitted, 0) << "of " << kRequests << " connections of the paired phone, " << retransmitted
                              << " were dropped and sent again (" << churned << " flood connections closed)";
  EXPECT_LT(waited_ms.back(), 1000.0);
  EXPECT_GT(churned, 2000u);
}

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  FILE* out = nullptr;  // its stdout

  std::string line() {
    char buf[4096];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    if (out) std::fclose(out);
  }
};

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream s(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    s >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

}  // namespace

TEST(RemoteLoad, LowOpenFileLimitBacksOffAndRecovers) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string exe = std::string(QB_BINARY_DIR) + "/tests/native/remote/remote_test_server";
  // Room for the runtime and a few dozen connections; the connection cap is set above what fits, so the
  // server runs out of descriptors and has to wait for them.
  const char* argv[] = {exe.c_str(), "--nofile", "40", "--max-connections", "1000", "--read-timeout-ms", "60000",
                        nullptr};
  Child child;
  ASSERT_EQ(posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = ::fdopen(from_child[0], "r");

  std::string first = child.line();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  const std::string config = R"({"enabled":true,"token":")" + kToken + R"(","layout":{"pages":[]}})" "\n";
  ASSERT_EQ(::write(child.in, config.data(), config.size()), static_cast<ssize_t>(config.size()));
  ASSERT_EQ(child.line().rfind("status ", 0), 0u);
  const std::size_t child_baseline = descriptors_of(child.pid);
  ASSERT_EQ(qbtest::get(port, "/")->status, 200);

  // More silent clients than the child has descriptors for.
  std::vector<int> clients;
  for (int i = 0; i < 80; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = qbtest::loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    clients.push_back(fd);
  }
  ASSERT_TRUE(qbtest::eventually([&] { return descriptors_of(child.pid) >= 38; }))
      << descriptors_of(child.pid) << " descriptors";

  // Out of descriptors with connections pending: the accept loop waits instead of spinning.
  const double before = cpu_seconds(child.pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = cpu_seconds(child.pid) - before;
  EXPECT_LT(used, 0.5) << "the accept loop used " << used << " s of processor time in 2 s";

  for (int fd : clients) ::close(fd);
  std::optional<qbtest::Response> page;
  EXPECT_TRUE(qbtest::eventually([&] {
    page = qbtest::get(port, "/");
    return page && page->status == 200;
  }));
  EXPECT_TRUE(qbtest::eventually([&] { return descriptors_of(child.pid) == child_baseline; }))
      << descriptors_of(child.pid) << " descriptors, baseline " << child_baseline;
}
