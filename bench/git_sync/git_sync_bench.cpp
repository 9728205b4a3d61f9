// build/git_sync_bench: what a sync pass costs, measured in the same run against what a person
// would type. Two passes: one with nothing to do (the periodic check on a clean folder), against
// `git status`; and one that commits 30 ended day files, each in a commit of its own, with pushing
// off, against `git add` of the same 30 files and one `git commit` in a twin repository (the goal
// is at most 8 times that).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_timing.h"

#include "common/files.h"
#include "git_sync/git_engine.h"
#include "git_sync/git_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using bench::ms_since;
using bench::median;
using bench::Stopwatch;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "git_sync_bench: %s failed\n", what);
    std::exit(1);
  }
}

void run(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto run = git::run_git("git", dir, args, std::chrono::seconds(60));
  must(run && run->success, "git");
}

// A day of 600 lines, about the size of a day of meetings.
std::string day_text(int day) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += fmt::format(R"({{"t":"2025-01-{:02}T09:{:02}:{:02}Z","d":4000,"text":"A line of about the usual length for one spoken sentence, number {}."}})",
                        day, i / 60, i % 60, i);
    text += '\n';
  }
  return text;
}

// A repository with a history like a few months of use: 90 committed days.
void make_history(const fs::path& folder) {
  fs::create_directories(folder);
  run(folder, {"init", "-q", "-b", "main"});
  for (int month = 0; month < 3; ++month) {
    for (int day = 1; day <= 30; ++day) {
      auto name = fmt::format("2024-{:02}-{:02}.jsonl", 9 + month, day);
      must(write_file_atomic(folder / name, day_text(day), AtomicWrite{.durable = false}).has_value(), "write");
    }
  }
  run(folder, {"add", "-A"});
  run(folder, {"commit", "-q", "-m", "history"});
}

// 30 new ended days, the same in every repository of one round.
std::vector<std::string> write_days(const fs::path& folder, int round) {
  std::vector<std::string> names;
  for (int day = 1; day <= 30; ++day) {
    auto name = fmt::format("2025-{:02}-{:02}.jsonl", 2 * round + 1, day);
    must(write_file_atomic(folder / name, day_text(day), AtomicWrite{.durable = false}).has_value(), "write");
    names.push_back(name);
  }
  return names;
}

}  // namespace

int main() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.invalid", 1);
  std::string tmpl = (fs::temp_directory_path() / "quorvel-git-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path folder = root / "transcripts";
  const fs::path twin = root / "by-hand";
  make_history(folder);
  make_history(twin);

  auto store = std::make_shared<Store>(folder);
  GitSettings settings;
  settings.push.kind = PushRule::Kind::Off;
  git::GitSyncEngine engine(store, settings);
  int published = 0;
  engine.set_outcome_listener([&](const git::GitOutcome&) { ++published; });
  git::GitRepo repo;
  repo.dir = folder;
  repo.limits = git::git_limits();

  auto status = [&] {
    auto start = Stopwatch::now();
    must(git::git_output(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."}).has_value(),
         "git status");
    return ms_since(start);
  };

  std::vector<double> status_runs, idle_runs;
  for (int i = 0; i < 30; ++i) {
    status_runs.push_back(status());
    auto start = Stopwatch::now();
    engine.run_pass(git::PassRequest{git::PassRequest::Kind::DayEnd, {}});
    idle_runs.push_back(ms_since(start));
  }
  must(published == 0, "the idle pass published nothing");

  std::vector<double> commit_runs, by_hand;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> add{"add", "--"};
    for (auto& name : write_days(twin, round)) add.push_back(std::move(name));
    auto start = Stopwatch::now();
    run(twin, add);
    run(twin, {"commit", "-q", "-m", "30 days"});
    by_hand.push_back(ms_since(start));

    write_days(folder, round);
    start = Stopwatch::now();
    engine.run_pass(git::PassRequest{git::PassRequest::Kind::DayEnd, {}});
    commit_runs.push_back(ms_since(start));
    must(engine.last_outcome() && engine.last_outcome()->days.size() == 30, "30 days committed");
  }

  const double base = median(status_runs);
  const double hand = median(by_hand);
  fmt::print("\n{:<52}{:>10}  {}\n", "measure (median)", "ms", "ratio");
  fmt::print("{:<52}{:>10.2f}  1 (baseline)\n", "git status, clean folder of 90 days", base);
  fmt::print("{:<52}{:>10.2f}  {:.2f}x git status\n", "sync pass with nothing to do", median(idle_runs),
             median(idle_runs) / base);
  fmt::print("{:<52}{:>10.2f}  1 (baseline)\n", "git add of 30 day files + one git commit", hand);
  fmt::print("{:<52}{:>10.2f}  {:.1f}x by hand (goal: at most 8x)\n", "sync pass committing them, one commit each",
             median(commit_runs), median(commit_runs) / hand);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
