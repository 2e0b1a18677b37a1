/*
 * Checks the core the application is built on: state kept by type, replies given once, background
 * jobs, and the texts derived from the configuration. The state and job tests each build their own
 * TestApp, so nothing carries over between them. The configuration tests need no application and
 * work on plain values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/config.hpp"
#include "test_app.hpp"

TEST(AppCore, ManagedStateIsOnePerType) {
  qbtest::TestApp t;
  // A type local to this test, so no other code can have registered it.
  struct Thing { int v; };
  EXPECT_EQ(t.app.state<Thing>(), nullptr);
  EXPECT_TRUE(t.app.manage(std::make_shared<Thing>(Thing{1})));
  EXPECT_FALSE(t.app.manage(std::make_shared<Thing>(Thing{2})));
  EXPECT_EQ(t.app.state<Thing>()->v, 1);
}

TEST(AppCore, ResponderAnswersOnceAcrossThreads) {
  auto r = std::make_shared<qbtest::WaitingResponder>();
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Odd threads resolve and even ones reject, so either kind may win the race; the return
      // value tells a thread whether its answer was taken.
      if (i % 2 ? r->resolve(i) : r->reject("no")) accepted++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(r->deliveries(), 1);
}

TEST(AppCore, BlockingJobFailureIsAValue) {
  qbtest::TestApp t;
  std::promise<std::string> out;
  // The coroutine captures the locals by reference. Waiting on the future at the end keeps them
  // alive until it has set the result.
  asio::co_spawn(
      t.app.runtime().executor(),
      [&]() -> asio::awaitable<void> {
        auto ok = co_await t.app.runtime().blocking<int>([] { return framework::Result<int>(41 + 1); });
        // The exception becomes an error value with a fixed text; its own message "x" is not
        // passed on.
        auto bad = co_await t.app.runtime().blocking<int>([]() -> framework::Result<int> { throw std::runtime_error("x"); });
        out.set_value(std::to_string(*ok) + "|" + bad.error());
      },
      asio::detached);
  EXPECT_EQ(out.get_future().get(), "42|background task failed");
}

TEST(Config, PolicyTextAndPermissions) {
  framework::AppConfig c;
  c.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'", "'wasm-unsafe-eval'"}}, {"font-src", {"https://f"}}};
  framework::AssetTable t;
  t.script_hashes = {"'sha256-AAA='"};
  // The script hash is appended to script-src only, and the directives keep the order they were
  // given in.
  EXPECT_EQ(framework::csp_text(c, t),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA='; font-src https://f");
  c.permissions.granted = {"http:fetch"};
  EXPECT_TRUE(c.permissions.allows("main", "http:fetch"));
  EXPECT_FALSE(c.permissions.allows("other", "http:fetch"));
  EXPECT_FALSE(c.permissions.allows("main", "http:fetchx"));
  EXPECT_FALSE(c.permissions.allows("main", "fs:remove"));
}

// The type follows the file extension, and a path without one falls back to plain bytes.
TEST(Config, MimeTypes) {
  EXPECT_EQ(framework::mime_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(framework::mime_type("/assets/index-x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(framework::mime_type("/assets/index-x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(framework::mime_type("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(framework::mime_type("/noext"), "application/octet-stream");
}
