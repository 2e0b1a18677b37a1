/*
 * Answers read-only lookups over the configuration and the asset table: whether a window holds a
 * permission, which asset sits at a path, how the policy text reads and which media type a path
 * has. The policy text draws on both sources, as the table's script hashes extend the configured
 * script-src.
 */
#include "framework/config.hpp"

#include <algorithm>

namespace framework {

bool Permissions::allows(std::string_view window_label, std::string_view operation) const {
  if (window_label != window) return false;
  return std::find(granted.begin(), granted.end(), operation) != granted.end();
}

const Asset* AssetTable::find(std::string_view path) const {
  for (const Asset& a : entries)
    if (a.path == path) return &a;
  return nullptr;
}

std::string csp_text(const AppConfig& config, const AssetTable& assets) {
  std::string out;
  for (const auto& [name, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    // Hashes join an existing script-src directive; a policy without one gains none.
    if (name == "script-src")
      for (const auto& h : assets.script_hashes) out += " " + h;
  }
  return out;
}

std::string_view mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  // The text after the last dot decides, case included: app.min.js gives js, while LOGO.PNG falls
  // through to application/octet-stream, as does a name with no dot.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace framework
