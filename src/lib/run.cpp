#include "lib/run.hpp"

#include "framework/builder.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"
#include "plugins/log/log_plugin.hpp"
#include "plugins/single_instance/single_instance.hpp"

namespace quillbarrow_lib {

int run(int argc, char** argv) {
  framework::Builder builder;
  // Plugins, in this order: single instance, log, HTTP, opener, file access, dialogs, global shortcuts,
  // autostart. The last six land with their own layers (framework/plugins/) and are registered here, after
  // the log plugin.
  builder.plugin(std::make_unique<framework::plugins::SingleInstance>(&on_second_instance))
      .plugin(std::make_unique<framework::plugins::Log>(spdlog::level::info));
  builder.setup(&setup_app)
      .on_window_event(&on_window_event)
      .invoke_handler(&dispatch_command);
  return builder.run(generate_app_context(), argc, argv);
}

}  // namespace quillbarrow_lib
