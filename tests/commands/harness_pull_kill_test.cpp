// Kills a program in the middle of a git pull at random moments while the rebase's slow
// post-checkout hook runs, every other time with every git it started (as a power cut would); the
// user then edits a file of their own, and every other time the next start is killed too, at a
// random moment while it undoes the pull. Then the real program (build/quorvel-harness) starts on
// the same folders: every acknowledged transcript line is in the day files, the user's edit is in
// their file, the branch is the user's again, and the first pass pushes it all.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "common/files.h"
#include "git_sync/git_engine.h"
#include "git_sync/git_runner.h"
#include "git_sync/interrupted_pull.h"
#include "store/day_file.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_day(const fs::path& dir, const std::string& date, const std::string& text) {
  write_file_atomic(dir / (date + ".jsonl"),
                    fmt::format(R"({{"t":"{}T08:00:00+02:00","d":1000,"text":"{}"}})", date, text) + "\n")
      .value();
}

// The lines "ack N" acknowledged by the writer are dated 2025-03-04 (odd N, a day that has ended
// for the child's clock) and 2025-03-05 (even N, its today), each at its own second.
DateTime ack_time(long n) {
  const char* day = n % 2 ? "2025-03-04" : "2025-03-05";
  return add_millis(parse_rfc3339(fmt::format("{}T09:00:00+02:00", day)).value(), static_cast<std::uint64_t>(n) * 1000)
      .value();
}

// The program that is killed: one thread appends lines and acknowledges each (a line on `acks`
// once append_line has returned), the other runs sync passes, saying "P" before the first.
[[noreturn]] void run_child(const fs::path& folder, const fs::path& data, int acks) {
  static ManualClock clock(parse_rfc3339("2025-03-05T12:00:00+02:00").value().instant, 7200);
  auto store = std::make_shared<Store>(folder, clock);
  store->set_hold_journal(data / "git-held-lines.jsonl");
  git::EngineOptions options;
  options.clock = &clock;
  options.pull_record = data / git::kPullRecordFile;
  git::GitSyncEngine engine(store, GitSettings{}, options);
  std::thread writer([&] {
    for (long n = 1;; ++n) {
      if (!store->append_line(ack_time(n), 900, fmt::format("ack {}", n), std::nullopt)) continue;
      std::string line = fmt::format("{}\n", n);
      (void)!::write(acks, line.data(), line.size());
    }
  });
  (void)!::write(acks, "P\n", 2);
  while (true) engine.run_pass(git::PassRequest{git::PassRequest::Kind::DayEnd, {}});
}

// Every process below `root`, found through the parents /proc names.
std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      auto stat = read_file(fmt::format("/proc/{}/stat", pid));
      if (!stat) continue;
      auto close = stat->rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat->c_str() + close + 2, "%*c %d", &ppid) == 1) parent[pid] = ppid;
    }
    ::closedir(proc);
  }
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (found.contains(ppid) && found.insert(pid).second) grew = true;
    }
  }
  return found;
}

bool alive(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  return stat && stat->find(") Z ") == std::string::npos;
}

// The program alone is killed: the gits it started go on (or fail on their closed pipes), and the
// next start comes once they have ended.
void kill_program(pid_t program) {
  const auto started = descendants(program);
  ::kill(program, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (pid_t pid : started) {
    while (pid != program && alive(pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  }
}

// A power cut: the program and everything it started stop at once.
void kill_tree(pid_t root) {
  std::set<pid_t> stopped;
  for (bool more = true; more;) {
    more = false;
    for (pid_t pid : descendants(root)) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        more = true;
      }
    }
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

int rounds() {
  const char* set = std::getenv("QUORVEL_PULL_KILL_ROUNDS");
  return set != nullptr ? std::max(1, std::atoi(set)) : 8;
}

TEST(HarnessPullKill, AKilledPullStrandsNoLineAndTheNextStartPushes) {
  ScopedEnv env;
  for (const auto& [name, value] : kTesterGit) env.set(name, value);
  std::mt19937 random(20250305);
  // Most kills come while the rebase's hook runs; every fourth anywhere in the pass.
  std::uniform_int_distribution<int> in_pull_ms(0, 450);
  std::uniform_int_distribution<int> anywhere_ms(20, 900);
  std::uniform_int_distribution<int> start_kill_ms(0, 800);
  int aimed_at_pulls = 0;
  int cut_in_pulls = 0;
  int stale_locks = 0;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    TempDir home;
    const fs::path folder = home.path() / "Documents" / "Quorvel";
    const fs::path data = home.path() / ".local" / "share" / "com.orbelmistra.quorvel";
    fs::create_directories(folder);
    ASSERT_TRUE(create_private_dirs(data));
    const fs::path origin = home.path() / "origin.git";
    git_in(home.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git_in(folder, {"init", "-q", "-b", "main"});
    write_day(folder, "2025-03-05", "today, committed by a span edit");
    write_file_atomic(folder / "notes.md", "the user's notes\n").value();
    git_in(folder, {"add", "-A"});
    git_in(folder, {"commit", "-q", "-m", "start"});
    git_in(folder, {"remote", "add", "origin", origin.string()});
    git_in(folder, {"push", "-q", "origin", "main"});
    const fs::path colleague = home.path() / "colleague";
    git_in(home.path(), {"clone", "-q", origin.string(), colleague.string()});
    write_day(colleague, "2025-03-02", "from the colleague");
    git_in(colleague, {"add", "-A"});
    git_in(colleague, {"commit", "-q", "-m", "colleague's day"});
    git_in(colleague, {"push", "-q", "origin", "main"});
    write_file_atomic(folder / ".git" / "hooks" / "post-checkout", "#!/bin/sh\nsleep 0.4\n", AtomicWrite{.mode = 0755})
        .value();

    // A child forked from a test with no other thread.
    std::error_code ec;
    ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator()), 1);
    int acks[2];
    ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      run_child(folder, data, acks[1]);
    }
    ::close(acks[1]);
    std::set<long> acknowledged;
    std::string pending;
    bool passing = false;
    auto read_acks = [&](int timeout_ms) {
      pollfd p{acks[0], POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(acks[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "P") {
          passing = true;
        } else {
          acknowledged.insert(std::stol(line));
        }
      }
      return true;
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!passing && std::chrono::steady_clock::now() < give_up) read_acks(100);
    ASSERT_TRUE(passing);
    int delay = anywhere_ms(random);
    if (round % 4 != 3) {
      ++aimed_at_pulls;
      while (!path_exists(data / git::kPullRecordFile) && std::chrono::steady_clock::now() < give_up) read_acks(1);
      ASSERT_TRUE(path_exists(data / git::kPullRecordFile)) << "the pass never pulled";
      delay = in_pull_ms(random);
    }
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    while (std::chrono::steady_clock::now() < kill_at) read_acks(5);
    if (round % 2 == 0) {
      kill_tree(child);
    } else {
      kill_program(child);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    while (read_acks(0)) {
    }
    ::close(acks[0]);
    ASSERT_FALSE(acknowledged.empty());
    const bool cut_in_pull = path_exists(data / git::kPullRecordFile);
    cut_in_pulls += cut_in_pull;
    fs::remove(folder / ".git" / "hooks" / "post-checkout");
    const std::string notes = "the user's notes\nand what they wrote after the crash\n";
    write_file_atomic(folder / "notes.md", notes).value();

    HarnessProcess::Env harness_env(kTesterGit.begin(), kTesterGit.end());
    if (round % 2 == 1) {
      // A start killed while it puts the pull back (or before, or after).
      HarnessProcess first(home.path(), harness_env);
      std::this_thread::sleep_for(std::chrono::milliseconds(start_kill_ms(random)));
      kill_program(first.pid());
      first.kill();
    }

    // The real start-up, on the same folders, with a first check a second after it.
    harness_env.emplace_back("QUORVEL_GIT_FIRST_CHECK_SECS", "1");
    HarnessProcess h(home.path(), harness_env);
    auto pass = h.wait_event("git:changed", 0, 30s);
    ASSERT_TRUE(pass) << "cut in the pull: " << cut_in_pull << "\n" << h.stderr_text();
    // The power went while gits held their locks: each pass names one file that was left, and once
    // the user has deleted it the next pass goes on.
    for (std::size_t seen = 1; seen < 6; ++seen) {
      const std::string detail = pass->payload["detail"].is_string() ? pass->payload["detail"].get<std::string>() : "";
      const auto left = detail.find(" was left behind by a git that was stopped");
      if (left == std::string::npos) break;
      const fs::path lock = detail.substr(0, left);
      EXPECT_TRUE(lock.string().starts_with((folder / ".git").string())) << detail;
      EXPECT_TRUE(fs::remove(lock)) << detail;
      ++stale_locks;
      ASSERT_TRUE(h.call("set_config", {{"patch", {{"git", Json::object()}}}}).ok);
      pass = h.wait_event("git:changed", seen, 30s);
      ASSERT_TRUE(pass) << h.stderr_text();
    }
    EXPECT_TRUE(pass->payload["kind"] == "committed" || pass->payload["kind"] == "pushed") << pass->payload.dump();
    EXPECT_EQ(pass->payload["pushed"], Json({"origin"})) << pass->payload.dump();
    EXPECT_EQ(h.finish(), 0) << h.stderr_text();

    EXPECT_EQ(git::trim_ascii(git_in(folder, {"symbolic-ref", "HEAD"})), "refs/heads/main");
    EXPECT_FALSE(path_exists(folder / ".git" / "rebase-merge"));
    EXPECT_FALSE(path_exists(data / git::kPullRecordFile));
    EXPECT_FALSE(path_exists(data / "git-held-lines.jsonl"));
    EXPECT_EQ(read_file(folder / "notes.md").value_or(""), notes);
    // Only copies of the user's own edits may stay in the stash list, under the program's name.
    for (const auto& entry : git::trimmed_lines(git_in(folder, {"stash", "list", "--format=%gs"}))) {
      EXPECT_EQ(entry, git::kKeptChangesMessage);
    }
    // Every acknowledged line is in its day file, and in what was pushed.
    for (const char* date : {"2025-03-04", "2025-03-05"}) {
      std::set<std::string> here;
      auto records = read_day_records(folder / (std::string(date) + ".jsonl"));
      ASSERT_TRUE(records) << records.error().what();
      for (const auto& r : *records) here.insert(r.text);
      std::set<std::string> pushed;
      const std::string text = git_in(origin, {"show", fmt::format("main:{}.jsonl", date)});
      split_day_lines(text, [&](std::string_view raw) {
        if (auto r = parse_record(line_content(raw))) pushed.insert(r->text);
      });
      for (long n : acknowledged) {
        if ((n % 2 == 1) != (std::string_view(date) == "2025-03-04")) continue;
        const std::string text = fmt::format("ack {}", n);
        ASSERT_TRUE(here.contains(text)) << text << " lost from " << date << " (cut in the pull: " << cut_in_pull << ")";
        ASSERT_TRUE(pushed.contains(text)) << text << " not pushed (cut in the pull: " << cut_in_pull << ")";
      }
    }
  }
  // A test whose kills all missed the pull would prove little.
  EXPECT_GE(cut_in_pulls, aimed_at_pulls / 2);
  std::printf("%d of %d kills cut a pull short; %d locks of git's were left\n", cut_in_pulls, rounds(), stale_locks);
}

}  // namespace
}  // namespace quorvel::test
