// A remote server on loopback for tests that drive it from outside (the phone page in a browser, the run
// under a low open-file limit). Prints "port <n>" at start; each stdin line is a configuration
// {"enabled","token","layout"} answered by "status <json>" or "error <text>"; each "remote-command" event is
// printed as "event <json>". Ends when stdin closes.
//
//   remote_test_server [--port N] [--nofile N] [--max-connections N] [--read-timeout-ms N]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "loopback.hpp"
#include "remote/server.hpp"
#include "remote/shared.hpp"

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard l(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quillbarrow_lib::remote;
  RemoteOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.probe_address = "127.0.0.1";
  options.probe_port = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--port") options.port = static_cast<std::uint16_t>(value);
    else if (flag == "--max-connections") options.max_connections = static_cast<std::size_t>(value);
    else if (flag == "--read-timeout-ms") options.read_timeout = std::chrono::milliseconds(value);
    else if (flag == "--nofile") {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(value);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
      }
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (options.port == 0) options.port = qbtest::free_port();

  framework::AppCore::Options core_options;
  core_options.identifier = "fr.quillbarrow.remote-test";
  core_options.runtime_threads = 2;
  auto core = std::make_shared<framework::AppCore>(core_options);
  core->event_sink = [](const std::string& event, const framework::Json& payload) {
    say("event " + event + " " + payload.dump());
  };
  framework::AppHandle app(core);
  auto shared = RemoteShared::create(options);
  say("port " + std::to_string(options.port));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    framework::Json config = framework::Json::parse(line, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
      say("error bad configuration line");
      continue;
    }
    auto status = apply_remote_config(app, shared, config.value("enabled", false), config.value("token", ""),
                                      config.contains("layout") ? config["layout"] : framework::Json(nullptr));
    say(status ? "status " + to_json(*status).dump() : "error " + status.error());
  }
  std::_Exit(0);
}
