#pragma once
// The questions git sync asks of the repository and the changes it makes there, each a fixed git
// command line run through the runner. Names that come from the settings or from the repository
// (remotes, refs) always follow "--end-of-options" or "--", so none of them is ever read as an
// option. Nothing here keeps state; any thread may call any operation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "git_sync/git_runner.h"
#include "git_sync/git_settings.h"

namespace quorvel::git {

// None when neither the folder nor a parent holds ".git", or git says it is no work tree; an
// error when git cannot run. `cancel` rides along in the handle.
Result<std::optional<GitRepo>> open_repo(const std::filesystem::path& folder,
                                         std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// The repository's top level lies above the folder (a home folder kept in git, say).
bool encloses(const GitRepo& repo);
// Whether git sync acts on the repository: one whose top level is the transcripts folder, or the
// enclosing repository the user chose in the settings.
bool sync_applies(const GitRepo& repo, const GitSettings& settings);

// Sees to it that git keeps the day files byte for byte whatever attributes a commit brings
// (a peer's .gitattributes asking for another encoding, line ends or a filter would have every
// checkout rewrite them): a line of the program's in the repository's own info/attributes, which
// outranks every .gitattributes, unsets for them every attribute that converts content. Appended
// once; nothing else in that file is touched.
Result<void> keep_day_files_verbatim(const GitRepo& repo);
// That line for day files below `prefix` (from the top level, with its trailing "/").
std::string verbatim_attributes_line(std::string_view prefix);

// "YYYY-MM-DD.jsonl" with a real date.
bool is_day_file_name(std::string_view name);
// The names of changed day files directly in the transcripts folder, in git's order.
Result<std::vector<std::string>> changed_day_files(const GitRepo& repo);
// The day files named in porcelain v1 -z output whose paths lie directly below `prefix`.
std::vector<std::string> day_files_in_status(std::string_view status, std::string_view prefix);

Result<bool> is_ignored(const GitRepo& repo, const std::string& file);
// Which of the files git ignores, asked in one run.
Result<std::set<std::string>> ignored_files(const GitRepo& repo, const std::vector<std::string>& files);
// True when a commit was made; false when the file has nothing staged.
Result<bool> commit_file(const GitRepo& repo, const std::string& file, const std::string& message);

struct FileCommit {
  std::string file;
  std::string message;
};
struct CommitReport {
  std::vector<bool> made;        // one a file, in order: whether a commit was made for it
  std::optional<Error> failure;  // the error that stopped the commits; later files made none
};
// commit_file of each file in order, each in a commit of its own on `branch` (checked out), with
// what git allows done once for all of them: one add, one look at which files have staged changes,
// and, where no commit hook would run and commits are not signed, one `git fast-import` for every
// commit, which then are what `git commit -- <file>` would have made.
CommitReport commit_files(const GitRepo& repo, const std::string& branch, const std::vector<FileCommit>& commits);

// A lock file of git's that every commit needs (index.lock, HEAD.lock, packed-refs.lock, the
// branch's own), older than `since`: no git run of this program can hold it, so a git that was
// killed left it, and every change to the repository fails until it goes. The first one found.
std::optional<std::filesystem::path> stale_lock(const GitRepo& repo, std::filesystem::file_time_type since,
                                                const std::optional<std::string>& branch);
// None on a detached HEAD.
Result<std::optional<std::string>> current_branch(const GitRepo& repo);
Result<std::vector<std::string>> local_branches(const GitRepo& repo);
Result<std::vector<std::string>> list_remotes(const GitRepo& repo);

struct Remote {
  std::string name;
  std::string url;
};
Result<std::vector<Remote>> remotes_with_urls(const GitRepo& repo);

// git's answers as they are read here; what a repository holds (paths, remote names and
// addresses) is anyone's, so each reader takes any bytes.
// The remotes of `git remote -v`, from their fetch lines.
std::vector<Remote> parse_remotes(std::string_view remote_v);
// The number `git rev-list --count` printed; 0 for anything else.
std::uint64_t parse_commit_count(std::string_view out);
// A file as `git diff --cached --raw` reports it: its new mode and blob, and the change's letter.
struct StagedFile {
  std::string mode;
  std::string blob;
  char status = 'M';
};
// Records ":<old mode> <new mode> <old blob> <new blob> <status>\0<path>\0" of "--raw -z", by path;
// reading stops at the first record of another form.
std::map<std::string, StagedFile> parse_raw_diff(std::string_view text);
// A path as git's fast-import reads it, quoted C-style.
std::string quoted_path(std::string_view path);

Result<std::vector<std::string>> conflicted_files(const GitRepo& repo);
std::uint64_t stash_count(const GitRepo& repo);
std::optional<std::filesystem::path> git_path(const GitRepo& repo, const std::string& name);
bool rebase_in_progress(const GitRepo& repo);
// The operation under way in the repository (the user's, or a rebase of ours cut short), as a
// sentence names it: "a merge", "a cherry-pick", "a revert", "a rebase", "a bisect"; none when
// there is none.
std::optional<std::string> operation_in_progress(const GitRepo& repo);
inline constexpr std::string_view kBusyDetail = "a rebase, merge or cherry-pick is already in progress";
void abort_rebase(const GitRepo& repo);
// Aborts a rebase in progress; a rebase someone else finished (an agent whose work was refused)
// is undone by moving the branch back to `before`, keeping uncommitted changes.
void undo_rebase(const GitRepo& repo, const std::string& before);
Result<std::uint64_t> count_commits(const GitRepo& repo, const std::string& from, const std::string& to);
// The commits on HEAD that the remote's tracking branch of `branch` lacks, as this repository last
// heard from the remote (a push that went through moves that branch); none when it has no such
// tracking branch, and 0 when HEAD has no commit yet.
Result<std::optional<std::uint64_t>> unpushed_commits(const GitRepo& repo, const std::string& remote,
                                                      const std::string& branch);
// The usable remotes of the repository that `rule` pushes to, in git's order: names beginning with
// "-" (which git would read as options) are left out with a warning.
Result<std::vector<std::string>> push_remotes(const GitRepo& repo, const PushRule& rule);
Result<std::string> resolve_commit(const GitRepo& repo, const std::string& ref);

struct RebaseFinished {};
struct RebaseConflicts {
  std::string detail;
};
using RebaseOutcome = std::variant<RebaseFinished, RebaseConflicts>;
std::expected<RebaseOutcome, GitFailure> rebase_onto(const GitRepo& repo, const std::string& upstream);

Result<bool> has_conflict_markers(const GitRepo& repo, const std::string& a, const std::string& b);
Result<void> run_git_init(const std::filesystem::path& folder);
Result<void> remote_add(const GitRepo& repo, const std::string& name, const std::string& url);
Result<void> remote_set_url(const GitRepo& repo, const std::string& name, const std::string& url);
Result<void> remote_remove(const GitRepo& repo, const std::string& name);

// The checks before a remote is added, changed or removed.
Result<void> validate_remote_name(std::string_view name);
Result<void> validate_remote_url(std::string_view url);

}  // namespace quorvel::git
