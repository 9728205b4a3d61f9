#include "common/clock.h"

#include <algorithm>

namespace quorvel {
namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override {
    return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  std::int32_t local_offset(SysTime instant) const override { return system_offset_at(instant); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& wake) const override {
    return cv.wait_until(lock, deadline, wake);
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

SysTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_));
}

std::int32_t ManualClock::local_offset(SysTime) const {
  std::lock_guard lock(mutex_);
  return offset_s_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& wake) const {
  {
    std::lock_guard guard(mutex_);
    waiters_.push_back(&cv);
  }
  // Poll in short real-time slices: the waiter's own mutex is not ours to take while advancing.
  while (true) {
    if (wake()) break;
    if (monotonic() >= deadline) break;
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard guard(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &cv));
  }
  return wake();
}

void ManualClock::set(SysTime t) {
  std::lock_guard lock(mutex_);
  if (t > now_) elapsed_ += t - now_;
  now_ = t;
  for (auto* cv : waiters_) cv->notify_all();
}

void ManualClock::advance(Nanos d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  elapsed_ += d;
  for (auto* cv : waiters_) cv->notify_all();
}

void ManualClock::set_offset(std::int32_t offset_s) {
  std::lock_guard lock(mutex_);
  offset_s_ = offset_s;
}

}  // namespace quorvel
