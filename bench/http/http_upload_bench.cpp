// Upload throughput of the page's HTTP plugin: a 25 MiB body sent to a server on 127.0.0.1 through the
// plugin (create, send, read body), against the curl program sending the same bytes to the same server.
// Prints a markdown section with the median of several runs of each and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/loopback_listener.hpp"
#include "plugins/http/http_plugin.hpp"

// Times seven rounds, each uploading the same random bytes once through the plugin and once
// through a curl process, and compares the medians. SinkServer receives both and records how many
// body bytes arrived; main checks that count after each upload, so a short one ends the run
// instead of giving a figure. Waiter turns the plugin's responder callbacks into blocking calls.
// Uploads must go one at a time, because the server handles one connection at a time and keeps
// only the latest count.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads each request's head and body (discarding the body) and answers a small JSON.
class SinkServer {
 public:
  SinkServer() {
    // The socket is listening and the port known before the thread starts, so port() can be used
    // as soon as the constructor returns.
    fd_ = qbtest::listen_on_loopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the
  // descriptor it polls closed.
  ~SinkServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::uint64_t last_body() const { return last_body_; }

 private:
  void loop() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout is what lets an idle loop notice stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      std::uint64_t body = 0, length = 0;
      bool in_body = false;
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (!in_body) {
          head.append(buf.data(), static_cast<std::size_t>(n));
          auto end = head.find("\r\n\r\n");
          // The blank line may arrive split over several reads, so the head is gathered and
          // searched again after each one.
          if (end == std::string::npos) continue;
          std::string lower = head.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          auto cl = lower.find("content-length:");
          // 15 is the length of "content-length:"; stoull skips the space after it and stops at
          // the line end. Without the header the length stays 0 and the request ends with its
          // head.
          if (cl != std::string::npos) length = std::stoull(lower.substr(cl + 15));
          // The first body bytes often arrive with the head: 1,000 bytes read with the blank line
          // at 196 leave 1000 - 196 - 4 = 800.
          body = head.size() - end - 4;
          in_body = true;
        } else {
          body += static_cast<std::uint64_t>(n);
        }
        // Stops by count, because a client waiting for its answer keeps the connection open and
        // another recv would block.
        if (in_body && body >= length) break;
      }
      // Stored before the reply is sent, so a client that has its answer finds its own count here.
      last_body_ = body;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                          "Connection: close\r\n\r\n{\"ok\":true}";
      [[maybe_unused]] auto w = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> last_body_{0};
  std::thread thread_;
};

// Good for one answer, since done_ is never reset; op() makes a new one for each call. The
// predicate in wait() also covers an answer delivered before the wait begins.
class Waiter : public framework::Responder {
 public:
  std::pair<bool, framework::Json> wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return done_; });
    return {ok_, payload_};
  }

 protected:
  void deliver(bool ok, framework::Json payload) override {
    std::lock_guard l(m_);
    ok_ = ok;
    payload_ = std::move(payload);
    done_ = true;
    cv_.notify_all();
  }
  // Only the number of bytes is kept as the payload.
  void deliver_bytes(std::vector<unsigned char> bytes) override { deliver(true, framework::Json(bytes.size())); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  framework::Json payload_;
};

// Sorts its own copy. The input must not be empty; seven runs give index 3, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::size_t size = 25u << 20;
  const int runs = 7;
  SinkServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/sounds";

  auto body = std::make_shared<std::vector<unsigned char>>(size);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(1);
  for (auto& b : *body) b = static_cast<unsigned char>(rng());
  fs::path dir = fs::temp_directory_path() / ("qb-bench-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "upload.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(size));

  framework::AppCore::Options o;
  o.identifier = "fr.quillbarrow.bench";
  o.paths.local_data = dir / "data";
  auto core = std::make_shared<framework::AppCore>(o);
  framework::AppHandle app(core);
  framework::AppConfig config;
  config.product_name = "QuillBarrow";
  config.version = "1.5.4";
  framework::plugins::HttpPlugin plugin(
      framework::plugins::HttpPlugin::Options{std::vector<framework::UrlPattern>{{"http", "127.0.0.1", server.port()}}, {}});
  if (auto st = plugin.init(app, config); !st) {
    std::fprintf(stderr, "http-upload: %s\n", st.error().c_str());
    return 1;
  }
  // Runs one plugin command and blocks until its responder is called, returning the success flag
  // and the payload.
  auto op = [&](const std::string& name, framework::Json args, bool with_body) {
    auto w = std::make_shared<Waiter>();
    framework::Invoke call;
    call.command = "http:" + name;
    call.args = std::move(args);
    if (with_body) call.body = body;
    call.responder = w;
    plugin.handle(name, std::move(call), app);
    return w->wait();
  };

  std::vector<double> plugin_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // The payload of fetch is the rid that the next two commands need. Results are checked only
    // after t1, outside the timed span.
    auto rid = op("fetch", {{"method", "POST"}, {"url", url}, {"headers", framework::Json::array({framework::Json::array({"content-type", "application/octet-stream"})})}}, true);
    auto head = op("fetch_send", {{"rid", rid.second}}, false);
    auto read = op("fetch_read_body", {{"rid", rid.second}}, false);
    auto t1 = Clock::now();
    if (!rid.first || !head.first || !read.first || server.last_body() != size) {
      std::fprintf(stderr, "http-upload: the plugin upload failed: %s\n", head.second.dump().c_str());
      return 1;
    }
    plugin_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    // -T alone would send a PUT, hence -X POST. The empty "Expect:" removes curl's 100-continue
    // header; the server sends no interim answer, so curl would pause before the body.
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H",
                                     "Content-Type: application/octet-stream", "-H", "Expect:", "-T", file.string(), url};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn; the list
    // must end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto c0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "http-upload: cannot start curl\n");
      return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto c1 = Clock::now();
    // Without -f, curl exits with 0 even on an HTTP error status, so the byte count is checked
    // too.
    if (status != 0 || server.last_body() != size) {
      std::fprintf(stderr, "http-upload: curl failed\n");
      return 1;
    }
    curl_ms.push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
  }
  fs::remove_all(dir);

  double p = median(plugin_ms), c = median(curl_ms);
  std::printf("## HTTP plugin upload (25 MiB to 127.0.0.1)\n\n");
  std::printf("| path | median of %d (ms) | MiB/s |\n|---|---|---|\n", runs);
  // Milliseconds to MiB/s: 50 ms gives 25 / 0.05 = 500.
  std::printf("| HTTP plugin (fetch, send, read body) | %.1f | %.0f |\n", p, 25.0 / (p / 1000.0));
  std::printf("| curl -X POST -T file, no Expect wait (baseline, process start included) | %.1f | %.0f |\n", c, 25.0 / (c / 1000.0));
  std::printf("\nratio plugin / curl: **%.2f** (goal: at most 1.5)\n\n", p / c);
  return 0;
}
