#pragma once
// Logging: records go to standard output and to "<product>.log" in the application's log folder. The file
// never grows beyond its size limit: when the next record would not fit, the file starts over empty (one file
// is kept), and a single record longer than the limit is cut to it.
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>

#include "framework/plugin.hpp"

namespace framework::plugins {

class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CappedFileSink(const std::filesystem::path& file, std::size_t max_size);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  spdlog::details::file_helper file_;
  std::size_t max_size_;
  std::size_t current_ = 0;
};

class Log final : public Plugin {
 public:
  static constexpr std::size_t kDefaultMaxFileSize = 40000;
  explicit Log(spdlog::level::level_enum level = spdlog::level::trace, std::size_t max_file_size = kDefaultMaxFileSize)
      : level_(level), max_file_size_(max_file_size) {}

  std::string name() const override { return "log"; }
  Status init(AppHandle app, const AppConfig& config) override;
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  // The log file's path for an application.
  static std::filesystem::path file_for(const AppHandle& app, const AppConfig& config);

 private:
  spdlog::level::level_enum level_;
  std::size_t max_file_size_;
};

}  // namespace framework::plugins
