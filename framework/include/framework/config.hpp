#pragma once
// The compiled-in application configuration: identity, the window, the content security policy, the
// permissions of each window and the scopes of the plugins.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool visible = true;
  bool file_drop = false;  // false: drops reach the page as HTML5 drag-and-drop events
  // "#rrggbb" shown by the window and the web view from their first frame until the page paints (empty: the
  // toolkit's). GTK's own widgets (select pop-ups, dialogs) take the dark variant when that colour is dark.
  std::string background_color;
};

// One URL pattern of an HTTP scope: "<scheme>://<host>/**".
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::optional<int> port;  // exact port; unset: the scheme's default port
};

struct Scopes {
  std::vector<UrlPattern> http_allow;
  // File access: folders allowed (the folder itself and everything below it), folders denied (wins).
  // Entries may start with $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG or $APPWEBVIEW, resolved
  // against the application's folders at run time.
  std::vector<std::string> fs_allow;
  std::vector<std::string> fs_deny;
  // Opener: allowed URL schemes ("http", "https", "mailto", "tel").
  std::vector<std::string> opener_schemes;
};

struct Permissions {
  std::string window = "main";
  // Granted operations, written "<facility>:<operation>" (for example "http:fetch").
  std::vector<std::string> granted;
  bool allows(std::string_view window_label, std::string_view operation) const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string executable;
  WindowConfig window;
  Permissions permissions;
  Scopes scopes;
  // The policy's directives, each a name and its sources; the asset table's script hashes are added to
  // script-src when the policy text is built.
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  std::string_view icon_png;  // the default window icon, PNG bytes; empty: none
};

// One embedded file, stored as a brotli stream.
struct Asset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
  std::size_t plain_size;
};

struct AssetTable {
  std::span<const Asset> entries;
  std::vector<std::string> script_hashes;  // "'sha256-…'"
  const Asset* find(std::string_view path) const;
};

// The policy text: directives joined by "; ", each its name and sources separated by spaces.
std::string csp_text(const AppConfig& config, const AssetTable& assets);

// MIME type for an asset path, by extension.
std::string_view mime_type(std::string_view path);

struct Context {
  AppConfig config;
  AssetTable assets;
};

}  // namespace framework
