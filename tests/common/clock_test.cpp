#include "common/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WaitEndsWhenAdvancedPastDeadline) {
  ManualClock clock(SysTime{}, 3600);
  EXPECT_EQ(clock.local_now().offset_s, 3600);
  std::mutex m;
  std::condition_variable cv;
  bool woke_by_predicate = true;
  // Taken before the thread starts: a thread that starts late must not see the advanced clock.
  const auto deadline = clock.monotonic() + 60s;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    woke_by_predicate = clock.wait_until(lock, cv, deadline, [] { return false; });
  });
  std::this_thread::sleep_for(10ms);
  clock.advance(61s);
  waiter.join();
  EXPECT_FALSE(woke_by_predicate);
  EXPECT_EQ(clock.now(), SysTime{} + 61s);
}

}  // namespace
}  // namespace quorvel
