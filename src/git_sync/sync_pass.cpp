// One sync pass: commit the day files that are due, push them, pull a remote that moved on.

#include <algorithm>

#include "common/files.h"
#include "common/log.h"
#include "common/unicode_text.h"
#include "git_sync/conflict_handoff.h"
#include "git_sync/day_file_repair.h"
#include "git_sync/git_engine.h"
#include "git_sync/held_writes.h"
#include "git_sync/interrupted_pull.h"
#include "git_sync/stashed_lines.h"

namespace quorvel::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSyncPassLog = "quorvel_lib::git_sync::engine";

struct PendingCommit {
  std::string file;
  LocalDate day;
  std::string message;
};

// Mends the changed day files that hold conflict markers; the store must be holding its writes.
// Answers the names of the files it mended.
std::vector<std::string> mend_day_files(const GitRepo& repo) {
  std::vector<std::string> mended;
  auto changed = changed_day_files(repo);
  if (!changed) {
    log::warn(kSyncPassLog, "git: could not look for conflict markers: {}", changed.error().what());
    return mended;
  }
  for (const auto& name : *changed) {
    auto repaired = repair_day_file(repo.dir / name);
    if (!repaired) {
      log::error(kSyncPassLog, "git: {} holds conflict markers and could not be mended: {}", name,
                 repaired.error().what());
    } else if (*repaired) {
      log::warn(kSyncPassLog, "git: {} held conflict markers; both sides' lines are kept", name);
      mended.push_back(name);
    }
  }
  return mended;
}

// A pull refused because an operation of the user's is under way, saying where transcript lines
// are that only a stash or its autostash holds meanwhile.
GitFailure busy_failure(const GitRepo& repo, const std::string& operation) {
  std::string detail = fmt::format("{} is already in progress", operation);
  if (auto note = stashed_lines_note(stashed_day_lines(repo)); !note.empty()) detail += ". " + note;
  return GitFailure{std::move(detail), PushProblem::Busy};
}

// Conflict markers, or a half line at the end: what is mended before a day file is committed.
bool needs_mending(const fs::path& path) {
  auto text = read_file(path);
  return text && (has_marker_lines(*text) || has_torn_last_line(*text));
}

}  // namespace

std::optional<std::string> GitSyncEngine::stale_lock_report(const GitRepo& repo,
                                                             const std::optional<std::string>& branch) const {
  auto lock = stale_lock(repo, started_, branch);
  if (!lock) return std::nullopt;
  return fmt::format(
      "{} was left behind by a git that was stopped before Quorvel started, and keeps every git from changing "
      "the repository. Make sure no git is running in {}, then delete that file.",
      lock->string(), repo.root);
}

void GitSyncEngine::run_pass(PassRequest request) {
  const GitSettings settings = this->settings();
  std::lock_guard resolver_lock(resolver_mutex_);
  if (request.kind == PassRequest::Kind::DayEnd && !settings.commit_day_end) request.kind = PassRequest::Kind::RetryOnly;

  auto warn = [](const Error& e) { log::warn(kSyncPassLog, "git: {}", e.what()); };
  std::optional<Error> unrecovered;
  if (!options_.pull_record.empty()) {
    auto recovered = recover_interrupted_pull(options_.pull_record, *store_, cancel_);
    if (!recovered) {
      log::error(kSyncPassLog, "git: could not undo a pull that was interrupted: {}", recovered.error().what());
      unrecovered = std::move(recovered.error());
    } else if (*recovered) {
      // Its push never happened: this pass makes it.
      retry_ = true;
    }
  }
  auto opened = open_repo(store_->storage_location(), cancel_);
  if (!opened) return warn(opened.error());
  if (!*opened) return;
  const GitRepo repo = std::move(**opened);
  // A folder that only lies inside someone's repository is not given to git sync by that.
  if (!sync_applies(repo, settings)) return;
  if (auto kept = keep_day_files_verbatim(repo); !kept) return warn(kept.error());
  const DateTime now = options_.clock->local_now();
  // Told where the user sees it: until the pull is undone the repository is not the user's.
  if (unrecovered) {
    GitOutcome outcome;
    outcome.at = now;
    outcome.kind = OutcomeKind::CommitFailed;
    outcome.detail = stale_lock_report(repo, std::nullopt).value_or(unrecovered->context("could not undo a git pull that was cut short").what());
    publish(std::move(outcome));
    return;
  }

  std::vector<PendingCommit> pending;
  if (request.kind != PassRequest::Kind::RetryOnly) {
    auto changed = changed_day_files(repo);
    if (!changed) return warn(changed.error());
    for (const auto& file : *changed) {
      if (!is_day_file_name(file)) continue;
      LocalDate day = *parse_date(std::string_view(file).substr(0, 10));
      std::string message;
      if (request.kind == PassRequest::Kind::DayEnd) {
        if (!day_has_ended(day, now)) continue;
        std::vector<std::string> titles;
        if (auto spans = store_->day_spans(day)) {
          for (const auto& span : *spans) titles.push_back(span.title);
        }
        message = day_message(template_for(settings.messages, CommitTrigger::DayEnd), day, titles);
      } else {
        auto group = request.groups.find(day);
        if (group == request.groups.end()) continue;
        message = changes_message(settings.messages, day, group->second);
      }
      pending.push_back(PendingCommit{file, day, std::move(message)});
    }
    std::vector<std::string> names;
    for (const auto& commit : pending) names.push_back(commit.file);
    auto ignored = ignored_files(repo, names);
    if (!ignored) return warn(ignored.error());
    std::erase_if(pending, [&](const PendingCommit& c) { return ignored->contains(c.file); });
  }

  const bool pushing = settings.push.kind != PushRule::Kind::Off;
  bool force_push = retry_.load() && pushing;
  // A periodic check also looks for commits a push still owes (one that failed before a restart,
  // a run that ended before it pushed).
  const bool periodic = request.kind != PassRequest::Kind::Changes;
  if (pending.empty() && !force_push && !(periodic && pushing)) return;
  std::stable_sort(pending.begin(), pending.end(),
                   [](const PendingCommit& a, const PendingCommit& b) { return a.day < b.day; });

  // A merge, cherry-pick, revert, rebase or bisect of the user's owns the index and HEAD until it
  // ends: a commit would land in the middle of it (git commit refuses a partial commit there; a
  // commit made by fast-import would not).
  if (!pending.empty()) {
    if (auto operation = operation_in_progress(repo)) {
      GitOutcome outcome;
      outcome.at = now;
      outcome.kind = OutcomeKind::CommitFailed;
      auto branch = current_branch(repo);
      if (branch) outcome.branch = *branch;
      outcome.detail = fmt::format(
          "Quorvel did not commit: {} is in progress in {}. Once it is finished or aborted, Quorvel commits again.",
          *operation, repo.root);
      if (auto note = stashed_lines_note(stashed_day_lines(repo)); !note.empty()) *outcome.detail += " " + note;
      publish(std::move(outcome));
      return;
    }
  }
  auto branch = current_branch(repo);
  if (!branch) return warn(branch.error());
  auto locals = local_branches(repo);
  if (!locals) return warn(locals.error());

  GitOutcome outcome;
  outcome.at = now;
  outcome.branch = *branch;
  if (!*branch || !branch_allowed(settings.branches, **branch, *locals)) {
    if (!pending.empty()) {
      outcome.kind = OutcomeKind::WrongBranch;
      publish(std::move(outcome));
    }
    return;
  }
  const std::string& on = **branch;
  if (pending.empty() && !force_push) {
    force_push = push_owed(repo, on, settings);
    if (!force_push) return;
  }

  std::optional<OutcomeKind> kind;
  if (!pending.empty()) {
    if (auto stale = stale_lock_report(repo, on)) {
      outcome.kind = OutcomeKind::CommitFailed;
      outcome.detail = std::move(stale);
      publish(std::move(outcome));
      return;
    }
    // A day file with conflict markers is mended before it is committed, never committed as it is;
    // the part of a line a crash or a full disk left at its end is not committed (nor pushed) either.
    if (std::any_of(pending.begin(), pending.end(),
                    [&](const PendingCommit& c) { return needs_mending(repo.dir / c.file); })) {
      HeldWrites hold(*store_);
      for (const auto& commit : pending) {
        auto cut = cut_torn_last_line(repo.dir / commit.file);
        if (!cut) {
          log::error(kSyncPassLog, "git: could not cut the half line off the end of {}: {}", commit.file, cut.error().what());
        } else if (*cut > 0) {
          log::warn(kSyncPassLog, "git: {} ended in {} bytes of a line cut short; they are not committed", commit.file, *cut);
        }
      }
      mend_day_files(repo);
    }
    std::vector<FileCommit> commits;
    for (const auto& commit : pending) commits.push_back(FileCommit{commit.file, commit.message});
    auto committed = commit_files(repo, on, commits);
    for (std::size_t i = 0; i < committed.made.size(); ++i) {
      if (committed.made[i]) outcome.days.push_back(format_date(pending[i].day));
    }
    if (committed.failure) {
      kind = OutcomeKind::CommitFailed;
      outcome.detail = committed.failure->what();
    }
  }

  if (!kind) {
    if (outcome.days.empty() && !force_push) return;
    auto targets = push_remotes(repo, settings.push);
    if (!targets) return warn(targets.error());
    auto trimmed_prompt = settings.conflicts.prompt ? trim_white_space(*settings.conflicts.prompt) : std::string_view();
    const std::string prompt = trimmed_prompt.empty() ? std::string(kDefaultConflictPrompt) : std::string(trimmed_prompt);
    for (const auto& remote : *targets) push_to(repo, remote, on, settings, prompt, outcome);
  }

  if (!kind) {
    kind = !outcome.push_failures.empty() ? OutcomeKind::PushFailed
           : outcome.days.empty()         ? OutcomeKind::Pushed
                                          : OutcomeKind::Committed;
  }
  outcome.kind = *kind;
  publish(std::move(outcome));
}

bool GitSyncEngine::push_owed(const GitRepo& repo, const std::string& branch, const GitSettings& settings) {
  auto targets = push_remotes(repo, settings.push);
  if (!targets) {
    log::warn(kSyncPassLog, "git: {}", targets.error().what());
    return false;
  }
  for (const auto& remote : *targets) {
    auto unpushed = unpushed_commits(repo, remote, branch);
    if (!unpushed) {
      log::warn(kSyncPassLog, "git: {}", unpushed.error().what());
      return false;
    }
    if (*unpushed) {
      if (**unpushed > 0) return true;
      continue;
    }
    // Nothing heard from that remote yet: its branch as it stands now. A remote that cannot be
    // reached, or lacks the branch, is pushed to, and the push says how that went.
    if (!git_net(repo, {"fetch", "--quiet", "--end-of-options", remote, branch})) return true;
    auto fetched = resolve_commit(repo, "FETCH_HEAD");
    if (!fetched) return true;
    auto ahead = count_commits(repo, *fetched, "HEAD");
    if (!ahead || *ahead > 0) return true;
  }
  return false;
}

void GitSyncEngine::push_to(const GitRepo& repo, const std::string& remote, const std::string& branch,
                            const GitSettings& settings, const std::string& prompt, GitOutcome& outcome) {
  auto record = [&](GitFailure failure) {
    log::warn(kSyncPassLog, "git: push to {} failed: {}", remote, failure.text());
    outcome.push_failures.push_back(PushFailure{remote, failure.problem, std::move(failure.detail)});
  };
  const std::vector<std::string> push{"push", "--quiet", "--end-of-options", remote, branch};
  auto pushed = git_net(repo, push);
  if (pushed) {
    outcome.pushed.push_back(remote);
    return;
  }
  if (pushed.error().problem != PushProblem::Diverged) return record(std::move(pushed.error()));

  log::info(kSyncPassLog, "git: {} has commits {} lacks, pulling them in first", remote, branch);
  if (auto fetched = git_net(repo, {"fetch", "--quiet", "--end-of-options", remote, branch}); !fetched) {
    return record(std::move(fetched.error()));
  }
  auto upstream = resolve_commit(repo, "FETCH_HEAD");
  if (!upstream) return record(GitFailure{upstream.error().what(), PushProblem::Other});
  auto local_count = count_commits(repo, *upstream, "HEAD");
  if (!local_count) return record(GitFailure{local_count.error().what(), PushProblem::Other});

  const std::uint64_t stash_before = stash_count(repo);
  auto before = resolve_commit(repo, "HEAD");
  if (!before) return record(GitFailure{before.error().what(), PushProblem::Other});
  std::optional<Resolution> resolution;
  {
    HeldWrites hold(*store_);
    // Someone else's rebase or merge is never recorded as ours.
    if (auto operation = operation_in_progress(repo)) return record(busy_failure(repo, *operation));
    // Noted before git touches anything: a rebase cut short by a kill is then known to be ours,
    // and what it set aside is known too (recover_interrupted_pull).
    if (!options_.pull_record.empty()) {
      auto set_aside = git_output(repo, {"stash", "create"});
      if (!set_aside) return record(GitFailure{set_aside.error().what(), PushProblem::Other});
      auto stash = std::string(trim_ascii(*set_aside));
      PullRecord pull{repo.dir, branch, *before, *upstream, stash.empty() ? std::nullopt : std::optional(stash)};
      if (auto noted = write_pull_record(options_.pull_record, pull); !noted) {
        return record(GitFailure{noted.error().context("could not note the pull").what(), PushProblem::Other});
      }
    }
    auto rebased = rebase_onto(repo, *upstream);
    std::optional<GitFailure> failure;
    if (!rebased) {
      failure = std::move(rebased.error());
    } else if (auto* stopped = std::get_if<RebaseConflicts>(&*rebased)) {
      std::optional<ResolverAgent> agent;
      if (resolver_) agent = resolver_(settings);
      if (!agent) {
        failure = GitFailure{stopped->detail, PushProblem::Conflict};
      } else {
        auto checked = check_resolution(repo, *upstream, *local_count, remote, branch, prompt, *agent, stopped->detail);
        if (checked) {
          resolution = std::move(*checked);
        } else {
          failure = std::move(checked.error());
        }
      }
    }
    // The clean-up runs even when the program is quitting: a rebase of ours is never left half
    // done, nor kept when an agent finished it in a way the checks refused. A rebase refused as
    // busy is someone else's and stays.
    GitRepo cleanup = repo;
    cleanup.cancel = nullptr;
    if (failure && failure->problem != PushProblem::Busy) undo_rebase(cleanup, *before);
    // An autostash that did not apply cleanly leaves markers in today's file: mended before the
    // held lines are appended to it.
    mend_day_files(cleanup);
    // An abort git refused (another git's lock, a state it cannot read) leaves the rebase in
    // progress: its record stays, so that it is undone, at once or by the next pass.
    const bool stuck = !options_.pull_record.empty() && rebase_in_progress(cleanup);
    if (!options_.pull_record.empty() && !stuck) remove_pull_record(options_.pull_record);
    hold.release();
    if (stuck) {
      log::error(kSyncPassLog, "git: the rebase onto {} could not be aborted; undoing it", remote);
      if (auto undone = recover_interrupted_pull(options_.pull_record, *store_); !undone) {
        log::error(kSyncPassLog, "git: could not undo the rebase yet: {}", undone.error().what());
      }
    }
    if (failure) return record(std::move(*failure));
  }
  if (stash_count(repo) > stash_before) return record(GitFailure{"git stash list", PushProblem::StashConflict});

  auto again = git_net(repo, push);
  if (!again) return record(std::move(again.error()));
  outcome.pulled.push_back(remote);
  outcome.pushed.push_back(remote);
  if (resolution) outcome.resolved_by = std::move(resolution);
}

}  // namespace quorvel::git
