// The runtime's ending: queued tasks run, and no worker or blocking step outlives the runtime, even
// one that drops the last handle to the runtime's owner itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/async_runtime.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntime, ShutdownRunsQueuedTasksAndWaitsForBlockingSteps) {
  auto done = std::make_shared<std::atomic<int>>(0);
  std::promise<void> blocking_started;
  {
    AsyncRuntime runtime(AsyncRuntime::Options{1, 16, 4});
    ASSERT_TRUE(runtime.spawn([&runtime, done, &blocking_started] {
      auto waited = runtime.run_blocking([done, &blocking_started] {
        blocking_started.set_value();
        std::this_thread::sleep_for(100ms);
        done->fetch_add(1);
        return 7;
      });
      EXPECT_EQ(waited.value_or(0), 7);
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime.spawn([done] { done->fetch_add(1); }));
    blocking_started.get_future().wait();
  }
  // The step slept while the runtime went: it was waited for, and the queue was run.
  EXPECT_EQ(done->load(), 6);
}

TEST(AsyncRuntime, AStepHoldingTheLastHandleEndsItWithoutWaitingForItself) {
  struct Owner {
    AsyncRuntime runtime{AsyncRuntime::Options{2, 16, 4}};
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> released;
  auto* runtime = &owner->runtime;
  ASSERT_TRUE(runtime->spawn([runtime, owner = std::move(owner), &released]() mutable {
    (void)runtime->run_blocking([owner = std::move(owner)] {});
    released.set_value();
  }));
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

TEST(AsyncRuntime, ARefusedSpawnAfterShutdownIsCounted) {
  AsyncRuntime runtime;
  runtime.shutdown();
  EXPECT_FALSE(runtime.spawn([] {}));
  EXPECT_EQ(runtime.refused(), 1u);
  runtime.shutdown();  // once is enough
}

}  // namespace
}  // namespace quorvel::platform
