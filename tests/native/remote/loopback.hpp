#pragma once
// Blocking loopback helpers for the remote server's tests: free ports, raw HTTP exchanges, socket census.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qbtest {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected client socket, or -1.
inline int connect_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends the stream (or `timeout` without progress). nullopt on a reset or timeout.
inline std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string out;
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` on a new connection and returns everything the server sent before closing.
inline std::optional<std::string> roundtrip(std::uint16_t port, std::string_view request) {
  int fd = connect_client(port);
  if (fd < 0) return std::nullopt;
  send_all(fd, request);
  auto out = read_to_end(fd);
  ::close(fd);
  return out;
}

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

inline std::optional<Response> parse_response(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return std::nullopt;
  Response r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  return r;
}

inline std::optional<Response> get(std::uint16_t port, const std::string& target) {
  auto raw = roundtrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!raw) return std::nullopt;
  return parse_response(*raw);
}

inline std::optional<Response> post(std::uint16_t port, const std::string& target, const std::string& body) {
  auto raw = roundtrip(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!raw) return std::nullopt;
  return parse_response(*raw);
}

// Inodes of the TCP sockets whose local port is `port`, from /proc/net/tcp; state 0A = listening.
inline std::vector<std::pair<unsigned long, std::string>> tcp_sockets_on(std::uint16_t port, const char* table = "/proc/net/tcp") {
  std::vector<std::pair<unsigned long, std::string>> out;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    s >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want) out.emplace_back(std::stoul(inode), st);
  }
  return out;
}

inline int listeners_on(std::uint16_t port) {
  int n = 0;
  for (auto& [inode, st] : tcp_sockets_on(port))
    if (st == "0A") ++n;
  return n;
}

// Number of open descriptors of this process.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits up to `limit` for `pred`; answers its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A connection flood on loopback: from each of `addresses` (127.0.0.x), `per_address` connections kept open or
// being opened at once (non-blocking connects, far more together than a listen backlog holds), sending nothing;
// each one the server closes is opened again at once. Bounded: it stops when told, after `max_connects`
// connections in all, or after `longest`, whichever comes first.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, std::vector<std::string> addresses, int per_address,
                  std::size_t max_connects = 2'000'000, std::chrono::seconds longest = std::chrono::seconds(120))
      : port_(port), max_connects_(max_connects), until_(std::chrono::steady_clock::now() + longest) {
    for (auto& address : addresses)
      threads_.emplace_back([this, address, per_address] { run(address, per_address); });
  }
  ~ConnectionFlood() { stop(); }
  void stop() {
    stopping_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Connections opened, and those the server closed (or refused) since.
  std::size_t connects() const { return connects_; }
  std::size_t closed() const { return closed_; }

 private:
  int open(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    sockaddr_in server = loopback(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    ++connects_;
    return fd;
  }
  bool done() const {
    return stopping_ || connects_ >= max_connects_ || std::chrono::steady_clock::now() >= until_;
  }
  void run(const std::string& address, int per_address) {
    std::vector<pollfd> fds;
    while (!done()) {
      while (static_cast<int>(fds.size()) < per_address && !done()) {
        int fd = open(address);
        if (fd < 0) break;
        fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (auto& p : fds) {
        if (!p.revents) continue;
        char buf[256];
        // Ended by the server (or refused): opened again at the next turn.
        if ((p.revents & (POLLHUP | POLLERR)) || ::recv(p.fd, buf, sizeof buf, 0) <= 0) {
          ::close(p.fd);
          p.fd = -1;
          ++closed_;
        }
      }
      fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd < 0; }), fds.end());
    }
    for (auto& p : fds) ::close(p.fd);
  }

  const std::uint16_t port_;
  const std::size_t max_connects_;
  const std::chrono::steady_clock::time_point until_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connects_{0}, closed_{0};
  std::vector<std::thread> threads_;
};

// Retransmissions on a connected socket so far (a connection whose SYN was dropped counts one or more).
inline unsigned retransmissions(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_total_retrans;
}

}  // namespace qbtest
