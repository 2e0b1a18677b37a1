#pragma once
// Starting with the desktop session: "autostart:enable" writes the XDG autostart entry
// "<autostart folder>/<identifier>.desktop" launching this executable with the configured arguments;
// "autostart:disable" removes it; "autostart:is_enabled" answers whether it exists, starts this executable
// and is not hidden.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/plugin.hpp"

namespace framework::plugins {

// One argument of an Exec line, quoted as the desktop-entry format asks (reserved characters → the
// argument in double quotes with ", `, $ and \ escaped), then escaped as a string value (\ → \\) and with
// % doubled. A newline or other control character cannot be represented and is refused.
Result<std::string> desktop_exec_argument(const std::string& argument);

// A string value of a desktop entry (a backslash doubled).
std::string desktop_string_value(const std::string& value);

// The whole entry: TryExec names the executable, so the session skips the entry once it is gone.
Result<std::string> desktop_entry(const std::string& name, const std::string& executable,
                                  const std::vector<std::string>& args);

class AutostartPlugin final : public Plugin {
 public:
  struct Options {
    std::vector<std::string> args;       // for example {"--hidden"}
    std::filesystem::path folder;        // empty: $XDG_CONFIG_HOME/autostart
    std::filesystem::path executable;    // empty: this process's executable
  };
  explicit AutostartPlugin(Options options) : options_(std::move(options)) {}

  std::string name() const override { return "autostart"; }
  Status init(AppHandle app, const AppConfig& config) override;
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  std::filesystem::path entry_path() const { return options_.folder / (identifier_ + ".desktop"); }
  Status enable() const;
  Status disable() const;
  bool is_enabled() const;

 private:
  void add_missing_try_exec() const;

  Options options_;
  std::string identifier_;
  std::string product_;
};

}  // namespace framework::plugins
