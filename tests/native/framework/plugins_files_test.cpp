// File access scope, dialog grants, dialogs behind a fake chooser, autostart entries and the opener.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <fstream>

#include "plugins/autostart/autostart_plugin.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "plugins/fs/fs_plugin.hpp"
#include "plugins/opener/opener_plugin.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;
using framework::Json;
using framework::plugins::PickedFiles;

namespace {

// Creates the parent folders first, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of the statement, so the text is on disk before the next line
// reads it. Existing content is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns the asynchronous plugin interface into a plain function call: the responder is shared
// between the invocation and this function, so it outlives the move of `inv`, and `wait()` then
// yields the reply. The full command is the plugin's name, a colon and the operation, while
// `handle` gets the bare operation.
qbtest::Reply call(framework::Plugin& plugin, const std::string& op, Json args, framework::AppHandle app,
                   std::string body = {}, bool with_body = false) {
  auto r = std::make_shared<qbtest::WaitingResponder>();
  framework::Invoke inv;
  inv.command = plugin.name() + ":" + op;
  inv.args = std::move(args);
  // The flag separates an empty body from no body: with it set, an empty string still gives a
  // non-null pointer to an empty vector.
  if (with_body) inv.body = std::make_shared<std::vector<unsigned char>>(body.begin(), body.end());
  inv.responder = r;
  plugin.handle(op, std::move(inv), app);
  return r->wait();
}

// Expects a JSON array of numbers, one per byte, and joins them back into a string; an element
// that is not a number throws.
std::string bytes_text(const Json& v) {
  std::string s;
  for (const auto& b : v) s += static_cast<char>(b.get<int>());
  return s;
}

// The application's folders under a temporary root, with the scope of the configuration.
struct FsFixture : ::testing::Test {
  qbtest::TestApp t;
  // The grants are shared: dialog tests hand this same object to a DialogPlugin, so a path granted
  // there is seen by `plugin`. It must stay declared before `plugin`, because members are
  // initialised in declaration order and `plugin` copies the pointer.
  std::shared_ptr<PickedFiles> picked = std::make_shared<PickedFiles>();
  framework::plugins::FsPlugin plugin{picked};
  fs::path root = t.dir.path();

  void SetUp() override {
    framework::AppConfig config;
    // The folder `outside`, created below, matches none of these entries. The webview folder lies
    // inside the data folder, so the tests depend on the deny entry overriding the wider allow
    // entry.
    config.scopes.fs_allow = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    config.scopes.fs_deny = {"$APPWEBVIEW"};
    for (const auto* d : {"config", "data/webview/store", "cache", "logs", "outside"}) fs::create_directories(root / d);
    ASSERT_TRUE(plugin.init(t.app, config));
  }
};

}  // namespace

TEST_F(FsFixture, ScopeAdmitsAppFoldersAndRefusesTheWebViewFolderAndEscapes) {
  write(root / "data/sounds/a.txt", "a");
  write(root / "outside/secret.txt", "s");
  write(root / "data/webview/store/cookies", "c");
  // Both links have names inside the data folder, so a check on the text of the path alone would
  // admit what lies behind them. They make the cases depend on resolving links before comparing
  // with the scope.
  fs::create_directory_symlink(root / "outside", root / "data/escape");
  fs::create_directory_symlink(root / "data/webview", root / "data/viewlink");

  struct Case {
    std::string path;
    bool admitted;
  };
  // A path may lack its last part but not its folder: `data/new-file.bin` is admitted,
  // `data/missing-folder/x.txt` is not. The `..` cases start with an allowed folder and leave it,
  // and `data2` merely begins with the same letters as `data`.
  const Case cases[] = {
      {(root / "data").string(), true},
      {(root / "data/").string(), true},
      {(root / "data/sounds/a.txt").string(), true},
      {(root / "data/new-file.bin").string(), true},  // does not exist yet: its folder decides
      {(root / "config/settings.json").string(), true},
      {(root / "cache/x").string(), true},
      {(root / "logs/quillbarrow.log").string(), true},
      {(root / "data/webview").string(), false},
      {(root / "data/webview/store/cookies").string(), false},
      {(root / "data/webview/new").string(), false},
      {(root / "data/sounds/../webview/store/cookies").string(), false},
      {(root / "data/../outside/secret.txt").string(), false},
      {(root / "data/escape/secret.txt").string(), false},    // symlink out of the scope
      {(root / "data/escape/new.txt").string(), false},       // symlinked parent of a new file
      {(root / "data/viewlink/store/cookies").string(), false},  // symlink into the denied folder
      {(root / "outside/secret.txt").string(), false},
      {(root / "data2/x").string(), false},
      {"data/sounds/a.txt", false},  // relative
      {"", false},
      {(root / "data/missing-folder/x.txt").string(), false},
  };
  for (const auto& c : cases) {
    auto r = plugin.admit(c.path, PickedFiles::Access::Read);
    // The error is read only when admission failed, so the message shows the reason for an
    // unexpected refusal without touching the error of a success.
    EXPECT_EQ(static_cast<bool>(r), c.admitted) << c.path << (r ? "" : " → " + r.error());
  }
}

TEST_F(FsFixture, ReadAndWriteWholeFilesThroughTheByteBody) {
  std::string payload(300000, '\0');
  // Since 7 and 256 have no common factor, the pattern runs through all 256 byte values before
  // repeating. Zero bytes, line ends and values above 127 are therefore included, and any text
  // conversion or stop at a zero would show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto file = root / "data/out/sound.mp3";
  // The fixture does not create `data/out`, and a file whose folder is missing is refused.
  fs::create_directories(file.parent_path());
  auto w = call(plugin, "write_file", {{"path", file.string()}}, t.app, payload, true);
  ASSERT_TRUE(w.ok) << w.error();
  EXPECT_EQ(slurp(file), payload);

  // Replacing keeps the file's permissions and leaves no temporary file behind.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The new content is much shorter than the 300000 bytes before it, so a write that failed to
  // replace the whole file would leave a tail behind.
  ASSERT_TRUE(call(plugin, "write_file", {{"path", file.string()}}, t.app, "short", true).ok);
  EXPECT_EQ(slurp(file), "short");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The folder holds exactly one entry if the write cleaned up after itself; a leftover beside the
  // target would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  auto r = call(plugin, "read_file", {{"path", file.string()}}, t.app);
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(bytes_text(r.value), "short");

  EXPECT_FALSE(call(plugin, "read_file", {{"path", (root / "data/out").string()}}, t.app).ok);  // a folder
  EXPECT_FALSE(call(plugin, "read_file", {{"path", (root / "data/none").string()}}, t.app).ok);
  // This file does not exist, so a plain failure could also mean "not found". Looking for "scope"
  // in the message proves that the refusal came from the access check.
  auto refused = call(plugin, "read_file", {{"path", (root / "data/webview/store/x").string()}}, t.app);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("scope"), std::string::npos);
  EXPECT_FALSE(call(plugin, "read_file", Json::object(), t.app).ok);  // missing path
}

TEST_F(FsFixture, WritingThroughADanglingSymlinkReplacesTheLinkNotItsTarget) {
  // The link sits in an allowed folder while its target is outside the scope and does not exist.
  // Opening the path for writing in the usual way would follow the link and create that target.
  fs::create_symlink(root / "outside/created.txt", root / "data/dangling");
  ASSERT_TRUE(call(plugin, "write_file", {{"path", (root / "data/dangling").string()}}, t.app, "x", true).ok);
  EXPECT_FALSE(fs::exists(root / "outside/created.txt"));
  // `symlink_status` looks at the entry itself without following it, so a regular file here means
  // the link is gone.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "data/dangling")));
}

TEST_F(FsFixture, APickedFileIsUsableOnceForItsOwnAccess) {
  write(root / "outside/backup.zip", "zip");
  std::string picked_path = (root / "outside/backup.zip").string();
  EXPECT_FALSE(call(plugin, "read_file", {{"path", picked_path}}, t.app).ok);

  // The grant is stored under the resolved path, the form `resolve_path` gives, not under the text
  // the page sends.
  picked->grant(*framework::plugins::resolve_path(picked_path), PickedFiles::Access::Read);
  // The refused write must not use up the grant either: the read that follows still succeeds.
  EXPECT_FALSE(call(plugin, "write_file", {{"path", picked_path}}, t.app, "x", true).ok);  // read grant only
  auto first = call(plugin, "read_file", {{"path", picked_path}}, t.app);
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(bytes_text(first.value), "zip");
  EXPECT_FALSE(call(plugin, "read_file", {{"path", picked_path}}, t.app).ok);  // used up

  // A grant never opens the denied folder.
  auto denied = root / "data/webview/store/picked";
  // The access matches the write attempted next, so the only thing left to refuse it is the deny
  // entry.
  picked->grant(*framework::plugins::resolve_path(denied.string()), PickedFiles::Access::Write);
  EXPECT_FALSE(call(plugin, "write_file", {{"path", denied.string()}}, t.app, "x", true).ok);
}

namespace {

// Stands in for the desktop's file dialog. It calls `done` before returning, so `call` gets its
// reply without a main loop or a user. Each request is recorded, which lets tests check what the
// dialog was asked and whether it was opened at all.
class FakeChooser : public framework::plugins::FileChooser {
 public:
  // An empty optional plays a cancelled dialog. The value stays in place for later requests until
  // a test changes it.
  std::optional<std::string> answer;
  // Grows in step with `kinds`: the same index in both describes one request.
  std::vector<framework::plugins::FileRequest> requests;
  std::vector<std::string> kinds;
  void open(const framework::plugins::FileRequest& r, Done done) override {
    requests.push_back(r);
    kinds.push_back("open");
    done(answer);
  }
  void save(const framework::plugins::FileRequest& r, Done done) override {
    requests.push_back(r);
    kinds.push_back("save");
    done(answer);
  }
};

}  // namespace

TEST_F(FsFixture, DialogsAnswerThePickedPathAndGrantItOnce) {
  auto chooser_owned = std::make_unique<FakeChooser>();
  // The raw pointer is taken before ownership moves to the plugin, and is valid only as long as
  // `dialogs` lives.
  FakeChooser* chooser = chooser_owned.get();
  // Passing the fixture's `picked` is what links the two plugins: the dialog records the grant and
  // the file plugin spends it.
  framework::plugins::DialogPlugin dialogs(picked, std::move(chooser_owned));

  std::string target = (root / "outside/son.mp3").string();
  chooser->answer = target;
  Json args = {{"defaultPath", "son.mp3"}, {"filters", {{{"name", "Fichier MP3"}, {"extensions", {"mp3"}}}}}};
  auto saved = call(dialogs, "save", args, t.app);
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_EQ(saved.value, target);
  // Stops the test here if nothing was recorded, since the next lines index into the vectors.
  ASSERT_EQ(chooser->requests.size(), 1u);
  EXPECT_EQ(chooser->kinds[0], "save");
  // A bare name is proposed in the member's folder for downloads, never in the working folder.
  EXPECT_EQ(chooser->requests[0].default_path, (fs::path(framework::plugins::default_save_folder()) / "son.mp3").string());
  ASSERT_EQ(chooser->requests[0].filters.size(), 1u);
  EXPECT_EQ(chooser->requests[0].filters[0].name, "Fichier MP3");

  EXPECT_TRUE(call(plugin, "write_file", {{"path", target}}, t.app, "mp3", true).ok);
  // The save granted one write and the first call spent it. The file still holding "mp3"
  // afterwards shows that the refused call changed nothing.
  EXPECT_FALSE(call(plugin, "write_file", {{"path", target}}, t.app, "again", true).ok);
  EXPECT_EQ(slurp(target), "mp3");

  chooser->answer = std::nullopt;  // cancelled
  // Cancelling is a successful reply with a null value, so the page can tell it from an error.
  auto cancelled = call(dialogs, "open", Json::object(), t.app);
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());

  chooser->answer = target;
  ASSERT_TRUE(call(dialogs, "open", {{"filters", {{{"name", "Sauvegarde"}, {"extensions", {"zip"}}}}}}, t.app).ok);
  // An open dialog grants reading, again once. The file exists because the granted write above
  // created it.
  EXPECT_TRUE(call(plugin, "read_file", {{"path", target}}, t.app).ok);
  EXPECT_FALSE(call(plugin, "read_file", {{"path", target}}, t.app).ok);

  // An extension that is not a plain name makes the whole request fail. The three recorded
  // requests are the save, the cancelled open and the accepted open.
  auto bad = call(dialogs, "open", {{"filters", {{{"name", "x"}, {"extensions", {"*"}}}}}}, t.app);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(chooser->requests.size(), 3u);  // refused before any dialog
}

// Where a save dialog starts: the page's folder when it names one, else the download folder of the XDG user
// folders when it exists, else the home folder.
TEST_F(FsFixture, SaveDialogsStartInTheDownloadFolder) {
  auto chooser_owned = std::make_unique<FakeChooser>();
  FakeChooser* chooser = chooser_owned.get();
  framework::plugins::DialogPlugin dialogs(picked, std::move(chooser_owned));
  chooser->answer = std::nullopt;

  const fs::path config = root / "xdg-config";
  const fs::path downloads = root / "Téléchargements";
  // Kept as a copy because the pointer from `g_getenv` may not survive the change that follows.
  // Empty here stands for "not set" when the value is put back.
  const std::string saved_config = g_getenv("XDG_CONFIG_HOME") ? g_getenv("XDG_CONFIG_HOME") : "";
  g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
  // Gives each case a fresh configuration folder; empty text leaves it without a `user-dirs.dirs`
  // file. GLib caches the user folders, so without the reload a case would still see those of the
  // case before.
  auto use_user_dirs = [&](const std::string& text) {
    fs::remove_all(config);
    if (!text.empty()) write(config / "user-dirs.dirs", text);
    g_reload_user_special_dirs_cache();
  };
  const std::string home = g_get_home_dir();
  const std::string configured = "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n";

  struct Case {
    const char* name;
    std::string user_dirs;
    bool downloads_exist;
    Json args;
    std::optional<std::string> expected;
  };
  // A path ending in a slash proposes a folder without a file name. The third case configures a
  // download folder that is not on disk, which must fall back to the home folder just like having
  // no configuration.
  const Case cases[] = {
      {"bare name, download folder", configured, true, {{"defaultPath", "son.mp3"}}, (downloads / "son.mp3").string()},
      {"no name, download folder", configured, true, Json::object(), downloads.string() + "/"},
      {"download folder missing", configured, false, {{"defaultPath", "son.mp3"}}, home + "/son.mp3"},
      {"no user folders", "", false, {{"defaultPath", "sauvegarde.zip"}}, home + "/sauvegarde.zip"},
      {"a folder of the page's own", configured, true, {{"defaultPath", "/srv/sons/son.mp3"}}, "/srv/sons/son.mp3"},
  };
  for (const auto& c : cases) {
    use_user_dirs(c.user_dirs);
    // Cases share this path, so the folder made for an earlier case must go before one that
    // expects it to be missing.
    fs::remove_all(downloads);
    if (c.downloads_exist) fs::create_directories(downloads);
    auto reply = call(dialogs, "save", c.args, t.app);
    ASSERT_TRUE(reply.ok) << c.name;
    // The last request is the one just made, since each case opens exactly one dialog. The chooser
    // cancels every time, which still counts as an ok reply.
    EXPECT_EQ(chooser->requests.back().default_path, c.expected) << c.name;
  }
  // An open dialog is left where the page asked.
  ASSERT_TRUE(call(dialogs, "open", {{"defaultPath", "son.mp3"}}, t.app).ok);
  // The same bare name that a save dialog would extend with a folder passes through unchanged
  // here.
  EXPECT_EQ(chooser->requests.back().default_path, "son.mp3");

  // The variable belongs to the whole process, so later tests would otherwise look into this
  // test's temporary folder. The cache is reloaded last, once the environment is back.
  if (saved_config.empty()) g_unsetenv("XDG_CONFIG_HOME");
  else g_setenv("XDG_CONFIG_HOME", saved_config.c_str(), TRUE);
  g_reload_user_special_dirs_cache();
}

// Each letter becomes a bracket pair of both cases, while digits, `-` and `_` stay as they are:
// "mp3" gives `[mM]`, `[pP]`, `3`. Characters with a meaning in patterns are refused, so an
// extension cannot widen the filter.
TEST(DialogFilters, ExtensionsBecomeCaseInsensitivePatterns) {
  EXPECT_EQ(*framework::plugins::extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(*framework::plugins::extension_pattern("tar-gz_1"), "*.[tT][aA][rR]-[gG][zZ]_1");
  for (const char* bad : {"", "*", "a b", "x/y", "[a]"}) EXPECT_FALSE(framework::plugins::extension_pattern(bad)) << bad;
}

// Two layers of escaping apply: quoting for the command line, then escaping for a string in the
// desktop file, which doubles each backslash. So `$` becomes `\$` and then `\\$`, and one
// backslash becomes two and then four. A percent sign is doubled because it starts a field code. A
// line break would end the entry's line, so it gives no result.
TEST(Autostart, ExecArgumentsAreQuotedForDesktopEntries) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/usr/bin/quillbarrow", "/usr/bin/quillbarrow"},
      {"--hidden", "--hidden"},
      {"/opt/Quill Barrow/quillbarrow", "\"/opt/Quill Barrow/quillbarrow\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"/opt/100%/q", "/opt/100%%/q"},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/\"q\"", "\"/opt/\\\\\"q\\\\\"\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(*framework::plugins::desktop_exec_argument(c.in), c.out) << c.in;
  EXPECT_FALSE(framework::plugins::desktop_exec_argument("/opt/new\nline"));
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
  qbtest::TestApp t;
  framework::AppConfig config;
  config.identifier = "fr.quillbarrow.test";
  config.product_name = "QuillBarrow";
  // The settings are the start arguments, the folder for entries and the program's path. The space
  // in the path is there to force quoting in the Exec line.
  framework::plugins::AutostartPlugin plugin({{"--hidden"}, t.dir.path() / "autostart", "/opt/Quill Barrow/quillbarrow"});
  ASSERT_TRUE(plugin.init(t.app, config));

  // Asks the plugin anew at each use, so it reflects edits made to the file behind its back.
  auto is_enabled = [&] { return call(plugin, "is_enabled", Json::object(), t.app).value; };
  EXPECT_EQ(is_enabled(), false);
  EXPECT_TRUE(call(plugin, "disable", Json::object(), t.app).ok);  // nothing to remove is fine
  ASSERT_TRUE(call(plugin, "enable", Json::object(), t.app).ok);
  EXPECT_EQ(is_enabled(), true);
  std::string entry = slurp(t.dir.path() / "autostart/fr.quillbarrow.test.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  // The line breaks in the searched text pin whole lines. Without the leading one, `Exec=` would
  // also match inside `TryExec=`.
  EXPECT_NE(entry.find("\nExec=\"/opt/Quill Barrow/quillbarrow\" --hidden\n"), std::string::npos);
  // TryExec (a plain string value, not an Exec line: no quotes) lets the session skip the entry once the
  // program is removed.
  EXPECT_NE(entry.find("\nTryExec=/opt/Quill Barrow/quillbarrow\n"), std::string::npos) << entry;
  ASSERT_TRUE(call(plugin, "enable", Json::object(), t.app).ok);  // again: same single entry
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir.path() / "autostart"), fs::directory_iterator()), 1);

  // An entry of an older installation, or one the session hid, is not ours: enabling repairs it.
  auto entry_path = t.dir.path() / "autostart/fr.quillbarrow.test.desktop";
  write(entry_path, "[Desktop Entry]\nType=Application\nExec=/old/place/quillbarrow --hidden\n");
  EXPECT_EQ(is_enabled(), false);
  // The entry is correct apart from the added key, so that key alone must turn the answer to
  // false.
  write(entry_path, entry + "Hidden=true\n");
  EXPECT_EQ(is_enabled(), false);
  ASSERT_TRUE(call(plugin, "enable", Json::object(), t.app).ok);
  EXPECT_EQ(is_enabled(), true);
  // Byte equality shows that enabling rewrote the whole entry, so the Hidden key is gone and
  // nothing else was added.
  EXPECT_EQ(slurp(entry_path), entry);
  ASSERT_TRUE(call(plugin, "disable", Json::object(), t.app).ok);
  EXPECT_EQ(is_enabled(), false);
}

TEST(Autostart, AnOlderEntryOfThisProgramGetsItsTryExecAtStart) {
  const std::string exec = "Exec=\"/opt/Quill Barrow/quillbarrow\" --hidden\n";
  const std::string try_exec = "TryExec=/opt/Quill Barrow/quillbarrow\n";
  struct Case {
    const char* what;
    std::string before, after;  // after == before: left alone
  };
  // Has the same Exec line that the plugin below would write, which marks it as this program's
  // own, but no TryExec. The last key is one the plugin must carry over.
  const std::string older = "[Desktop Entry]\nType=Application\nName=QuillBarrow\n" + exec + "X-GNOME-Autostart-Delay=5\n";
  // The new line goes directly below the group header, even when a comment precedes it. The header
  // with its line break is 16 characters long, so `older.substr(16)` is everything after it. In
  // the last three cases the file must stay byte for byte the same.
  const Case cases[] = {
      {"an entry written before TryExec, keys of the member's own kept", older,
       "[Desktop Entry]\n" + try_exec + "Type=Application\nName=QuillBarrow\n" + exec + "X-GNOME-Autostart-Delay=5\n"},
      {"the same after a comment line", "# mine\n" + older, "# mine\n[Desktop Entry]\n" + try_exec + older.substr(16)},
      {"one the session hid", older + "Hidden=true\n", older + "Hidden=true\n"},
      {"another installation's", "[Desktop Entry]\nExec=/old/quillbarrow --hidden\n", "[Desktop Entry]\nExec=/old/quillbarrow --hidden\n"},
      {"one with a TryExec of its own", "[Desktop Entry]\nTryExec=/usr/bin/true\n" + exec,
       "[Desktop Entry]\nTryExec=/usr/bin/true\n" + exec},
  };
  for (const auto& c : cases) {
    // A new application per case gives each its own folder, so no entry carries over.
    qbtest::TestApp t;
    framework::AppConfig config;
    config.identifier = "fr.quillbarrow.test";
    config.product_name = "QuillBarrow";
    auto path = t.dir.path() / "autostart/fr.quillbarrow.test.desktop";
    fs::create_directories(path.parent_path());
    write(path, c.before);
    framework::plugins::AutostartPlugin plugin({{"--hidden"}, t.dir.path() / "autostart", "/opt/Quill Barrow/quillbarrow"});
    // Starting the plugin is enough to update the file; `enable` is not called here.
    ASSERT_TRUE(plugin.init(t.app, config)) << c.what;
    EXPECT_EQ(slurp(path), c.after) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1) << c.what;
  }
  // Without an entry, starting writes none.
  qbtest::TestApp t;
  framework::AppConfig config;
  config.identifier = "fr.quillbarrow.test";
  framework::plugins::AutostartPlugin plugin({{"--hidden"}, t.dir.path() / "autostart", "/opt/q"});
  ASSERT_TRUE(plugin.init(t.app, config));
  // Even the folder must not appear, so a plain start leaves no trace for someone who never
  // enabled autostart.
  EXPECT_FALSE(fs::exists(t.dir.path() / "autostart"));
}

TEST(Autostart, DefaultsToTheXdgConfigFolderAndThisExecutable) {
  qbtest::TestApp t;
  framework::AppConfig config;
  config.identifier = "fr.quillbarrow.test-default";
  config.product_name = "QuillBarrow";
  // The empty folder and program path select the defaults checked below: the user's configuration
  // folder and the running executable.
  framework::plugins::AutostartPlugin plugin({{"--hidden"}, {}, {}});
  ASSERT_TRUE(plugin.init(t.app, config));
  EXPECT_EQ(plugin.entry_path(),
            fs::path(g_get_user_config_dir()) / "autostart" / "fr.quillbarrow.test-default.desktop");
  // The path check above writes no entry, but from here on the real configuration folder would be
  // changed, so the rest runs only when the variable is set.
  if (!std::getenv("QB_TEST_ENV_ROOT")) GTEST_SKIP() << "writes only inside scripts/test-env's private XDG folders";
  ASSERT_TRUE(plugin.enable());
  std::string entry = slurp(plugin.entry_path());
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // Expects the path without quotes, which holds as long as the test program's own path has no
  // character that needs quoting.
  EXPECT_NE(entry.find("\nExec=" + exe + " --hidden\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nTryExec=" + exe + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(plugin.disable());
}

TEST(Opener, OnlyWebMailAndPhoneAddressesLeaveTheApplication) {
  std::vector<std::string> launched;
  // Replaces the real launch by recording the address and reporting success, so nothing is opened
  // on the desktop. `launched` is captured by reference and must outlive `opener`.
  framework::plugins::OpenerPlugin opener([&](const std::string& uri) -> framework::Status {
    launched.push_back(uri);
    return {};
  });
  struct Case {
    std::string uri;
    bool allowed;
  };
  // The scheme is compared without regard to case, and something must follow it: `https:` and
  // `mailto:` alone are refused. Spaces and line breaks are refused anywhere, as is text before
  // the scheme.
  const Case cases[] = {
      {"https://quillbarrow.fr/aide", true},
      {"HTTP://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+33123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quillbarrow://localhost/index.html", false},
      {"smb://host/share", false},
      {"https:", false},
      {"https://a b", false},
      {"https://example.com/\n", false},
      {"mailto:", false},
      {"-https://x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener.allowed(c.uri), c.allowed) << c.uri;

  // The result tells whether the navigation was swallowed, not whether anything was opened. With
  // the first flag set even a refused address is swallowed; with only the second, `mailto:` is
  // taken over but `file:` is left alone.
  EXPECT_FALSE(opener.intercept("https://example.com", false, false));  // an ordinary navigation
  EXPECT_TRUE(opener.intercept("https://example.com", true, false));
  EXPECT_TRUE(opener.intercept("mailto:a@b.c", false, true));
  EXPECT_TRUE(opener.intercept("file:///etc/passwd", true, false));    // swallowed, not opened
  EXPECT_FALSE(opener.intercept("file:///etc/passwd", false, true));
  // Also shows that the `allowed` checks above launched nothing, since only the two intercepted
  // addresses are listed, in call order.
  EXPECT_EQ(launched, (std::vector<std::string>{"https://example.com", "mailto:a@b.c"}));
  EXPECT_FALSE(opener.open("file:///etc/passwd"));

  // Through the framework's navigation hook: only clicks (or key presses) open anything.
  launched.clear();
  qbtest::TestApp t;
  // In these calls an address opens only when the second flag is set together with at least one of
  // the other three. `plain` has the second alone and `script` lacks it, so neither opens; the
  // last call has the right flags but a refused scheme.
  opener.on_external_navigation({"https://quillbarrow.fr/aide", true, true, false, false}, t.app);
  opener.on_external_navigation({"https://quillbarrow.fr/ctrl", false, true, true, false}, t.app);
  opener.on_external_navigation({"https://quillbarrow.fr/shift", false, true, false, true}, t.app);
  opener.on_external_navigation({"https://quillbarrow.fr/plain", false, true, false, false}, t.app);
  opener.on_external_navigation({"https://quillbarrow.fr/script", true, false, false, false}, t.app);
  opener.on_external_navigation({"file:///etc/passwd", true, true, false, false}, t.app);
  EXPECT_EQ(launched, (std::vector<std::string>{"https://quillbarrow.fr/aide", "https://quillbarrow.fr/ctrl",
                                                 "https://quillbarrow.fr/shift"}));
}
