// Kills a child that queues and delivers usage events, at random moments, again and again: every
// event whose append was acknowledged is still in the outbox unless its delivery had begun, and
// every line of the outbox reads.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"
#include "usage/outbox.h"

namespace quorvel::usage {
namespace {

namespace fs = std::filesystem;

fs::path child_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "usage_crash_child"; }

struct ChildRun {
  std::set<std::string> appended;
  std::set<std::string> sending;
  long last = -1;
  int status = 0;
};

// Starts the child, waits for its first acknowledgement, lets it run `extra` more, kills it. The
// child says "+" and the ids it queued, or "-" and the ids whose delivery began.
ChildRun run_and_kill(const fs::path& folder, long first, std::chrono::microseconds extra) {
  const test::KilledRun killed = test::run_and_kill({child_program().string(), folder.string(), std::to_string(first)}, extra);
  EXPECT_TRUE(killed.started) << child_program();
  ChildRun run;
  run.status = killed.status;
  for (const auto& text : killed.lines) {
    if (text.empty()) continue;
    std::istringstream line(text.substr(1));
    for (std::string id; line >> id;) {
      if (text[0] == '+') {
        run.appended.insert(id);
        run.last = std::max(run.last, std::stol(id.substr(6)));
      } else {
        run.sending.insert(id);
      }
    }
  }
  return run;
}

TEST(UsageCrash, KilledRewritesLoseNoAcknowledgedEventAndLeaveAReadableOutbox) {
  if (!fs::exists(child_program())) GTEST_SKIP() << "usage_crash_child is not built at " << child_program();
  test::TempDir tmp;
  const fs::path file = tmp.path() / kOutboxFile;
  std::mt19937 random(20250301);
  std::uniform_int_distribution<int> extra_us(0, 30000);
  std::set<std::string> must_stay;
  long next = 0;
  for (int i = 0; i < 50; ++i) {
    ChildRun run = run_and_kill(tmp.path(), next, std::chrono::microseconds(extra_us(random)));
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "run " << i << " ended on its own with status " << run.status;
    ASSERT_FALSE(run.appended.empty()) << "run " << i << " queued nothing";
    must_stay.insert(run.appended.begin(), run.appended.end());
    for (const auto& id : run.sending) must_stay.erase(id);
    // One append may have been in flight, unacknowledged: the next run starts after it.
    next = run.last + 2;

    const std::string text = read_file(file).value_or("");
    std::set<std::string> stored;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
      auto nl = text.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << "run " << i << ": the last line is cut";
      auto line = parse_outbox_line(std::string_view(text).substr(at, nl - at));
      ASSERT_TRUE(line) << "run " << i << ": unreadable line " << text.substr(at, nl - at);
      stored.insert(line->event["id"].get<std::string>());
      ++lines;
      at = nl + 1;
    }
    EXPECT_LE(lines, Outbox::kCap);
    for (const auto& id : must_stay) ASSERT_TRUE(stored.contains(id)) << id << " lost after run " << i;
  }
}

}  // namespace
}  // namespace quorvel::usage
