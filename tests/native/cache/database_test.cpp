// The cache database: start-up, schema, connections and the application of sync deltas.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "cache/database.hpp"
#include "cache/state.hpp"
#include "cache/sync.hpp"
#include "cache_test_util.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using namespace quillbarrow_lib::cache;
using qbtest::query_text;

// These tests run the cache code on a real SQLite file and audio folder inside a temporary
// directory, and compare error texts and stored values literally. The fixture starts the cache
// once. A test then plants rows and files, sends a delta as JSON text through `apply`, and checks
// both the answer and what is left on disk. The reading helpers open a connection of their own for
// each call, so they see only what was committed. The start-up tests call `init_cache` themselves,
// because there the start is what is tested.
struct Cache {
  qbtest::TempDir dir;
  CachePaths paths;
  Cache() {
    auto p = init_cache(dir.path() / "data");
    // A fatal ASSERT expands to a `return` with a value, which a constructor does not allow, hence
    // EXPECT.
    EXPECT_TRUE(p.ok()) << p.error();
    paths = p.value();
  }
  std::string local_path(std::int64_t id) {
    return query_text(paths.database_path, "SELECT local_path FROM sounds WHERE id=" + std::to_string(id));
  }
  std::string payload(std::int64_t id) {
    return query_text(paths.database_path, "SELECT payload FROM sounds WHERE id=" + std::to_string(id));
  }
  std::string count() { return query_text(paths.database_path, "SELECT CAST(count(*) AS TEXT) FROM sounds"); }
  // A file of the audio folder; when `sound` is given, one the cache wrote for that sound (recorded as its own).
  fs::path cached(const std::string& name, std::optional<std::int64_t> sound = std::nullopt) {
    fs::path p = paths.audio_dir / name;
    qbtest::write_text(p, "x");
    // The `cache_files` row is what makes a file the cache's own, and it holds the bare name
    // without the folder. `sounds.local_path` is not touched, so a test that needs it sets it
    // separately. The name goes into the SQL unescaped and must hold no single quote.
    if (sound)
      qbtest::exec(paths.database_path, "INSERT INTO cache_files(name,sound_id,durable) VALUES('" + name + "'," +
                                            std::to_string(*sound) + ",1)");
    return p;
  }
  framework::Result<Json> apply(const std::string& delta) { return apply_sync_delta(paths, Json::parse(delta)); }
};

TEST(CacheDatabase, FirstStartCreatesFoldersSchemaAndWal) {
  qbtest::TempDir dir;
  auto paths = init_cache(dir.path() / "app");
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->database_path, dir.path() / "app" / "database" / "quillbarrow.sqlite3");
  EXPECT_EQ(paths->audio_dir, dir.path() / "app" / "cache" / "audio");
  EXPECT_TRUE(fs::is_directory(paths->audio_dir));
  EXPECT_TRUE(fs::is_regular_file(paths->database_path));
  const auto& db = paths->database_path;
  // WAL mode is recorded in the database file itself, so a connection opened later reports it too.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  // SQLite adds the `sqlite_autoindex_` entries itself for keys that need an index. `sounds` has
  // none because its INTEGER PRIMARY KEY is the row id.
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "cache_files,cache_files_sound,sounds,sounds_updated,sqlite_autoindex_cache_files_1,"
            "sqlite_autoindex_sync_state_1,sync_state");
  // `sqlite_master` keeps the text of the CREATE statement, so even a change of spacing inside the
  // table's definition fails here.
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name='sounds'"),
            "CREATE TABLE sounds (id INTEGER PRIMARY KEY, payload TEXT NOT NULL, checksum TEXT NOT NULL, "
            "local_path TEXT, updated_at TEXT NOT NULL)");
  // Pins the length of the schema text: an edit that adds or removes a single character must
  // change this number as well.
  EXPECT_EQ(std::string(sql::kSchema).size(), 346u);
}

TEST(CacheDatabase, SecondStartKeepsRows) {
  qbtest::TempDir dir;
  auto first = init_cache(dir.path());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(apply_sync_delta(first.value(), Json::parse(R"({"sounds":[{"id":1},{"id":2}]})")).ok());
  // Runs the whole start again on the same folder, so creating the folders and the schema has to
  // tolerate finding them there.
  auto second = init_cache(dir.path());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(query_text(second->database_path, "SELECT CAST(count(*) AS TEXT) FROM sounds"), "2");
}

TEST(CacheDatabase, StartUpFailures) {
  {
    // A plain file where the database folder belongs: the operating system's text; the audio folder exists.
    qbtest::TempDir dir;
    qbtest::write_text(dir.path() / "database", "not a folder");
    auto r = init_cache(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory");
    // A failed start does not take back the folders it has already made.
    EXPECT_TRUE(fs::is_directory(dir.path() / "cache" / "audio"));
  }
  {
    // A file that is not an SQLite database: SQLite's own text.
    qbtest::TempDir dir;
    fs::create_directories(dir.path() / "database");
    // The file needs content, since SQLite takes an empty file for a new database. The wrong
    // header is noticed when the first page is read, not when the file is opened.
    qbtest::write_text(dir.path() / "database" / "quillbarrow.sqlite3", std::string(4096, 'z'));
    auto r = init_cache(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "file is not a database");
  }
}

TEST(CacheDatabase, StatementCacheReusesAndEvicts) {
  Cache c;
  auto conn = open_cache_connection(c.paths.database_path);
  ASSERT_TRUE(conn.ok());
  auto first = conn.value()->prepare(sql::kDelete);
  ASSERT_TRUE(first.ok());
  // The same text gives the same statement pointer while it stays in the cache.
  EXPECT_EQ(conn.value()->prepare(sql::kDelete).value(), first.value());
  std::vector<std::string> others;
  // Sixteen different texts, "SELECT 0" to "SELECT 15", push the first statement out. `first` may
  // dangle from here on and is not used again.
  for (int i = 0; i < 16; ++i) others.push_back("SELECT " + std::to_string(i));
  for (const auto& s : others) ASSERT_TRUE(conn.value()->prepare(s.c_str()).ok());
  auto again = conn.value()->prepare(sql::kDelete);
  ASSERT_TRUE(again.ok());  // prepared anew after eviction, still usable
  again.value()->bind(1, std::int64_t{1});
  // No sound is stored, so SQLITE_DONE shows that the statement ran to its end, not that a row was
  // removed.
  EXPECT_EQ(again.value()->step(), SQLITE_DONE);
}

TEST(CacheDatabase, WriterWaitsForTheBusyTimeOutThenFails) {
  Cache c;
  auto holder = open_cache_connection(c.paths.database_path);
  ASSERT_TRUE(holder.ok());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none before its first write
  // and the delta would go through.
  ASSERT_TRUE(holder.value()->exec("BEGIN IMMEDIATE").ok());
  auto r = apply_sync_delta(c.paths, Json::parse(R"({"sounds":[{"id":1}]})"), std::chrono::milliseconds(100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "database is locked");
  // A writer that gets the lock within the time-out succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)holder.value()->exec("COMMIT");
  });
  // The lock goes after about 100 ms and the limit is 20 s, so a slow machine still passes. If the
  // COMMIT comes before this call starts, the result is the same.
  auto ok = apply_sync_delta(c.paths, Json::parse(R"({"sounds":[{"id":1}]})"), std::chrono::seconds(20));
  // Joined before the function can end: destroying a thread that is still joinable terminates the
  // program.
  release.join();
  EXPECT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(c.count(), "1");
}

// ---- Sync deltas ------------------------------------------------------------------------------------------

// The long-lived connection skips flushing the log at each commit only in WAL mode: in rollback-journal mode an
// unflushed commit may corrupt the database after a power loss.
TEST(CacheState, CommitsWithoutFlushOnlyInWalMode) {
  struct Case {
    const char* journal;
    std::string synchronous;  // 1: NORMAL, 2: FULL (SQLite's default)
  };
  for (const Case& c : {Case{"wal", "1"}, Case{"delete", "2"}}) {
    SCOPED_TRACE(c.journal);
    Cache cache;
    // The temporary connection closes at the end of this statement, before `CacheState` opens its
    // own. Leaving WAL mode needs the database free of other connections.
    ASSERT_TRUE(open_cache_connection(cache.paths.database_path).value()->exec(
        (std::string("PRAGMA journal_mode=") + c.journal).c_str()));
    CacheState state(cache.paths.database_path, cache.paths.audio_dir);
    std::string mode, synchronous;
    // `synchronous` belongs to a connection and is not stored in the file, so it has to be read on
    // the state's own connection; `query_text` would report that of another one.
    ASSERT_TRUE(state.with_connection(kBusyTimeout, [&](Connection& conn) -> framework::Status {
      auto read = [&](const char* sql, std::string& out) {
        Statement& s = *conn.prepare(sql).value();
        if (s.step() == SQLITE_ROW) out = s.text(0);
        // A SELECT that was stepped but not reset keeps its read transaction open.
        s.reset();
      };
      read("PRAGMA journal_mode", mode);
      read("PRAGMA synchronous", synchronous);
      return {};
    }));
    EXPECT_EQ(mode, c.journal);
    EXPECT_EQ(synchronous, c.synchronous);
  }
}

TEST(SyncDelta, EmptyDeltas) {
  Cache c;
  // A delta that is not an object, or a list of the wrong type, counts as empty: the answer is an
  // empty array, not an error.
  for (const char* delta : {"{}", "null", "[]", "\"x\"", R"({"sounds":{},"deletedSoundIds":"1"})"}) {
    auto r = c.apply(delta);
    ASSERT_TRUE(r.ok()) << delta << ": " << r.error();
    EXPECT_EQ(r.value(), Json::array()) << delta;
  }
}

TEST(SyncDelta, StoresPayloadsInKeyOrderWithChecksumAndStamp) {
  Cache c;
  auto r = c.apply(R"({"sounds":[{"zeta":1,"id":7,"Name":"B","checksum":"abc","updatedAt":"2026-12-01","alpha":{"y":1,"x":2}},
                                 {"id":8,"checksum":null}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Keys are sorted by byte value, also in nested objects, so the capital of "Name" puts it before
  // "alpha".
  EXPECT_EQ(c.payload(7), R"({"Name":"B","alpha":{"x":2,"y":1},"checksum":"abc","id":7,"updatedAt":"2026-12-01","zeta":1})");
  EXPECT_EQ(query_text(c.paths.database_path, "SELECT checksum || '|' || updated_at FROM sounds WHERE id=7"),
            "abc|2026-12-01");
  // A null checksum and a missing `updatedAt` are both stored as empty text. A NULL on either side
  // would make the whole expression NULL and give "<null>".
  EXPECT_EQ(query_text(c.paths.database_path, "SELECT checksum || '|' || updated_at FROM sounds WHERE id=8"), "|");
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r.value()[0].dump(), c.payload(7));
  EXPECT_FALSE(r.value()[0].contains("localPath"));
}

TEST(SyncDelta, UpsertKeepsThePathAndServerPathsAreDropped) {
  Cache c;
  ASSERT_TRUE(c.apply(R"({"sounds":[{"id":1,"checksum":"c1"},{"id":2,"localPath":"/etc/passwd"}]})").ok());
  EXPECT_EQ(c.payload(2), R"({"id":2})");
  fs::path file = c.cached("1-c1.audio");
  qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='" + file.string() + "' WHERE id=1");
  // A new checksum keeps the recorded path; the answer carries it.
  auto r = c.apply(R"({"sounds":[{"id":1,"checksum":"c2","localPath":"/elsewhere"},{"id":2,"localPath":"/etc/passwd"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The file has no `cache_files` row: handing out a path does not require one, unlike deleting
  // the file.
  EXPECT_EQ(r.value()[0]["localPath"], file.string());
  EXPECT_EQ(r.value()[0]["checksum"], "c2");
  EXPECT_FALSE(r.value()[1].contains("localPath"));
  // A recorded path outside the audio folder is not handed out.
  qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='/etc/passwd' WHERE id=2");
  r = c.apply(R"({"sounds":[{"id":2}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()[0].contains("localPath"));
}

TEST(SyncDelta, DeletedAndUpsertedIdAndRepeatedIds) {
  Cache c;
  ASSERT_TRUE(c.apply(R"({"sounds":[{"id":4,"checksum":"a"}]})").ok());
  fs::path file = c.cached("4-a.audio", 4);
  qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='" + file.string() + "' WHERE id=4");
  // Deletions come before upserts, so sound 4 loses its old row, path and file and is then
  // inserted afresh. The answer has one entry for each sound sent, in that order, read after all
  // are stored: the first entry for 4 already shows `v` 2.
  auto r = c.apply(R"({"deletedSoundIds":[4],"sounds":[{"id":4,"v":1},{"id":9,"v":1},{"id":4,"v":2}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(c.local_path(4), "<null>");
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r.value()[0], Json::parse(R"({"id":4,"v":2})"));
  EXPECT_EQ(r.value()[1], Json::parse(R"({"id":9,"v":1})"));
  EXPECT_EQ(r.value()[2], Json::parse(R"({"id":4,"v":2})"));
}

// Deleted sounds lose the files the cache wrote for them, and no other: a path recorded outside the audio folder,
// or naming a file the cache did not write, deletes nothing.
TEST(SyncDelta, OnlyIntegerIdsAreDeletedAndOnlyTheCachesOwnFiles) {
  Cache c;
  ASSERT_TRUE(c.apply(R"({"sounds":[{"id":3},{"id":4},{"id":5},{"id":6},{"id":-7}]})").ok());
  fs::path five = c.cached("5-x.audio", 5);
  // No `local_path` names this file; it can be found for deletion only through its `cache_files`
  // row.
  fs::path five_older = c.cached("5-y.tmp", 5);
  fs::path member = c.cached("6-member.audio");
  fs::path outside = c.paths.audio_dir.parent_path() / "6-x.audio";
  qbtest::write_text(outside, "keep me");
  fs::path kept = c.cached("3-x.audio", 3);
  qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='" + five.string() + "' WHERE id=5");
  qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='" + outside.string() + "' WHERE id=6");
  qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='" + member.string() + "' WHERE id=-7");
  // Only 5, 6 and -7 remove a row. Truncating 3.5 or converting "4" would hit sounds 3 and 4,
  // 9223372036854775808 is one past the 64-bit range, and 12345 matches nothing. Five sounds less
  // three leaves two.
  auto r = c.apply(R"({"deletedSoundIds":[3.5,"4",5,6,-7,9223372036854775808,null,1e0,12345]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(c.count(), "2");  // 3 and 4 remain
  EXPECT_FALSE(fs::exists(five));
  EXPECT_FALSE(fs::exists(five_older));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(member));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(query_text(c.paths.database_path, "SELECT group_concat(name) FROM cache_files"), "3-x.audio");
}

TEST(SyncDelta, BadIdRollsBackAndLeavesFilesInPlace) {
  const char* bad_sounds[] = {R"({"id":3.5})", R"({"id":"3"})", R"({"name":"no id"})", "12", R"({"id":9223372036854775808})",
                              R"({"id":null})"};
  for (const char* bad : bad_sounds) {
    Cache c;
    ASSERT_TRUE(c.apply(R"({"sounds":[{"id":1,"v":0},{"id":2}]})").ok());
    fs::path file = c.cached("2-x.audio", 2);
    qbtest::exec(c.paths.database_path, "UPDATE sounds SET local_path='" + file.string() + "' WHERE id=2");
    // The deletion of 2 and the update of 1 are valid and stand beside the bad entry, so both have
    // to be undone. A bad id under `sounds` fails the whole delta, while one under
    // `deletedSoundIds` is skipped.
    auto r = c.apply(std::string(R"({"deletedSoundIds":[2],"sounds":[{"id":1,"v":1},)") + bad + "]}");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Identifiant de son invalide") << bad;
    EXPECT_EQ(c.payload(1), R"({"id":1,"v":0})") << bad;
    EXPECT_EQ(c.local_path(2), file.string()) << bad;
    // Removing a file cannot be rolled back, so no file may go before the delta is sure to
    // succeed.
    EXPECT_TRUE(fs::exists(file)) << bad;
  }
}

TEST(SyncDelta, ExtremeIdsAreKept) {
  Cache c;
  // Both ends of the 64-bit range must stay integers on the way through: as a double,
  // 9223372036854775807 would round up to 9223372036854775808. The id -0 is read as 0.
  auto r = c.apply(R"({"sounds":[{"id":9223372036854775807},{"id":-9223372036854775808},{"id":-0}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r.value()[0]["id"].get<std::int64_t>(), INT64_MAX);
  EXPECT_EQ(r.value()[1]["id"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(r.value()[2]["id"].get<std::int64_t>(), 0);
}

}  // namespace
