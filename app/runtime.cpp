// The async runtime's threads.
#include "app/runtime.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/app_handle.h"
#include "app/logging.h"

namespace nv::app {
namespace {

// Null on a thread that has run no pool job, and compared by address, so a thread of another
// runtime's pool does not count as this one's.
thread_local const Runtime* t_blocking_owner = nullptr;

// The hardware query may return 0 when it cannot tell, so asking for 0 then gives 4 workers, while
// asking for 2 gives 2.
unsigned worker_count(unsigned asked) {
  if (asked > 0) return asked;
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : kFallbackWorkers;
}

}  // namespace

void mark_blocking_thread(const Runtime* runtime) {
  if (t_blocking_owner != runtime) {
    t_blocking_owner = runtime;
    pthread_setname_np(pthread_self(), "blocking");
  }
}

// The work guard exists before the first worker starts; without it `run` would return at once on
// an empty queue and the workers would end.
Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), pool_(options.blocking_threads > 0 ? options.blocking_threads : 1) {
  unsigned n = worker_count(options.workers);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "async-worker");
      // A handler that throws ends only that handler: it is reported and the worker goes on.
      for (;;) {
        // After an exception `run` may be called again without a restart. It returns normally once
        // the context is stopped, which ends the worker.
        try {
          io_.run();
          return;
        } catch (...) {
          logging::report_exception(std::current_exception());
        }
      }
    });
  }
}

// Stopping drops handlers that have not started. The workers are joined first, then the pool
// finishes its queued closures, whose posted results no worker runs any more.
Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (error) logging::report_exception(error);
  });
}

void Runtime::spawn_blocking(std::function<void()> job) {
  // Capturing `this` holds because the destructor joins the pool before the members go.
  asio::post(pool_, [this, job = std::move(job)] {
    mark_blocking_thread(this);
    logging::run_guarded(job);
  });
}

bool Runtime::on_blocking_thread() const { return t_blocking_owner == this; }

Runtime& process_runtime() {
  // Never destroyed: tasks may still be running when the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime& runtime_of(AppHandle& app) {
  if (auto managed = app.managed().get<Runtime>()) return *managed;
  return process_runtime();
}

}  // namespace nv::app
