// Kills a child process that appends lines, at random moments, again and again: every line whose
// append returned must be in the day file, the file must stay readable, and the next run's appends
// must succeed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "store/day_file.h"
#include "store_fixture.h"
#include "support/killed_child.h"

namespace quorvel {
namespace {

fs::path child_program() {
  const char* build = std::getenv("QUORVEL_BUILD_DIR");
  if (build != nullptr) return fs::path(build) / "store_crash_child";
  return fs::read_symlink("/proc/self/exe").parent_path() / "store_crash_child";
}

struct ChildRun {
  std::set<long> acknowledged;
  int status = 0;
};

// Starts the child, waits for its first acknowledgement, lets it run `extra` more, kills it.
ChildRun run_and_kill(const fs::path& folder, long first, std::chrono::microseconds extra) {
  const test::KilledRun killed = test::run_and_kill({child_program().string(), folder.string(), std::to_string(first)}, extra);
  EXPECT_TRUE(killed.started) << child_program();
  ChildRun run;
  run.status = killed.status;
  for (const auto& line : killed.lines) run.acknowledged.insert(std::stol(line));
  return run;
}

TEST(CrashTest, KilledAppendsLoseNoAcknowledgedLine) {
  if (!fs::exists(child_program())) GTEST_SKIP() << "store_crash_child is not built at " << child_program();
  test::TempDir tmp;
  const fs::path day = tmp.path() / "2025-03-01.jsonl";
  std::mt19937 random(20250301);
  std::uniform_int_distribution<int> extra_us(0, 20000);
  std::set<long> acknowledged;
  long next = 0;
  const int kills = 60;
  for (int i = 0; i < kills; ++i) {
    ChildRun run = run_and_kill(tmp.path(), next, std::chrono::microseconds(extra_us(random)));
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "run " << i << " ended on its own with status " << run.status;
    ASSERT_FALSE(run.acknowledged.empty()) << "run " << i << " appended nothing";
    acknowledged.insert(run.acknowledged.begin(), run.acknowledged.end());
    // One append may have been in flight, unacknowledged: the next run starts after it.
    next = *run.acknowledged.rbegin() + 2;

    auto records = read_day_records(day);
    ASSERT_TRUE(records.has_value()) << "run " << i << ": " << records.error().what();
    std::set<long> stored;
    for (const auto& r : *records) stored.insert(std::stol(r.text.substr(5)));
    for (long seq : acknowledged) ASSERT_TRUE(stored.count(seq)) << "line " << seq << " lost after run " << i;

    // Now and then the last write is torn as by a power cut; the next run must not join it.
    if (i % 5 == 4) {
      int fd = ::open(day.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      const char torn[] = "{\"t\":\"2025-03-01T23:00:00+01:00\",\"d\":1,\"text\":\"caf\xC3";
      ASSERT_EQ(::write(fd, torn, sizeof torn - 1), static_cast<ssize_t>(sizeof torn - 1));
      ::close(fd);
    }
  }
  EXPECT_GE(acknowledged.size(), static_cast<std::size_t>(kills));
}

}  // namespace
}  // namespace quorvel
