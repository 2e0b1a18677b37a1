// The libcurl transport against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "framework/net/transport.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

using namespace framework::net;
using namespace std::chrono_literals;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

// Sets nothing but the URL. The check is an EXPECT because gtest's ASSERT macros need a function
// returning void.
Request get(const std::string& url) {
  Request r;
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed.ok()) << url;
  r.url = parsed.value();
  return r;
}

// Runs a blocking transfer and gathers the body as it arrives, so after a failure `body` can still
// hold the part that came through. Without `keep`, on_head stays empty. The data callback refers
// to the local `r`, so it is valid only while this function runs.
Response fetch(const Request& request, std::function<bool(const ResponseHead&)> keep = nullptr) {
  Response r;
  Sink sink;
  sink.on_head = std::move(keep);
  sink.on_data = [&](const char* d, std::size_t n) -> framework::Status {
    r.body.append(d, n);
    return {};
  };
  r.outcome = perform(request, std::move(sink));
  return r;
}

TEST(Transport, GetSendsHeadersAndReadsTheBody) {
  TestServer server([](const HttpRequest&, Connection& c) {
    // Two headers that differ only in case: the lookup of "X-ONE" below must ignore case and give
    // the first value, "1".
    c.respond(200, "Fine", "hello", {{"X-One", "1"}, {"x-one", "2"}});
  });
  // The fragment is for the client alone, so the server must see "/a?b=1" as the target.
  Request req = get(server.url("/a?b=1#frag"));
  req.user_agent = "QuillBarrow/test";
  req.headers.push_back({"Authorization", "Bearer t"});
  auto r = fetch(req);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  EXPECT_EQ(r.outcome.head.status, 200);
  EXPECT_EQ(r.outcome.head.reason, "Fine");
  ASSERT_NE(r.outcome.head.header("X-ONE"), nullptr);
  EXPECT_EQ(*r.outcome.head.header("X-ONE"), "1");
  EXPECT_EQ(r.body, "hello");
  auto seen = server.requests();
  // Fatal on purpose, as the lines below index into `seen`.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a?b=1");
  EXPECT_EQ(*seen[0].header("User-Agent"), "QuillBarrow/test");
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer t");
}

TEST(Transport, RequestBodiesFromMemoryAndFromACallback) {
  TestServer server([](const HttpRequest& req, Connection& c) { c.respond(200, "OK", req.method + ":" + req.body); });
  Request mem = get(server.url("/m"));
  mem.method = "PUT";
  mem.has_body = true;
  // The explicit length keeps the NUL byte, which would otherwise end the string after "a". The
  // echo is then 7 bytes: "PUT:" and these 3.
  mem.body = std::string("a\0b", 3);
  auto r1 = fetch(mem);
  ASSERT_TRUE(r1.outcome.ok()) << r1.outcome.error;
  EXPECT_EQ(r1.body, std::string("PUT:a\0b", 7));

  Request streamed = get(server.url("/s"));
  streamed.method = "POST";
  std::string source(100000, 'z');
  std::size_t offset = 0;
  // Hands out at most `cap` bytes per call and returns 0 once the source is used up. With a `cap`
  // of 65536 the calls would give 65536, then 34464, then 0.
  streamed.body_reader = [&](char* buf, std::size_t cap) -> framework::Result<std::size_t> {
    std::size_t n = std::min(cap, source.size() - offset);
    std::memcpy(buf, source.data() + offset, n);
    offset += n;
    return n;
  };
  // The test server reads a body by its Content-Length, so the echo is complete only if this
  // length reaches it as that header.
  streamed.body_length = source.size();
  auto r2 = fetch(streamed);
  ASSERT_TRUE(r2.outcome.ok()) << r2.outcome.error;
  EXPECT_EQ(r2.body, "POST:" + source);
}

TEST(Transport, RedirectsAreApprovedHopByHopAndDropCredentialsAcrossOrigins) {
  // A second server on its own port counts as another origin. It is declared first because the
  // handler of `server` uses it, and so it is also destroyed last.
  TestServer other([](const HttpRequest&, Connection& c) { c.respond(200, "OK", "other"); });
  TestServer server([&](const HttpRequest& req, Connection& c) {
    if (req.target == "/start") c.respond(302, "Found", "", {{"Location", "/next"}});
    else if (req.target == "/next") c.respond(307, "Temporary Redirect", "", {{"Location", other.url("/end")}});
    else c.respond(404, "Not Found", "");
  });
  std::vector<std::string> approved;
  Request req = get(server.url("/start"));
  req.headers.push_back({"Authorization", "Bearer secret"});
  // Records each URL offered for approval; the comparison below expects the starting URL as well
  // as both redirect targets, in order.
  req.approve = [&](const Url& u) -> framework::Status {
    approved.push_back(u.href());
    return {};
  };
  auto r = fetch(req);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  EXPECT_EQ(r.body, "other");
  EXPECT_EQ(r.outcome.head.url, other.url("/end"));
  EXPECT_EQ(approved, (std::vector<std::string>{server.url("/start"), server.url("/next"), other.url("/end")}));
  ASSERT_EQ(server.requests().size(), 2u);
  // The hop from /start to /next stays on one origin and keeps the credentials, while the hop to
  // `other` must lose them.
  EXPECT_NE(server.requests()[1].header("Authorization"), nullptr);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), nullptr);

  // A refused hop is never contacted.
  req.approve = [&](const Url& u) -> framework::Status {
    // Lets the first server's URLs through and refuses the other's port, so the failure comes at
    // the second redirect. The refusal's own text must come back as the error.
    if (u.port() && *u.port() == other.port()) return framework::fail("not allowed");
    return {};
  };
  auto refused = fetch(req);
  EXPECT_EQ(refused.outcome.failure, FailureKind::Redirect);
  EXPECT_EQ(refused.outcome.error, "not allowed");
  // Still the single request from the first fetch.
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(Transport, RedirectLimitsAndSchemes) {
  TestServer server([](const HttpRequest& req, Connection& c) {
    // A redirect that leaves HTTP for a local file must fail as a redirect rather than be read.
    if (req.target == "/file") c.respond(302, "Found", "", {{"Location", "file:///etc/passwd"}});
    else if (req.target == "/loop") c.respond(301, "Moved", "", {{"Location", "/loop"}});
    else c.respond(200, "OK", "x");
  });
  auto r = fetch(get(server.url("/file")));
  EXPECT_EQ(r.outcome.failure, FailureKind::Redirect);
  Request loop = get(server.url("/loop"));
  // Three redirects may be followed, so /loop is requested once at first and three more times; the
  // fourth 301 is the failure. With the one request for /file that makes 5.
  loop.max_redirects = 3;
  r = fetch(loop);
  EXPECT_EQ(r.outcome.failure, FailureKind::Redirect);
  EXPECT_EQ(server.request_count(), 5u);  // /file, then /loop four times
  // Zero turns following off instead of failing: the 301 itself is the successful result.
  loop.max_redirects = 0;
  r = fetch(loop);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.head.status, 301);
}

TEST(Transport, RefusesBadRequestsBeforeSending) {
  TestServer server([](const HttpRequest&, Connection& c) { c.respond(200, "OK", ""); });
  // CR LF, a bare LF and a NUL must each be refused, since a line break inside a value would start
  // a new header on the wire. The length 9 covers "Bearer " (7), the NUL and the "x".
  for (const std::string& value :
       {std::string("Bearer a\r\nX-Injected: 1"), std::string("Bearer \n"), std::string("Bearer \0x", 9)}) {
    Request req = get(server.url("/"));
    req.headers.push_back({"Authorization", value});
    EXPECT_EQ(fetch(req).outcome.failure, FailureKind::Builder);
  }
  // The URL itself parses, as get() checks; it is the transfer that must turn the scheme down.
  Request bad_scheme = get("ftp://127.0.0.1/");
  EXPECT_EQ(fetch(bad_scheme).outcome.failure, FailureKind::Builder);
  // The server counts requests as soon as their head and body are read, so zero shows that none
  // got through.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Transport, StallsCancellationAndRefusedBodies) {
  std::atomic<bool> stop_now{false};
  TestServer server([&](const HttpRequest& req, Connection& c) {
    if (req.target == "/stall-body") {
      // Promises 10 bytes and sends 3, so the client has a head and part of a body when the data
      // dries up.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      c.pause(5s);
    } else if (req.target == "/stall-head") {
      c.pause(5s);
    } else if (req.target == "/big") {
      // Announces a body of 100 million bytes but sends none of it, so a client that waited for
      // the body would sit through the pause.
      c.write("HTTP/1.1 500 Oops\r\nContent-Length: 100000000\r\n\r\n");
      c.pause(5s);
    } else {
      // Serves /cancel: the transfer is left waiting in mid-body until the flag is raised.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
      c.pause(5s);
    }
  });
  Request body = get(server.url("/stall-body"));
  // Far shorter than the server's 5 s pause, so the timeout and not the end of the connection
  // decides the result. Once a head has arrived a stall counts as a Body failure; before that, as
  // below, it is a Send failure.
  body.stall_timeout = 300ms;
  auto r = fetch(body);
  EXPECT_EQ(r.outcome.failure, FailureKind::Body);
  Request head = get(server.url("/stall-head"));
  head.stall_timeout = 300ms;
  EXPECT_EQ(fetch(head).outcome.failure, FailureKind::Send);

  // An error status whose body is refused ends at once, with its head.
  auto refused = fetch(get(server.url("/big")), [](const ResponseHead& h) { return h.status < 400; });
  // Refusing the body through on_head is not an error: the outcome is ok and the body stays empty.
  ASSERT_TRUE(refused.outcome.ok()) << refused.outcome.error;
  EXPECT_EQ(refused.outcome.head.status, 500);
  EXPECT_EQ(refused.outcome.head.reason, "Oops");
  EXPECT_TRUE(refused.body.empty());

  Request cancel = get(server.url("/cancel"));
  cancel.cancel = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copy of the shared pointer, so the flag lives as long as either side
  // needs it. The 200 ms delay gives the transfer time to get going first.
  std::thread canceller([flag = cancel.cancel] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  EXPECT_EQ(fetch(cancel).outcome.failure, FailureKind::Cancelled);
  // Destroying a thread that is still joinable would end the process. The check above is an
  // EXPECT, so this line is reached even when it fails.
  canceller.join();
}

TEST(Transport, ConnectionRefusedIsASendFailure) {
  // Takes the port of a server that is destroyed at the end of the inner block, so the connection
  // goes to a port where that server no longer listens.
  int port;
  { TestServer gone([](const HttpRequest&, Connection&) {}); port = gone.port(); }
  auto r = fetch(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(r.outcome.failure, FailureKind::Send);
  EXPECT_FALSE(r.outcome.error.empty());
}

TEST(Transport, CookieJarKeepsCookiesAcrossTransfers) {
  qbtest::TempDir dir;
  TestServer server([](const HttpRequest& req, Connection& c) {
    if (req.target == "/set") c.respond(200, "OK", "", {{"Set-Cookie", "session=abc; Path=/"}});
    else c.respond(200, "OK", req.header("Cookie") ? *req.header("Cookie") : "none");
  });
  Request set = get(server.url("/set"));
  set.cookie_jar = dir.path() / ".cookies";
  ASSERT_TRUE(fetch(set).outcome.ok());
  Request echo = get(server.url("/echo"));
  // The two requests share nothing but the jar path, so the cookie has to carry over through it.
  echo.cookie_jar = set.cookie_jar;
  EXPECT_EQ(fetch(echo).body, "session=abc");
  // Reads the jar from disk to show that the cookie was written out and not just kept in memory.
  std::ifstream jar(set.cookie_jar);
  std::stringstream ss;
  ss << jar.rdbuf();
  EXPECT_NE(ss.str().find("session"), std::string::npos);
  // A request without a jar must send no cookie, even after others to the same server have used
  // one.
  EXPECT_EQ(fetch(get(server.url("/echo"))).body, "none");
}

TEST(Transport, AsyncFetchResumesOnTheRuntime) {
  TestServer server([](const HttpRequest&, Connection& c) { c.respond(200, "OK", "async"); });
  asio::io_context io;
  Response got;
  // The coroutine writes to locals by reference. That holds because io.run() below returns only
  // when the spawned work is finished.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await async_fetch(get(server.url("/"))); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(got.outcome.ok()) << got.outcome.error;
  EXPECT_EQ(got.body, "async");
}

// Transfers run side by side, each on a thread of its own, and later transfers reuse the threads that finished.
TEST(Transport, TransfersRunSideBySideAndReuseTheirThreads) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool second_arrived = false;
  TestServer server([&](const HttpRequest& r, Connection& c) {
    if (r.target == "/first") {
      // Answers only once the second request is in: a first transfer holding the only thread would never let
      // it start.
      std::unique_lock lock(mutex);
      // Waiting releases the mutex, so the /second handler can take it. The predicate covers
      // /second arriving first, and the time limit turns a missing second request into the reply
      // "alone" instead of a hang.
      bool together = arrived.wait_for(lock, 60s, [&] { return second_arrived; });
      c.respond(200, "OK", together ? "together" : "alone");
      return;
    }
    if (r.target == "/second") {
      std::lock_guard lock(mutex);
      second_arrived = true;
      arrived.notify_all();
    }
    c.respond(200, "OK", "done");
  });
  // The kernel's id of the thread each transfer ran on, by path: heads arrive in no set order (a later
  // request's head can come before the first one's on a loaded machine).
  std::vector<std::pair<std::string, pid_t>> threads;
  // Heads can be reported from several transfer threads at once, so `threads` needs a lock.
  std::mutex threads_mutex;
  // Runs one transfer and returns its body. The callbacks refer to locals of this coroutine, which
  // stay alive because it is suspended until the transfer is done.
  auto request = [&](const std::string& path) -> asio::awaitable<std::string> {
    std::string body;
    Sink sink;
    sink.on_head = [&, where = path](const ResponseHead&) {
      std::lock_guard lock(threads_mutex);
      // on_head is called on the thread that runs the transfer, which is what the checks below
      // compare.
      threads.emplace_back(where, ::gettid());
      return true;
    };
    sink.on_data = [&](const char* d, std::size_t n) -> framework::Status {
      body.append(d, n);
      return {};
    };
    Outcome o = co_await async_perform(get(server.url(path)), std::move(sink));
    // A failure comes back as text, so the comparisons below print the reason.
    co_return o.ok() ? body : "failed: " + o.error;
  };
  asio::io_context io;
  std::string first, second;
  std::vector<std::string> later;
  std::set<pid_t> existing;  // the process's threads once the first two transfers are done
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await request("/first"); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    second = co_await request("/second");
    // On Linux each entry here is named after a kernel thread id, the same number gettid()
    // returns.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      existing.insert(static_cast<pid_t>(std::stoi(task.path().filename().string())));
    // Each transfer is awaited before the next starts, so a thread that has finished its work is
    // free to be used again.
    for (int i = 0; i < 12; ++i) later.push_back(co_await request("/later"));
  }, asio::detached);
  io.run();
  EXPECT_EQ(first, "together");
  EXPECT_EQ(second, "done");
  EXPECT_EQ(later, std::vector<std::string>(12, "done"));
  // One each for /first and /second and twelve for /later. It also shows that every transfer
  // reported exactly one head.
  ASSERT_EQ(threads.size(), 14u);
  auto thread_of = [&](const std::string& path) {
    for (const auto& [p, tid] : threads)
      if (p == path) return tid;
    // No thread has id 0, so it stands for a path that was not recorded.
    return pid_t{0};
  };
  EXPECT_NE(thread_of("/first"), thread_of("/second"));
  for (const auto& [p, tid] : threads)
    if (p == "/later") {
      // Checks against all threads in the snapshot, so a later transfer may run on any of them but
      // not on one started afterwards.
      EXPECT_TRUE(existing.count(tid)) << "a later transfer ran on a new thread " << tid;
    }
}

}  // namespace
