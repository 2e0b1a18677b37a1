// A child process for the crash tests of the cache: opens the cache in a data folder (as the program does at
// start) and caches sounds 1..count, two at a time as the page does, from `<base-url>/<id>`, whose bodies have
// the checksums given on standard input (one line each, in id order). Prints "cached <id>" once each answer
// has come ("started" once the cache is open). The parent kills it with SIGKILL in the middle.
//   cache_burst_child <data folder> <base url> <count> held|flushing
// "held": the background barrier never runs on its own (nothing becomes durable); "flushing": the usual timing.
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/sounds.hpp"
#include "cache/state.hpp"
#include "framework/runtime.hpp"

using namespace quillbarrow_lib::cache;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cache_burst_child <data folder> <base url> <count> held|flushing\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::string base = argv[2];
  const int count = std::stoi(argv[3]);
  const bool held = std::string(argv[4]) == "held";
  std::vector<std::string> sums;
  for (std::string line; static_cast<int>(sums.size()) < count && std::getline(std::cin, line);) sums.push_back(line);

  auto paths = init_cache(data);
  if (!paths) {
    std::fprintf(stderr, "init_cache: %s\n", paths.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  if (held) {
    // The same state the program makes, with a barrier that waits far longer than the run.
    CacheState::BarrierTiming never{std::chrono::hours(1), std::chrono::hours(1)};
    paths->state = std::make_shared<CacheState>(paths->database_path, paths->audio_dir, never);
  }
  framework::Runtime runtime(2, 2);
  std::mutex mutex;
  int next = 1;
  auto worker = [&]() -> asio::awaitable<void> {
    for (;;) {
      int id;
      {
        std::lock_guard lock(mutex);
        if (next > count) co_return;
        id = next++;
      }
      FetchOptions options;
      auto r = co_await cache_sound(runtime, *paths, id, base + "/" + std::to_string(id), std::nullopt,
                                    sums[static_cast<std::size_t>(id - 1)], std::move(options), kBusyTimeout);
      std::lock_guard lock(mutex);
      if (r) std::printf("cached %d\n", id);
      else std::printf("failed %d %s\n", id, r.error().c_str());
      std::fflush(stdout);
    }
  };
  std::promise<void> done1, done2;
  asio::co_spawn(runtime.executor(), worker(), [&](std::exception_ptr) { done1.set_value(); });
  asio::co_spawn(runtime.executor(), worker(), [&](std::exception_ptr) { done2.set_value(); });
  done1.get_future().wait();
  done2.get_future().wait();
  std::printf("all\n");
  std::fflush(stdout);
  // Waits to be killed: the parent decides when the run ends.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
