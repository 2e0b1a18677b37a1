/*
 * Decides which addresses may leave the application and passes those to a launcher function. Both
 * ways out, open and intercept, go through allowed, which checks the characters, then the scheme
 * against schemes_, then that something follows it. A refused navigation reaches intercept through
 * on_external_navigation, and only when a user gesture caused it.
 */
#include "plugins/opener/opener_plugin.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "framework/log.hpp"

namespace framework::plugins {

std::string uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

namespace {

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "no application can open this address";
  if (error) g_error_free(error);
  return fail("failed to open " + uri + ": " + message);
}

}  // namespace

OpenerPlugin::OpenerPlugin(Launcher launcher) : launcher_(std::move(launcher)) {
  if (!launcher_) launcher_ = launch_default;
}

Status OpenerPlugin::init(AppHandle, const AppConfig& config) {
  // A configured list replaces the default schemes instead of adding to them. Its entries must be
  // in lower case, because they are compared with the lowered result of uri_scheme.
  if (!config.scopes.opener_schemes.empty()) schemes_ = config.scopes.opener_schemes;
  return {};
}

bool OpenerPlugin::allowed(std::string_view uri) const {
  // Read as unsigned, bytes from 0x80 up count as large values and pass; as signed characters they
  // would fall below 0x20 and be refused.
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string scheme = uri_scheme(uri);
  if (scheme.empty() || std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) return false;
  std::string_view rest = uri.substr(scheme.size() + 1);
  // Web addresses need a host; mail and telephone addresses need something after the colon.
  if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.substr(0, 2) == "//";
  return !rest.empty();
}

Status OpenerPlugin::open(const std::string& uri) const {
  if (!allowed(uri)) return fail("not allowed to open " + uri);
  return launcher_(uri);
}

bool OpenerPlugin::intercept(const std::string& uri, bool new_window, bool ctrl_or_shift) const {
  if (!new_window && !ctrl_or_shift) return false;
  if (!allowed(uri)) return new_window;  // a new window never opens inside the application
  // A failed launch is only logged: the answer stays true, so the web view does not follow the
  // link itself.
  if (auto st = launcher_(uri); !st) log::get("framework::opener")->warn("{}", st.error());
  return true;
}

void OpenerPlugin::on_external_navigation(const NavigationRequest& request, AppHandle) {
  if (!request.user_gesture) return;
  intercept(request.uri, request.new_window, request.ctrl || request.shift);
}

void OpenerPlugin::handle(const std::string& operation, Invoke call, AppHandle) {
  // The page is granted no operation of this plugin: links are handled by `intercept`.
  call.responder->reject("unknown operation opener:" + operation);
}

}  // namespace framework::plugins
