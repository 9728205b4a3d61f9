#pragma once
// Transcript lines that only a stash holds. The user's own `git stash`, or the autostash of a
// rebase or merge of theirs, takes the day files' uncommitted lines out of the work tree, and
// when the stash does not go back (the store has written the file again meanwhile) they stay
// there: acknowledged lines the transcript no longer shows. What finds them names where they are,
// so that the report the user reads can send them to `git stash list`.
//
// Only reads: nothing here changes the stash, the work tree or git's state.

#include <set>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "git_sync/git_runner.h"

namespace quorvel::git {

struct StashedLines {
  // Where the lines are, as the user finds them: the autostash of an operation in progress,
  // then the stash entries ("stash@{2}").
  std::vector<std::string> places;
  std::set<LocalDate> days;
  bool empty() const { return places.empty(); }
};

// The autostash of an operation in progress and the stash entries (the first kMaxStashesLooked)
// that hold lines of the folder's day files which the day files themselves lack.
StashedLines stashed_day_lines(const GitRepo& repo);
inline constexpr std::size_t kMaxStashesLooked = 20;

// The sentence that tells where such lines are and points to `git stash list`; empty when none.
std::string stashed_lines_note(const StashedLines& stashed);

}  // namespace quorvel::git
