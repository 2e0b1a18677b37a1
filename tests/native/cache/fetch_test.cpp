// The retrying fetch against a scripted server on 127.0.0.1; waits are recorded instead of slept.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "cache/fetch.hpp"
#include "cache_test_util.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

using namespace quillbarrow_lib::cache;
using namespace std::chrono_literals;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

// One scripted response per request, in order; the last one repeats.
struct Script {
  // One canned answer: serve copies it out whole and passes its four fields to
  // Connection::respond.
  struct Step {
    int status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Step> steps;
  // Guards next, which advances once per request, so requests handled on different threads still
  // take distinct positions in the script.
  std::mutex mutex;
  size_t next = 0;
  void serve(const HttpRequest&, Connection& c) {
    Step s;
    {
      std::lock_guard l(mutex);
      // The index is clamped to the last step: with {503, 200}, requests 0, 1, 2 get 503, 200,
      // 200. At least one step must be present before the first request, since size() - 1 wraps
      // around on an empty vector. The step is copied so that the response is written after the
      // lock is released.
      s = steps[std::min(next++, steps.size() - 1)];
    }
    c.respond(s.status, s.reason, s.body, s.headers);
  }
};

// What one call to fetch produced: its final result and, in order, the delays it asked for between
// attempts. The initial failure text shows up in a test if the result was never assigned.
struct Fetched {
  framework::Result<FetchedBody> result = framework::fail("not run");
  std::vector<std::chrono::milliseconds> waits;
};

Fetched fetch(const std::string& url, std::optional<std::string> token = std::nullopt) {
  framework::Runtime runtime(2, 1);
  Fetched out;
  FetchOptions options;
  // The wait callback outlives this statement inside the moved options, so it holds a plain
  // pointer into out. That stays valid because out is returned only after the run has finished.
  auto* waits = &out.waits;
  options.wait = [waits](std::chrono::milliseconds d) -> asio::awaitable<void> {
    waits->push_back(d);
    co_return;
  };
  auto parsed = framework::net::parse_url(url);
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not compile in
  // a function returning Fetched.
  EXPECT_TRUE(parsed.ok());
  out.result = qbtest::run(runtime, fetch_with_retry(parsed.value(), std::move(token), std::move(options)));
  return out;
}

using Waits = std::vector<std::chrono::milliseconds>;

TEST(FetchWithRetry, RetryAfterZeroThenSuccess) {
  Script script{{{503, "Service Unavailable", {{"Retry-After", "0"}}, "busy"}, {200, "OK", {}, "payload"}}};
  TestServer server([&](const HttpRequest& r, Connection& c) { script.serve(r, c); });
  auto f = fetch(server.url("/sound"));
  ASSERT_TRUE(f.result.ok()) << f.result.error();
  EXPECT_EQ(f.result->bytes, "payload");
  // A Retry-After of 0 is raised to the one second minimum, so the server cannot provoke an
  // immediate retry.
  EXPECT_EQ(f.waits, (Waits{1s}));
}

TEST(FetchWithRetry, TooManyRequestsThreeTimes) {
  Script script{{{429, "Too Many Requests", {{"Retry-After", "120"}}, ""}}};
  TestServer server([&](const HttpRequest& r, Connection& c) { script.serve(r, c); });
  auto f = fetch(server.url("/sound"));
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error(), "Le serveur reçoit trop de demandes. Réessayez dans quelques secondes.");
  // The 120 seconds asked for are capped at 10. Three attempts give two waits, since nothing is
  // waited for after the last one.
  EXPECT_EQ(f.waits, (Waits{10s, 10s}));
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(FetchWithRetry, ServerErrorsWithUnusableRetryAfter) {
  // Each value fails to parse as a whole number of seconds: a date, an inner space, a minus sign,
  // a fraction, nothing at all, and 2^64, one more than 64 bits hold. The waits then fall back to
  // 1 s and 2 s.
  for (const char* retry_after : {"Wed, 21 Oct 2015 07:28:00 GMT", "1 5", "-1", "5.0", "", "18446744073709551616"}) {
    // Script and server are rebuilt per value, so request counts start at zero. The script is
    // declared first and thus destroyed after the server whose handler refers to it.
    Script script{{{500, "Internal Server Error", {{"Retry-After", retry_after}}, "oops"}}};
    TestServer server([&](const HttpRequest& r, Connection& c) { script.serve(r, c); });
    auto f = fetch(server.url("/x?y=1"));
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error(),
              "HTTP status server error (500 Internal Server Error) for url (" + server.url("/x?y=1") + ")");
    EXPECT_EQ(f.waits, (Waits{1s, 2s})) << retry_after;
    EXPECT_EQ(server.request_count(), 3u);
  }
}

TEST(FetchWithRetry, RetryAfterValues) {
  struct Row {
    const char* value;
    // Zero-based number of the failed attempt. It matters only when the header is unusable: the
    // fallback doubles from 1 s, giving 1, 2 and 4 s for 0, 1 and 2.
    int index;
    std::chrono::milliseconds wait;
  };
  // A leading plus and leading zeros are accepted, while a lone plus or surrounding whitespace is
  // not: "3\t" at index 1 gives the fallback of 2 s, not 3 s. The largest 64-bit value still
  // parses and is capped at 10 s, unlike 2^64 in the test above.
  const Row rows[] = {{"0", 0, 1s},  {"+3", 1, 3s}, {"10", 0, 10s}, {"11", 0, 10s}, {"007", 0, 7s},
                      {"+", 0, 1s},  {"3\t", 1, 2s}, {" 3", 0, 1s},  {"x", 2, 4s},   {"18446744073709551615", 0, 10s}};
  for (const Row& r : rows) {
    std::string v = r.value;
    EXPECT_EQ(retry_wait(&v, r.index), r.wait) << v;
  }
  // A null pointer stands for a response without the header and takes the same fallback.
  EXPECT_EQ(retry_wait(nullptr, 0), 1s);
  EXPECT_EQ(retry_wait(nullptr, 1), 2s);
}

TEST(FetchWithRetry, ClientErrorsAreNotRetried) {
  Script script{{{404, "Not Found", {}, "missing"}}};
  TestServer server([&](const HttpRequest& r, Connection& c) { script.serve(r, c); });
  auto f = fetch(server.url("/gone"));
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error(), "HTTP status client error (404 Not Found) for url (" + server.url("/gone") + ")");
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(server.request_count(), 1u);
  // A reason phrase of the server's own is kept.
  Script custom{{{401, "Token expired", {}, ""}}};
  TestServer other([&](const HttpRequest& r, Connection& c) { custom.serve(r, c); });
  EXPECT_EQ(fetch(other.url("/a")).result.error(),
            "HTTP status client error (401 Token expired) for url (" + other.url("/a") + ")");
  // With no reason phrase and a code that has no standard one, a placeholder fills the text.
  EXPECT_EQ(status_error(599, ""), "HTTP status server error (599 <unknown status code>)");
}

TEST(FetchWithRetry, UnreachableServer) {
  // The port of a server that has just been destroyed, so that connecting to it is refused.
  int port;
  { TestServer gone([](const HttpRequest&, Connection&) {}); port = gone.port(); }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a";
  auto f = fetch(url);
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error(), "error sending request for url (" + url + ")");
  // Failures without any response have their own, shorter backoff: 750 ms, then double.
  EXPECT_EQ(f.waits, (Waits{750ms, 1500ms}));
}

TEST(FetchWithRetry, TruncatedBodyFailsAtOnce) {
  // Promises 100 bytes but sends 3. Once a successful head has arrived, a broken body ends the
  // call without another attempt.
  TestServer server([](const HttpRequest&, Connection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"); });
  auto f = fetch(server.url("/a"));
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error(), "request or response body error");
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(FetchWithRetry, HeadersTokensAndEmptyBodies) {
  TestServer server([](const HttpRequest&, Connection& c) { c.respond(200, "OK", ""); });
  auto with = fetch(server.url("/a"), "abc");
  ASSERT_TRUE(with.result.ok()) << with.result.error();
  EXPECT_TRUE(with.result->bytes.empty());
  ASSERT_TRUE(fetch(server.url("/b")).result.ok());
  ASSERT_TRUE(fetch(server.url("/c"), "").result.ok());
  auto seen = server.requests();
  // Must stop the test on a mismatch, because the lines below index the three requests in call
  // order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*seen[0].header("User-Agent"), "QuillBarrow/1.5.4");
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[1].header("Authorization"), nullptr);
  ASSERT_NE(seen[2].header("Authorization"), nullptr);
  // An empty token still sends the header, unlike an absent one. Only the scheme is compared,
  // leaving out whatever follows it.
  EXPECT_EQ(seen[2].header("Authorization")->substr(0, 6), "Bearer");
}

TEST(FetchWithRetry, TokenWithControlCharactersIsNeverSent) {
  TestServer server([](const HttpRequest&, Connection& c) { c.respond(200, "OK", "x"); });
  auto f = fetch(server.url("/a"), "abc\r\nX-Admin: 1");
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error(), "builder error for url (" + server.url("/a") + ")");
  // The refusal to build the request goes through the same retries as a connection failure, yet no
  // attempt reaches the server.
  EXPECT_EQ(f.waits, (Waits{750ms, 1500ms}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FetchWithRetry, OtherSchemesAreRefusedAndRedirectsFollowed) {
  auto f = fetch("file:///etc/passwd");
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error(), "builder error for url (file:///etc/passwd)");
  TestServer server([](const HttpRequest& r, Connection& c) {
    if (r.target == "/old") c.respond(301, "Moved Permanently", "", {{"Location", "/new"}});
    else if (r.target == "/file") c.respond(302, "Found", "", {{"Location", "file:///etc/passwd"}});
    else c.respond(200, "OK", "moved here");
  });
  auto moved = fetch(server.url("/old"));
  ASSERT_TRUE(moved.result.ok()) << moved.result.error();
  EXPECT_EQ(moved.result->bytes, "moved here");
  auto bad = fetch(server.url("/file"));
  ASSERT_FALSE(bad.result.ok());
  // The error names the URL first asked for, not the redirect's target.
  EXPECT_EQ(bad.result.error(), "error following redirect for url (" + server.url("/file") + ")");
}

// The bytes of an unnamed file (opened for writing only), read through a descriptor of its own.
std::string spooled(const UnnamedFile& file) {
  // Opening through /proc gives a separate file position starting at 0, wherever the writer's
  // position stands.
  std::ifstream in("/proc/self/fd/" + std::to_string(file.fd()), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FetchWithRetry, ThePreparedSpoolTakesTheFirstBodyWhenReadyAndIsNeverWaitedFor) {
  enum class Prepared { Ready, NotYetMade, CouldNotBeMade, JobNeverRan };
  struct Row {
    const char* label;
    Prepared prepared;
    std::vector<int> statuses;  // the server's answers in order; the last repeats
    bool used;                  // the body ends up in the prepared file
  };
  const Row rows[] = {
      {"ready", Prepared::Ready, {200}, true},
      {"still being made", Prepared::NotYetMade, {200}, false},
      {"could not be made", Prepared::CouldNotBeMade, {200}, false},
      {"its job never ran", Prepared::JobNeverRan, {200}, false},
      {"first attempt refused, second served", Prepared::Ready, {503, 200}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qbtest::TempDir dir;
    Script script;
    for (int status : row.statuses) script.steps.push_back({status, "", {}, status == 200 ? "the sound's bytes" : "busy"});
    TestServer server([&](const HttpRequest& r, Connection& c) { script.serve(r, c); });
    std::promise<std::shared_ptr<UnnamedFile>> made;
    // Created for every row, even when it is not handed over, so that the test can check it stayed
    // empty.
    std::shared_ptr<UnnamedFile> prepared = UnnamedFile::create(dir.path());
    ASSERT_NE(prepared, nullptr);
    FetchOptions options;
    options.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    options.spool_dir = dir.path();
    auto future = made.get_future().share();
    options.prepare_spool = [future] { return future; };
    // Set before the fetch starts, so the future is already ready. In the NotYetMade row it stays
    // pending throughout the fetch, which would hang here if it waited for the file.
    if (row.prepared == Prepared::Ready) made.set_value(prepared);
    if (row.prepared == Prepared::CouldNotBeMade) made.set_value(nullptr);
    // Replacing the promise abandons its shared state, so the future becomes ready with a
    // broken_promise exception instead of a file. The fetch must survive that and use a file of
    // its own.
    if (row.prepared == Prepared::JobNeverRan) made = {};  // the promise is gone without a value
    framework::Runtime runtime(2, 1);
    auto fetched = qbtest::run(runtime, fetch_with_retry(framework::net::parse_url(server.url("/s")).value(),
                                                          std::nullopt, std::move(options)));
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    ASSERT_NE(fetched->spool, nullptr);
    EXPECT_EQ(spooled(*fetched->spool), "the sound's bytes");
    // Compares pointers, not contents: the body is right in every row, and only the file holding
    // it differs. After a 503, the second attempt's body goes to another file.
    EXPECT_EQ(fetched->spool == prepared, row.used);
    if (!row.used) {
      // Also shows that the refused attempt's "busy" text was not written to the prepared file.
      EXPECT_EQ(spooled(*prepared), "");
    }
    EXPECT_EQ(server.request_count(), row.statuses.size());
    // A file made after the response started is not taken by a later download.
    if (row.prepared == Prepared::NotYetMade) made.set_value(prepared);
  }
}

}  // namespace
