// Cached sounds end to end against a local server, and reading them back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cache/sounds.hpp"
#include "cache/sync.hpp"
#include "cache_test_util.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using namespace quillbarrow_lib::cache;
using namespace std::chrono_literals;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

constexpr const char* kBadChecksum = "Empreinte du fichier audio invalide";

struct Fixture {
  qbtest::TempDir dir;
  CachePaths paths;
  framework::Runtime runtime{2, 2};
  std::string audio = "RIFF....WAVEfmt fake audio bytes";
  Fixture() {
    auto p = init_cache(dir.path());
    EXPECT_TRUE(p.ok());
    paths = p.value();
    EXPECT_TRUE(apply_sync_delta(paths, Json::parse(R"({"sounds":[{"id":5},{"id":-3},{"id":7}]})")).ok());
  }
  framework::Result<std::string> cache(std::int64_t id, const std::string& url, const std::string& checksum,
                                       FetchOptions options = {}, std::optional<std::string> token = std::nullopt,
                                       std::chrono::milliseconds busy = kBusyTimeout) {
    options.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    return qbtest::run(runtime, cache_sound(runtime, paths, id, url, std::move(token), checksum, std::move(options), busy));
  }
  std::string local_path(std::int64_t id) {
    return qbtest::query_text(paths.database_path, "SELECT local_path FROM sounds WHERE id=" + std::to_string(id));
  }
};

TEST(CacheSound, DownloadsVerifiesStoresAndRecords) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  const std::string sum = qbtest::sha256_hex(f.audio);
  auto r = f.cache(5, server.url("/sounds/5/file"), sum, {}, "tok");
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path expected = f.paths.audio_dir / ("5-" + sum + ".audio");
  EXPECT_EQ(r.value(), expected.string());
  EXPECT_EQ(qbtest::read_text(expected), f.audio);
  EXPECT_EQ(f.local_path(5), expected.string());
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), (std::set<std::string>{"5-" + sum + ".audio"}));
  EXPECT_EQ(*server.requests()[0].header("Authorization"), "Bearer tok");

  // Present file: answered without a request, even with an unusable URL or a wrong content.
  qbtest::write_text(expected, "truncated by hand");
  auto again = f.cache(5, "not a url", sum);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), expected.string());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CacheSound, ChecksumsThatDoNotMatch) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  std::string upper = qbtest::sha256_hex(f.audio);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  for (const std::string& sum : {upper, std::string()}) {
    auto r = f.cache(5, server.url("/s"), sum);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kBadChecksum);
  }
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(qbtest::names_in(f.paths.audio_dir).empty());
  EXPECT_EQ(f.local_path(5), "<null>");
}

TEST(CacheSound, PathLikeChecksumsAreRefusedBeforeAnything) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  // A file that a path-like checksum would reach must not be answered either.
  qbtest::write_text(f.paths.audio_dir.parent_path() / "x.audio", "outside");
  for (const std::string& sum : {std::string("../../x"), std::string("/../x"), std::string("a/b"), std::string("a\\b"),
                                 std::string("a\nb"), std::string("x\0y", 3), std::string(300, 'a')}) {
    auto r = f.cache(5, server.url("/s"), sum);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kBadChecksum);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(CacheSound, PrunesOnlyTheSoundsOwnFiles) {
  struct Row {
    std::int64_t id;
    std::vector<std::string> before;
    std::set<std::string> after;  // besides the new file
  };
  const Row rows[] = {
      {5, {"5-c1.audio", "5-c0.tmp", "15-x.audio", "50-y.audio", "5x.audio"}, {"15-x.audio", "50-y.audio", "5x.audio"}},
      {-3, {"-3-a.audio", "3-b.audio", "-30-c.audio", "-3-z.tmp"}, {"3-b.audio", "-30-c.audio"}},
  };
  for (const Row& row : rows) {
    Fixture f;
    TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
    for (const auto& name : row.before) qbtest::write_text(f.paths.audio_dir / name, "old");
    fs::create_directory(f.paths.audio_dir / (std::to_string(row.id) + "-folder"));
    const std::string sum = qbtest::sha256_hex(f.audio);
    auto r = f.cache(row.id, server.url("/s"), sum);
    ASSERT_TRUE(r.ok()) << r.error();
    auto expected = row.after;
    expected.insert(std::to_string(row.id) + "-" + sum + ".audio");
    expected.insert(std::to_string(row.id) + "-folder");  // a folder is not deleted
    EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), expected);
  }
}

TEST(CacheSound, UnknownRowAndFailedDownloads) {
  Fixture f;
  TestServer server([&](const HttpRequest& r, Connection& c) {
    if (r.target == "/missing") c.respond(404, "Not Found", "");
    else c.respond(200, "OK", f.audio);
  });
  const std::string sum = qbtest::sha256_hex(f.audio);
  auto r = f.cache(99, server.url("/s"), sum);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(f.local_path(99), "<none>");

  auto missing = f.cache(7, server.url("/missing"), sum);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");
  auto relative = f.cache(7, "/sounds/7/file", sum);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "relative URL without a base");
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), (std::set<std::string>{"99-" + sum + ".audio"}));
}

TEST(CacheSound, ConcurrentCallsForOneSoundBothAnswerAVerifiedFile) {
  Fixture f;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  TestServer server([&](const HttpRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
    c.pause(200ms);
    c.write(big);
  });
  const std::string sum = qbtest::sha256_hex(big);
  framework::Result<std::string> a = framework::fail(""), b = framework::fail("");
  std::thread t1([&] { a = f.cache(7, server.url("/s"), sum); });
  std::thread t2([&] { b = f.cache(7, server.url("/s"), sum); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(qbtest::sha256_hex(qbtest::read_text(a.value())), sum);
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), (std::set<std::string>{"7-" + sum + ".audio"}));
}

TEST(CacheSound, StalledAndDroppedDownloadsLeaveNoFile) {
  Fixture f;
  TestServer server([&](const HttpRequest& r, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.audio.size()) + "\r\n\r\n");
    c.write(f.audio.substr(0, 10));
    if (r.target == "/stall") c.pause(10s);
  });
  const std::string sum = qbtest::sha256_hex(f.audio);
  FetchOptions quick;
  quick.stall_timeout = 300ms;
  for (const char* path : {"/stall", "/drop"}) {
    auto r = f.cache(5, server.url(path), sum, quick);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "request or response body error") << path;
  }
  EXPECT_TRUE(qbtest::names_in(f.paths.audio_dir).empty());
}

TEST(CacheSound, LockedDatabaseLeavesTheFileCachedButUnrecorded) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  qbtest::write_text(f.paths.audio_dir / "5-old.audio", "old");
  auto holder = open_cache_connection(f.paths.database_path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder.value()->exec("BEGIN IMMEDIATE").ok());
  const std::string sum = qbtest::sha256_hex(f.audio);
  auto r = f.cache(5, server.url("/s"), sum, {}, std::nullopt, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "database is locked");
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), (std::set<std::string>{"5-" + sum + ".audio"}));
  ASSERT_TRUE(holder.value()->exec("ROLLBACK").ok());
  EXPECT_EQ(f.local_path(5), "<null>");
}

TEST(CacheSound, MissingAudioFolderGivesTheSystemText) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  fs::remove_all(f.paths.audio_dir);
  auto r = f.cache(5, server.url("/s"), qbtest::sha256_hex(f.audio));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(f.paths.audio_dir));
}

// ---- Reading a cached sound -------------------------------------------------------------------------------

TEST(ReadCachedSound, ContainmentAndFailures) {
  Fixture f;
  const fs::path audio = f.paths.audio_dir;
  qbtest::write_text(audio / "5-a.audio", "sound five");
  fs::create_directories(audio.parent_path() / "audio-x");
  qbtest::write_text(audio.parent_path() / "audio-x" / "f.audio", "sibling");
  qbtest::write_text(audio.parent_path() / "up.audio", "one level up");
  struct Row {
    std::string local_path;  // "" = NULL
    std::string answer;      // bytes, or the error text prefixed with "!"
  };
  const Row rows[] = {
      {(audio / "5-a.audio").string(), "sound five"},
      {(audio / ".." / "audio" / "5-a.audio").string(), "sound five"},
      {(audio.parent_path() / "audio-x" / "f.audio").string(), "!Chemin de cache audio invalide"},
      {(audio / ".." / "up.audio").string(), "!Chemin de cache audio invalide"},
      {(audio / "gone.audio").string(), "!No such file or directory"},
      {audio.string(), "!Is a directory"},
      {"", "!Invalid column type Null at index: 0, name: local_path"},
  };
  for (const Row& row : rows) {
    if (row.local_path.empty()) qbtest::exec(f.paths.database_path, "UPDATE sounds SET local_path=NULL WHERE id=5");
    else qbtest::exec(f.paths.database_path, "UPDATE sounds SET local_path='" + row.local_path + "' WHERE id=5");
    auto r = qbtest::run(f.runtime, read_cached_sound(f.runtime, f.paths, 5));
    if (row.answer[0] == '!') {
      ASSERT_FALSE(r.ok()) << row.local_path;
      EXPECT_EQ(r.error(), row.answer.substr(1)) << row.local_path;
    } else {
      ASSERT_TRUE(r.ok()) << row.local_path << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), row.answer);
    }
  }
  auto unknown = qbtest::run(f.runtime, read_cached_sound(f.runtime, f.paths, 12345));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Query returned no rows");
}

TEST(ReadCachedSound, AnswersWhatCacheSoundStored) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  ASSERT_TRUE(f.cache(-3, server.url("/s"), qbtest::sha256_hex(f.audio)).ok());
  auto r = qbtest::run(f.runtime, read_cached_sound(f.runtime, f.paths, -3));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), f.audio);
}

}  // namespace
