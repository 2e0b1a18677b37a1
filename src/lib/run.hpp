#pragma once

namespace quillbarrow_lib {

// Builds the application (plugins, handlers, configuration) and runs it; returns the process exit code.
int run(int argc, char** argv);

}  // namespace quillbarrow_lib
