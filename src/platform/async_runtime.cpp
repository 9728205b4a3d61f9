#include "platform/async_runtime.h"

#include <pthread.h>

#include "common/log.h"

namespace quorvel::platform {

namespace {
constexpr std::string_view kTarget = "quorvel_lib::runtime";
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

AsyncRuntime::~AsyncRuntime() {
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
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping || queue_->tasks.size() >= options_.queue_capacity) {
      ++queue_->refused;
      log::warn(kTarget, "the task queue is full; {} task(s) refused so far", queue_->refused);
      return false;
    }
    queue_->tasks.push_back(std::move(task));
  }
  queue_->work.notify_one();
  return true;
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
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kTarget, "a task failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "a task failed");
    }
  }
}

Result<void> AsyncRuntime::start_blocking(std::function<void()> job) {
  auto slots = blocking_;
  {
    std::unique_lock lock(slots->mutex);
    slots->free.wait(lock, [&] { return slots->running < options_.max_blocking; });
    ++slots->running;
  }
  auto finished = [slots] {
    {
      std::lock_guard lock(slots->mutex);
      --slots->running;
    }
    slots->free.notify_one();
  };
  try {
    std::thread([job = std::move(job), finished]() mutable {
      pthread_setname_np(pthread_self(), "blocking");
      job();
      finished();
    }).detach();
  } catch (const std::system_error& e) {
    finished();
    return fail(Error(e.what()).context("failed to spawn thread"));
  }
  return {};
}

}  // namespace quorvel::platform
