/*
 * Sends log records to standard output and to one size-capped file, both with the same pattern.
 * Log::init creates the folder, opens the sinks and only then passes them to the framework's
 * logger, so a failure leaves the logger's sinks untouched. The file sink keeps the file's length
 * in current_, which has to change with each write and each restart of the file, because the limit
 * is tested against it and not against the disk.
 */
#include "plugins/log/log_plugin.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include "framework/log.hpp"

namespace framework::plugins {

namespace {
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";
}

CappedFileSink::CappedFileSink(const std::filesystem::path& file, std::size_t max_size) : max_size_(max_size) {
  // Opened without truncation, so records of an earlier run stay and count towards the limit.
  file_.open(file.string(), false);
  current_ = file_.size();
  if (current_ > max_size_) {
    file_.reopen(true);
    current_ = 0;
  }
}

void CappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::size_t size = formatted.size();
  if (size > max_size_) {
    // Cut an oversized record at a character boundary and keep its line ending.
    size = max_size_ > 0 ? max_size_ - 1 : 0;
    while (size > 0 && (static_cast<unsigned char>(formatted[size]) & 0xC0) == 0x80) --size;
    formatted.resize(size);
    if (max_size_ > 0) formatted.push_back('\n');
    size = formatted.size();
  }
  // With a limit of 40000 and 39950 bytes used, a 60-byte record would reach 40010, so the file is
  // emptied and current_ ends at 60; a 50-byte record fits exactly and is appended.
  if (current_ + size > max_size_) {
    file_.reopen(true);
    current_ = 0;
  }
  file_.write(formatted);
  current_ += size;
}

void CappedFileSink::flush_() { file_.flush(); }

std::filesystem::path Log::file_for(const AppHandle& app, const AppConfig& config) {
  return app.paths().log / (config.product_name + ".log");
}

Status Log::init(AppHandle app, const AppConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(app.paths().log, ec);
  if (ec) return fail("cannot create the log folder " + app.paths().log.string() + ": " + ec.message());
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  try {
    sinks.push_back(std::make_shared<CappedFileSink>(file_for(app, config), max_file_size_));
  } catch (const spdlog::spdlog_ex& e) {
    return fail(e.what());
  }
  for (auto& sink : sinks) sink->set_pattern(kPattern);
  framework::log::set_sinks(std::move(sinks), level_);
  return {};
}

void Log::handle(const std::string& operation, Invoke call, AppHandle) {
  call.responder->reject("command " + name() + ":" + operation + " not found");
}

}  // namespace framework::plugins
