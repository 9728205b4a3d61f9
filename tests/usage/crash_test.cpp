// Kills a child that queues and delivers usage events, at random moments, again and again: every
// event whose append was acknowledged is still in the outbox unless its delivery had begun, and
// every line of the outbox reads.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"
#include "usage/outbox.h"

extern char** environ;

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

// Starts the child, waits for its first acknowledgement, lets it run `extra` more, kills it.
ChildRun run_and_kill(const fs::path& folder, long first, std::chrono::microseconds extra) {
  ChildRun run;
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string program = child_program().string();
  std::string folder_arg = folder.string();
  std::string first_arg = std::to_string(first);
  char* argv[] = {program.data(), folder_arg.data(), first_arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(spawned, 0) << program;
  if (spawned != 0) {
    ::close(fds[0]);
    return run;
  }
  std::string pending;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::istringstream line(pending.substr(1, nl - 1));
      const char kind = pending[0];
      pending.erase(0, nl + 1);
      for (std::string id; line >> id;) {
        if (kind == '+') {
          run.appended.insert(id);
          run.last = std::max(run.last, std::stol(id.substr(6)));
        } else {
          run.sending.insert(id);
        }
      }
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run.appended.empty() && std::chrono::steady_clock::now() < deadline) read_some(100);
  const auto kill_at = std::chrono::steady_clock::now() + extra;
  while (std::chrono::steady_clock::now() < kill_at) read_some(0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  while (read_some(0)) {
  }
  ::close(fds[0]);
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
