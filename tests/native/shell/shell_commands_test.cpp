/*
 * Exercises the commands and handlers that touch the system: starting an installer, saving a text
 * file, reading the command line, and reacting to window, tray and second-start events. Launch
 * tests write small shell scripts as installers, register them with remember(), call launch_update
 * and then watch files or /proc for what the started process did. Save tests must first grant a
 * path with pick(), as a write without a grant is refused. Exits and window operations are read
 * back from the app's record under its mutex.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "build_settings.hpp"
#include "command_call.hpp"
#include "lib/shell.hpp"
#include "lib/state.hpp"
#include "test_app.hpp"

using framework::Json;
using qbtest::call_command;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives an empty string rather than an error, which lets the loops
// below poll /proc entries and compare the text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in installer: a shell script that writes its arguments, one a line, to `out`. The file is named only
// once it is complete, so a test that sees it may read it.
void write_recorder(const fs::path& script, const fs::path& out) {
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing before anything tries to run it.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << out.string() << ".part' && mv '"
                        << out.string() << ".part' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
}

// What download_update does once the installer is written: remember its path and digest.
void remember(const fs::path& installer) {
  // The digest covers the bytes as they are now, so a test that changes the file afterwards makes
  // it differ from what was remembered.
  const std::string bytes = slurp(installer);
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
  quillbarrow_lib::remember_installer(installer.string(), digest);
}

// What the save dialog does when the member picks `path`.
void pick(const fs::path& path) {
  // weakly_canonical also resolves a path whose last part does not exist yet, as is usual for a
  // file about to be saved.
  quillbarrow_lib::picked_files()->grant(fs::weakly_canonical(path), framework::plugins::PickedFiles::Access::Write);
}

}  // namespace

TEST(ShellCommands, LaunchUpdateStartsTheInstallerWithItsThreeArgumentsAndExits) {
  qbtest::TestApp t;
  // The extension is accepted in upper, mixed and lower case. Each name gets its own output file,
  // so one round can't pass on the arguments left by another.
  for (const char* name : {"setup.EXE", "Setup.Exe", "QuillBarrow-latest-setup.exe"}) {
    fs::path script = t.dir.path() / name;
    fs::path out = t.dir.path() / (std::string(name) + ".args");
    write_recorder(script, out);
    remember(script);
    auto reply = call_command(t.app, "launch_update", Json{{"path", script.string()}});
    ASSERT_TRUE(reply.ok) << reply.error();
    // Polls for up to 30 seconds (3000 waits of 10 ms), because the command answers without
    // waiting for the script to finish.
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slurp(out), "/P\n/UPDATE\n/R\n") << name;
  }
  std::lock_guard l(t.recorded.mutex);
  // One exit request with code 0 for each of the three launches.
  EXPECT_EQ(t.recorded.exits, (std::vector<int>{0, 0, 0}));
}

TEST(ShellCommands, LaunchUpdateHandsTheInstallerOnlyTheStandardHandles) {
  qbtest::TestApp t;
  // A descriptor opened without close-on-exec, as some libraries do.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The installer writes its process id, then becomes a process that opens nothing of its own.
  fs::path script = t.dir.path() / "setup.exe";
  fs::path out = t.dir.path() / "pid";
  // The process id is written under a temporary name and then moved, so the test never reads half
  // a number. exec replaces the shell but keeps its process id, so the id written by $$ is also
  // that of sleep.
  std::ofstream(script) << "#!/bin/sh\necho $$ > '" << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '"
                        << out.string() << "'\nexec sleep 30\n";
  fs::permissions(script, fs::perms::owner_all);
  remember(script);
  auto reply = call_command(t.app, "launch_update", Json{{"path", script.string()}});
  ::close(leaky);
  ASSERT_TRUE(reply.ok) << reply.error();
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t pid = std::stoi(slurp(out));
  const fs::path proc = "/proc/" + std::to_string(pid);
  // comm holds the program's name and a newline. It changes to sleep only once exec has happened,
  // so descriptors counted earlier would be those of the shell.
  for (int i = 0; i < 500 && slurp(proc / "comm") != "sleep\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slurp(proc / "comm"), "sleep\n");
  // Until it sleeps, the program may still be starting up (reading its locale, with a descriptor of its own
  // open for a moment): wait until it blocks in nanosleep (35) or clock_nanosleep (230).
  auto asleep = [&] {
    // The line starts with the number of the system call the process is blocked in. The space
    // after the digits keeps 35 from matching 350, and the numbers are those of x86-64 Linux.
    const std::string call = slurp(proc / "syscall");
    return call.rfind("35 ", 0) == 0 || call.rfind("230 ", 0) == 0;
  };
  for (int i = 0; i < 1000 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asleep()) << slurp(proc / "syscall");
  // /proc lists one entry per open descriptor, named by its number, so an inherited copy of leaky
  // would appear here as an extra name.
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.insert(e.path().filename().string());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(ShellCommands, LaunchUpdateRefusals) {
  qbtest::TestApp t;
  // A directory with an acceptable name, to show that the extension alone is not enough.
  fs::create_directories(t.dir.path() / "folder.exe");
  write_recorder(t.dir.path() / "setup.exe ", t.dir.path() / "never");
  write_recorder(t.dir.path() / "setup.msi", t.dir.path() / "never");
  std::ofstream(t.dir.path() / "notprogram.exe") << "not a program";
  // Without the execute bit the file can't be started. It is remembered below, so it gets past the
  // check for a known installer and fails only at the launch itself.
  fs::permissions(t.dir.path() / "notprogram.exe", fs::perms::owner_read | fs::perms::owner_write);
  remember(t.dir.path() / "notprogram.exe");
  struct Row {
    std::string path;
    std::string error;  // empty: the system's text, whatever it is
  };
  const std::string missing = "Programme d’installation introuvable";
  // None of the first six paths was remembered, yet they give the "introuvable" text and not the
  // "non reconnu" one: the name and the existence of a regular file are checked before the digest.
  const Row rows[] = {
      {(t.dir.path() / "setup.exe ").string(), missing},
      {(t.dir.path() / "setup.msi").string(), missing},
      {(t.dir.path() / "absent.exe").string(), missing},
      {(t.dir.path() / "folder.exe").string(), missing},
      {".exe", missing},
      {"", missing},
      {(t.dir.path() / "notprogram.exe").string(), ""},
  };
  for (const auto& r : rows) {
    auto reply = call_command(t.app, "launch_update", Json{{"path", r.path}});
    EXPECT_FALSE(reply.ok) << r.path;
    if (!r.error.empty()) EXPECT_EQ(reply.error(), r.error) << r.path;
    else
      EXPECT_NE(reply.error(), missing);
  }
  std::lock_guard l(t.recorded.mutex);
  // A refused launch must leave the application running, so no exit may have been requested.
  EXPECT_TRUE(t.recorded.exits.empty());
}

// Only the installer that download_update wrote, unchanged since, is started.
TEST(ShellCommands, LaunchUpdateStartsOnlyTheInstallerWrittenByTheDownload) {
  qbtest::TestApp t;
  const fs::path run = t.app.paths().runtime;
  fs::create_directories(run);
  const fs::path installer = run / "QuillBarrow-latest-setup.exe";
  const fs::path ran = t.dir.path() / "ran";
  write_recorder(installer, ran);
  // Remembered once for the whole test; every row below is compared with this path and digest.
  remember(installer);
  const fs::path foreign = t.dir.path() / "other-setup.exe";
  write_recorder(foreign, ran);
  const fs::path link = t.dir.path() / "link-setup.exe";
  fs::create_symlink(installer, link);
  const std::string unknown = "Programme d’installation non reconnu : téléchargez à nouveau la mise à jour";
  struct Row {
    const char* what;
    std::function<void()> arrange;
    fs::path path;
  };
  // The rows run in order and build on each other: the third appends to the installer, the fourth
  // swaps that file for a link, and the fifth removes the link and writes the original bytes
  // again. Moving a row changes what the later ones test.
  const Row rows[] = {
      {"another program", [] {}, foreign},
      {"a link to the installer", [] {}, link},
      {"the installer, rewritten since",
       [&] { std::ofstream(installer, std::ios::app) << "echo more\n"; }, installer},
      {"the installer, replaced by a link to another program",
       [&] {
         fs::remove(installer);
         fs::create_symlink(foreign, installer);
       },
       installer},
      {"the installer with the same bytes, owned by another user",
       [&] {
         // Removes the link left by the previous row; without this, write_recorder would write
         // through it into the other program's file.
         fs::remove(installer);
         write_recorder(installer, ran);
         // ASSERT returns only from this lambda, so when it fails the loop still goes on to the
         // launch.
         ASSERT_EQ(::geteuid(), 0u) << "changing a file's owner needs root";
         ASSERT_EQ(::chown(installer.c_str(), 65534, 65534), 0);
       },
       installer},
  };
  for (const auto& r : rows) {
    r.arrange();
    auto reply = call_command(t.app, "launch_update", Json{{"path", r.path.string()}});
    EXPECT_FALSE(reply.ok) << r.what;
    EXPECT_EQ(reply.error(), unknown) << r.what;
  }
  // The same bytes, written again by this user: the digest matches.
  fs::remove(installer);
  // There is no second remember() here: the record made at the start has outlived the refusals and
  // accepts the rewritten file.
  write_recorder(installer, ran);
  ASSERT_TRUE(call_command(t.app, "launch_update", Json{{"path", installer.string()}}).ok);
  for (int i = 0; i < 500 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(ran));
  std::lock_guard l(t.recorded.mutex);
  // A single exit, from the last launch; the five refusals added none.
  EXPECT_EQ(t.recorded.exits, (std::vector<int>{0}));
}

TEST(ShellCommands, SaveTextFile) {
  qbtest::TestApp t;
  fs::path p = t.dir.path() / "notes.txt";
  pick(p);
  ASSERT_TRUE(call_command(t.app, "save_text_file", Json{{"path", p.string()}, {"contents", "première ligne\nsecond"}}).ok);
  EXPECT_EQ(slurp(p), "première ligne\nsecond");
  // The first save used up its grant, so a second save to the same path needs a new pick.
  pick(p);
  ASSERT_TRUE(call_command(t.app, "save_text_file", Json{{"path", p.string()}, {"contents", ""}}).ok);
  // Empty contents truncate the file to nothing but do not delete it, as the next check shows.
  EXPECT_EQ(slurp(p), "");
  EXPECT_TRUE(fs::exists(p));

  // The folder itself is granted so that the call gets past the pick check and the error comes
  // from opening a directory.
  pick(t.dir.path());
  auto folder = call_command(t.app, "save_text_file", Json{{"path", t.dir.path().string()}, {"contents", "x"}});
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.error(), "Is a directory");
}

// The page's text files go only where the member picked in the save dialog during this run, once per pick.
TEST(ShellCommands, SaveTextFileRefusesPathsTheMemberDidNotPick) {
  qbtest::TestApp t;
  // Grants are made for resolved paths, so the directory is resolved first; otherwise a temporary
  // directory reached through a link would give paths that differ from the granted ones.
  const fs::path dir = fs::weakly_canonical(t.dir.path());
  const fs::path picked = dir / "picked.txt";
  const fs::path mine = dir / "mine.txt";
  const fs::path link = dir / "link.txt";
  std::ofstream(mine) << "the member's file";
  fs::create_symlink(mine, link);
  pick(picked);
  // A read grant on the link's target, so both the direct row and the link row show that reading
  // rights do not allow writing.
  quillbarrow_lib::picked_files()->grant(mine, framework::plugins::PickedFiles::Access::Read);
  const std::string not_picked = "Emplacement non autorisé : choisissez le fichier dans la fenêtre d’enregistrement";
  struct Row {
    fs::path path;
    bool ok;
  };
  // Order matters for the last two rows: the first save to the picked path spends the grant and
  // the second finds none.
  const Row rows[] = {
      {dir / "unpicked.txt", false},  // never picked
      {mine, false},                  // picked in the open dialog: read only
      {link, false},                  // a link to a file that was not picked
      {dir / "no" / "x.txt", false},  // no such folder
      {picked, true},
      {picked, false},                // the same pick used twice
  };
  for (const auto& r : rows) {
    auto reply = call_command(t.app, "save_text_file", Json{{"path", r.path.string()}, {"contents", "page text"}});
    EXPECT_EQ(reply.ok, r.ok) << r.path << ": " << reply.error();
    if (!r.ok) {
      EXPECT_EQ(reply.error(), not_picked) << r.path;
    }
  }
  EXPECT_EQ(slurp(picked), "page text");
  // Neither the direct attempt nor the one through the link changed the file.
  EXPECT_EQ(slurp(mine), "the member's file");
  EXPECT_FALSE(fs::exists(dir / "unpicked.txt"));
}

TEST(Shell, HiddenFlag) {
  using quillbarrow_lib::has_hidden_flag;
  EXPECT_TRUE(has_hidden_flag({"quillbarrow", "--hidden"}));
  EXPECT_TRUE(has_hidden_flag({"quillbarrow", "x", "--hidden", "y"}));
  // The flag counts even in first place, unlike the options of command_line_answer below, which
  // skips the program's name.
  EXPECT_TRUE(has_hidden_flag({"--hidden"}));
  EXPECT_FALSE(has_hidden_flag({"quillbarrow"}));
  EXPECT_FALSE(has_hidden_flag({"quillbarrow", "--Hidden"}));
  EXPECT_FALSE(has_hidden_flag({"quillbarrow", "-hidden"}));
  EXPECT_FALSE(has_hidden_flag({"quillbarrow", "---hidden"}));
  EXPECT_FALSE(has_hidden_flag({"quillbarrow", "--hidden "}));
  // The whole argument must equal the flag; a value, a trailing space or another number of dashes
  // does not match.
  EXPECT_FALSE(has_hidden_flag({"quillbarrow", "--hidden=1"}));
}

TEST(Shell, HelpAndVersionAnswerWithoutStarting) {
  using quillbarrow_lib::command_line_answer;
  const std::string version = std::string("QuillBarrow ") + quillbarrow_lib::build::kVersion + "\n";
  const std::string usage = quillbarrow_lib::usage_text();
  struct Case {
    std::vector<std::string> args;
    // No value means the program starts normally; otherwise this is the text to print instead of
    // starting.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {{"quillbarrow"}, std::nullopt},
      {{"quillbarrow", "--hidden"}, std::nullopt},
      {{"quillbarrow", "--help"}, usage},
      {{"quillbarrow", "-h"}, usage},
      {{"quillbarrow", "--version"}, version},
      {{"quillbarrow", "--hidden", "--version"}, version},
      {{"quillbarrow", "--version", "--help"}, version},  // the first one given
      {{"quillbarrow", "--help", "--version"}, usage},
      {{"quillbarrow", "--Help"}, std::nullopt},
      {{"quillbarrow", "--help=1"}, std::nullopt},
      {{"quillbarrow", "-version"}, std::nullopt},
      {{"--help"}, std::nullopt},  // the program's own name is not an option
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_answer(c.args), c.answer) << testing::PrintToString(c.args);
  // The usage names every option the program takes: --automation only where it is accepted.
  for (const char* option : {"--hidden", "--help", "--version"}) EXPECT_NE(usage.find(option), std::string::npos) << option;
  // Comparing the two booleans covers both kinds of build: the option must be listed in a test
  // build and absent from any other.
  EXPECT_EQ(usage.find("--automation") != std::string::npos, quillbarrow_lib::build::kTestBuild);
}

TEST(Shell, TrayMenuItems) {
  auto items = quillbarrow_lib::tray_menu_items();
  ASSERT_EQ(items.size(), 4u);
  // The ids are what on_tray_menu_event receives, so changing one here means changing the handler
  // too.
  EXPECT_EQ(items[0].id, "open");
  EXPECT_EQ(items[0].text, "Ouvrir QuillBarrow");
  EXPECT_EQ(items[1].id, "mute");
  EXPECT_EQ(items[1].text, "Couper / rétablir la soundboard");
  EXPECT_EQ(items[2].id, "stop");
  EXPECT_EQ(items[2].text, "Arrêter tous les sons");
  EXPECT_EQ(items[3].id, "quit");
  EXPECT_EQ(items[3].text, "Quitter");
  for (auto& i : items) EXPECT_TRUE(i.enabled);
}

TEST(Shell, WindowAndTrayHandlers) {
  qbtest::TestApp t;
  auto state = std::make_shared<quillbarrow_lib::State>();
  t.app.manage(state);

  // close_to_tray is still at its initial value, true, so the close is prevented and the window
  // hidden.
  framework::WindowEvent close{framework::WindowEvent::Kind::CloseRequested, "main"};
  quillbarrow_lib::on_window_event(t.app, close);
  EXPECT_TRUE(close.prevent_default);

  // With the flag cleared the close goes ahead, and no window operation is recorded for it.
  state->close_to_tray = false;
  framework::WindowEvent close2{framework::WindowEvent::Kind::CloseRequested, "main"};
  quillbarrow_lib::on_window_event(t.app, close2);
  EXPECT_FALSE(close2.prevent_default);

  quillbarrow_lib::on_tray_menu_event(t.app, "open");
  // A second start brings the window forward even when it carries --hidden: the expected list
  // shows the same show, unminimize and focus as without it.
  quillbarrow_lib::on_second_instance(t.app, {"quillbarrow", "--hidden"}, "/", "");
  quillbarrow_lib::on_second_instance(t.app, {"quillbarrow"}, "/", "launcher-token_TIME42");
  // An unknown id is ignored and leaves no trace in the record.
  quillbarrow_lib::on_tray_menu_event(t.app, "unknown");
  quillbarrow_lib::on_tray_menu_event(t.app, "quit");
  // Taken only after the last handler call, since the recording hooks lock the same mutex and
  // would block on this thread.
  std::lock_guard l(t.recorded.mutex);
  // Closing goes to the tray (the framework minimises instead where the desktop shows no tray icon); a second
  // start's activation token reaches the focus request.
  EXPECT_EQ(t.recorded.window_ops,
            (std::vector<std::string>{"hide_to_tray:main", "show:main", "focus:main", "show:main", "unminimize:main",
                                      "focus:main", "show:main", "unminimize:main",
                                      "focus:main with launcher-token_TIME42"}));
  EXPECT_EQ(t.recorded.exits, std::vector<int>{0});
}
