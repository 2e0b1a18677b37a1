// The cache commands through the dispatcher: argument decoding, the managed state, and the answers.
#include <gtest/gtest.h>

#include <future>

#include "cache/database.hpp"
#include "cache/state.hpp"
#include "cache_test_util.hpp"
#include "command_call.hpp"
#include "lib/shell.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "lib/state.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

struct App {
  qbtest::TestApp t;
  std::shared_ptr<quillbarrow_lib::State> state = std::make_shared<quillbarrow_lib::State>();
  App() {
    auto paths = quillbarrow_lib::cache::init_cache(t.app.paths().data);
    EXPECT_TRUE(paths.ok());
    state->cache_paths = paths.value();
    t.app.manage(state);
  }
  qbtest::Reply call(const std::string& name, Json args = Json::object()) {
    return qbtest::call_command(t.app, name, std::move(args));
  }
};

TEST(CacheCommands, SyncCacheAndReadBack) {
  App a;
  const std::string audio = "some audio";
  const std::string sum = qbtest::sha256_hex(audio);
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", audio); });
  auto synced = a.call("apply_sync_delta", {{"delta", {{"sounds", {{{"id", 3}, {"checksum", sum}}}}}}});
  ASSERT_TRUE(synced.ok) << synced.error();
  EXPECT_EQ(synced.value, Json::parse(R"([{"checksum":")" + sum + R"(","id":3}])"));

  auto cached = a.call("cache_sound", {{"soundId", 3}, {"url", server.url("/s")}, {"token", nullptr}, {"checksum", sum}});
  ASSERT_TRUE(cached.ok) << cached.error();
  const std::string path = (a.state->cache_paths.audio_dir / ("3-" + sum + ".audio")).string();
  EXPECT_EQ(cached.value, path);
  EXPECT_EQ(server.requests()[0].header("Authorization"), nullptr);

  auto again = a.call("apply_sync_delta", {{"delta", {{"sounds", {{{"id", 3}, {"checksum", sum}}}}}}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value[0]["localPath"], path);

  auto bytes = a.call("read_cached_sound", {{"soundId", 3}});
  ASSERT_TRUE(bytes.ok) << bytes.error();
  ASSERT_TRUE(bytes.value.is_array());
  std::string read;
  for (const auto& b : bytes.value) read.push_back(static_cast<char>(b.get<int>()));
  EXPECT_EQ(read, audio);
}

namespace {

// A delta call through the byte channel: `body` with the given arguments.
std::shared_ptr<qbtest::WaitingResponder> send_delta(App& a, std::string_view body, Json args = Json::object()) {
  auto responder = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke call{"apply_sync_delta", std::move(args),
                         std::make_shared<const std::vector<unsigned char>>(body.begin(), body.end()), "main", responder};
  EXPECT_TRUE(quillbarrow_lib::dispatch_command(call, a.t.app));
  return responder;
}

}  // namespace

// A group's library of 40,000 sounds: its delta is past what a JSON call may carry (16 MiB), so it comes as the
// byte channel's body, in pieces of 1 MiB as the page sends it, and it is applied off the thread that delivers
// the calls: a STOP delivered meanwhile is answered first. The delta waits here behind a job of the cache's
// queue that the test holds, so the order never depends on timing. The answer is only the cached paths.
TEST(CacheCommands, ALargeDeltaComesInPiecesAndIsAppliedOffTheCallingThread) {
  App a;
  constexpr int kSounds = 40000;
  std::string text = R"({"categories":[],"cursor":"40000","deletedSoundIds":[],"sounds":[)";
  for (int id = 1; id <= kSounds; ++id) {
    if (id > 1) text += ',';
    text += R"({"id":)" + std::to_string(id) + R"(,"name":"Son numéro )" + std::to_string(id) +
            R"(","category":"Bruitages","tags":["court","drôle","réunion"],"emoji":"🔔","volume":100,)"
            R"("favorite":false,"shortcut":null,"coverUrl":"/api/sounds/)" + std::to_string(id) +
            R"(/cover","mimeType":"audio/mpeg","size":48213,"duration":2.5,)"
            R"("checksum":"9f2c1d6e0b7a4c3f8e5d2a1b0c9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19",)"
            R"("uploadedBy":{"id":3,"username":"max"},"createdAt":"2026-11-02T10:15:00.000Z",)"
            R"("updatedAt":"2026-11-02T10:15:00.000Z"})";
  }
  text += "]}";
  ASSERT_GT(text.size(), framework::kMaxMessageBytes);
  constexpr std::size_t kPiece = 1 << 20;
  const std::int64_t pieces = static_cast<std::int64_t>((text.size() + kPiece - 1) / kPiece);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  a.state->cache_paths.state->run_in_turn([released] { released.wait(); }, [&](std::function<void()> job) {
    a.t.app.runtime().post_blocking(std::move(job));
  });
  std::shared_ptr<qbtest::WaitingResponder> last;
  for (std::int64_t piece = 0; piece < pieces; ++piece) {
    auto responder = send_delta(a, std::string_view(text).substr(piece * kPiece, kPiece),
                                {{"piece", piece}, {"pieces", pieces}, {"deltaId", "library"}});
    if (piece + 1 < pieces) {
      auto taken = responder->wait();
      ASSERT_TRUE(taken.ok) << piece << ": " << taken.error();
      EXPECT_EQ(taken.value, Json(nullptr));
    } else {
      last = responder;
    }
  }
  auto stop = a.call("stop_all");
  EXPECT_TRUE(stop.ok) << stop.error();
  EXPECT_EQ(last->deliveries(), 0) << "the delta was answered before the STOP";
  release.set_value();
  auto applied = last->wait(std::chrono::minutes(5));
  ASSERT_TRUE(applied.ok) << applied.error();
  EXPECT_EQ(applied.value, Json::object());  // no sound of the library has a cached file yet
  EXPECT_EQ(qbtest::query_text(a.state->cache_paths.database_path, "SELECT COUNT(*) FROM sounds"), "40000");
  EXPECT_EQ(qbtest::query_text(a.state->cache_paths.database_path, "SELECT json_extract(payload,'$.name') FROM sounds "
                                                                     "WHERE id=40000"),
            "Son numéro 40000");
}

// Through the byte channel the answer names the cached files of the delta's sounds, by id, and nothing else
// (the sounds are the caller's own); a path the server sent is not kept.
TEST(CacheCommands, ADeltaInTheBodyIsAnsweredWithTheCachedPaths) {
  App a;
  const std::string audio = "some audio";
  const std::string sum = qbtest::sha256_hex(audio);
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", audio); });
  ASSERT_TRUE(a.call("apply_sync_delta", {{"delta", {{"sounds", {{{"id", 3}, {"checksum", sum}}}}}}}).ok);
  auto cached = a.call("cache_sound", {{"soundId", 3}, {"url", server.url("/s")}, {"checksum", sum}});
  ASSERT_TRUE(cached.ok) << cached.error();
  const std::string body = R"({"sounds":[{"id":3,"checksum":")" + sum + R"(","name":"again"},)" +
                           R"({"id":4,"localPath":"/etc/passwd"}],"deletedSoundIds":[]})";
  auto reply = send_delta(a, body)->wait();
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.value, Json({{"3", cached.value}}));
  EXPECT_EQ(qbtest::query_text(a.state->cache_paths.database_path, "SELECT local_path FROM sounds WHERE id=4"), "<null>");
}

// Bodies that are not a delta, pieces out of order and sizes far beyond any real library are refused with the
// argument error, and nothing changes.
TEST(CacheCommands, DeltaBodiesPastTheBoundsAreRefused) {
  App a;
  struct Row {
    const char* label;
    std::vector<std::pair<std::string, Json>> calls;  // bodies and arguments; the last one is refused
    std::string error;
  };
  const std::string big(std::size_t{96} << 20, ' ');
  const Row rows[] = {
      {"not JSON", {{R"({"sounds":[{"id":1},)", Json::object()}}, "invalid argument 'delta': not valid JSON"},
      {"nested too deep", {{std::string(200, '[') + std::string(200, ']'), Json::object()}},
       "invalid argument 'delta': nested deeper than 128 levels"},
      {"past 128 MiB", {{std::string((std::size_t{128} << 20) + 1, ' '), Json::object()}},
       "invalid argument 'delta': larger than 128 MiB"},
      {"pieces past 128 MiB",
       {{big, {{"piece", 0}, {"pieces", 2}, {"deltaId", "d"}}}, {big, {{"piece", 1}, {"pieces", 2}, {"deltaId", "d"}}}},
       "invalid argument 'delta': larger than 128 MiB"},
      {"a piece out of order",
       {{R"({"sounds":)", {{"piece", 0}, {"pieces", 3}, {"deltaId", "d"}}}, {"[]}", {{"piece", 2}, {"pieces", 3}, {"deltaId", "d"}}}},
       "invalid argument 'delta': piece 2 of 3 out of order"},
      {"a later piece first", {{"[]}", {{"piece", 1}, {"pieces", 2}, {"deltaId", "d"}}}},
       "invalid argument 'delta': piece 1 of 2 out of order"},
      {"no pieces", {{"{}", {{"pieces", 0}}}}, "invalid argument 'pieces': expected 1 to 4096"},
      {"a piece past the count", {{"{}", {{"piece", 2}, {"pieces", 2}, {"deltaId", "d"}}}},
       "invalid argument 'piece': expected 0 to 1"},
      {"a piece number as text", {{"{}", {{"piece", "0"}, {"pieces", 2}, {"deltaId", "d"}}}}, "'piece'"},
      {"pieces without the delta's name", {{"{}", {{"piece", 0}, {"pieces", 2}}}}, "'deltaId'"},
      {"a delta's name past 64 bytes", {{"{}", {{"piece", 0}, {"pieces", 2}, {"deltaId", std::string(65, 'd')}}}},
       "invalid argument 'deltaId': expected 1 to 64 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qbtest::Reply reply;
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
      reply = send_delta(a, row.calls[i].first, row.calls[i].second)->wait();
      if (i + 1 < row.calls.size()) {
        ASSERT_TRUE(reply.ok) << reply.error();
      }
    }
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.error().find("command apply_sync_delta"), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find(row.error), std::string::npos) << reply.error();
  }
  // A refused piece drops what came before it: the text starts again with a first piece.
  const Json first_of_two = {{"piece", 0}, {"pieces", 2}, {"deltaId", "d"}};
  const Json second_of_two = {{"piece", 1}, {"pieces", 2}, {"deltaId", "d"}};
  const Json second_of_three = {{"piece", 1}, {"pieces", 3}, {"deltaId", "d"}};
  ASSERT_TRUE(send_delta(a, R"({"sounds":[{"id":1}])", first_of_two)->wait().ok);
  EXPECT_FALSE(send_delta(a, "}", second_of_three)->wait().ok);
  EXPECT_FALSE(send_delta(a, "}", second_of_two)->wait().ok);  // the text was dropped
  EXPECT_EQ(qbtest::query_text(a.state->cache_paths.database_path, "SELECT COUNT(*) FROM sounds"), "0");
  // The JSON channel's argument still answers the sounds as stored.
  auto small = a.call("apply_sync_delta", {{"delta", {{"sounds", {{{"id", 1}}}}}}});
  ASSERT_TRUE(small.ok) << small.error();
  EXPECT_EQ(small.value, Json::parse(R"([{"id":1}])"));
}

// Two deltas sent in pieces at the same time never make one: a piece of another delta than the one being
// received is refused with its own error (its delta is not applied), and the delta received is applied whole,
// from its own pieces only.
TEST(CacheCommands, PiecesOfTwoDeltasSentAtOnceNeverMix) {
  App a;
  const std::string da = R"({"sounds":[{"id":1,"name":"from A"},{"id":2,"name":"from A"}]})";
  const std::string db = R"({"sounds":[{"id":3,"name":"from B"},{"id":4,"name":"from B"}]})";
  const std::size_t cut = da.size() / 2;
  auto piece = [](const char* id, int k) { return Json{{"piece", k}, {"pieces", 2}, {"deltaId", id}}; };
  // A's first piece, B's first piece, A's second, B's second: as two syncs interleave.
  auto a0 = send_delta(a, da.substr(0, cut), piece("A", 0))->wait();
  auto b0 = send_delta(a, db.substr(0, cut), piece("B", 0))->wait();
  auto a1 = send_delta(a, da.substr(cut), piece("A", 1))->wait();
  auto b1 = send_delta(a, db.substr(cut), piece("B", 1))->wait();
  ASSERT_TRUE(a0.ok) << a0.error();
  ASSERT_TRUE(b0.ok) << b0.error();
  ASSERT_FALSE(a1.ok) << "A was told ok";
  EXPECT_NE(a1.error().find("invalid argument 'delta': piece 1 of 2 of another delta"), std::string::npos) << a1.error();
  ASSERT_TRUE(b1.ok) << b1.error();
  EXPECT_EQ(b1.value, Json::object());
  const auto& db_path = a.state->cache_paths.database_path;
  EXPECT_EQ(qbtest::query_text(db_path, "SELECT group_concat(id) FROM (SELECT id FROM sounds ORDER BY id)"), "3,4");
  EXPECT_EQ(qbtest::query_text(db_path, "SELECT COUNT(*) FROM sounds WHERE json_extract(payload,'$.name')<>'from B'"), "0");

  // A sent again whole in its turn is applied; a stray piece of another delta leaves the one received going.
  ASSERT_TRUE(send_delta(a, da.substr(0, cut), piece("A2", 0))->wait().ok);
  EXPECT_FALSE(send_delta(a, db.substr(cut), piece("B", 1))->wait().ok);
  auto a2 = send_delta(a, da.substr(cut), piece("A2", 1))->wait();
  ASSERT_TRUE(a2.ok) << a2.error();
  EXPECT_EQ(qbtest::query_text(db_path, "SELECT group_concat(id) FROM (SELECT id FROM sounds ORDER BY id)"), "1,2,3,4");
}

namespace {

// A call through the byte channel: `body` with the given arguments.
std::shared_ptr<qbtest::WaitingResponder> send_body(App& a, const std::string& command, std::string_view body,
                                                    Json args = Json::object()) {
  auto responder = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke call{command, std::move(args),
                         std::make_shared<const std::vector<unsigned char>>(body.begin(), body.end()), "main", responder};
  EXPECT_TRUE(quillbarrow_lib::dispatch_command(call, a.t.app));
  return responder;
}

// The answer of a call answered with bytes, as text (the test's responder receives them as numbers).
std::string bytes_text(const Json& value) {
  std::string out;
  for (const auto& b : value) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

}  // namespace

// The page's library, too large for local storage, written in pieces as the page sends it and read back as the
// bytes of its text; its pieces never mix with those of a sync delta sent at the same time.
TEST(CacheCommands, LibraryStoredInPiecesAndReadBackAsBytes) {
  App a;
  auto none = send_body(a, "load_library", "")->wait();
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_TRUE(none.value.is_null());

  const std::string change = "{\"reset\":true,\"order\":[4,2],\"rest\":{\"syncCursor\":\"7\"}}\n2\t{\"id\":2,\"name\":\"Écho\"}\n4\t{\"id\":4}";
  const std::string delta = R"({"sounds":[{"id":9}],"deletedSoundIds":[],"categories":[],"cursor":"1"})";
  const auto half = [](const std::string& t, int k) { return std::string_view(t).substr(k == 0 ? 0 : t.size() / 2, k == 0 ? t.size() / 2 : std::string::npos); };
  const Json first = {{"piece", 0}, {"pieces", 2}}, second = {{"piece", 1}, {"pieces", 2}};
  ASSERT_TRUE(send_body(a, "save_library", half(change, 0), first)->wait().ok);
  const Json delta_first = {{"piece", 0}, {"pieces", 2}, {"deltaId", "d"}}, delta_second = {{"piece", 1}, {"pieces", 2}, {"deltaId", "d"}};
  ASSERT_TRUE(send_delta(a, half(delta, 0), delta_first)->wait().ok);
  auto stored = send_body(a, "save_library", half(change, 1), second)->wait();
  ASSERT_TRUE(stored.ok) << stored.error();
  EXPECT_TRUE(stored.value.is_null());
  auto applied = send_delta(a, half(delta, 1), delta_second)->wait();
  ASSERT_TRUE(applied.ok) << applied.error();
  EXPECT_EQ(qbtest::query_text(a.state->cache_paths.database_path, "SELECT COUNT(*) FROM sounds"), "1");

  auto read = send_body(a, "load_library", "")->wait();
  ASSERT_TRUE(read.ok) << read.error();
  ASSERT_TRUE(read.value.is_array());
  EXPECT_EQ(Json::parse(bytes_text(read.value)), Json::parse(R"({"sounds":[{"id":4},{"id":2,"name":"Écho"}],"rest":{"syncCursor":"7"}})"));

  // Refused: a change that is not one, and a change without a body.
  auto bad = send_body(a, "save_library", "{\"order\":[1]}\n1 {}")->wait();
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
  EXPECT_FALSE(a.call("save_library").ok);
  EXPECT_EQ(Json::parse(bytes_text(send_body(a, "load_library", "")->wait().value))["sounds"].size(), 2u);
}

TEST(CacheCommands, ArgumentErrorsRunNothing) {
  App a;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", "x"); });
  const Json bad_calls[] = {
      {{"url", server.url("/s")}, {"checksum", "c"}},
      {{"soundId", "3"}, {"url", server.url("/s")}, {"checksum", "c"}},
      {{"soundId", 3.5}, {"url", server.url("/s")}, {"checksum", "c"}},
      {{"soundId", 3}, {"url", server.url("/s")}, {"token", 5}, {"checksum", "c"}},
      {{"soundId", 3}, {"url", server.url("/s")}},
  };
  for (const Json& args : bad_calls) {
    auto r = a.call("cache_sound", args);
    EXPECT_FALSE(r.ok) << args.dump();
  }
  EXPECT_FALSE(a.call("apply_sync_delta").ok);
  EXPECT_FALSE(a.call("download_update").ok);
  EXPECT_FALSE(a.call("download_authenticated_file", {{"url", server.url("/s")}, {"token", "t"}}).ok);
  EXPECT_FALSE(a.call("read_cached_sound", {{"soundId", "1"}}).ok);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(CacheCommands, DownloadsAndInstallerCleanUp) {
  App a;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", "archive"); });
  const fs::path target = a.t.dir.path() / "backup.zip";
  quillbarrow_lib::picked_files()->grant(fs::weakly_canonical(target), framework::plugins::PickedFiles::Access::Write);
  auto saved = a.call("download_authenticated_file", {{"url", server.url("/backup")}, {"token", ""}, {"path", target.string()}});
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(qbtest::read_text(target), "archive");

  auto plain = a.call("download_update", {{"url", "http://www.quillbarrow.fr/setup.exe"}});
  ASSERT_FALSE(plain.ok);
  EXPECT_EQ(plain.error(), "Adresse de mise à jour non autorisée");
  auto local = a.call("download_update", {{"url", server.url("/setup.exe")}});
  ASSERT_FALSE(local.ok);
  EXPECT_EQ(local.error(), "Adresse de mise à jour non autorisée");
  EXPECT_EQ(server.request_count(), 1u);

  const fs::path installer = a.t.app.paths().runtime / "QuillBarrow-latest-setup.exe";
  fs::create_directories(installer.parent_path());
  qbtest::write_text(installer, "exe");
  auto cleaned = a.call("cleanup_update_installer");
  ASSERT_TRUE(cleaned.ok) << cleaned.error();
  EXPECT_TRUE(cleaned.value.is_null());
  EXPECT_FALSE(fs::exists(installer));
}

// The archive goes only where the member picked in the save dialog during this run, once per pick.
TEST(CacheCommands, DownloadAuthenticatedFileWritesOnlyToAPathPickedInTheSaveDialog) {
  using framework::plugins::PickedFiles;
  App a;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", "archive"); });
  const fs::path dir = fs::weakly_canonical(a.t.dir.path());
  const fs::path picked = dir / "picked.zip";
  const fs::path other = dir / "other.txt";
  const fs::path link = dir / "link.zip";
  qbtest::write_text(other, "the member's file");
  fs::create_symlink(other, link);
  const fs::path owned = a.t.app.paths().data / "database" / "quillbarrow.sqlite3";
  const std::string not_picked = "Emplacement non autorisé : choisissez le fichier dans la fenêtre d’enregistrement";
  auto& grants = *quillbarrow_lib::picked_files();
  grants.grant(picked, PickedFiles::Access::Write);
  grants.grant(dir / "opened.zip", PickedFiles::Access::Read);
  auto download = [&](const fs::path& to) {
    return a.call("download_authenticated_file", {{"url", server.url("/backup")}, {"token", "t"}, {"path", to.string()}});
  };
  struct Row {
    fs::path path;
    bool ok;
  };
  const Row rows[] = {
      {dir / "unpicked.zip", false},            // never picked
      {dir / "opened.zip", false},              // picked in the open dialog: read only
      {link, false},                            // a link to a file that was not picked
      {owned, false},                           // the cache database
      {dir / "sub" / ".." / "picked.zip", false},  // no such folder "sub": does not name the picked file
      {dir / "." / "picked.zip", true},         // the picked file, however written
      {picked, false},                          // the same pick used twice
  };
  for (const auto& r : rows) {
    auto reply = download(r.path);
    EXPECT_EQ(reply.ok, r.ok) << r.path << ": " << reply.error();
    if (!r.ok) {
      EXPECT_EQ(reply.error(), not_picked) << r.path;
    }
  }
  EXPECT_EQ(qbtest::read_text(picked), "archive");
  EXPECT_EQ(qbtest::read_text(other), "the member's file");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir / "unpicked.zip"));
  EXPECT_EQ(server.request_count(), 1u);
}

// The page's backup export: the save dialog, then the archive downloaded to the picked path.
TEST(CacheCommands, BackupExportWritesWhereTheMemberPickedInTheSaveDialog) {
  struct Chooser : framework::plugins::FileChooser {
    std::string answer;
    void open(const framework::plugins::FileRequest&, Done done) override { done(std::nullopt); }
    void save(const framework::plugins::FileRequest&, Done done) override { done(answer); }
  };
  App a;
  TestServer server([&](const HttpRequest&, Connection& c) { c.respond(200, "OK", "archive"); });
  auto chooser = std::make_unique<Chooser>();
  const fs::path target = a.t.dir.path() / "quillbarrow-backup-2026-12-16.zip";
  chooser->answer = target.string();
  framework::plugins::DialogPlugin dialogs(quillbarrow_lib::picked_files(), std::move(chooser));
  auto responder = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke save;
  save.command = "dialog:save";
  save.args = {{"defaultPath", "quillbarrow-backup-2026-12-16.zip"},
               {"filters", {{{"name", "Sauvegarde QuillBarrow"}, {"extensions", {"zip"}}}}}};
  save.responder = responder;
  dialogs.handle("save", std::move(save), a.t.app);
  auto picked = responder->wait();
  ASSERT_TRUE(picked.ok) << picked.error();
  ASSERT_EQ(picked.value, target.string());

  auto args = Json{{"url", server.url("/admin/backup/archive")}, {"token", "t"}, {"path", picked.value}};
  auto saved = a.call("download_authenticated_file", args);
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_EQ(qbtest::read_text(target), "archive");
  EXPECT_FALSE(a.call("download_authenticated_file", args).ok);  // one pick, one write
  EXPECT_EQ(server.request_count(), 1u);
}

// A play opens only a regular file directly inside the cache's audio folder: any other path (a server's or a page
// script's choice) is refused before the engine is asked. The application here has no audio engine, so a path
// that passes reaches the engine's own "state missing" answer instead.
TEST(CacheCommands, PlaySoundReadsOnlyFilesOfTheAudioFolder) {
  App a;
  const fs::path audio_dir = a.state->cache_paths.audio_dir;
  const fs::path cached = audio_dir / "3-abc.audio";
  qbtest::write_text(cached, "audio");
  const fs::path outside = a.t.dir.path() / "secret.wav";
  qbtest::write_text(outside, "member's file");
  qbtest::write_text(audio_dir.parent_path() / "4-abc.audio", "one level up");
  fs::create_directories(audio_dir.string() + "2");
  qbtest::write_text(fs::path(audio_dir.string() + "2") / "5-abc.audio", "sibling folder");
  fs::create_symlink(outside, audio_dir / "6-abc.audio");
  fs::create_directory(audio_dir / "7-abc.audio");
  const std::string bad = "Chemin de cache audio invalide";
  const std::pair<std::string, bool> cases[] = {
      {cached.string(), true},
      {(audio_dir / "8-missing.audio").string(), true},  // the engine answers the system's text
      {(audio_dir / ".." / "audio" / "3-abc.audio").string(), true},
      {outside.string(), false},
      {"/etc/passwd", false},
      {(audio_dir.parent_path() / "4-abc.audio").string(), false},
      {audio_dir.string() + "2/5-abc.audio", false},
      {(audio_dir / "6-abc.audio").string(), false},  // a link to the member's file
      {(audio_dir / "7-abc.audio").string(), false},  // a folder
      {audio_dir.string(), false},
      {(audio_dir / "..").string(), false},
      {"3-abc.audio", false},
      {"", false},
  };
  for (const auto& [path, admitted] : cases) {
    auto r = a.call("play_sound", {{"request", {{"soundId", 3}, {"path", path}, {"volume", 1.0}, {"preview", false}, {"monitoring", true}}}});
    ASSERT_FALSE(r.ok) << path;  // no engine here
    if (admitted) EXPECT_NE(r.error(), bad) << path;
    else EXPECT_EQ(r.error(), bad) << path;
  }
}

}  // namespace
