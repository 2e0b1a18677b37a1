#pragma once
// The shell's building blocks, shared by its commands and handlers.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "framework/config.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "plugins/fs/path_scope.hpp"

namespace quillbarrow_lib {

// The one-shot grants of the files the member picked in a dialog during this run, shared by the dialogs, the
// file plugin and the native writes that the page asks for.
const std::shared_ptr<framework::plugins::PickedFiles>& picked_files();
// The resolved path when `path` is a file the member picked in the save dialog during this run (the grant is
// then used up); a refusal otherwise. The page's native writes (save_text_file, download_authenticated_file)
// go nowhere else.
framework::Result<std::filesystem::path> admit_save_path(const std::string& path);

// Writes `contents` to `path`, creating or emptying the file; the system's error text on failure.
framework::Status write_text_file(const std::string& path, const std::string& contents);
// Records the installer that download_update has just written: its path and SHA-256 digest.
void remember_installer(const std::string& path, const std::array<unsigned char, 32>& sha256);
// Starts the installer at `path` (an existing file whose lower-cased name ends ".exe") with "/P", "/UPDATE",
// "/R", without waiting for it; only the one remembered, still a regular file of this user (not a link) with
// the digest it was written with.
framework::Status start_installer(const std::string& path);

// A start asked only for the usage ("--help", "-h") or the version ("--version"): the text to print on
// standard output before ending with 0; nothing when the program should start. `args` holds the program's name
// first.
std::optional<std::string> command_line_answer(const std::vector<std::string>& args);
// The usage: the options the program takes ("--automation" only in a test build).
std::string usage_text();

// The setup hook: cache, audio engine, remote block, State, tray icon, "--hidden".
framework::Status setup_app(framework::AppHandle app);
bool has_hidden_flag(const std::vector<std::string>& args);

// Window, tray and second-instance handlers.
void on_window_event(framework::AppHandle app, framework::WindowEvent& event);
void on_tray_menu_event(framework::AppHandle app, const std::string& item_id);
void on_second_instance(framework::AppHandle app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& activation_token);

// The tray menu: ids and texts, in order.
std::vector<framework::MenuItem> tray_menu_items();

// How the native side reaches the service's site (the update manifest through the HTTP plugin, the installer
// download). A release build always answers the empty routing: the system's trust store and ordinary name
// resolution. A test build reads two variables, so that an end-to-end test can serve the site on loopback:
//   QB_TEST_SERVICE_PORT=<port>  https connections to the service's domain and its www host (port 443) go to
//                                127.0.0.1:<port>; the URL, the host name and the certificate check are unchanged;
//   QB_TEST_CA_FILE=<pem file>   the certificate authorities trusted for the native HTTPS requests.
struct ServiceRouting {
  std::filesystem::path ca_file;
  std::vector<std::string> connect_to;  // libcurl "host:port:connect-host:connect-port" entries
};
const ServiceRouting& service_routing();

// The compiled-in configuration and page assets.
framework::Context generate_app_context();

}  // namespace quillbarrow_lib
