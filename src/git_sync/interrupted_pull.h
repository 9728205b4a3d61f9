#pragma once
// A pull of git sync cut short in the middle of its rebase (the program killed, the power gone).
// git's own rebase state then holds acknowledged transcript lines (the commits being replayed, the
// uncommitted changes `rebase --autostash` set aside), HEAD is detached, and a plain
// `git rebase --abort` fails once the store has written the day file again. So before a pass
// starts a rebase it writes a record of it in the data folder (git-pull.json): the repository, the
// branch, HEAD before the rebase, the commit it rebases onto and its own copy of the uncommitted
// changes (`git stash create`). While that record exists the rebase may be ours, and the next
// start, or the next pass, undoes it, but only while the repository is still as the rebase left
// it: git's rebase state names the same branch, HEAD and upstream, and HEAD is on the branch where
// it was or detached on top of the upstream. Then git's rebase state goes, HEAD is back on the
// branch as the branch stands, the set-aside changes are applied again, conflict markers in day
// files are mended, and every line the day files held that no commit knows (lines the store wrote
// meanwhile) is kept. Whatever else was uncommitted (the user's own edits since the crash) is kept
// in a stash entry named for the program before anything is reset, and put back where it goes
// back unchanged. When the user has already dealt with the rebase (aborted it, moved HEAD), nothing
// is reset: the record goes and only the day files are mended. The pass that follows pushes again.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/store.h"

namespace quorvel::git {

inline constexpr const char* kPullRecordFile = "git-pull.json";

struct PullRecord {
  std::filesystem::path dir;  // the transcripts folder
  std::string branch;
  std::string head;                  // HEAD before the rebase
  std::string upstream;              // the commit the rebase goes onto
  std::optional<std::string> stash;  // the uncommitted changes; none when there were none
  // Lines of day files that no commit knows, noted by a recovery before it resets anything.
  std::map<std::string, std::vector<std::string>> kept_lines;
  // A recovery has begun to undo the rebase: git's rebase state may be gone by its own hand.
  bool undoing = false;
  // The stash commits (in the stash list) of what was uncommitted when a recovery began undoing.
  std::vector<std::string> kept_changes;
};

// The message of the stash entries that keep uncommitted changes before a recovery resets.
inline constexpr std::string_view kKeptChangesMessage =
    "Quorvel: uncommitted changes kept while undoing an interrupted pull";

// Written and flushed before the rebase begins; removed once it is finished or undone.
Result<void> write_pull_record(const std::filesystem::path& path, const PullRecord& record);
// None when there is no record (or none that can be read: a record torn by the crash was being
// written, so no rebase had begun).
Result<std::optional<PullRecord>> read_pull_record(const std::filesystem::path& path);
void remove_pull_record(const std::filesystem::path& path);

// Undoes the pull the record at `path` describes, holding the store's writes meanwhile, and removes
// the record. True when there was one; an error (git cannot run, the repository refuses) leaves the
// record for the next try.
Result<bool> recover_interrupted_pull(const std::filesystem::path& path, Store& store,
                                      std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

}  // namespace quorvel::git
