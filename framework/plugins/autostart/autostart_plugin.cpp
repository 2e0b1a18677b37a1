#include "plugins/autostart/autostart_plugin.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace framework::plugins {

namespace fs = std::filesystem;

Result<std::string> desktop_exec_argument(const std::string& argument) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  for (unsigned char c : argument)
    if (c < 0x20 || c == 0x7f) return fail("the argument holds a control character: cannot be written in a desktop entry");
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  std::string exec;
  if (quote) {
    exec += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      exec += c;
    }
    exec += '"';
  } else {
    exec = argument;
  }
  // Then as a string value: backslashes doubled; and field codes: % doubled.
  std::string out;
  for (char c : exec) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string desktop_string_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

Result<std::string> desktop_entry(const std::string& name, const std::string& executable,
                                  const std::vector<std::string>& args) {
  auto exec = desktop_exec_argument(executable);
  if (!exec) return exec;
  std::string line = *exec;
  for (const auto& a : args) {
    auto q = desktop_exec_argument(a);
    if (!q) return q;
    line += " " + *q;
  }
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.0\n";
  entry += "Name=" + name + "\n";
  // The session skips an entry whose TryExec file is gone: removing the program leaves no start behind.
  entry += "TryExec=" + desktop_string_value(executable) + "\n";
  entry += "Exec=" + line + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

Status AutostartPlugin::init(AppHandle app, const AppConfig& config) {
  identifier_ = config.identifier.empty() ? app.identifier() : config.identifier;
  product_ = config.product_name.empty() ? identifier_ : config.product_name;
  if (identifier_.empty() || identifier_.find('/') != std::string::npos) return fail("invalid application identifier");
  if (options_.folder.empty()) options_.folder = fs::path(g_get_user_config_dir()) / "autostart";
  if (options_.executable.empty()) {
    std::error_code ec;
    options_.executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot determine the executable's path: " + ec.message());
  }
  add_missing_try_exec();
  return {};
}

namespace {

// The line of `entry` that starts with `key` ("Exec=", "TryExec="), without its newline.
std::string entry_line(const std::string& entry, const std::string& key) {
  std::size_t at = entry.find("\n" + key);
  if (at == std::string::npos) return {};
  std::string line = entry.substr(at + 1);
  return line.substr(0, line.find('\n'));
}

// Writes `text` as `target` through a temporary file beside it renamed over it.
Status replace_file(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return fail("cannot write " + target.string());
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return fail("cannot write " + target.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

void AutostartPlugin::add_missing_try_exec() const {
  // An entry of this executable written before entries carried TryExec gets the line, the rest of the file
  // kept as it is, so that it too is skipped once the program is removed. Nothing else is touched: another
  // program's entry, one the session hid, one that has a TryExec of its own.
  if (!is_enabled()) return;
  std::ifstream in(entry_path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto expected = desktop_entry(product_, options_.executable.string(), options_.args);
  if (!expected) return;
  auto line_at = [&](const std::string& start) {
    return text.rfind(start, 0) == 0 ? 0 : text.find("\n" + start);
  };
  if (line_at("TryExec=") != std::string::npos) return;
  std::size_t header = line_at("[Desktop Entry]\n");
  if (header == std::string::npos) return;
  std::size_t line_end = text.find('\n', header == 0 ? 0 : header + 1);
  text.insert(line_end + 1, entry_line(*expected, "TryExec=") + "\n");
  (void)replace_file(entry_path(), text);
}

Status AutostartPlugin::enable() const {
  auto entry = desktop_entry(product_, options_.executable.string(), options_.args);
  if (!entry) return std::move(entry).take_error();
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  if (ec) return fail("cannot create " + options_.folder.string() + ": " + ec.message());
  return replace_file(entry_path(), *entry);
}

Status AutostartPlugin::disable() const {
  fs::path target = entry_path();
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove " + target.string() + ": " + std::strerror(errno));
  return {};
}

bool AutostartPlugin::is_enabled() const {
  // Enabled when the entry starts this executable and the session has not hidden it; an entry left by an
  // older installation elsewhere counts as absent, so enabling again repairs it.
  std::ifstream in(entry_path(), std::ios::binary);
  if (!in) return false;
  auto expected = desktop_entry(product_, options_.executable.string(), options_.args);
  if (!expected) return false;
  const std::string exec_line = entry_line(*expected, "Exec=");
  bool starts_us = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == exec_line) starts_us = true;
    if (line == "Hidden=true") return false;
  }
  return starts_us;
}

void AutostartPlugin::handle(const std::string& operation, Invoke call, AppHandle) {
  auto& r = *call.responder;
  if (operation == "is_enabled") {
    r.resolve(is_enabled());
  } else if (operation == "enable" || operation == "disable") {
    auto st = operation == "enable" ? enable() : disable();
    if (st) r.resolve(nullptr);
    else r.reject(st.error());
  } else {
    r.reject("unknown operation autostart:" + operation);
  }
}

}  // namespace framework::plugins
