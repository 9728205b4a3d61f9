#pragma once
// The one source of "now" for time-dependent code, so that tests can set and move it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <vector>
#include <mutex>
#include <optional>

#include "common/time_text.h"

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // The UTC offset of the user's zone at an instant.
  virtual std::int32_t local_offset(SysTime instant) const = 0;
  // Waits until `monotonic()` reaches `deadline` or `wake` becomes true; a test clock returns as
  // soon as it is advanced past the deadline. Returns true when woken by the predicate.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& wake) const = 0;

  DateTime local_now() const {
    auto t = now();
    return DateTime{t, local_offset(t)};
  }
};

// The machine's clocks and zone.
const Clock& system_clock();

// A clock for tests: starts at a given instant, moves only when told to, and has a fixed offset
// unless one is given per call.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start, std::int32_t offset_s = 0) : now_(start), offset_s_(offset_s) {}

  SysTime now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  std::int32_t local_offset(SysTime) const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& wake) const override;

  void set(SysTime t);
  void advance(Nanos d);
  void set_offset(std::int32_t offset_s);

 private:
  mutable std::mutex mutex_;
  SysTime now_;
  Nanos elapsed_{0};
  std::int32_t offset_s_;
  // Waiters registered so that advancing the clock can wake them.
  mutable std::vector<std::condition_variable*> waiters_;
};

}  // namespace quorvel
