// Cached files are made durable per burst, by one barrier in the background, and a start after a crash in a
// burst checks the files not yet known durable before anything trusts them. The crash is real (a child process
// killed with SIGKILL in the middle of a burst); what a power loss could then have cut (a file named but not
// flushed) is cut by hand, only among the files the cache did not yet know durable.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <random>
#include <thread>

#include "cache/records.hpp"
#include "cache/sounds.hpp"
#include "cache/state.hpp"
#include "cache/sync.hpp"
#include "cache_test_util.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using framework::Json;
using namespace quillbarrow_lib::cache;
using namespace std::chrono_literals;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

std::string body_of(int id) {
  std::mt19937 rng(static_cast<unsigned>(id));
  std::string body(48 * 1024 + id, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  return body;
}

// The .audio files of a folder whose content does not match the checksum in their name.
std::vector<std::string> untrustworthy(const fs::path& dir) {
  std::vector<std::string> bad;
  for (const std::string& name : qbtest::names_in(dir)) {
    auto form = parse_cache_file_name(name);
    if (form && !form->temporary && qbtest::sha256_hex(qbtest::read_text(dir / name)) != form->checksum)
      bad.push_back(name);
  }
  return bad;
}

std::vector<std::string> column(const fs::path& db, const std::string& sql) {
  auto conn = open_cache_connection(db);
  std::vector<std::string> out;
  if (!conn) return out;
  auto st = conn.value()->prepare(sql.c_str());
  if (!st) return out;
  while (st.value()->step() == SQLITE_ROW) out.push_back(st.value()->is_null(0) ? "<null>" : st.value()->text(0));
  st.value()->reset();
  return out;
}

// A burst of files costs one barrier, run once it is over, and the mark of the burst goes with it. The barrier
// is held here (it would run by itself after a quiet moment) so that the count does not depend on timing.
TEST(CacheDurability, ABurstIsFlushedByOneBarrierAndTheMarkGoes) {
  qbtest::TempDir dir;
  auto paths = init_cache(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  paths->state = std::make_shared<CacheState>(paths->database_path, paths->audio_dir,
                                              CacheState::BarrierTiming{std::chrono::hours(1), std::chrono::hours(1)});
  TestServer server([](const HttpRequest& r, Connection& c) { c.respond(200, "OK", body_of(std::stoi(r.target.substr(1)))); });
  framework::Runtime runtime(2, 2);
  constexpr int kFiles = 24;
  EXPECT_FALSE(paths->state->unflushed());
  std::vector<std::future<framework::Result<std::string>>> answers;
  for (int id = 1; id <= kFiles; ++id)
    answers.push_back(std::async(std::launch::async, [&, id] {
      return qbtest::run(runtime, cache_sound(runtime, *paths, id, server.url("/" + std::to_string(id)), std::nullopt,
                                              qbtest::sha256_hex(body_of(id)), FetchOptions{}, kBusyTimeout));
    }));
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Named, recorded, not yet flushed: the mark says so on the disk.
  EXPECT_TRUE(paths->state->unflushed());
  EXPECT_TRUE(fs::exists(unflushed_mark_path(paths->database_path)));
  EXPECT_EQ(paths->state->barriers_run(), 0u);
  EXPECT_EQ(column(paths->database_path, "SELECT count(*) FROM cache_files WHERE durable=0"),
            std::vector<std::string>{std::to_string(kFiles)});

  ASSERT_TRUE(paths->state->wait_durable().ok());
  EXPECT_EQ(paths->state->barriers_run(), 1u);
  EXPECT_FALSE(paths->state->unflushed());
  EXPECT_EQ(column(paths->database_path, "SELECT count(*) FROM cache_files WHERE durable=1"),
            std::vector<std::string>{std::to_string(kFiles)});
  // Nothing was named since: waiting again runs no barrier.
  ASSERT_TRUE(paths->state->wait_durable().ok());
  EXPECT_EQ(paths->state->barriers_run(), 1u);

  // With the usual timing the barrier runs by itself once the burst is quiet.
  auto usual = init_cache(dir.path());
  ASSERT_TRUE(usual.ok()) << usual.error();
  auto r = qbtest::run(runtime, cache_sound(runtime, *usual, kFiles + 1, server.url("/" + std::to_string(kFiles + 1)),
                                            std::nullopt, qbtest::sha256_hex(body_of(kFiles + 1)), FetchOptions{},
                                            kBusyTimeout));
  ASSERT_TRUE(r.ok()) << r.error();
  for (int i = 0; i < 600 && usual->state->unflushed(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(usual->state->unflushed()) << "the barrier never ran by itself";
  EXPECT_EQ(usual->state->barriers_run(), 1u);
}

// A barrier that fails (the folder's file system cannot be reached) keeps the mark and tells every waiter.
TEST(CacheDurability, AFailedBarrierKeepsTheMark) {
  qbtest::TempDir dir;
  auto paths = init_cache(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  const std::string body = body_of(1);
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", body); });
  framework::Runtime runtime(2, 2);
  auto state = std::make_shared<CacheState>(paths->database_path, paths->audio_dir,
                                            CacheState::BarrierTiming{std::chrono::hours(1), std::chrono::hours(1)});
  paths->state = state;
  auto r = qbtest::run(runtime, cache_sound(runtime, *paths, 1, server.url("/1"), std::nullopt, qbtest::sha256_hex(body),
                                            FetchOptions{}, kBusyTimeout));
  ASSERT_TRUE(r.ok()) << r.error();
  fs::remove_all(paths->audio_dir);
  auto waited = state->wait_durable();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "No such file or directory");
  EXPECT_TRUE(state->unflushed());
}

// The cache component in a child process, killed in the middle of a burst; then a start. Whatever a power loss
// could have cut among the files not yet known durable is cut (one record lost with it): every file the cache
// then trusts matches its checksum, the cut ones are downloaded again and the others are not.
TEST(CacheDurability, AStartAfterAKilledBurstTrustsOnlyFilesThatMatch) {
  constexpr int kSounds = 40;
  constexpr int kServed = 14;  // served at once; the later ones wait until the child is gone
  for (const char* barrier : {"held", "flushing"}) {
    SCOPED_TRACE(barrier);
    qbtest::TempDir dir;
    const fs::path data = dir.path() / "data";
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::map<int, int> requests;
    TestServer server([&](const HttpRequest& r, Connection& c) {
      const int id = std::stoi(r.target.substr(1));
      {
        std::unique_lock lock(mutex);
        ++requests[id];
        if (id > kServed) released_cv.wait(lock, [&] { return released; });
      }
      c.respond(200, "OK", body_of(id));
    });
    qbtest::ReleaseAtEnd release_at_end{mutex, released_cv, released};

    // A member's own files, in the cache's folder.
    fs::create_directories(data / "cache" / "audio");
    const fs::path audio = data / "cache" / "audio";
    qbtest::write_text(audio / "3-01 Intro.m4a", "the member's music");

    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string exe = std::string(QB_BINARY_DIR) + "/tests/native/cache/cache_burst_child";
    const std::string base = server.url("");
    const std::string count = std::to_string(kSounds);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(data.c_str()),
                               const_cast<char*>(base.c_str()), const_cast<char*>(count.c_str()),
                               const_cast<char*>(barrier), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string sums;
    for (int id = 1; id <= kSounds; ++id) sums += qbtest::sha256_hex(body_of(id)) + "\n";
    ASSERT_EQ(::write(to_child[1], sums.data(), sums.size()), static_cast<ssize_t>(sums.size()));
    ::close(to_child[1]);
    FILE* out = ::fdopen(from_child[0], "r");
    int cached = 0;
    char line[512];
    while (cached < kServed && std::fgets(line, sizeof line, out)) {
      if (std::string(line).rfind("cached ", 0) == 0) ++cached;
      ASSERT_NE(std::string(line).rfind("failed ", 0), 0u) << line;
    }
    ASSERT_EQ(cached, kServed);
    // The child now waits for the next downloads: a burst in the middle. Killed.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(out);
    ASSERT_TRUE(WIFSIGNALED(status));

    // What a power loss could have cut: files named but not known durable. Every other one is cut, and the
    // record of one of them is lost too.
    const fs::path db = data / "database" / "quillbarrow.sqlite3";
    const auto undurable = column(db, "SELECT name FROM cache_files WHERE durable=0 AND name LIKE '%.audio' ORDER BY name");
    if (std::string(barrier) == "held") {
      EXPECT_EQ(undurable.size(), static_cast<std::size_t>(kServed));
      EXPECT_TRUE(fs::exists(unflushed_mark_path(db)));
    }
    std::set<std::string> cut;
    for (std::size_t i = 0; i < undurable.size(); i += 2) {
      const fs::path file = audio / undurable[i];
      const std::string whole = qbtest::read_text(file);
      qbtest::write_text(file, whole.substr(0, whole.size() / 3));
      cut.insert(undurable[i]);
    }
    if (!cut.empty()) qbtest::exec(db, "DELETE FROM cache_files WHERE name='" + *cut.begin() + "'");

    // The start.
    auto paths = init_cache(data);
    ASSERT_TRUE(paths.ok()) << paths.error();
    EXPECT_TRUE(untrustworthy(audio).empty());
    for (const std::string& name : cut) EXPECT_FALSE(fs::exists(audio / name)) << name;
    EXPECT_TRUE(fs::exists(audio / "3-01 Intro.m4a"));
    EXPECT_FALSE(fs::exists(unflushed_mark_path(db)));
    EXPECT_TRUE(column(db, "SELECT name FROM cache_files WHERE durable=0").empty());
    // A path is recorded only for a file that is there.
    for (const std::string& path : column(db, "SELECT local_path FROM sounds WHERE local_path IS NOT NULL"))
      EXPECT_TRUE(fs::exists(path)) << path;

    // The page caches the library again: the cut files are downloaded again, the others answered as they are.
    std::map<int, int> before;
    {
      std::lock_guard lock(mutex);
      released = true;
      released_cv.notify_all();
      before = requests;
    }
    framework::Runtime runtime(2, 2);
    for (int id = 1; id <= kServed; ++id) {
      auto r = qbtest::run(runtime, cache_sound(runtime, *paths, id, server.url("/" + std::to_string(id)), std::nullopt,
                                                qbtest::sha256_hex(body_of(id)), FetchOptions{}, kBusyTimeout));
      ASSERT_TRUE(r.ok()) << id << ": " << r.error();
      EXPECT_EQ(qbtest::read_text(r.value()), body_of(id)) << id;
      const bool was_cut = cut.count(cached_file_name(id, qbtest::sha256_hex(body_of(id)))) > 0;
      std::lock_guard lock(mutex);
      EXPECT_EQ(requests[id] - before[id], was_cut ? 1 : 0) << id;
    }
    EXPECT_TRUE(untrustworthy(audio).empty());
  }
}

// What a start after a cut burst checks, from a mark written by hand: the recorded files not yet known durable,
// and files of the cache's form named since the mark without a record (the crash took the record). A file of
// the cache's form older than the burst was not cut by it and is not the cache's to judge: it stays.
TEST(CacheDurability, AStartChecksOnlyWhatTheBurstCouldHaveCut) {
  struct Row {
    const char* label;
    std::int64_t mark_offset_s;  // the mark's time, from now
    bool unrecorded_kept;        // the unrecorded file that does not match stays
  };
  const Row rows[] = {{"unrecorded file named since the mark", -60, false},
                      {"unrecorded file older than the mark", 60, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qbtest::TempDir dir;
    auto first = init_cache(dir.path());
    ASSERT_TRUE(first.ok()) << first.error();
    const fs::path audio = first->audio_dir, db = first->database_path;
    ASSERT_TRUE(apply_sync_delta(*first, Json::parse(R"({"sounds":[{"id":1},{"id":2},{"id":3},{"id":4}]})")).ok());
    const std::string good = "a whole file", bad = "a cut fi";
    const std::string sum = qbtest::sha256_hex(good);
    // 1: recorded, not durable, whole. 2: recorded, not durable, cut. 3: recorded durable, cut (a barrier flushed
    // it: not the crash's doing, not looked at). 4: unrecorded, cut.
    qbtest::write_text(audio / cached_file_name(1, sum), good);
    qbtest::write_text(audio / cached_file_name(2, sum), bad);
    qbtest::write_text(audio / cached_file_name(3, sum), bad);
    qbtest::write_text(audio / cached_file_name(4, sum), bad);
    qbtest::write_text(audio / temporary_file_name(2, sum), "left over");
    qbtest::exec(db, "INSERT INTO cache_files(name,sound_id,durable) VALUES('" + cached_file_name(1, sum) + "',1,0),('" +
                         cached_file_name(2, sum) + "',2,0),('" + cached_file_name(3, sum) + "',3,1),('" +
                         temporary_file_name(2, sum) + "',2,0)");
    for (int id = 1; id <= 4; ++id)
      qbtest::exec(db, "UPDATE sounds SET local_path='" + (audio / cached_file_name(id, sum)).string() +
                           "' WHERE id=" + std::to_string(id));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    qbtest::write_text(unflushed_mark_path(db),
                       std::to_string((static_cast<std::int64_t>(now.tv_sec) + row.mark_offset_s) * 1'000'000'000));

    auto paths = init_cache(dir.path());
    ASSERT_TRUE(paths.ok()) << paths.error();
    std::set<std::string> expected = {cached_file_name(1, sum), cached_file_name(3, sum)};
    if (row.unrecorded_kept) expected.insert(cached_file_name(4, sum));
    EXPECT_EQ(qbtest::names_in(audio), expected);
    EXPECT_EQ(column(db, "SELECT name || ':' || durable FROM cache_files ORDER BY name"),
              (std::vector<std::string>{cached_file_name(1, sum) + ":1", cached_file_name(3, sum) + ":1"}));
    const std::vector<std::string> lost = row.unrecorded_kept ? std::vector<std::string>{"2"}
                                                              : std::vector<std::string>{"2", "4"};
    EXPECT_EQ(column(db, "SELECT id FROM sounds WHERE local_path IS NULL ORDER BY id"), lost);
    EXPECT_FALSE(fs::exists(unflushed_mark_path(db)));
  }
}

// The names of the cache's own form, and nothing else.
TEST(CacheDurability, TheCachesOwnNameForm) {
  const std::string hex(64, 'a');
  struct Row {
    std::string name;
    bool ours;
    std::int64_t id;
    bool temporary;
  };
  const Row rows[] = {
      {"5-" + hex + ".audio", true, 5, false},
      {"-3-" + hex + ".tmp", true, -3, true},
      {"0-" + hex + ".audio", true, 0, false},
      {"05-" + hex + ".audio", false, 0, false},
      {"-0-" + hex + ".audio", false, 0, false},
      {"+5-" + hex + ".audio", false, 0, false},
      {"5-" + std::string(64, 'A') + ".audio", false, 0, false},
      {"5-" + hex.substr(1) + ".audio", false, 0, false},
      {"5-" + hex + "a.audio", false, 0, false},
      {"5-" + hex + ".mp3", false, 0, false},
      {"-" + hex + ".audio", false, 0, false},
      {"1-01 Intro.m4a", false, 0, false},
      {"99999999999999999999-" + hex + ".audio", false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto form = parse_cache_file_name(row.name);
    ASSERT_EQ(form.has_value(), row.ours);
    if (!form) continue;
    EXPECT_EQ(form->sound_id, row.id);
    EXPECT_EQ(form->temporary, row.temporary);
    EXPECT_EQ(form->checksum, hex);
  }
}

}  // namespace
