#pragma once
#include <string_view>

#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace quillbarrow_lib {

// Routes one command call of the page. Answers true for the application's 19 command names (the call is then
// answered exactly once, now for the synchronous commands, when its task ends for the asynchronous ones) and
// false for any other name, which the framework then rejects as not found.
bool dispatch_command(framework::Invoke& call, framework::AppHandle app);

// Whether `name` is one of the application's commands (exact bytes).
bool is_command(std::string_view name);

}  // namespace quillbarrow_lib
