#pragma once
// The process-wide asynchronous runtime: a small pool of threads running an asio io_context (asynchronous
// commands, the LAN server, timers) and a separate pool for blocking file work.
#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "framework/result.hpp"

namespace framework {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `job` on the blocking pool and resumes the awaiting coroutine with its result. A job that throws
  // answers "background task failed".
  template <class T>
  asio::awaitable<Result<T>> blocking(std::function<Result<T>()> job);
  // Runs `job` on the blocking pool without waiting for it. A job that throws is ignored; a job still queued when
  // the pool stops is destroyed without running.
  void post_blocking(std::function<void()> job);

  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
};

// A plain function returning the awaitable, not a coroutine: g++ 12 destroys a coroutine's by-value
// std::function parameter twice when a lambda inside a co_await expression captures it.
template <class T>
asio::awaitable<Result<T>> Runtime::blocking(std::function<Result<T>()> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [this, job = std::move(job)](auto handler) mutable {
        auto work = asio::make_work_guard(handler);
        asio::post(blocking_, [job = std::move(job), handler = std::move(handler),
                               work = std::move(work)]() mutable {
          std::optional<Result<T>> out;
          try {
            out.emplace(job());
          } catch (...) {
            out.emplace(fail("background task failed"));
          }
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), r = std::move(*out)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace framework
