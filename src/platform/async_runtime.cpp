#include "platform/async_runtime.h"

#include <pthread.h>

#include <utility>

#include "common/log.h"

namespace quorvel::platform {

namespace {
constexpr std::string_view kAsyncRuntimeLog = "quorvel_lib::runtime";

// Runs a task of the runtime; one that throws is logged as `what` failed, and the thread goes on.
void run_logged(const std::function<void()>& task, std::string_view what) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kAsyncRuntimeLog, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(kAsyncRuntimeLog, "{} failed", what);
  }
}
}

AsyncRuntime::AsyncRuntime(Options options) : options_(options) {
  if (options_.workers == 0) options_.workers = 1;
  if (options_.max_blocking == 0) options_.max_blocking = 1;
  workers_.reserve(options_.workers);
  for (std::size_t i = 0; i < options_.workers; ++i) {
    workers_.emplace_back([queue = queue_] {
      pthread_setname_np(pthread_self(), "async-worker");
      worker_loop(*queue);
    });
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

namespace {
// Set on the runtime's own threads, which a shutdown must not wait for from inside.
thread_local bool tl_blocking_thread = false;
}  // namespace

void AsyncRuntime::shutdown() {
  if (std::exchange(shut_down_, true)) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->work.notify_all();
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task dropped the last handle; this worker ends after it
    } else if (t.joinable()) {
      t.join();
    }
  }
  auto slots = blocking_;
  std::map<std::thread::id, std::thread> threads;
  {
    std::unique_lock lock(slots->mutex);
    const std::size_t self = tl_blocking_thread ? 1 : 0;
    slots->free.wait(lock, [&] { return slots->running <= self; });
    threads = std::move(slots->threads);
    slots->finished.clear();
  }
  for (auto& [id, t] : threads) {
    if (id == std::this_thread::get_id()) {
      t.detach();  // this step dropped the last handle; its thread ends right after
    } else {
      t.join();
    }
  }
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping || queue_->tasks.size() >= options_.queue_capacity) {
      ++queue_->refused;
      log::warn(kAsyncRuntimeLog, "the task queue is full; {} task(s) refused so far", queue_->refused);
      return false;
    }
    queue_->tasks.push_back(std::move(task));
  }
  queue_->work.notify_one();
  return true;
}

Result<void> AsyncRuntime::spawn_blocking(std::function<void()> step) {
  return start_blocking([step = std::move(step)] { run_logged(step, "a blocking step"); });
}

std::uint64_t AsyncRuntime::refused() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->refused;
}

void AsyncRuntime::worker_loop(Queue& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue.mutex);
      queue.work.wait(lock, [&] { return queue.stopping || !queue.tasks.empty(); });
      if (queue.tasks.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    run_logged(task, "a task");
  }
}

Result<void> AsyncRuntime::start_blocking(std::function<void()> job) {
  auto slots = blocking_;
  std::vector<std::thread> done;
  std::unique_lock lock(slots->mutex);
  slots->free.wait(lock, [&] { return slots->running < options_.max_blocking; });
  for (auto id : slots->finished) {
    auto it = slots->threads.find(id);
    if (it == slots->threads.end()) continue;
    done.push_back(std::move(it->second));
    slots->threads.erase(it);
  }
  slots->finished.clear();
  ++slots->running;
  try {
    // Made under the lock, so the thread cannot report itself finished before its handle is kept.
    std::thread thread([job = std::move(job), slots]() mutable {
      pthread_setname_np(pthread_self(), "blocking");
      tl_blocking_thread = true;
      job();
      job = nullptr;  // what the step holds goes now, while the thread still counts as running
      std::lock_guard lock(slots->mutex);
      --slots->running;
      slots->finished.push_back(std::this_thread::get_id());
      slots->free.notify_all();
    });
    slots->threads.emplace(thread.get_id(), std::move(thread));
  } catch (const std::system_error& e) {
    --slots->running;
    slots->free.notify_all();
    lock.unlock();
    for (auto& t : done) t.join();
    return fail(Error(e.what()).context("failed to spawn thread"));
  }
  lock.unlock();
  // Threads that already reported their end; each is past its last step.
  for (auto& t : done) t.join();
  return {};
}

}  // namespace quorvel::platform
