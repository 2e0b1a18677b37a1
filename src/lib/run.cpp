#include "lib/run.hpp"

#include "framework/builder.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"

namespace quillbarrow_lib {

int run(int argc, char** argv) {
  framework::Builder builder;
  // Plugins, in this order: single instance, log, HTTP, opener, file access, dialogs, global shortcuts,
  // autostart. Each lands with its own layer; see framework/plugins/.
  builder.setup(&setup_app)
      .on_window_event(&on_window_event)
      .invoke_handler(&dispatch_command);
  return builder.run(generate_app_context(), argc, argv);
}

}  // namespace quillbarrow_lib
