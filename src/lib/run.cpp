#include "lib/run.hpp"

#include <cstdio>

#include "framework/builder.hpp"
#include "framework/net/transport.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"
#include "plugins/autostart/autostart_plugin.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "plugins/fs/fs_plugin.hpp"
#include "plugins/global_shortcut/global_shortcut_plugin.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/log/log_plugin.hpp"
#include "plugins/opener/opener_plugin.hpp"
#include "plugins/single_instance/single_instance.hpp"

namespace quillbarrow_lib {

int run(int argc, char** argv) {
  // "--help" and "--version" answer and end here: no window, no plugin, no single-instance lock.
  if (auto answer = command_line_answer(std::vector<std::string>(argv, argv + argc))) {
    std::fputs(answer->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  namespace plugins = framework::plugins;
  // libcurl's global set-up must run before any other thread starts.
  framework::net::global_init();
  framework::Builder builder;
  // Plugins, in this order: single instance, log (level Info), HTTP, opener, file access, dialogs, global
  // shortcuts (none registered natively: the page registers its own), autostart (the entry passes
  // "--hidden"). The file plugin and the dialogs share the one-shot grants of the files the member picks.
  const auto& picked = picked_files();
  plugins::HttpPlugin::Options http;
  http.ca_file = service_routing().ca_file;
  http.connect_to = service_routing().connect_to;
  builder.plugin(std::make_unique<plugins::SingleInstance>(&on_second_instance))
      .plugin(std::make_unique<plugins::Log>(spdlog::level::info))
      .plugin(std::make_unique<plugins::HttpPlugin>(std::move(http)))
      .plugin(std::make_unique<plugins::OpenerPlugin>())
      .plugin(std::make_unique<plugins::FsPlugin>(picked))
      .plugin(std::make_unique<plugins::DialogPlugin>(picked, plugins::make_gtk_file_chooser()))
      .plugin(std::make_unique<plugins::GlobalShortcutPlugin>())
      .plugin(std::make_unique<plugins::AutostartPlugin>(plugins::AutostartPlugin::Options{{"--hidden"}, {}, {}}));
  builder.setup(&setup_app)
      .on_window_event(&on_window_event)
      .invoke_handler(&dispatch_command);
  return builder.run(generate_app_context(), argc, argv);
}

}  // namespace quillbarrow_lib
