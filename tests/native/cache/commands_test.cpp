// The cache commands through the dispatcher: argument decoding, the managed state, and the answers.
#include <gtest/gtest.h>

#include "cache/database.hpp"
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
