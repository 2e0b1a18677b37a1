/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which does the
 * optional TLS handshake, parses the request, stores a copy and then runs the test's handler.
 * Because the copy is stored first, a client that has seen a reply will find its request in the
 * record. Handlers for overlapping connections run at the same time, so state they share needs its
 * own lock. The destructor raises a flag that ends the accept loop and cuts pauses short, then
 * joins the workers, so whatever a handler captures must outlive the server.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the transport and download tests. Each connection serves one
// request: the handler gets the parsed request and a connection on which it writes raw bytes, pauses or
// closes, so tests can script stalls, truncated bodies and dropped connections. Optionally speaks TLS with a
// certificate and key given as files. Every request is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbtest {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compares names without regard to case and returns the first match, or null when there is none.
  // The pointer refers into this request and dies with it.
  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < k.size(); ++i) eq = eq && std::tolower(k[i]) == std::tolower(name[i]);
      if (eq) return &v;
    }
    return nullptr;
  }
};

// Borrows the socket and TLS session from serve(), which releases both once the handler returns,
// so a handler must not keep the reference.
class Connection {
 public:
  Connection(int fd, SSL* ssl, const std::atomic<bool>* stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  bool write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // Either call may take only part of the bytes, hence the offset. MSG_NOSIGNAL makes a plain
      // socket whose client has hung up return an error here instead of raising SIGPIPE, which
      // would kill the test process.
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off))
                       : ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // A complete response with a Content-Length.
  bool respond(int status, const std::string& reason, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    // Added after the caller's headers, so a Content-Length passed in `headers` would appear
    // twice.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return write(head) && write(body);
  }
  // Waits up to `d` (returns early when the server stops).
  void pause(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    // Sleeps in 10 ms slices so the destructor, which joins this thread, isn't held up for the
    // whole pause. A client that disconnects does not shorten it.
    while (std::chrono::steady_clock::now() < end && !stopping_->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>* stopping_;
};

class TestServer {
 public:
  using Handler = std::function<void(const HttpRequest&, Connection&)>;

  // A non-empty `cert_file` switches on TLS. The socket is already listening when the constructor
  // returns, so a client may connect at once.
  explicit TestServer(Handler handler, const std::string& cert_file = "", const std::string& key_file = "")
      : handler_(std::move(handler)) {
    if (!cert_file.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop reads listener_ and its workers read ctx_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Only the accept loop adds workers, so after this join the list can't grow.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      // The threads are moved out under the lock but joined without it: a worker takes the same
      // mutex to record its request, and joining while holding it would deadlock.
      std::lock_guard l(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    // Freed after the joins, since workers create their sessions from it.
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  // The scheme is http even with a certificate, so a TLS client needs a URL built from port().
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy, as workers may append while the test reads.
  std::vector<HttpRequest> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  size_t request_count() {
    std::lock_guard l(mutex_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout lets the loop look at stopping_ again when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request head and its Content-Length body.
  bool read_request(int fd, SSL* ssl, HttpRequest& req) {
    std::string data;
    char buf[16384];
    size_t head_end;
    // The blank line may be split between two reads, so the whole buffer is searched each time.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header line has no CRLF left, as it was cut off with the blank line. It runs to
      // the end of `head`, and `pos` then passes the end and stops the loop.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, c), v);
      }
      pos = e + 2;
    }
    // Without a Content-Length the body stays empty; chunked bodies are not decoded.
    size_t length = 0;
    if (auto* cl = req.header("Content-Length")) length = std::stoul(*cl);
    while (rest.size() < length) {
      ssize_t n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    req.body = rest.substr(0, length);
    return true;
  }

  // Owns `fd` and closes it on each path. A failed handshake or a request cut short is neither
  // recorded nor passed to the handler.
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    HttpRequest req;
    if (read_request(fd, ssl, req)) {
      {
        std::lock_guard l(mutex_);
        requests_.push_back(req);
      }
      Connection conn(fd, ssl, &stopping_);
      handler_(req, conn);
    }
    if (ssl) {
      // Sends the TLS close alert while the socket is still open.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards workers_ and requests_.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace qbtest
