// The application's grants and scopes: exactly the plugin operations the page uses, each one implemented.
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "lib/shell.hpp"
#include "plugins/autostart/autostart_plugin.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "plugins/fs/fs_plugin.hpp"
#include "plugins/global_shortcut/global_shortcut_plugin.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/http/http_scope.hpp"
#include "plugins/opener/opener_plugin.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;

// Works in two stages: the grants are first compared with fixed lists of names, then each grant
// that belongs to a plugin built below is sent to it as a real call.
TEST(AppGrants, OnlyThePageOperationsAreGrantedAndEachIsImplemented) {
  const auto context = quillbarrow_lib::generate_app_context();
  const auto& permissions = context.config.permissions;
  const std::vector<std::string> used = {
      "autostart:enable", "autostart:disable", "autostart:is_enabled", "dialog:open", "dialog:save",
      "fs:read_file", "fs:write_file", "global-shortcut:register", "global-shortcut:unregister_all",
      "http:fetch", "http:fetch_send", "http:fetch_read_body", "http:fetch_cancel", "http:fetch_cancel_body",
  };
  for (const auto& op : used) EXPECT_TRUE(permissions.allows("main", op)) << op;
  // The name "http:fetchx" is here because "http:fetch" is granted: a grant must match the whole
  // name, not a prefix.
  for (const char* op : {"fs:remove", "fs:exists", "fs:read_text_file", "opener:open_url", "opener:open_path",
                         "dialog:message", "global-shortcut:unregister", "http:fetchx", "log:log", "window:set_size",
                         "window:close", "tray:new"})
    EXPECT_FALSE(permissions.allows("main", op)) << op;
  // A grant holds for the window label too, so the same operation is refused to any label but
  // "main" here.
  EXPECT_FALSE(permissions.allows("other", "http:fetch"));

  // Every granted operation of these plugins reaches code that knows it (its own argument errors, not
  // "unknown operation").
  qbtest::TestApp t;
  auto picked = std::make_shared<framework::plugins::PickedFiles>();
  // Answers at once that no file was chosen, so dialog:open and dialog:save finish without a
  // display or a user.
  struct NoChooser : framework::plugins::FileChooser {
    void open(const framework::plugins::FileRequest&, Done done) override { done(std::nullopt); }
    void save(const framework::plugins::FileRequest&, Done done) override { done(std::nullopt); }
  };
  std::vector<std::unique_ptr<framework::Plugin>> plugins;
  plugins.push_back(std::make_unique<framework::plugins::HttpPlugin>(
      framework::plugins::HttpPlugin::Options{std::nullopt, t.dir.path() / "jar"}));
  plugins.push_back(std::make_unique<framework::plugins::FsPlugin>(picked));
  plugins.push_back(std::make_unique<framework::plugins::DialogPlugin>(picked, std::make_unique<NoChooser>()));
  // The autostart folder lies in the test app's own directory because the loop below really calls
  // enable and disable.
  plugins.push_back(std::make_unique<framework::plugins::AutostartPlugin>(
      framework::plugins::AutostartPlugin::Options{{"--hidden"}, t.dir.path() / "autostart", "/usr/bin/quillbarrow"}));
  for (auto& p : plugins) ASSERT_TRUE(p->init(t.app, context.config)) << p->name();
  for (const auto& granted : permissions.granted) {
    // A grant reads "plugin:operation": "fs:read_file" splits into "fs" and "read_file".
    auto colon = granted.find(':');
    std::string plugin = granted.substr(0, colon), op = granted.substr(colon + 1);
    for (auto& p : plugins) {
      // The global shortcut plugin is not among those built above, so its grants match nothing
      // here and are covered by the name list alone.
      if (p->name() != plugin) continue;
      auto r = std::make_shared<qbtest::WaitingResponder>();
      framework::Invoke call;
      // No arguments are filled in. An operation that needs some answers with its own error, which
      // is enough to show that the plugin knows the name.
      call.command = granted;
      call.responder = r;
      p->handle(op, std::move(call), t.app);
      auto reply = r->wait();
      // A success or any other error passes; only the answer for an unrecognised name fails.
      EXPECT_EQ(reply.error().find("unknown operation"), std::string::npos) << granted;
    }
  }
}

// Checks the HTTP scope on URLs first, then the path scope on the folders of a test app.
TEST(AppGrants, ScopesAdmitTheServiceAndTheAppFoldersOnly) {
  const auto context = quillbarrow_lib::generate_app_context();
  auto http = framework::plugins::HttpScope::create(context.config.scopes.http_allow);
  ASSERT_TRUE(http) << http.error();
  auto api = framework::net::parse_url(quillbarrow_lib::build::kApiUrl);
  ASSERT_TRUE(api);
  const std::string domain = quillbarrow_lib::build::kServiceDomain;
  struct Case {
    std::string url;
    bool allowed;
  };
  // The refused rows cover plain http and two lookalike hosts: one that starts with the domain and
  // goes on, and one that ends with it but has no dot before it. A match by prefix or by suffix
  // alone would let one of them through.
  const Case cases[] = {
      {api->href() + "/sounds", true},
      {"https://" + domain + "/", true},
      {"https://www." + domain + "/updates/latest.json", true},
      {"http://" + domain + "/", false},
      {"http://www." + domain + "/", false},
      {"https://" + domain + ".evil.example/", false},
      {"https://evil" + domain + "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http->allows(*framework::net::parse_url(c.url)), c.allowed) << c.url;

  qbtest::TestApp t;
  auto paths = t.app.paths();
  auto scope = framework::plugins::PathScope::from_config(context.config.scopes, paths);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_TRUE(scope->allowed(paths.local_data / "x"));
  EXPECT_TRUE(scope->allowed(paths.config));
  EXPECT_TRUE(scope->allowed(paths.log / "quillbarrow.log"));
  EXPECT_FALSE(scope->allowed(paths.webview / "x"));
  // A sibling of the local data folder: access to a folder must not spread to its parent.
  EXPECT_FALSE(scope->allowed(paths.local_data.parent_path() / "other"));
  // What the native side owns: the cookie jar, the cache database and sounds, the web view's HTTP cache (under
  // the cache folder the page may otherwise use), the private runtime folder (also when it falls back to a
  // folder under the cache).
  const std::filesystem::path owned[] = {paths.local_data / ".cookies", paths.data / "database" / "quillbarrow.sqlite3",
                            paths.data / "database" / "quillbarrow.sqlite3-wal", paths.data / "cache" / "audio" / "7-x.mp3",
                            paths.webview_cache / "WebKitCache" / "x",
                            paths.runtime / "QuillBarrow-latest-setup.exe"};
  for (const auto& p : owned) {
    // Both answers are checked because a path can be refused merely for lying outside the allowed
    // folders. denied() shows that a deny rule covers it.
    EXPECT_FALSE(scope->allowed(p)) << p;
    EXPECT_TRUE(scope->denied(p)) << p;
  }
  // The rule for ".cookies" must match a whole path component, not the start of a longer name.
  EXPECT_TRUE(scope->allowed(paths.local_data / ".cookies-notes"));
  // This changes the test's own copy of the paths, so a second scope has to be built from it. The
  // cache folder stays open while its "tmp" subfolder is closed, which shows that a denial wins
  // over the allowed folder around it.
  paths.runtime = paths.cache / "tmp";
  auto fallback = framework::plugins::PathScope::from_config(context.config.scopes, paths);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_TRUE(fallback->allowed(paths.cache / "other"));
  EXPECT_FALSE(fallback->allowed(paths.cache / "tmp" / "QuillBarrow-latest-setup.exe"));
}
