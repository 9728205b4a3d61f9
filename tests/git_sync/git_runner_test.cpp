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
      .set("GIT_ASKPASS", "/usr/bin/ksshaskpass")
      .set("SSH_ASKPASS", "/usr/bin/ksshaskpass")
      .set("SSH_ASKPASS_REQUIRE", "force")
      .set("QUORVEL_KEPT", "yes");
  auto run = run_git("env", dir.path(), {}, std::chrono::seconds(5));
  ASSERT_TRUE(run) << run.error().what();
  auto lines = output_lines(run->out);
  auto has = [&](std::string_view entry) { return std::find(lines.begin(), lines.end(), entry) != lines.end(); };
  for (const char* gone : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_CONFIG_COUNT=", "GIT_CONFIG_KEY_0=",
                           "SSH_ASKPASS="}) {
    EXPECT_EQ(run->out.find(std::string("\n") + gone), std::string::npos) << gone;
  }
  // Nobody can type a password for a background run: no askpass program of any kind is asked.
  for (const char* kept : {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_EDITOR=true",
                           "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never", "GCM_INTERACTIVE=never", "QUORVEL_KEPT=yes"}) {
    EXPECT_TRUE(has(kept)) << kept;
  }
  EXPECT_TRUE(has(std::string("PATH=") + std::getenv("PATH")));
}

TEST(GitRun, BothPipesAreReadToTheirEndWhateverTheirSize) {
  TempDir dir;
  // More than a pipe holds on each stream, written alternately: a runner that reads one pipe to
  // its end before the other would wait for ever.
  const std::vector<std::string> args{"-c", "for i in 1 2 3 4 5 6 7 8; do head -c 40000 /dev/zero | tr '\\0' o; "
                                            "head -c 40000 /dev/zero | tr '\\0' e >&2; done; exit 3"};
  auto listing = run_git_raw("sh", dir.path(), args, RunOptions{std::chrono::seconds(20), nullptr, kListingKept});
  ASSERT_TRUE(listing) << listing.error().error.what();
  EXPECT_EQ(listing->out, std::string(320000, 'o'));
  EXPECT_FALSE(listing->out_cut);
  EXPECT_FALSE(listing->success);
  // Standard error, and standard output unless a listing is asked for, keep only both ends.
  const std::string kept_ends = fmt::format("{}\n[{} bytes of output left out]\n{}", std::string(kKeptOutput, 'e'),
                                            320000 - 2 * kKeptOutput, std::string(kKeptOutput, 'e'));
  EXPECT_EQ(listing->err, kept_ends);
  EXPECT_TRUE(listing->err_cut);
  auto plain = run_git("sh", dir.path(), args, std::chrono::seconds(20));
  ASSERT_TRUE(plain) << plain.error().what();
  EXPECT_TRUE(plain->out.starts_with(std::string(kKeptOutput, 'o') + "\n[")) << plain->out.substr(0, 100);
  EXPECT_EQ(plain->out.size(), kept_ends.size());
}

// Standard input is fed while both output pipes are read: a child that echoes more than a pipe
// holds before it has read all of its input never stops the run.
TEST(GitRun, InputIsFedWhileOutputIsRead) {
  TempDir dir;
  std::string input;
  for (int i = 0; input.size() < 1'000'000; ++i) input += fmt::format("line {}\n", i);
  auto run = run_git_raw("cat", dir.path(), {}, RunOptions{std::chrono::seconds(20), nullptr, kListingKept, input});
  ASSERT_TRUE(run) << run.error().error.what();
  EXPECT_TRUE(run->success);
  EXPECT_TRUE(run->out == input) << run->out.size();
  // A child that reads nothing ends the feeding, not the run.
  auto deaf = run_git_raw("true", dir.path(), {}, RunOptions{std::chrono::seconds(20), nullptr, kKeptOutput, input});
  ASSERT_TRUE(deaf) << deaf.error().error.what();
  EXPECT_TRUE(deaf->success);
}

// Whatever a remote makes git print, a run keeps the first and the last lines and a bounded amount
// in between, and a listing too long to read whole fails rather than being read in part.
TEST(GitRun, OutputIsKeptAtBothEndsWithinABound) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t kept;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, 4, ""},
      {"exactly both ends", {"abcd", "efgh"}, 4, "abcdefgh"},
      {"one byte over", {"abcdefghi"}, 4, "abcd\n[1 bytes of output left out]\nfghi"},
      {"many small reads", {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr"}, 4,
       "abcd\n[10 bytes of output left out]\nopqr"},
  };
  for (const auto& c : cases) {
    KeptEnds ends(c.kept);
    for (const auto& chunk : c.chunks) ends.append(chunk);
    EXPECT_EQ(ends.cut(), c.want.find('[') != std::string::npos) << c.name;
    EXPECT_EQ(ends.take(), c.want) << c.name;
  }
  TempDir dir;
  GitRepo repo;
  repo.program = "sh";
  repo.dir = dir.path();
  repo.limits = git_limits();
  auto flood = git_output(repo, {"-c", "head -c 17000000 /dev/zero"});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().what(), "git -c printed more than 16 MiB");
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

// git removes its lock files when it is asked to end; only what does not end is killed.
TEST(GitRun, ARunIsAskedToEndBeforeItIsKilled) {
  TempDir dir;
  const fs::path cleaned = dir.path() / "cleaned";
  const fs::path stubborn = dir.path() / "stubborn";
  const std::vector<std::string> args{
      "-c", "trap \"echo yes > '" + cleaned.string() + "'; exit 1\" TERM; "
            "sh -c \"trap '' TERM; echo \\$\\$ > '" + stubborn.string() + "'; sleep 30\" & sleep 30 & wait"};
  const auto started = std::chrono::steady_clock::now();
  auto run = run_git_raw("sh", dir.path(), args, RunOptions{std::chrono::milliseconds(500), nullptr});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().fault, RunFault::Timeout);
  EXPECT_EQ(read_file(cleaned).value_or(""), "yes\n");
  EXPECT_LT(took, std::chrono::milliseconds(500) + kTermGrace + std::chrono::seconds(2));
  // The one that ignores SIGTERM does not outlive the run.
  auto pid = trimmed_lines(read_file(stubborn).value_or(""));
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_TRUE(process_gone(std::stoi(pid[0])));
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
