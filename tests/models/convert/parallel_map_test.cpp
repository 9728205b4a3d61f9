// The bounded parallel map the hub lookup runs its requests through.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/parallel_map.h"

namespace quorvel {
namespace {

TEST(ParallelMap, BoundedInFlightResultsInInputOrder) {
  std::vector<int> inputs(40);
  for (int i = 0; i < 40; ++i) inputs[static_cast<std::size_t>(i)] = i;
  std::atomic<int> running{0}, most{0};
  auto out = parallel_map(inputs, 5, "test-map", [&](int i) {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Later inputs finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 - i));
    --running;
    return i * 10;
  });
  ASSERT_EQ(out.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], i * 10);
  EXPECT_LE(most.load(), 5);
  EXPECT_GE(most.load(), 2);
  EXPECT_TRUE(parallel_map(std::vector<int>{}, 5, "test-map", [](int i) { return i; }).empty());
}

TEST(ParallelMap, AnExceptionComesBackAfterEveryCallEnded) {
  std::atomic<int> calls{0};
  std::vector<int> inputs{1, 2, 3, 4, 5, 6};
  EXPECT_THROW(parallel_map(inputs, 2, "test-map",
                            [&](int i) {
                              ++calls;
                              if (i == 2) throw std::runtime_error("two");
                              return i;
                            }),
               std::runtime_error);
  EXPECT_EQ(calls.load(), 6);
}

}  // namespace
}  // namespace quorvel
