#pragma once
// The shell's runtime for work that must not run on the UI thread: a fixed set of worker threads
// for asynchronous commands and background tasks, and a blocking pool for steps that wait a long
// time (dialogs, child processes, blocking network clients) so they never starve the workers.
//
// The owner ends it with shutdown() (or its destructor): queued tasks run, then every worker and
// every blocking step is waited for, so no thread of the runtime outlives it. Steps that could run
// long (downloads) give up through their own cancel flags, raised by the owner before.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace quorvel::platform {

class AsyncRuntime {
 public:
  struct Options {
    std::size_t workers = 4;
    // Tasks waiting for a worker; a spawn beyond it is refused (and counted).
    std::size_t queue_capacity = 1024;
    // Blocking steps running at once; more wait for a free slot.
    std::size_t max_blocking = 64;
  };

  AsyncRuntime() : AsyncRuntime(Options{}) {}
  explicit AsyncRuntime(Options options);
  // shutdown().
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues a task for a worker; false when the queue is full (the task is dropped and counted).
  bool spawn(std::function<void()> task);

  // Runs `step` on the blocking pool and waits for it. A step that throws ends without a result:
  // the answer is an error with the exception's text.
  template <typename F>
  auto run_blocking(F step) -> Result<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto started = start_blocking([promise, step = std::move(step)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          step();
          promise->set_value(Result<T>{});
        } else {
          promise->set_value(Result<T>(step()));
        }
      } catch (const std::exception& e) {
        promise->set_value(fail(std::string(e.what())));
      } catch (...) {
        promise->set_value(fail("the blocking task failed"));
      }
    });
    if (!started) return fail(started.error());
    return future.get();
  }

  // Starts `step` on the blocking pool and returns without waiting for it to end (only for a free
  // slot). A step that throws is logged. Fails when no thread can be started.
  Result<void> spawn_blocking(std::function<void()> step);

  std::uint64_t refused() const;

  // Refuses new tasks, finishes the queued ones, joins the workers and waits for the blocking steps
  // to end. Called from a worker or a blocking step (a task that dropped the last owner), it leaves
  // that one thread to end after it. Later calls do nothing.
  void shutdown();

 private:
  // Shared with the workers: the last handle to the runtime may be dropped by a task.
  struct Queue {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::uint64_t refused = 0;
  };
  static void worker_loop(Queue& queue);
  // Starts `job` on a thread of the blocking pool once a slot is free.
  Result<void> start_blocking(std::function<void()> job);

  Options options_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::thread> workers_;

  // Shared with the blocking threads: each removes itself from `running` when its step is done and
  // leaves its handle in `finished`, which the next start or the shutdown joins.
  struct BlockingSlots {
    std::mutex mutex;
    std::condition_variable free;
    std::size_t running = 0;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> finished;
  };
  std::shared_ptr<BlockingSlots> blocking_ = std::make_shared<BlockingSlots>();
  bool shut_down_ = false;
};

}  // namespace quorvel::platform
