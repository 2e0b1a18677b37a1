/*
 * Runs single commands through dispatch_command with hand-built invokes and checks which names it
 * accepts, how bad arguments are reported and how often each call is answered. A call gives two
 * results: the returned flag says whether the name was taken, and the responder receives the
 * reply, which the tests wait for. Tests whose command needs managed state install it first, and
 * one leaves it out on purpose to see the error.
 */
#include <gtest/gtest.h>

#include "lib/dispatcher.hpp"
#include "lib/state.hpp"
#include "test_app.hpp"

using framework::Json;
using quillbarrow_lib::dispatch_command;

namespace {

struct Dispatch {
  bool handled;
  std::shared_ptr<qbtest::WaitingResponder> responder;
};

// The responder is shared between the invoke and the returned struct, so the caller can still wait
// on it after the invoke is gone.
Dispatch call(framework::AppHandle app, const std::string& name, Json args = Json::object()) {
  auto r = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke inv{name, std::move(args), nullptr, "main", r};
  bool handled = dispatch_command(inv, app);
  return {handled, r};
}

// The caller keeps a pointer to the same State the app manages, so a test can read a flag after a
// command has run.
std::shared_ptr<quillbarrow_lib::State> install_state(framework::AppHandle app) {
  auto s = std::make_shared<quillbarrow_lib::State>();
  s->cache_paths = {"/nonexistent/db", "/nonexistent/audio"};
  app.manage(s);
  return s;
}

}  // namespace

TEST(Dispatcher, KnowsExactlyTheNineteenNames) {
  const char* names[] = {"play_sound",        "stop_sound",         "stop_all",
                         "shutdown_audio",    "test_audio_output",  "configure_audio",
                         "list_audio_devices", "audio_diagnostics", "apply_sync_delta",
                         "cache_sound",       "read_cached_sound",  "download_authenticated_file",
                         "download_update",   "cleanup_update_installer", "configure_remote",
                         "remote_status",     "configure_close_behavior", "save_text_file",
                         "launch_update"};
  for (const char* n : names) EXPECT_TRUE(quillbarrow_lib::is_command(n)) << n;
  // Near misses in case, spacing, underscore and line ending, plus a bare prefix and the empty
  // string: a name must match exactly.
  const char* not_names[] = {"Stop_all", "STOP_ALL", "stopall", "stop_all ", " stop_all", "", "stop",
                             "play_sound\n", "plugin:http|fetch", "http:fetch"};
  for (const char* n : not_names) EXPECT_FALSE(quillbarrow_lib::is_command(n)) << n;
}

TEST(Dispatcher, UnknownNameIsLeftUnhandledAndUnanswered) {
  qbtest::TestApp t;
  auto d = call(t.app, "stop_All");
  EXPECT_FALSE(d.handled);
  EXPECT_EQ(d.responder->deliveries(), 0);
}

TEST(Dispatcher, ArgumentErrorsNameKeyAndCommandAndRunNothing) {
  qbtest::TestApp t;
  auto state = install_state(t.app);
  struct Row {
    const char* name;
    Json args;
    const char* key;
  };
  // Each row has a missing key or a value of the wrong type. 12.0 is refused for soundId although
  // it equals a whole number, and the string "12" is not converted.
  const Row rows[] = {
      {"configure_close_behavior", Json{{"closeToTray", "false"}}, "closeToTray"},
      {"configure_close_behavior", Json::object(), "closeToTray"},
      {"save_text_file", Json{{"path", "/tmp/x"}}, "contents"},
      {"launch_update", Json{{"path", 5}}, "path"},
      {"stop_sound", Json{{"soundId", 12.0}}, "soundId"},
      {"stop_sound", Json{{"soundId", "12"}}, "soundId"},
  };
  for (const auto& r : rows) {
    auto d = call(t.app, r.name, r.args);
    // A known command with bad arguments still counts as handled; the error travels through the
    // responder.
    ASSERT_TRUE(d.handled);
    auto reply = d.responder->wait();
    EXPECT_FALSE(reply.ok) << r.name;
    EXPECT_NE(reply.error().find(r.key), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find(r.name), std::string::npos) << reply.error();
  }
  // The first two rows aim at this flag, so a command that ran with "false" read as a boolean
  // would have cleared it.
  EXPECT_TRUE(state->close_to_tray.load());
}

TEST(Dispatcher, CloseBehaviourFlag) {
  qbtest::TestApp t;
  auto state = install_state(t.app);
  auto d = call(t.app, "configure_close_behavior", Json{{"closeToTray", false}, {"extra", 1}});
  auto reply = d.responder->wait();
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_FALSE(state->close_to_tray.load());
}

TEST(Dispatcher, MissingStateIsTheFrameworkText) {
  qbtest::TestApp t;
  auto reply = call(t.app, "configure_close_behavior", Json{{"closeToTray", true}}).responder->wait();
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error().find("configure_close_behavior"), std::string::npos);
}

TEST(Dispatcher, StopCommandsAnswerNullWhateverTheArguments) {
  qbtest::TestApp t;
  install_state(t.app);
  for (Json args : {Json::object(), Json{{"anything", Json::array({1, 2})}}, Json(nullptr)}) {
    auto reply = call(t.app, "stop_all", args).responder->wait();
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
  }
  // The integer 12 passes where 12.0 and "12" are refused above, and stopping succeeds although
  // this test started no sound.
  auto reply = call(t.app, "stop_sound", Json{{"soundId", 12}}).responder->wait();
  EXPECT_TRUE(reply.ok);
}

TEST(Dispatcher, ConcurrentTasksAreEachAnsweredExactlyOnce) {
  qbtest::TestApp t;
  install_state(t.app);
  std::vector<std::shared_ptr<qbtest::WaitingResponder>> responders;
  for (int i = 0; i < 64; ++i) {
    // Even turns call download_update with a number as its url, odd turns call
    // cleanup_update_installer, giving 32 calls of each.
    auto d = call(t.app, i % 2 ? "cleanup_update_installer" : "download_update", Json{{"url", 5}});
    ASSERT_TRUE(d.handled);
    responders.push_back(d.responder);
  }
  for (auto& r : responders) {
    r->wait();
    EXPECT_EQ(r->deliveries(), 1);
  }
  // The loop above sees the count just after the first answer; this pause gives a late second one
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& r : responders) EXPECT_EQ(r->deliveries(), 1);
}
