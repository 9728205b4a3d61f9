// The git runner: what a failed run says, how a failed push is classed, and the child process
// itself (environment, both pipes, time limit, cancellation, the whole process group).

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "common/files.h"
#include "git_sync/git_runner.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace quorvel::git;
namespace fs = std::filesystem;

TEST(GitErrorText, PicksTheLineThatSaysWhatWentWrong) {
  struct Case {
    const char* name;
    const char* err;
    const char* out;
    const char* text;
  };
  const Case cases[] = {
      {"fatal on stdout beats an earlier stderr line", "warning: something\n", "fatal: broken\n", "fatal: broken"},
      {"first stderr line beats stdout without fatal or error", "first\nsecond\n", "from stdout\n", "first"},
      {"hints are never the text", "hint: try again\n  error: real  \n", "", "error: real"},
      {"only hints", "hint: a\nhint: b\n", "", "git failed"},
      {"nothing at all", "", "", "git failed"},
      {"carriage returns and blank lines", "\r\n  \r\nlast words\r\n", "", "last words"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.err, c.out), c.text) << c.name;
}

TEST(GitFailureDetail, KeepsAtMostFourDetailLines) {
  struct Case {
    const char* name;
    const char* err;
    const char* detail;
  };
  const Case cases[] = {
      {"rejected push",
       " ! [rejected]        main -> main (fetch first)\nhint: Updates were rejected\nhint: pull first\n"
       "error: failed to push some refs to 'x'\n",
       "! [rejected]        main -> main (fetch first)\nerror: failed to push some refs to 'x'"},
      {"six remote lines", "remote: one\nremote: two\nremote: three\nremote: four\nremote: five\nremote: six\n",
       "remote: one\nremote: two\nremote: three\nremote: four"},
      {"remote: alone is no detail", "remote:\nremote:x\nplain words\n", "remote:"},
      {"autostash hints stay", "hint: the autostash could not apply\nCONFLICT (content): x\n",
       "hint: the autostash could not apply\nCONFLICT (content): x"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_detail(c.err, ""), c.detail) << c.name;
}

TEST(GitFailureClass, FirstMatchingRowWins) {
  struct Case {
    const char* err;
    PushProblem problem;
  };
  const Case cases[] = {
      {" ! [rejected] main -> main (non-fast-forward)", PushProblem::Diverged},
      {"fatal: could not read Username for 'https://h': terminal prompts disabled", PushProblem::Auth},
      {"The requested URL returned error: 403 and the page was not found", PushProblem::Auth},
      {"fatal: 'x' does not appear to be a git repository", PushProblem::NotFound},
      {"FATAL: COULD NOT RESOLVE HOST: EXAMPLE", PushProblem::Network},
      {"fatal: unable to connect: Connection refused", PushProblem::Network},
      {"error: something else", PushProblem::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.err), c.problem) << c.err;
  // Standard output is never searched.
  EXPECT_EQ(problem_json(classify_failure("")), "other");
}

TEST(GitRun, AMissingProgramSaysWhichAndWhy) {
  TempDir dir;
  auto run = run_git("quorvel-no-such-git", dir.path(), {"status"}, std::chrono::seconds(5));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().what(), "could not run quorvel-no-such-git: No such file or directory (os error 2)");

  GitRepo repo;
  repo.program = "quorvel-no-such-git";
  repo.dir = dir.path();
  auto net = git_net(repo, {"push", "--quiet", "origin", "main"});
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().problem, PushProblem::Other);
  EXPECT_EQ(net.error().text(), "Other: could not run quorvel-no-such-git: No such file or directory (os error 2)");
}

TEST(GitRun, TheChildGetsAFixedEnvironmentWithoutRepositoryVariables) {
  TempDir dir;
  ScopedEnv env;
  env.set("GIT_DIR", "/elsewhere/.git")
      .set("GIT_WORK_TREE", "/elsewhere")
      .set("GIT_INDEX_FILE", "/elsewhere/index")
      .set("GIT_CONFIG_COUNT", "1")
      .set("GIT_CONFIG_KEY_0", "core.sshCommand")
      .set("GIT_CONFIG_VALUE_0", "touch /tmp/x")
      .set("LC_ALL", "de_DE.UTF-8")
      .set("QUORVEL_KEPT", "yes");
  auto run = run_git("env", dir.path(), {}, std::chrono::seconds(5));
  ASSERT_TRUE(run) << run.error().what();
  auto lines = output_lines(run->out);
  auto has = [&](std::string_view entry) { return std::find(lines.begin(), lines.end(), entry) != lines.end(); };
  for (const char* gone : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_CONFIG_COUNT=", "GIT_CONFIG_KEY_0="}) {
    EXPECT_EQ(run->out.find(gone), std::string::npos) << gone;
  }
  for (const char* kept : {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_EDITOR=true",
                           "QUORVEL_KEPT=yes"}) {
    EXPECT_TRUE(has(kept)) << kept;
  }
  EXPECT_TRUE(has(std::string("PATH=") + std::getenv("PATH")));
}

TEST(GitRun, BothPipesAreReadToTheirEndWhateverTheirSize) {
  TempDir dir;
  // More than a pipe holds on each stream, written alternately: a runner that reads one pipe to
  // its end before the other would wait for ever.
  auto run = run_git("sh", dir.path(),
                     {"-c", "for i in 1 2 3 4 5 6 7 8; do head -c 40000 /dev/zero | tr '\\0' o; "
                            "head -c 40000 /dev/zero | tr '\\0' e >&2; done; exit 3"},
                     std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error().what();
  EXPECT_EQ(run->out.size(), 320000u);
  EXPECT_EQ(run->err.size(), 320000u);
  EXPECT_FALSE(run->success);
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // A zombie waiting for init counts as gone.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A git that hangs, and a helper it started (as ssh would be), both recording their ids.
struct Hanging {
  TempDir dir;
  fs::path pids = dir.path() / "pids";
  std::vector<std::string> args{"-c", "sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                                          "'; wait"};
  std::vector<pid_t> recorded() const {
    std::vector<pid_t> out;
    for (auto& line : trimmed_lines(read_file(pids).value_or(""))) out.push_back(std::stoi(line));
    return out;
  }
};

TEST(GitRun, ARunPastItsLimitEndsWithItsWholeProcessGroup) {
  Hanging h;
  auto run = run_git_raw("sh", h.dir.path(), h.args, RunOptions{std::chrono::seconds(1), nullptr});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().fault, RunFault::Timeout);
  EXPECT_EQ(run.error().error.what(), "git -c gave no answer in 1s");
  auto pids = h.recorded();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(GitRun, ARaisedCancelFlagEndsTheRunAtOnce) {
  Hanging h;
  std::atomic<bool> cancel{false};
  std::thread quitter([&] {
    while (h.recorded().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto run = run_git_raw("sh", h.dir.path(), h.args, RunOptions{std::chrono::seconds(120), &cancel});
  quitter.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().fault, RunFault::Cancelled);
  for (pid_t pid : h.recorded()) EXPECT_TRUE(process_gone(pid)) << pid;
  // Later runs do not start.
  auto later = run_git_raw("true", h.dir.path(), {}, RunOptions{std::chrono::seconds(5), &cancel});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().fault, RunFault::Cancelled);
}

TEST(GitRun, ATimeOutOfANetworkRunIsItsOwnClass) {
  Hanging h;
  fs::path program = h.dir.path() / "slow-git";
  write_file_atomic(program, "#!/bin/sh\nsleep 60\n", AtomicWrite{.mode = 0755}).value();
  GitRepo repo;
  repo.program = program.string();
  repo.dir = h.dir.path();
  repo.limits.net = std::chrono::seconds(1);
  auto net = git_net(repo, {"push", "--quiet", "origin", "main"});
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().problem, PushProblem::Timeout);
  EXPECT_EQ(net.error().detail, "git push gave no answer in 1s");
}

}  // namespace
}  // namespace quorvel::test
