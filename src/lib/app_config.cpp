// The compiled-in configuration: identity, window "main", the content security policy, the page's grants and
// the plugins' scopes.
#include <string>

#include "build_settings.hpp"
#include "framework/net/url.hpp"
#include "lib/shell.hpp"

const framework::AssetTable& page_assets();
const framework::AssetTable& app_icons();

namespace quillbarrow_lib {

namespace {

// The scheme, host and port of the API base URL (the port only when it is not the scheme's default).
framework::UrlPattern api_pattern(const std::string& url) {
  auto parsed = framework::net::parse_url(url);
  if (!parsed) return {};  // an unusable build setting admits nothing
  return framework::UrlPattern{parsed->scheme(), parsed->host(),
                               parsed->port() ? std::optional<int>(*parsed->port()) : std::nullopt};
}

}  // namespace

framework::Context generate_app_context() {
  framework::AppConfig c;
  c.product_name = build::kProductName;
  c.version = build::kVersion;
  c.identifier = build::kIdentifier;
  c.description = "Private collaborative soundboard";
  c.executable = "quillbarrow";

  c.window.label = "main";
  c.window.title = "QuillBarrow";
  c.window.url = "index.html";
  c.window.width = 1280;
  c.window.height = 800;
  c.window.min_width = 760;
  c.window.min_height = 560;
  c.window.center = true;
  c.window.visible = true;
  c.window.file_drop = false;
  // The default (dark) theme's --background in web/src/styles.css: the page's own theme is only known once it
  // has read its stored preferences.
  c.window.background_color = "#0d0e12";

  const std::string ipc_scheme = "qb-ipc:";
  const std::string ipc_origin = "http://qb-ipc.localhost";
  const std::string asset_scheme = "qb-asset:";
  const std::string asset_origin = "http://qb-asset.localhost";
  c.csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"connect-src", {"'self'", "data:", ipc_scheme, ipc_origin, "https:", "http:"}},
      {"img-src", {"'self'", asset_scheme, asset_origin, "data:", "blob:"}},
      {"media-src", {"'self'", asset_scheme, asset_origin, "https:", "http:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'", build::kFontStyleOrigin}},
      {"font-src", {build::kFontFileOrigin}},
  };

  // Exactly the operations the page uses.
  c.permissions.window = "main";
  c.permissions.granted = {
      "autostart:enable",   "autostart:disable",    "autostart:is_enabled",
      "dialog:open",        "dialog:save",
      "event:listen",       "event:unlisten",
      "fs:read_file",       "fs:write_file",
      "global-shortcut:register", "global-shortcut:unregister_all",
      "http:fetch",         "http:fetch_cancel",    "http:fetch_send", "http:fetch_read_body",
      "http:fetch_cancel_body",
  };

  const std::string domain = build::kServiceDomain;
  c.scopes.http_allow = {
      api_pattern(build::kApiUrl),
      {"https", domain, std::nullopt},
      {"https", "www." + domain, std::nullopt},
  };
  c.scopes.fs_allow = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
  // What the native side owns stays out of the page's reach: the web view's data and its HTTP cache, the HTTP
  // cookie jar, the cache database and the cached sounds, and the private runtime folder (the downloaded
  // installer).
  c.scopes.fs_deny = {"$APPWEBVIEW", "$APPWEBVIEWCACHE", "$APPLOCALDATA/.cookies", "$APPDATA/database",
                      "$APPDATA/cache", "$APPRUNTIME"};
  c.scopes.opener_schemes = {"http", "https", "mailto", "tel"};

  if (const auto* icon = app_icons().find("/128x128.png")) c.icon_png = {reinterpret_cast<const char*>(icon->data), icon->size};

  return framework::Context{std::move(c), page_assets()};
}

}  // namespace quillbarrow_lib
