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
  if (!dir || !branch || !head || !upstream) {
    log::warn(kInterruptedPullLog, "git: {} cannot be read and is dropped", path.string());
    remove_pull_record(path);
    return std::optional<PullRecord>();
  }
  PullRecord record{*dir, *branch, *head, *upstream, str("stash"), {}};
  if (auto kept = j->find("kept_lines"); kept != j->end() && kept->is_object()) {
    for (const auto& [name, lines] : kept->items()) {
      if (!is_day_file_name(name) || !lines.is_array()) continue;
      for (const auto& line : lines) {
        if (line.is_string()) record.kept_lines[name].push_back(line.get<std::string>());
      }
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
  log::warn(kInterruptedPullLog, "git: a pull into {} was interrupted; putting {} back as it was", record->dir.string(),
            record->branch);
  TRY_VOID(drop_rebase_state(repo));

  // Lines the day files hold that none of the commits knows were written by the store while git's
  // state was left half-way (by a start that knew nothing of it): they are noted in the record
  // before anything is reset, so that a recovery cut short in turn loses none of them.
  std::vector<std::string> commits{record->head, record->upstream};
  if (record->stash) commits.push_back(*record->stash);
  TRY(std::string differing,
      git_output(repo, {"diff", "--name-only", "--relative", "-z", "--end-of-options", record->head, "--", "."}));
  bool noted = false;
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
      noted = true;
    });
  }
  if (noted) TRY_VOID(write_pull_record(path, *record));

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
      auto kept = run_in(repo, {"stash", "store", "-m", "Quorvel: changes set aside by an interrupted pull",
                                "--end-of-options", *record->stash});
      if (kept && kept->success) {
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
  remove_pull_record(path);
  return true;
}

}  // namespace quorvel::git
