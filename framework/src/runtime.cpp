/*
 * Runs an asio io_context on a few named threads and keeps a separate pool for jobs that block, so
 * that they do not hold up the io threads.
 */
#include "framework/runtime.hpp"

#include <algorithm>
#include <pthread.h>

namespace framework {

namespace {
unsigned default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may answer 0 when the count is unknown; the clamp turns that into 2,
  // and 16 into 4.
  return std::clamp(n, 2u, 4u);
}
}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = default_threads();
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      std::string name = "qb-runtime-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
  threads_.clear();
  // Jobs still waiting in the pool are abandoned; join() then waits for those already running.
  blocking_.stop();
  blocking_.join();
}

void Runtime::post_blocking(std::function<void()> job) {
  asio::post(blocking_, [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // Nobody waits for this job's outcome.
    }
  });
}

}  // namespace framework
