// LAN server benchmark: requests per second and latency percentiles at 50 concurrent clients on loopback,
// with idle clients held open, for the phone remote's server and, as the baseline measured in the same run,
// a bare asio responder on the same kind of runtime that writes the same bytes without parsing anything.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/app.hpp"
#include "loopback.hpp"
#include "remote/http.hpp"
#include "remote/server.hpp"
#include "remote/shared.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Measures one load against two servers in turn, the bare responder first and then the remote
// server, and prints the comparison as markdown. Both measure() and paired_requests() send through
// request(), so each timed sample covers connecting, sending and reading until the server closes.
// A second part starts another remote server with a connection cap and times sequential requests
// to it, before and during a flood. The descriptor limit has to be raised before any connection is
// opened, and the process leaves through _Exit with its servers still running.
constexpr int kClients = 50;
constexpr int kRequestsPerClient = 300;
constexpr int kIdle = 500;
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

// One request on its own connection; true when a whole 200 answer came back.
bool request(std::uint16_t port, const std::string& bytes) {
  int fd = qbtest::connect_client(port);
  if (fd < 0) return false;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  // The request carries no "Connection: close", so the end of the answer is the server closing its
  // side: the loop ends only when recv returns 0 or an error.
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // rfind with position 0 compares only the beginning of the answer and never searches the body.
  return got.rfind("HTTP/1.1 200 ", 0) == 0;
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int failures = 0;
};

// Opens the idle connections before the clock starts and closes them after it stops, so they weigh
// on the server during the run without their own cost being timed. Failed requests are counted
// apart but still add a latency sample.
Figures measure(std::uint16_t port, const std::string& bytes) {
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = qbtest::connect_client(port);
    // A connection that could not be opened is skipped, so kIdle is an upper bound.
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One vector per client, all created before the threads start: each thread touches only its own
  // element and needs no lock. Only the failure count is shared, hence the atomic.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    clients.emplace_back([&, c] {
      latencies[c].reserve(kRequestsPerClient);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        auto t0 = Clock::now();
        if (!request(port, bytes)) ++failures;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : idle) ::close(fd);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  f.p50_ms = all[all.size() / 2];
  // Multiplying before dividing keeps the integer index exact: 50 x 300 = 15,000 samples give
  // index 14,850 here and 7,500 for the median.
  f.p99_ms = all[all.size() * 99 / 100];
  f.max_ms = all.back();
  f.failures = failures.load();
  return f;
}

// The baseline: accept, read up to the blank line, write the prepared answer, close.
asio::awaitable<void> bare_session(asio::ip::tcp::socket socket, const std::string* answer) {
  std::string buffer;
  asio::error_code ec;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  // An idle client that closes without sending ends up here with an error; returning destroys the
  // socket, which closes it.
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// Sessions are spawned detached, so accepting never waits for one to finish. The answer is passed
// by pointer and must outlive every session.
asio::awaitable<void> bare_server(asio::ip::tcp::acceptor acceptor, const std::string* answer) {
  while (true) {
    asio::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    // Taken before the call below, because the socket is moved in that same argument list and the
    // evaluation order of arguments is unspecified.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, bare_session(std::move(socket), answer), asio::detached);
  }
}

// The paired phone's requests (one connection each, from 127.0.0.1), in milliseconds: sorted.
std::vector<double> paired_requests(std::uint16_t port, const std::string& bytes, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    // A failed request leaves no sample, so the size of the result is also the number of requests
    // answered.
    if (request(port, bytes)) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// Needs ascending input. With 300 samples, p = 99 gives index 297; p = 100 would give 300 and is
// clamped to 299. No samples give 0.
double percentile(const std::vector<double>& sorted, int p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
}

// The ratio is ours divided by the baseline: above 1 is better for requests per second, worse for
// latencies. A zero baseline prints 0.00.
void row(const char* what, double ours, double base, const char* unit, int decimals) {
  std::printf("| %s | %.*f %s | %.*f %s | %.2f |\n", what, decimals, ours, unit, decimals, base, unit,
              base > 0 ? ours / base : 0.0);
}

}  // namespace

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The bare responder shares this process with its clients, so each connection costs two
  // descriptors: 500 idle and 50 active ones already need about 1,100. The soft limit can't go
  // above the hard one, hence the min.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  using namespace quillbarrow_lib::remote;
  framework::Json layout = framework::Json::object();
  framework::Json buttons = framework::Json::array();
  // Multiples of 3 become empty slots: 7 nulls and 13 filled buttons out of 20.
  for (int i = 0; i < 20; ++i)
    buttons.push_back(i % 3 ? framework::Json{{"soundId", i}, {"name", "Son " + std::to_string(i)}, {"icon", "🔊"},
                                              {"color", "#7562e8"}}
                            : framework::Json(nullptr));
  layout["pages"] = framework::Json::array({framework::Json{{"id", "page-1"}, {"name", "Page 1"}, {"buttons", buttons}}});
  layout["covers"] = framework::Json::object();

  framework::AppCore::Options core_options;
  core_options.identifier = "fr.quillbarrow.bench";
  auto core = std::make_shared<framework::AppCore>(core_options);
  framework::AppHandle app(core);
  RemoteOptions options;
  options.bind_address = "127.0.0.1";
  options.port = qbtest::free_port();
  options.probe_address = "127.0.0.1";
  auto shared = RemoteShared::create(options);
  auto status = apply_remote_config(app, shared, true, kToken, layout);
  if (!status) {
    std::fprintf(stderr, "remote bench: %s\n", status.error().c_str());
    return 1;
  }
  const std::string get_layout = "GET /api/layout?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // The same answer from a responder that parses nothing, on a runtime of the same size.
  const std::string body = *compact_json(layout);
  // Declared before the runtime, so that on an early return the runtime, whose sessions read this
  // string, is destroyed first.
  const std::string answer = response_head(200, kJsonContentType, body.size()) + body;
  framework::Runtime runtime;
  const std::uint16_t bare_port = qbtest::free_port();
  asio::ip::tcp::acceptor acceptor(runtime.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), bare_port));
  asio::co_spawn(runtime.executor(), bare_server(std::move(acceptor), &answer), asio::detached);
  // Alternate the two servers so that both see the same machine load.
  Figures base = measure(bare_port, get_layout);
  Figures ours = measure(options.port, get_layout);

  std::printf("## LAN server (phone remote)\n\n");
  std::printf("GET /api/layout (%zu-byte layout), one request per connection, %d concurrent clients x %d requests, "
              "%d idle clients held open; baseline: a bare asio responder writing the same bytes.\n\n",
              body.size(), kClients, kRequestsPerClient, kIdle);
  std::printf("| measure | remote server | baseline | ratio |\n|---|---|---|---|\n");
  row("requests per second", ours.per_second, base.per_second, "req/s", 0);
  row("p50 latency", ours.p50_ms, base.p50_ms, "ms", 2);
  row("p99 latency", ours.p99_ms, base.p99_ms, "ms", 2);
  row("max latency", ours.max_ms, base.max_ms, "ms", 2);
  std::printf("\nFailed requests: %d (remote), %d (baseline). Goal: more than 5,000 req/s and p99 under 10 ms: %s.\n\n",
              ours.failures, base.failures, ours.per_second > 5000 && ours.p99_ms < 10 ? "met" : "NOT met");
  std::printf("<!-- qb-figure remote-rps %.1f %.1f -->\n", ours.per_second, base.per_second);
  std::printf("<!-- qb-figure remote-p99 %.3f %.3f -->\n", ours.p99_ms, base.p99_ms);
  std::fflush(stdout);

  // The paired phone under a connection flood: a server with a desktop's usual cap (896: an open-file limit of
  // 1,024), 32 addresses each keeping 64 connections open or opening (sending nothing, opened again as soon as
  // the server closes one: far more at once than the cap and the listen backlog hold); baseline: the same
  // requests with no flood.
  constexpr int kPaired = 300;
  // Copies the loopback addresses and changes only the port and the cap; the first server keeps
  // running on its own port.
  RemoteOptions flooded = options;
  flooded.port = qbtest::free_port();
  flooded.max_connections = 896;
  auto flooded_shared = RemoteShared::create(flooded);
  if (auto st = apply_remote_config(app, flooded_shared, true, kToken, layout); !st) {
    std::fprintf(stderr, "remote bench: %s\n", st.error().c_str());
    return 1;
  }
  // Taken from the same server before the flood starts, so that the flood is the only intended
  // difference between the two series.
  const std::vector<double> quiet = paired_requests(flooded.port, get_layout, kPaired);
  std::vector<std::string> addresses;
  for (int i = 0; i < 32; ++i) addresses.push_back("127.0.1." + std::to_string(10 + i));
  std::vector<double> flood_ms;
  std::size_t churned = 0;
  {
    // The inner scope ends the flood before the results are printed. Waiting for 5,000 closed
    // connections lets the flood get going before the first timed request.
    qbtest::ConnectionFlood flood(flooded.port, addresses, 64);
    while (flood.closed() < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Leaves the warm-up out of the count: 5,000 closed before and 9,000 after would give 4,000
    // churned.
    const std::size_t before = flood.closed();
    flood_ms = paired_requests(flooded.port, get_layout, kPaired);
    churned = flood.closed() - before;
  }
  std::printf("### The paired phone under a connection flood\n\n");
  std::printf("Cap 896 connections; 32 addresses keeping 64 connections each open or opening (2,048 at once, sending "
              "nothing, each closed one opened again at once: %zu of theirs closed while the phone made its %d "
              "requests); baseline: the same requests without the flood.\n\n",
              churned, kPaired);
  std::printf("| measure | under the flood | without | ratio |\n|---|---|---|---|\n");
  row("p50 latency", percentile(flood_ms, 50), percentile(quiet, 50), "ms", 2);
  row("p99 latency", percentile(flood_ms, 99), percentile(quiet, 99), "ms", 2);
  row("max latency", flood_ms.empty() ? 0 : flood_ms.back(), quiet.empty() ? 0 : quiet.back(), "ms", 2);
  // The goal also asks for all 300 answers, since unanswered requests leave no sample: with none
  // answered the percentile would be 0 and pass the time limit by itself.
  std::printf("\nAnswered: %zu of %d under the flood. Goal: p99 under 250 ms: %s.\n\n", flood_ms.size(), kPaired,
              flood_ms.size() == kPaired && percentile(flood_ms, 99) < 250 ? "met" : "NOT met");
  std::printf("<!-- qb-figure remote-flood-p99 %.3f %.3f -->\n", percentile(flood_ms, 99), percentile(quiet, 99));
  std::fflush(stdout);
  // _Exit runs no destructors and flushes no stdio buffers, so the flush above must come first or
  // buffered output could be lost.
  std::_Exit(0);
}
