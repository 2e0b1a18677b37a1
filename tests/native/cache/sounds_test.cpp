// Cached sounds end to end against a local server, and reading them back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cache/files.hpp"
#include "cache/records.hpp"
#include "cache/sounds.hpp"
#include "cache/state.hpp"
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

// Caching a sound removes the sound's other files that the cache wrote (earlier checksums, a left-over temporary
// file), and nothing else: not another sound's, and not a file of the sound's prefix that the cache did not
// write (the folder may be the member's own).
TEST(CacheSound, PrunesOnlyTheSoundsOwnRecordedFiles) {
  const std::string older(64, 'c'), left(64, 'e');
  struct Row {
    std::int64_t id;
    std::vector<std::string> ours;     // recorded by the cache (an earlier run's files)
    std::vector<std::string> others;   // put there by someone else
  };
  const Row rows[] = {
      {5, {"5-" + older + ".audio", "5-" + left + ".tmp", "15-" + older + ".audio"},
       {"5-c1.audio", "5-c0.tmp", "15-x.audio", "50-y.audio", "5x.audio"}},
      {-3, {"-3-" + older + ".audio", "-3-" + left + ".tmp"}, {"-3-a.audio", "3-b.audio", "-30-c.audio", "-3-z.tmp"}},
  };
  for (const Row& row : rows) {
    Fixture f;
    TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
    for (const auto& name : row.ours) {
      qbtest::write_text(f.paths.audio_dir / name, "old");
      const auto id = parse_cache_file_name(name)->sound_id;
      qbtest::exec(f.paths.database_path, "INSERT INTO cache_files(name,sound_id,durable) VALUES('" + name + "'," +
                                              std::to_string(id) + ",1)");
    }
    for (const auto& name : row.others) qbtest::write_text(f.paths.audio_dir / name, "old");
    fs::create_directory(f.paths.audio_dir / (std::to_string(row.id) + "-folder"));
    const std::string sum = qbtest::sha256_hex(f.audio);
    auto r = f.cache(row.id, server.url("/s"), sum);
    ASSERT_TRUE(r.ok()) << r.error();
    std::set<std::string> expected(row.others.begin(), row.others.end());
    for (const auto& name : row.ours)
      if (parse_cache_file_name(name)->sound_id != row.id) expected.insert(name);
    expected.insert(std::to_string(row.id) + "-" + sum + ".audio");
    expected.insert(std::to_string(row.id) + "-folder");
    EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), expected);
    EXPECT_EQ(qbtest::query_text(f.paths.database_path, "SELECT group_concat(name) FROM cache_files WHERE sound_id=" +
                                                            std::to_string(row.id)),
              cached_file_name(row.id, sum));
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

// A name is given only once it is recorded: with the database locked past the busy time-out nothing is named
// (nor removed), and the call answers SQLite's text.
TEST(CacheSound, LockedDatabaseNamesNothing) {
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
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), (std::set<std::string>{"5-old.audio"}));
  ASSERT_TRUE(holder.value()->exec("ROLLBACK").ok());
  EXPECT_EQ(f.local_path(5), "<null>");
  auto again = f.cache(5, server.url("/s"), sum);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), (std::set<std::string>{"5-old.audio", cached_file_name(5, sum)}));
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

// ---- Folders, temporary names, the folder's index, the long-lived connection ---------------------------------

// Forces how temporary files are made for the scope (unnamed and linked through /proc, or named).
struct UnnamedFilesOverride {
  explicit UnnamedFilesOverride(bool linkable) { override_unnamed_files_linkable(linkable); }
  ~UnnamedFilesOverride() { override_unnamed_files_linkable(std::nullopt); }
};

TEST(CacheFolders, LinksAreJudgedByTheirTargetAndForeignFoldersAreRefused) {
  enum class Kind { LinkToOwn, LinkToForeign, DanglingLink, Foreign, NotAFolder };
  struct Row {
    const char* label;
    std::string folder;  // relative to the data folder
    Kind kind;
    std::string error;   // "" = accepted; after "Dossier refusé : « <folder> » ", or the system's text after "!"
  };
  const Row rows[] = {
      {"data folder linked to the member's own", "", Kind::LinkToOwn, ""},
      {"cache folder linked to the member's own", "cache", Kind::LinkToOwn, ""},
      {"audio folder linked to the member's own", "cache/audio", Kind::LinkToOwn, ""},
      {"database folder linked to the member's own", "database", Kind::LinkToOwn, ""},
      {"data folder linked to another user's", "", Kind::LinkToForeign, "appartient à un autre utilisateur"},
      {"audio folder linked to another user's", "cache/audio", Kind::LinkToForeign, "appartient à un autre utilisateur"},
      {"database folder linked to another user's", "database", Kind::LinkToForeign, "appartient à un autre utilisateur"},
      {"audio folder linked to nothing", "cache/audio", Kind::DanglingLink, "!No such file or directory"},
      {"foreign audio folder", "cache/audio", Kind::Foreign, "appartient à un autre utilisateur"},
      {"foreign data folder", "", Kind::Foreign, "appartient à un autre utilisateur"},
      {"a file as audio folder", "cache/audio", Kind::NotAFolder, "!Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qbtest::TempDir root;
    const fs::path data = root.path() / "data";
    const fs::path target = root.path() / "elsewhere";
    fs::create_directories(target);
    qbtest::write_text(target / "5-mine.audio", "the member's own file");
    const fs::path folder = row.folder.empty() ? data : data / row.folder;
    fs::create_directories(folder.parent_path());
    if (row.kind == Kind::LinkToOwn || row.kind == Kind::LinkToForeign) {
      if (row.kind == Kind::LinkToForeign) {
        ASSERT_EQ(::chown(target.c_str(), 54321, 54321), 0);
      }
      fs::create_directory_symlink(target, folder);
    } else if (row.kind == Kind::DanglingLink) {
      fs::create_directory_symlink(root.path() / "gone", folder);
    } else if (row.kind == Kind::Foreign) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
    } else {
      qbtest::write_text(folder, "not a folder");
    }
    auto r = init_cache(data);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(fs::is_symlink(folder));
      EXPECT_TRUE(fs::is_directory(r->audio_dir));
      EXPECT_TRUE(fs::is_regular_file(r->database_path));
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (row.error[0] == '!') EXPECT_EQ(r.error(), row.error.substr(1));
    else EXPECT_EQ(r.error(), "Dossier refusé : « " + folder.string() + " » " + row.error);
    EXPECT_EQ(qbtest::names_in(target), (std::set<std::string>{"5-mine.audio"}));
  }
}

// Members move the cache to another disk with a link, even onto a folder holding their own files: the sounds are
// stored there, and nothing of the member's is ever removed, whatever its name (the server chooses the ids, so
// "1-01 Intro.m4a" is a name of sound 1's prefix). Only the files the cache wrote go: its earlier version of a
// sound, and the file of a sound deleted on the server.
TEST(CacheFolders, AnAudioFolderLinkedToTheMembersOwnFolderKeepsEveryFileOfTheMember) {
  Fixture f;
  std::string body = f.audio;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", body); });
  const fs::path disk = f.dir.path() / "other-disk";
  fs::create_directories(disk / "5-albums");
  const std::set<std::string> members = {"1-01 Intro.m4a", "2-scan-passport.pdf", "3-notes.txt", "5-older.audio",
                                         "5-" + std::string(64, 'f') + ".audio", "7-" + std::string(64, 'f') + ".tmp",
                                         "notes.txt", "5x.audio", "15-x.audio", "song.mp3", "5-albums"};
  for (const auto& name : members)
    if (name != "5-albums") qbtest::write_text(disk / name, "the member's own file");
  fs::remove_all(f.paths.audio_dir);
  fs::create_directory_symlink(disk, f.paths.audio_dir);
  auto paths = init_cache(f.dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  ASSERT_TRUE(apply_sync_delta(*paths, Json::parse(R"({"sounds":[{"id":1},{"id":2},{"id":3}]})")).ok());
  auto cache = [&](std::int64_t id) {
    return qbtest::run(f.runtime, cache_sound(f.runtime, *paths, id, server.url("/s"), std::nullopt,
                                              qbtest::sha256_hex(body), {}, kBusyTimeout));
  };
  std::set<std::string> expected = members;
  for (std::int64_t id : {1, 2, 3, 5, 7}) {
    auto r = cache(id);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error();
    EXPECT_EQ(qbtest::read_text(r.value()), body);
    expected.insert(cached_file_name(id, qbtest::sha256_hex(body)));
  }
  EXPECT_EQ(qbtest::names_in(disk), expected);
  EXPECT_EQ(f.local_path(1), (f.paths.audio_dir / cached_file_name(1, qbtest::sha256_hex(body))).string());

  // A new version of sound 5 replaces the cache's earlier file of it, and only that one.
  expected.erase(cached_file_name(5, qbtest::sha256_hex(body)));
  body = "a newer version of sound 5";
  ASSERT_TRUE(cache(5).ok());
  expected.insert(cached_file_name(5, qbtest::sha256_hex(body)));
  EXPECT_EQ(qbtest::names_in(disk), expected);
  // Sound 2 deleted on the server: its cached file goes, the member's "2-scan-passport.pdf" stays.
  ASSERT_TRUE(apply_sync_delta(*paths, Json::parse(R"({"deletedSoundIds":[2,3]})")).ok());
  expected.erase(cached_file_name(2, qbtest::sha256_hex(f.audio)));
  expected.erase(cached_file_name(3, qbtest::sha256_hex(f.audio)));
  EXPECT_EQ(qbtest::names_in(disk), expected);
  for (const auto& name : members) EXPECT_TRUE(fs::exists(disk / name)) << name;

  // Linked to another user's folder instead (after start-up): refused, nothing written there.
  const fs::path foreign = f.dir.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
  fs::remove(f.paths.audio_dir);
  fs::create_directory_symlink(foreign, f.paths.audio_dir);
  auto refused = qbtest::run(f.runtime, cache_sound(f.runtime, *paths, 8, server.url("/s"), std::nullopt,
                                                    qbtest::sha256_hex(body), {}, kBusyTimeout));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Dossier refusé : « " + f.paths.audio_dir.string() + " » appartient à un autre utilisateur");
  EXPECT_TRUE(qbtest::names_in(foreign).empty());
}

// A database made before the cache recorded its names: the files its rows name are the cache's (recorded once at
// start), so a new version of such a sound replaces its file; a file of that prefix it does not name stays.
TEST(CacheFolders, FilesNamedByAnEarlierDatabaseAreTheCachesOwn) {
  Fixture f;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
  const std::string old_sum = qbtest::sha256_hex("an earlier version");
  const fs::path earlier = f.paths.audio_dir / cached_file_name(5, old_sum);
  qbtest::write_text(earlier, "an earlier version");
  qbtest::write_text(f.paths.audio_dir / "5-member.audio", "the member's");
  qbtest::exec(f.paths.database_path, "DROP TABLE cache_files");
  qbtest::exec(f.paths.database_path, "UPDATE sounds SET local_path='" + earlier.string() + "' WHERE id=5");
  qbtest::exec(f.paths.database_path, "UPDATE sounds SET local_path='/elsewhere/7-" + old_sum + ".audio' WHERE id=7");
  auto paths = init_cache(f.dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(qbtest::query_text(f.paths.database_path, "SELECT group_concat(name || ':' || sound_id || ':' || durable) "
                                                        "FROM cache_files"),
            cached_file_name(5, old_sum) + ":5:1");
  auto r = qbtest::run(f.runtime, cache_sound(f.runtime, *paths, 5, server.url("/s"), std::nullopt,
                                              qbtest::sha256_hex(f.audio), {}, kBusyTimeout));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir),
            (std::set<std::string>{"5-member.audio", cached_file_name(5, qbtest::sha256_hex(f.audio))}));
}

// Where a file made without a name can be named later, it gets its final name directly, never over an entry (a
// left-over or planted entry under the temporary name is not touched). Otherwise the body is written under the
// temporary name, a new file never opened through a link: a left-over temporary file the cache recorded is
// removed first; an entry there that the cache did not write is neither followed nor removed, and the call
// fails with the system's text.
TEST(CacheSound, TemporaryNamesAreNewFilesNeverFollowedLinks) {
  struct Row {
    const char* label;
    bool unnamed;             // unnamed temporary files usable (else: a named temporary file)
    const char* left_over;    // what lies at the temporary name beforehand: "", "link" or "file"
    bool recorded;            // that entry was recorded by the cache (an earlier run's)
    bool cached;              // the call succeeds
  };
  const Row rows[] = {
      {"unnamed, nothing there", true, "", false, true},
      {"unnamed, planted link", true, "link", false, true},
      {"named, nothing there", false, "", false, true},
      {"named, planted link", false, "link", false, false},
      {"named, someone else's file", false, "file", false, false},
      {"named, earlier run's file", false, "file", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    UnnamedFilesOverride forced(row.unnamed);
    Fixture f;
    TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", f.audio); });
    const std::string sum = qbtest::sha256_hex(f.audio);
    const fs::path outside = f.dir.path() / "outside.txt";
    qbtest::write_text(outside, "precious");
    const fs::path tmp = f.paths.audio_dir / temporary_file_name(5, sum);
    if (std::string(row.left_over) == "link") fs::create_symlink(outside, tmp);
    if (std::string(row.left_over) == "file") qbtest::write_text(tmp, "half written");
    if (row.recorded)
      qbtest::exec(f.paths.database_path,
                   "INSERT INTO cache_files(name,sound_id) VALUES('" + temporary_file_name(5, sum) + "',5)");
    auto r = f.cache(5, server.url("/s"), sum);
    EXPECT_EQ(qbtest::read_text(outside), "precious");
    std::set<std::string> expected;
    if (*row.left_over && !(row.recorded || (!row.unnamed && row.cached))) expected.insert(tmp.filename().string());
    if (!row.cached) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "File exists");
      EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), expected);
      EXPECT_EQ(f.local_path(5), "<null>");
      EXPECT_EQ(qbtest::query_text(f.paths.database_path, "SELECT count(*) FROM cache_files"), "0");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(qbtest::read_text(r.value()), f.audio);
    struct stat st {};
    ASSERT_EQ(::lstat(r.value().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expected.insert(cached_file_name(5, sum));
    EXPECT_EQ(qbtest::names_in(f.paths.audio_dir), expected);
    EXPECT_EQ(f.local_path(5), r.value());
  }
}

// The cache's record of its names follows its writes and deletions across restarts: a file removed behind its
// back is downloaded again, a new checksum replaces the file it named before, a sound deleted by a sync delta
// loses its file; files it did not write, put there between two runs, stay.
TEST(CacheSound, RecordedNamesFollowOurWritesAcrossRestarts) {
  Fixture f;
  const std::string v1 = "first version of the sound", v2 = "second version of the sound";
  std::string body = v1;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", body); });
  const std::string s1 = qbtest::sha256_hex(v1), s2 = qbtest::sha256_hex(v2);
  const auto names = [&] { return qbtest::names_in(f.paths.audio_dir); };

  ASSERT_TRUE(f.cache(5, server.url("/s"), s1).ok());
  ASSERT_TRUE(f.cache(7, server.url("/s"), s1).ok());
  // A file removed behind our back is downloaded again.
  fs::remove(f.paths.audio_dir / cached_file_name(5, s1));
  ASSERT_TRUE(f.cache(5, server.url("/s"), s1).ok());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(names(), (std::set<std::string>{cached_file_name(5, s1), cached_file_name(7, s1)}));
  // A new checksum prunes the older file, and back again.
  body = v2;
  ASSERT_TRUE(f.cache(5, server.url("/s"), s2).ok());
  EXPECT_EQ(names(), (std::set<std::string>{cached_file_name(5, s2), cached_file_name(7, s1)}));
  body = v1;
  ASSERT_TRUE(f.cache(5, server.url("/s"), s1).ok());
  EXPECT_EQ(names(), (std::set<std::string>{cached_file_name(5, s1), cached_file_name(7, s1)}));
  // A sound deleted by a sync delta loses its file: caching it again works.
  ASSERT_TRUE(apply_sync_delta(f.paths, Json::parse(R"({"deletedSoundIds":[7]})")).ok());
  EXPECT_EQ(names(), (std::set<std::string>{cached_file_name(5, s1)}));
  ASSERT_TRUE(apply_sync_delta(f.paths, Json::parse(R"({"sounds":[{"id":7}]})")).ok());
  ASSERT_TRUE(f.cache(7, server.url("/s"), s1).ok());
  EXPECT_EQ(f.local_path(7), (f.paths.audio_dir / cached_file_name(7, s1)).string());

  // A restart: the cache still knows its own files; files put there meanwhile are not its own.
  qbtest::write_text(f.paths.audio_dir / "7-from-someone-else.audio", "old");
  qbtest::write_text(f.paths.audio_dir / "7-left-over.tmp", "old");
  auto restarted = init_cache(f.dir.path());
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  f.paths = restarted.value();
  body = v2;
  ASSERT_TRUE(f.cache(7, server.url("/s"), s2).ok());
  EXPECT_EQ(names(), (std::set<std::string>{cached_file_name(5, s1), cached_file_name(7, s2),
                                            "7-from-someone-else.audio", "7-left-over.tmp"}));
}

TEST(CacheSound, ManyConcurrentCallsShareTheLongLivedConnection) {
  Fixture f;
  TestServer server([&](const HttpRequest& r, Connection& c) { c.respond(200, "OK", "sound " + r.target); });
  constexpr int kSounds = 48;
  Json sounds = Json::array();
  for (int id = 100; id < 100 + kSounds; ++id) sounds.push_back({{"id", id}});
  ASSERT_TRUE(apply_sync_delta(f.paths, Json{{"sounds", sounds}}).ok());
  std::vector<std::thread> callers;
  std::vector<std::string> errors(kSounds);
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int id = 100 + t; id < 100 + kSounds; id += 6) {
        const std::string target = "/" + std::to_string(id);
        auto r = f.cache(id, server.url(target), qbtest::sha256_hex("sound " + target));
        if (!r.ok()) errors[id - 100] = r.error();
        // Reads go through the same connection meanwhile.
        auto read = qbtest::run(f.runtime, read_cached_sound(f.runtime, f.paths, id));
        if (!read.ok()) errors[id - 100] += " / read: " + read.error();
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int id = 100; id < 100 + kSounds; ++id) {
    EXPECT_EQ(errors[id - 100], "") << id;
    const std::string target = "/" + std::to_string(id);
    EXPECT_EQ(f.local_path(id), (f.paths.audio_dir / cached_file_name(id, qbtest::sha256_hex("sound " + target))).string());
  }
  EXPECT_EQ(qbtest::names_in(f.paths.audio_dir).size(), static_cast<size_t>(kSounds));
}

// A server that keeps its connections open between requests (HTTP/1.1 keep-alive) and counts them.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++connections_;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void serve(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
      }
      data.erase(0, end + 4);
      ++requests_;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0}, requests_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

TEST(CacheSound, ConsecutiveDownloadsReuseTheirConnection) {
  Fixture f;
  KeepAliveServer server(f.audio);
  const std::string sum = qbtest::sha256_hex(f.audio);
  for (std::int64_t id : {5, 7, -3, 99}) ASSERT_TRUE(f.cache(id, server.url("/s"), sum).ok()) << id;
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(server.connections(), 1);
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
