// The async runtime: an io_context whose worker threads run tasks (asynchronous commands, the local API's
// handlers, timers), and a blocking pool for closures that touch the database or files, so that no
// task ever waits on a lock or a disk while it holds a worker.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nv::app {

// Worker threads when the available parallelism cannot be read.
inline constexpr unsigned kFallbackWorkers = 4;
// Threads of the blocking pool; closures beyond this many wait in its queue.
inline constexpr unsigned kBlockingThreads = 16;

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: the available parallelism
    unsigned blocking_threads = kBlockingThreads;
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  // Stops the workers and waits for them and for the closures already handed to the pool.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task on the workers; nobody keeps its handle. An exception that escapes it is reported
  // as an unrecoverable error of that task, and the runtime goes on.
  void spawn(asio::awaitable<void> task);
  // Runs `job` on the blocking pool without anyone waiting for it; an exception is reported the same way.
  void spawn_blocking(std::function<void()> job);

  // Runs `job` on the blocking pool and resumes the awaiting task on a worker with its result. An
  // exception thrown by `job` is rethrown in the task.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job);

  // True on one of this runtime's blocking threads (tests check where work ran).
  bool on_blocking_thread() const;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
};

// The process-wide runtime, started on first use and kept until the process ends.
Runtime& process_runtime();

class AppHandle;
// The runtime the application's tasks run on: one handed to the shell (tests hand their own), else
// the process-wide one.
Runtime& runtime_of(AppHandle& app);

// Marks the calling thread as one of a blocking pool's (set once per pool thread).
void mark_blocking_thread(const Runtime* runtime);

// Not a coroutine itself: the job moves straight into the operation, so no closure lives as a
// temporary inside a co_await expression (g++ 12 destroys such temporaries twice).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F job) {
  using T = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<T>, "a blocking closure returns a default-constructible result");
  auto initiation = [this](auto handler, F f) {
    // Keeps the awaiting task's executor busy until the result is posted back to it.
    auto work = asio::make_work_guard(handler);
    asio::post(pool_, [this, f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
      mark_blocking_thread(this);
      std::exception_ptr error;
      T value{};
      try {
        value = f();
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(initiation), asio::use_awaitable, std::move(job));
}

}  // namespace nv::app
