// Repository operations against a real work tree.

#include "git_sync/git_fixture.h"
#include "git_sync/git_repo.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::git;

class RepoOps : public GitFixture {
 protected:
  GitRepo open(const fs::path& dir) {
    auto repo = open_repo(dir);
    EXPECT_TRUE(repo && *repo) << (repo ? "none" : repo.error().what());
    return repo && *repo ? **repo : GitRepo{};
  }
};

TEST_F(RepoOps, OpenFindsTheWorkTreeAndItsPrefix) {
  fs::create_directories(folder() / "sub");
  GitRepo top = open(folder());
  EXPECT_EQ(top.prefix, "");
  EXPECT_EQ(fs::path(top.root), fs::canonical(folder()));
  EXPECT_EQ(open(folder() / "sub").prefix, "sub/");

  // A ".git" file, as a linked work tree has, ends the walk too.
  fs::path linked = tmp_.path() / "linked";
  git(folder(), {"worktree", "add", "-q", "-b", "side", linked.string()});
  EXPECT_TRUE(fs::is_regular_file(linked / ".git"));
  EXPECT_EQ(open(linked).prefix, "");

  // No ".git" anywhere above: none, without running git (no git on PATH proves it).
  TempDir plain;
  ScopedEnv no_git;
  no_git.set("PATH", "/nonexistent");
  auto none = open_repo(plain.path());
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_FALSE(*none);
}

TEST_F(RepoOps, CommitsOnlyWhatChangedAndReadsTheBranch) {
  GitRepo repo = open(folder());
  write_day("2025-03-01", {"a"});
  auto first = commit_file(repo, "2025-03-01.jsonl", "one");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_TRUE(*first);
  auto again = commit_file(repo, "2025-03-01.jsonl", "two");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(log_subjects(folder()).front(), "one");

  EXPECT_EQ(current_branch(repo).value(), "main");
  git(folder(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(current_branch(repo).value(), std::nullopt);
  EXPECT_EQ(count_commits(repo, "HEAD~1", "HEAD").value(), 1u);
  EXPECT_FALSE(resolve_commit(repo, "no-such-ref"));
}

TEST_F(RepoOps, RebaseRefusesWhileAMergeIsInProgressAndLeavesItsOwnConflictForTheCaller) {
  GitRepo repo = open(folder());
  write_day("2025-03-01", {"base"});
  commit_all(folder(), "base");
  git(folder(), {"checkout", "-q", "-b", "theirs"});
  write_day("2025-03-01", {"base", "theirs"});
  commit_all(folder(), "theirs");
  git(folder(), {"checkout", "-q", "main"});
  write_day("2025-03-01", {"base", "ours"});
  commit_all(folder(), "ours");

  write_file_atomic(folder() / ".git" / "MERGE_HEAD", git(folder(), {"rev-parse", "theirs"}).out).value();
  auto busy = rebase_onto(repo, "theirs");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().problem, PushProblem::Busy);
  EXPECT_EQ(busy.error().detail, "a rebase, merge or cherry-pick is already in progress");
  EXPECT_EQ(log_subjects(folder()).front(), "ours");
  fs::remove(folder() / ".git" / "MERGE_HEAD");

  auto stopped = rebase_onto(repo, "theirs");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(std::holds_alternative<RebaseConflicts>(*stopped));
  EXPECT_NE(std::get<RebaseConflicts>(*stopped).detail.find("CONFLICT"), std::string::npos);
  EXPECT_TRUE(rebase_in_progress(repo));
  EXPECT_EQ(conflicted_files(repo).value(), std::vector<std::string>{"2025-03-01.jsonl"});
  abort_rebase(repo);
  EXPECT_FALSE(rebase_in_progress(repo));
  EXPECT_EQ(log_subjects(folder()).front(), "ours");
}

TEST_F(RepoOps, RemotesAreListedInGitsOrderWithTheirFetchUrls) {
  GitRepo repo = open(folder());
  ASSERT_TRUE(remote_add(repo, "origin", "/srv/origin.git"));
  ASSERT_TRUE(remote_add(repo, "backup", "/srv/backup.git"));
  git(folder(), {"remote", "set-url", "--push", "origin", "/srv/push-only.git"});
  auto remotes = remotes_with_urls(repo);
  ASSERT_TRUE(remotes);
  ASSERT_EQ(remotes->size(), 2u);
  EXPECT_EQ((*remotes)[0].name, "backup");
  EXPECT_EQ((*remotes)[1].url, "/srv/origin.git");
  EXPECT_EQ(list_remotes(repo).value(), (std::vector<std::string>{"backup", "origin"}));
  auto removed = remote_remove(repo, "nowhere");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().what(), "error: No such remote: 'nowhere'");
}

}  // namespace
}  // namespace quorvel::test
