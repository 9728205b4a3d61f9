// Ending child processes: the polite end reaches a child started from a thread that blocks the
// termination signals, as every thread of the program does.

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <thread>

#include "common/child_process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, TerminateReachesAChildSpawnedWhileSignalsAreBlocked) {
  std::optional<Result<ChildProcess>> child;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SpawnOptions options;
    options.search_path = true;
    child.emplace(ChildProcess::spawn("sleep", {"30"}, options));
  }).join();
  ASSERT_TRUE(*child) << (*child).error().what();
  // A blocked SIGTERM would leave the child to the SIGKILL at the end of the grace period.
  auto status = (**child).terminate(20s);
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_TRUE((**child).reaped());
}

}  // namespace
}  // namespace quorvel
