#include "framework/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <unordered_map>

namespace framework::log {

namespace {
struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sinks.begin(), r.sinks.end());
  logger->set_level(r.level);
  // Every record reaches its targets at once: the process may end without running destructors.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(target, logger);
  return logger;
}

void flush_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& sink : r.sinks) sink->flush();
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.level = level;
  for (auto& [_, logger] : r.loggers) {
    logger->sinks() = r.sinks;
    logger->set_level(level);
  }
}

}  // namespace framework::log
