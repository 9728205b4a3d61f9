#include "git_sync/interrupted_pull.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "git_sync/day_file_repair.h"
#include "git_sync/git_repo.h"
#include "git_sync/held_writes.h"
#include "store/day_file.h"

namespace quorvel::git {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kInterruptedPullLog = "quorvel_lib::git_sync::engine";

// git's rebase state goes; the changes it set aside are in the record already.
Result<void> drop_rebase_state(const GitRepo& repo) {
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    auto state = git_path(repo, name);
    if (!state || !entry_exists(*state)) continue;
    std::error_code ec;
    fs::remove(*state / "autostash", ec);
    // A state cut short before git wrote all of it is no rebase to git: then it goes by hand.
    (void)run_in(repo, {"rebase", "--quit"});
    if (entry_exists(*state)) fs::remove_all(*state, ec);
    if (ec) return fail(Error(fmt::format("could not remove {}", state->string()), Error(fs_error_text(ec))));
  }
  return {};
}

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// git's state of a rebase in progress, if there is one.
std::optional<fs::path> rebase_state(const GitRepo& repo) {
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    if (auto state = git_path(repo, name); state && entry_exists(*state)) return state;
  }
  return std::nullopt;
}

// The rebase state names what the record does. A file git had not written yet when it was stopped
// says nothing either way.
bool state_is_ours(const fs::path& state, const PullRecord& record) {
  const std::pair<const char*, std::string> expected[] = {
      {"head-name", "refs/heads/" + record.branch}, {"orig-head", record.head}, {"onto", record.upstream}};
  for (const auto& [name, want] : expected) {
    auto text = read_file_if_present(state / name);
    if (!text) return false;
    if (*text && trim_ascii(**text) != want) return false;
  }
  return true;
}

// HEAD is where the rebase the record describes leaves it: on the branch as it stood (the rebase
// had not begun its checkout) or as the rebase moved it (it was stopped after that, before it
// removed its state), or detached on top of the upstream (its own checkout and the commits it
// replayed).
bool head_as_left(const GitRepo& repo, const PullRecord& record) {
  auto symbolic = run_in(repo, {"symbolic-ref", "-q", "HEAD"});
  if (!symbolic) return false;
  if (symbolic->success) {
    if (trim_ascii(symbolic->out) != "refs/heads/" + record.branch) return false;
    auto head = resolve_commit(repo, "HEAD");
    if (head && *head == record.head) return true;
  }
  auto on_top = run_in(repo, {"merge-base", "--is-ancestor", record.upstream, "HEAD"});
  return on_top && on_top->success;
}

// Conflict markers mended in the changed day files, and the lines a recovery noted put back.
Result<void> mend_day_files(const GitRepo& repo, const PullRecord& record) {
  TRY(std::vector<std::string> changed, changed_day_files(repo));
  for (const auto& name : changed) TRY_VOID(repair_day_file(record.dir / name));
  for (const auto& [name, lines] : record.kept_lines) TRY_VOID(merge_into_day_file(record.dir / name, lines));
  return {};
}

// The paths (from the top level) two commits differ in.
Result<std::set<std::string>> differing_paths(const GitRepo& top, const std::string& from, const std::string& to) {
  TRY(std::string names, git_output(top, {"diff", "--name-only", "-z", "--no-renames", from, to, "--"}));
  std::set<std::string> paths;
  for (auto name : split_nul(names)) paths.emplace(name);
  return paths;
}

// Puts back into the work tree what the user changed since the rebase left HEAD (the stash commit
// `kept`, made then), for every file that HEAD, back on the branch, has as it was then: the
// user's edit then lies on the file as it stands. Day files are left out (their lines come back on their
// own), and so are files whose content is what one of the commits holds (a checkout the crash cut
// short wrote them, not the user), and files the rebase had stopped on (`conflicted`: their markers
// are the undone rebase's). True when nothing of the user's is left only in the stash.
Result<bool> restore_kept_changes(const GitRepo& repo, const PullRecord& record, const std::string& kept,
                                  const std::set<std::string>& conflicted) {
  GitRepo top = repo;
  top.dir = repo.root;
  const std::string left = kept + "^1";
  TRY(std::set<std::string> edited, differing_paths(top, left, kept));
  TRY(std::set<std::string> from_branch, differing_paths(top, record.head, kept));
  TRY(std::set<std::string> from_upstream, differing_paths(top, record.upstream, kept));
  TRY(std::set<std::string> moved, differing_paths(top, "HEAD", left));
  std::vector<std::string> restore;
  bool all = true;
  for (const auto& path : edited) {
    const std::string_view in_folder = std::string_view(path).substr(std::min(path.size(), repo.prefix.size()));
    const bool day_file = path.starts_with(repo.prefix) && in_folder.find('/') == std::string_view::npos &&
                          is_day_file_name(in_folder);
    if (day_file || conflicted.contains(path) || !from_branch.contains(path) || !from_upstream.contains(path)) continue;
    if (moved.contains(path)) {
      all = false;
    } else {
      restore.push_back(path);
    }
  }
  if (!restore.empty()) {
    std::vector<std::string> args{"--literal-pathspecs", "restore", "--source=" + kept, "--worktree", "--"};
    args.insert(args.end(), restore.begin(), restore.end());
    TRY_VOID(git_output(top, args));
  }
  return all;
}

struct KeptChanges {
  std::optional<std::string> stash;  // none when nothing was uncommitted
  std::set<std::string> conflicted;  // the paths the rebase had stopped on, from the top level
};

// Keeps every uncommitted change in a stash entry of the program's before a reset.
Result<KeptChanges> keep_uncommitted(const GitRepo& repo) {
  KeptChanges kept;
  // A stash cannot be made of an index with conflicts (a rebase stopped on them); the files as
  // they stand are what is kept.
  TRY(std::vector<std::string> conflicted, conflicted_files(repo));
  kept.conflicted.insert(conflicted.begin(), conflicted.end());
  if (!conflicted.empty()) TRY_VOID(git_output(repo, {"reset", "--quiet"}));
  TRY(std::string made, git_output(repo, {"stash", "create"}));
  const std::string id(trim_ascii(made));
  if (id.empty()) return kept;
  TRY_VOID(git_output(repo, {"stash", "store", "-m", std::string(kKeptChangesMessage), id}));
  kept.stash = id;
  return kept;
}

// Takes the program's stash entry `kept` out of the stash list, if it is still there.
void drop_kept(const GitRepo& repo, const std::string& kept) {
  auto listed = run_listing(repo, {"stash", "list", "--format=%H"});
  if (!listed || !listed->success) return;
  const auto hashes = trimmed_lines(listed->out);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] != kept) continue;
    if (auto dropped = git_output(repo, {"stash", "drop", "--quiet", fmt::format("stash@{{{}}}", i)}); !dropped) {
      log::warn(kInterruptedPullLog, "git: could not drop the stash entry {}: {}", kept, dropped.error().what());
    }
    return;
  }
}

// The lines of a day file in each of the commits, as far as they have the file.
std::set<std::string> lines_in_commits(const GitRepo& repo, const std::string& name,
                                       const std::vector<std::string>& commits) {
  std::set<std::string> lines;
  for (const auto& commit : commits) {
    auto shown = run_listing(repo, {"show", "--end-of-options", commit + ":./" + name});
    if (!shown || !shown->success) continue;
    split_day_lines(shown->out, [&lines](std::string_view raw) { lines.emplace(line_content(raw)); });
  }
  return lines;
}

}  // namespace

Result<void> write_pull_record(const fs::path& path, const PullRecord& record) {
  Json j = Json::object();
  j["dir"] = record.dir.string();
  j["branch"] = record.branch;
  j["head"] = record.head;
  j["upstream"] = record.upstream;
  j["stash"] = record.stash ? Json(*record.stash) : Json(nullptr);
  Json kept = Json::object();
  for (const auto& [name, lines] : record.kept_lines) kept[name] = lines;
  j["kept_lines"] = std::move(kept);
  j["undoing"] = record.undoing;
  j["kept_changes"] = record.kept_changes;
  return write_file_atomic(path, json::compact(j));
}

Result<std::optional<PullRecord>> read_pull_record(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (!path_exists(path)) return std::optional<PullRecord>();
    return fail(text.error());
  }
  auto j = json::parse_strict(*text);
  const auto str = [&](const char* key) -> std::optional<std::string> {
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  };
  auto dir = str("dir");
  auto branch = str("branch");
  auto head = str("head");
  auto upstream = str("upstream");
  auto stash = str("stash");
  // The ids go to git as they are: only ids are taken.
  if (!dir || !branch || !head || !upstream || !is_object_id(*head) || !is_object_id(*upstream) ||
      (stash && !is_object_id(*stash))) {
    log::warn(kInterruptedPullLog, "git: {} cannot be read and is dropped", path.string());
    remove_pull_record(path);
    return std::optional<PullRecord>();
  }
  PullRecord record{*dir, *branch, *head, *upstream, stash, {}};
  if (auto kept = j->find("kept_lines"); kept != j->end() && kept->is_object()) {
    for (const auto& [name, lines] : kept->items()) {
      if (!is_day_file_name(name) || !lines.is_array()) continue;
      for (const auto& line : lines) {
        if (line.is_string()) record.kept_lines[name].push_back(line.get<std::string>());
      }
    }
  }
  if (auto undoing = j->find("undoing"); undoing != j->end() && undoing->is_boolean()) record.undoing = undoing->get<bool>();
  if (auto kept = j->find("kept_changes"); kept != j->end() && kept->is_array()) {
    for (const auto& id : *kept) {
      if (id.is_string() && is_object_id(id.get<std::string>())) record.kept_changes.push_back(id.get<std::string>());
    }
  }
  return std::optional<PullRecord>(std::move(record));
}

void remove_pull_record(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log::warn(kInterruptedPullLog, "git: could not remove {}: {}", path.string(), fs_error_text(ec));
}

Result<bool> recover_interrupted_pull(const fs::path& path, Store& store,
                                      std::shared_ptr<const std::atomic<bool>> cancel) {
  TRY(std::optional<PullRecord> record, read_pull_record(path));
  if (!record) return false;
  HeldWrites hold(store);
  TRY(std::optional<GitRepo> opened, open_repo(record->dir, std::move(cancel)));
  if (!opened) {
    log::warn(kInterruptedPullLog, "git: {} is no longer in a repository; its interrupted pull is forgotten",
              record->dir.string());
    remove_pull_record(path);
    return true;
  }
  const GitRepo& repo = *opened;
  TRY_VOID(keep_day_files_verbatim(repo));

  // Only the rebase the record describes is undone, and only while HEAD is where it left it. A
  // rebase the user has aborted or finished, a branch they switched to, are theirs: nothing is
  // reset, and the day files are only mended.
  const auto state = rebase_state(repo);
  const bool ours = (record->undoing || (state && state_is_ours(*state, *record))) && head_as_left(repo, *record);
  if (!ours) {
    if (state) {
      log::warn(kInterruptedPullLog, "git: the rebase in progress in {} is not the pull Quorvel left; it is left to you",
                repo.root);
    } else {
      log::info(kInterruptedPullLog, "git: the pull into {} that was cut short left nothing to undo", record->dir.string());
    }
    TRY_VOID(mend_day_files(repo, *record));
    remove_pull_record(path);
    return true;
  }
  log::warn(kInterruptedPullLog, "git: a pull into {} was interrupted; putting {} back as it was", record->dir.string(),
            record->branch);

  // Lines the day files hold that none of the commits knows were written by the store while git's
  // state was left half-way (by a start that knew nothing of it): they are noted in the record
  // before anything is reset, so that a recovery cut short in turn loses none of them. The same
  // for everything else uncommitted, which goes into a stash entry first.
  std::vector<std::string> commits{record->head, record->upstream};
  if (record->stash) commits.push_back(*record->stash);
  TRY(std::string differing,
      git_output(repo, {"diff", "--name-only", "--relative", "-z", "--end-of-options", record->head, "--", "."}));
  for (auto name : split_nul(differing)) {
    if (!is_day_file_name(name)) continue;
    auto text = read_file(record->dir / name);
    if (!text) continue;
    const auto known = lines_in_commits(repo, std::string(name), commits);
    auto& kept = record->kept_lines[std::string(name)];
    split_day_lines(*text, [&](std::string_view raw) {
      const std::string line(raw);
      if (known.contains(std::string(line_content(raw))) || std::find(kept.begin(), kept.end(), line) != kept.end()) return;
      kept.push_back(line);
    });
  }
  std::erase_if(record->kept_lines, [](const auto& entry) { return entry.second.empty(); });
  TRY(KeptChanges kept, keep_uncommitted(repo));
  if (kept.stash) record->kept_changes.push_back(*kept.stash);
  record->undoing = true;
  TRY_VOID(write_pull_record(path, *record));
  TRY_VOID(drop_rebase_state(repo));

  // The branch itself moves only when a rebase has finished, so it holds either this machine's
  // commits as they were or all of them rebased: HEAD goes back onto it as it stands.
  TRY_VOID(git_output(repo, {"symbolic-ref", "HEAD", "refs/heads/" + record->branch}));
  TRY_VOID(git_output(repo, {"reset", "--hard", "--quiet"}));
  bool conflicted = false;
  if (record->stash) {
    TRY(GitOutput applied, run_in(repo, {"stash", "apply", "--quiet", "--end-of-options", *record->stash}));
    if (!applied.success) {
      conflicted = true;
      // As `rebase --autostash` does when its changes do not go back cleanly: they stay safe in the
      // stash list for the user.
      auto stored = run_in(repo, {"stash", "store", "-m", "Quorvel: changes set aside by an interrupted pull",
                                  "--end-of-options", *record->stash});
      if (stored && stored->success) {
        log::warn(kInterruptedPullLog, "git: the changes set aside by the interrupted pull did not apply cleanly; they are in git stash");
      } else {
        log::error(kInterruptedPullLog, "git: the changes set aside by the interrupted pull could not be applied ({}); they are in commit {}",
                   error_text(applied.err, applied.out), *record->stash);
      }
    }
  }
  TRY(std::vector<std::string> changed, changed_day_files(repo));
  for (const auto& name : changed) TRY_VOID(repair_day_file(record->dir / name));
  // Unmerged entries would refuse every later commit.
  if (conflicted) TRY_VOID(git_output(repo, {"reset", "--quiet"}));
  for (const auto& [name, lines] : record->kept_lines) TRY_VOID(merge_into_day_file(record->dir / name, lines));
  for (const auto& changes : record->kept_changes) {
    TRY(bool restored, restore_kept_changes(repo, *record, changes,
                                            changes == kept.stash ? kept.conflicted : std::set<std::string>()));
    if (restored) {
      drop_kept(repo, changes);
    } else {
      log::warn(kInterruptedPullLog,
                "git: some uncommitted changes in {} did not go back onto {} unchanged; they are in git stash as \"{}\"",
                repo.root, record->branch, kKeptChangesMessage);
    }
  }
  remove_pull_record(path);
  return true;
}

}  // namespace quorvel::git
