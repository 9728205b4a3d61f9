// A pull cut short in the middle of its rebase, as a kill or a power cut leaves it, put back by the
// record the pass writes before it rebases: HEAD on the branch, every acknowledged line in the day
// files, and the next pass pushes.

#include <gtest/gtest.h>

#include "git_sync/git_fixture.h"
#include "git_sync/git_outcome.h"
#include "git_sync/interrupted_pull.h"
#include "store/day_file.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using git::PassRequest;
using json::Json;

// How the pull was cut short.
enum class Cut {
  NotedOnly,
  KilledAtCheckout,
  KilledThenWrittenAgain,
  KilledAfterItMovedTheBranch,
  FinishedRecordLeft,
  RecoveryCutAfterItsReset
};

class PullScene : public GitFixture {
 protected:
  // origin has the folder's first commit and a colleague's day; this machine has an unpushed
  // day, and today's file (committed by a span edit earlier) has a line since.
  void SetUp() override {
    origin_ = bare("origin");
    git(folder(), {"remote", "add", "origin", origin_.string()});
    write_day("2025-03-05", {"today, committed"});
    commit_all(folder(), "today so far");
    git(folder(), {"push", "-q", "origin", "main"});
    fs::path colleague = clone(origin_, "colleague");
    write_day("2025-03-02", {"from the colleague"}, colleague);
    commit_all(colleague, "colleague's day");
    git(colleague, {"push", "-q", "origin", "main"});
    write_day("2025-03-03", {"our day"});
    commit_all(folder(), "our day");
    git(folder(), {"fetch", "-q", "origin", "main"});
    append_today(1, "uncommitted today");
  }

  void append_today(int second, const std::string& text) {
    auto t = parse_rfc3339(fmt::format("2025-03-05T09:00:{:02}Z", second)).value();
    ASSERT_TRUE(store_->append_line(t, 100, text, std::nullopt));
  }

  // What the pass notes before it rebases.
  void note() {
    git::PullRecord pull;
    pull.dir = folder();
    pull.branch = "main";
    pull.head = std::string(git::trim_ascii(git(folder(), {"rev-parse", "HEAD"}).out));
    pull.upstream = std::string(git::trim_ascii(git(folder(), {"rev-parse", "FETCH_HEAD"}).out));
    auto stash = std::string(git::trim_ascii(git(folder(), {"stash", "create"}).out));
    if (!stash.empty()) pull.stash = stash;
    ASSERT_TRUE(git::write_pull_record(record_, pull));
  }

  // The rebase the pass runs, killed where its post-checkout hook runs: what a kill of the
  // program leaves (HEAD detached, today's line only in the autostash).
  void rebase_killed_at_checkout() { rebase_killed_in("post-checkout"); }
  // Killed where its post-rewrite hook runs: the branch has moved and HEAD is back on it, and the
  // autostash is not applied yet.
  void rebase_killed_after_it_moved_the_branch() { rebase_killed_in("post-rewrite"); }
  void rebase_killed_in(const char* hook_name) {
    const fs::path hook = folder() / ".git" / "hooks" / hook_name;
    write_file_atomic(hook, "#!/bin/sh\nkill -9 $PPID\n", AtomicWrite{.mode = 0755}).value();
    auto run = git(folder(), {"rebase", "--autostash", "--quiet", "FETCH_HEAD"}, false);
    EXPECT_NE(run.status, 0);
    fs::remove(hook);
    ASSERT_TRUE(path_exists(folder() / ".git" / "rebase-merge" / "autostash"));
    EXPECT_EQ(texts("2025-03-05"), std::vector<std::string>{"today, committed"});
  }

  std::vector<std::string> texts(const std::string& date) {
    std::vector<std::string> out;
    auto records = read_day_records(folder() / (date + ".jsonl"));
    EXPECT_TRUE(records) << date;
    for (const auto& r : records.value_or(std::vector<Record>{})) out.push_back(r.text);
    return out;
  }

  git::GitSyncEngine& recording_engine(bool push_due = false) {
    fs::create_directories(record_.parent_path());
    git::EngineOptions options;
    options.clock = &clock_;
    options.pull_record = record_;
    options.push_due = push_due;
    engine_ = std::make_unique<git::GitSyncEngine>(store_, GitSettings{}, options);
    engine_->set_outcome_listener([this](const git::GitOutcome& o) { outcomes.push_back(git::to_json(o)); });
    return *engine_;
  }

  fs::path origin_;
  fs::path record_ = tmp_.path() / "data" / git::kPullRecordFile;
  std::unique_ptr<git::GitSyncEngine> engine_;
};

class InterruptedPull : public PullScene, public testing::WithParamInterface<Cut> {};

TEST_P(InterruptedPull, IsPutBackAndTheNextPassPushes) {
  fs::create_directories(record_.parent_path());
  std::vector<std::string> today{"today, committed", "uncommitted today"};
  note();
  switch (GetParam()) {
    case Cut::NotedOnly:
      break;
    case Cut::KilledAtCheckout:
      rebase_killed_at_checkout();
      break;
    case Cut::KilledThenWrittenAgain:
      // A start that knew nothing of the rebase let the store write today's file again.
      rebase_killed_at_checkout();
      append_today(2, "written meanwhile");
      today.push_back("written meanwhile");
      break;
    case Cut::KilledAfterItMovedTheBranch:
      rebase_killed_after_it_moved_the_branch();
      EXPECT_EQ(git::trim_ascii(git(folder(), {"symbolic-ref", "HEAD"}).out), "refs/heads/main");
      append_today(2, "written meanwhile");
      today.push_back("written meanwhile");
      break;
    case Cut::FinishedRecordLeft:
      git(folder(), {"rebase", "--autostash", "--quiet", "FETCH_HEAD"});
      append_today(2, "written meanwhile");
      today.push_back("written meanwhile");
      break;
    case Cut::RecoveryCutAfterItsReset: {
      // A first recovery noted the line no commit knows, then was killed after its reset.
      rebase_killed_at_checkout();
      append_today(2, "written meanwhile");
      today.push_back("written meanwhile");
      auto pull = git::read_pull_record(record_);
      ASSERT_TRUE(pull && *pull);
      auto text = read(folder() / "2025-03-05.jsonl");
      (*pull)->kept_lines["2025-03-05.jsonl"].push_back(text.substr(text.rfind('{'), text.size() - text.rfind('{') - 1));
      ASSERT_TRUE(git::write_pull_record(record_, **pull));
      git(folder(), {"reset", "-q", "--hard"});
      break;
    }
  }

  // The pass finds the record first, puts everything back, and pushes what never was pushed.
  recording_engine().run_pass(PassRequest{PassRequest::Kind::DayEnd, {}});

  EXPECT_FALSE(path_exists(record_));
  EXPECT_EQ(git::trim_ascii(git(folder(), {"symbolic-ref", "HEAD"}).out), "refs/heads/main");
  EXPECT_FALSE(path_exists(folder() / ".git" / "rebase-merge"));
  EXPECT_EQ(git(folder(), {"stash", "list"}).out, "");
  EXPECT_EQ(texts("2025-03-05"), today);
  EXPECT_EQ(texts("2025-03-03"), std::vector<std::string>{"our day"});
  EXPECT_EQ(git(folder(), {"status", "--porcelain"}).out, " M 2025-03-05.jsonl\n");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["kind"], "pushed") << outcomes[0].dump();
  EXPECT_EQ(outcomes[0]["pushed"], Json({"origin"}));
  EXPECT_EQ(log_subjects(origin_, "main").front(), "our day");
  EXPECT_EQ(log_subjects(origin_, "main").size(), 4u);
}

std::string cut_name(const testing::TestParamInfo<Cut>& info) {
  static const char* names[] = {"NotedOnly",          "KilledAtCheckout",        "KilledThenWrittenAgain",
                                "KilledAfterItMovedTheBranch", "FinishedRecordLeft", "RecoveryCutAfterItsReset"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cuts, InterruptedPull,
                         testing::Values(Cut::NotedOnly, Cut::KilledAtCheckout, Cut::KilledThenWrittenAgain,
                                         Cut::KilledAfterItMovedTheBranch, Cut::FinishedRecordLeft,
                                         Cut::RecoveryCutAfterItsReset),
                         cut_name);

// The user edits a tracked file that is no day file after the crash, before the next start: the
// edit is still there afterwards, in the file when it goes back onto the branch unchanged, else in
// a stash entry named for the program.
class EditAfterTheCrash : public PullScene, public testing::WithParamInterface<bool> {};

TEST_P(EditAfterTheCrash, IsKept) {
  const bool colleague_edits_it_too = GetParam();
  if (colleague_edits_it_too) {
    fs::path colleague = clone(origin_, "colleague2");
    write_file_atomic(colleague / "README.md", "transcripts\nof the team\n").value();
    commit_all(colleague, "colleague's readme");
    git(colleague, {"push", "-q", "origin", "main"});
    git(folder(), {"fetch", "-q", "origin", "main"});
  }
  fs::create_directories(record_.parent_path());
  note();
  rebase_killed_at_checkout();
  const std::string edited = read(folder() / "README.md") + "a paragraph of the user's\n";
  write_file_atomic(folder() / "README.md", edited).value();

  recording_engine().run_pass(PassRequest{PassRequest::Kind::DayEnd, {}});

  EXPECT_FALSE(path_exists(record_));
  EXPECT_EQ(git::trim_ascii(git(folder(), {"symbolic-ref", "HEAD"}).out), "refs/heads/main");
  EXPECT_EQ(texts("2025-03-05"), (std::vector<std::string>{"today, committed", "uncommitted today"}));
  const std::string stashes = git(folder(), {"stash", "list", "--format=%gs"}).out;
  if (colleague_edits_it_too) {
    EXPECT_EQ(read(folder() / "README.md"), "transcripts\nof the team\n");
    EXPECT_EQ(stashes, std::string(git::kKeptChangesMessage) + "\n");
    EXPECT_EQ(git(folder(), {"show", "stash@{0}:README.md"}).out, edited);
  } else {
    EXPECT_EQ(read(folder() / "README.md"), edited);
    EXPECT_EQ(stashes, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Upstream, EditAfterTheCrash, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ChangedTheFileToo" : "LeftTheFileAlone");
                         });

// After the crash the user aborted the rebase themselves, went on on a branch of their own and
// edited more: nothing is reset, HEAD stays where they put it.
TEST_F(PullScene, ARebaseTheUserAbortedIsLeftAsTheyLeftIt) {
  fs::create_directories(record_.parent_path());
  note();
  rebase_killed_at_checkout();
  git(folder(), {"rebase", "--abort"});
  git(folder(), {"switch", "-q", "-c", "mine"});
  write_file_atomic(folder() / "README.md", "transcripts\ncommitted on my branch\n").value();
  git(folder(), {"commit", "-q", "-m", "mine", "--", "README.md"});
  write_file_atomic(folder() / "README.md", "transcripts\ncommitted on my branch\nnot yet committed\n").value();
  const std::string main_before = git(folder(), {"rev-parse", "main"}).out;

  recording_engine().run_pass(PassRequest{PassRequest::Kind::DayEnd, {}});

  EXPECT_FALSE(path_exists(record_));
  EXPECT_EQ(git::trim_ascii(git(folder(), {"symbolic-ref", "HEAD"}).out), "refs/heads/mine");
  EXPECT_EQ(log_subjects(folder()).front(), "mine");
  EXPECT_EQ(git(folder(), {"rev-parse", "main"}).out, main_before);
  EXPECT_EQ(read(folder() / "README.md"), "transcripts\ncommitted on my branch\nnot yet committed\n");
  EXPECT_EQ(git(folder(), {"stash", "list"}).out, "");
  EXPECT_EQ(texts("2025-03-05"), (std::vector<std::string>{"today, committed", "uncommitted today"}));
}

// The pass's own rebase stops on a conflict, and the abort is refused (another git holds the
// index's lock meanwhile): the record stays, and once that git is done the next pass undoes the
// rebase and pulls again, never calling the repository busy.
TEST_F(PullScene, AnAbortThatLeavesTheRebaseBehindKeepsItsRecord) {
  fs::path colleague = clone(origin_, "colleague2");
  write_file_atomic(colleague / "README.md", "transcripts of the team\n").value();
  commit_all(colleague, "colleague's readme");
  git(colleague, {"push", "-q", "origin", "main"});
  write_file_atomic(folder() / "README.md", "our transcripts\n").value();
  git(folder(), {"commit", "-q", "-m", "our readme", "--", "README.md"});
  const fs::path lock = folder() / ".git" / "index.lock";

  auto& engine = recording_engine(true);
  engine.set_conflict_resolver([&](const GitSettings&) {
    write_file_atomic(lock, "").value();
    append_today(3, "held while the rebase stood");
    return std::optional<git::ResolverAgent>();
  });
  engine.run_pass(PassRequest{PassRequest::Kind::RetryOnly, {}});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["push_failures"][0]["problem"], "conflict") << outcomes[0].dump();
  EXPECT_TRUE(path_exists(record_));

  fs::remove(lock);
  engine.set_conflict_resolver(nullptr);
  engine.run_pass(PassRequest{PassRequest::Kind::RetryOnly, {}});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1]["push_failures"][0]["problem"], "conflict") << outcomes[1].dump();
  EXPECT_FALSE(path_exists(record_));
  EXPECT_FALSE(path_exists(folder() / ".git" / "rebase-merge"));
  EXPECT_EQ(git::trim_ascii(git(folder(), {"symbolic-ref", "HEAD"}).out), "refs/heads/main");
  EXPECT_EQ(log_subjects(folder()).front(), "our readme");
  EXPECT_EQ(read(folder() / "README.md"), "our transcripts\n");
  EXPECT_EQ(git(folder(), {"stash", "list"}).out, "");
  EXPECT_EQ(texts("2025-03-05"),
            (std::vector<std::string>{"today, committed", "uncommitted today", "held while the rebase stood"}));
}

// The user's own merge is never taken for a pull of ours: the pass refuses to pull as busy, notes
// nothing, and a start finds nothing to undo.
TEST_F(PullScene, AMergeOfTheUsersIsNeverRecordedAsOurs) {
  auto merge = git(folder(), {"merge", "--no-commit", "--no-ff", "-q", "FETCH_HEAD"}, false);
  ASSERT_TRUE(path_exists(folder() / ".git" / "MERGE_HEAD")) << merge.err;
  recording_engine(true).run_pass(PassRequest{PassRequest::Kind::RetryOnly, {}});
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_EQ(outcomes[0]["push_failures"].size(), 1u) << outcomes[0].dump();
  EXPECT_EQ(outcomes[0]["push_failures"][0]["problem"], "busy");
  EXPECT_FALSE(path_exists(record_));
  EXPECT_EQ(*git::recover_interrupted_pull(record_, *store_), false);
  EXPECT_TRUE(path_exists(folder() / ".git" / "MERGE_HEAD"));
}

}  // namespace
}  // namespace quorvel::test
