#pragma once
// Logging: one spdlog logger per target (the module path, such as "quillbarrow_lib::audio"), all sharing the
// sinks that the log plugin installs (standard output and a size-limited file in the log folder). Before the
// plugin is initialised, records go to standard output only. Level Info and above.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace framework::log {

std::shared_ptr<spdlog::logger> get(const std::string& target);

// Replaces the shared sinks (used by the log plugin); existing loggers switch too.
void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// Flushes the shared sinks.
void flush_all();

}  // namespace framework::log
