#pragma once
// What one sync pass reports (the payload of `git:changed`), and the rules a pass decides by:
// commit messages, when a day has ended, which branch may take commits, where to push.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/time_text.h"
#include "git_sync/git_runner.h"
#include "git_sync/git_settings.h"
#include "store/store.h"

namespace quorvel::git {

enum class OutcomeKind { Committed, Pushed, PushFailed, CommitFailed, WrongBranch };

struct PushFailure {
  std::string remote;
  PushProblem problem = PushProblem::Other;
  std::string detail;
};

// A rebase that a coding agent resolved.
struct Resolution {
  std::string remote;
  std::string agent;
  std::string agent_id;
  std::string summary;
};

struct GitOutcome {
  DateTime at;
  OutcomeKind kind = OutcomeKind::Pushed;
  std::vector<std::string> days;
  std::optional<std::string> branch;
  std::vector<std::string> pushed;
  std::vector<std::string> pulled;
  std::vector<PushFailure> push_failures;
  std::optional<std::string> detail;
  std::optional<Resolution> resolved_by;
};

// Keys in the order the page and the usage statistics rely on.
json::Json to_json(const GitOutcome& outcome);
json::Json to_json(const Resolution& resolution);
// "GitOutcome { at: …, kind: Committed, … }", for the log.
std::string debug_form(const GitOutcome& outcome);

enum class CommitTrigger { DayEnd, MeetingEnded, MeetingChanged, MeetingDeleted, TranscriptTrimmed };
std::string_view trigger_name(CommitTrigger trigger);
// The built-in template of each trigger, in trigger order.
std::map<CommitTrigger, std::string> default_messages(const std::vector<CommitTrigger>& triggers);
// The templates as one CommitMessages record with every key present.
json::Json default_messages_json();

// The first line of the template with "{date}", "{meeting}" and "{title}" filled in; without
// titles, the punctuation left dangling by an empty "{meeting}" is removed.
std::string day_message(std::string_view template_text, LocalDate date, const std::vector<std::string>& titles);
// The message for a group of change notices of one day.
std::string changes_message(const CommitMessages& messages, LocalDate date, const std::vector<StoreChange>& notices);
// The template for a trigger: the setting unless absent or blank, else the built-in one.
std::string template_for(const CommitMessages& messages, CommitTrigger trigger);

// True from 00:05 local time of the day after `date`.
bool day_has_ended(LocalDate date, const DateTime& now);
bool branch_allowed(const BranchRule& rule, const std::string& branch, const std::vector<std::string>& local_branches);
// "main" or "master" among the local branches and the current one, in that preference.
std::optional<std::string> main_branch(const std::vector<std::string>& local_branches,
                                       const std::optional<std::string>& current);
std::vector<std::string> push_targets(const PushRule& rule, const std::vector<std::string>& remotes);

// The agent the conflict resolver gives: `run(folder, prompt)` answers the agent's reply.
struct ResolverAgent {
  std::string agent_id;
  std::string name;
  std::function<Result<std::string>(const std::filesystem::path& folder, const std::string& prompt)> run;
};

// The built-in instructions for an agent that resolves a stopped rebase (574 bytes).
extern const std::string_view kDefaultConflictPrompt;

}  // namespace quorvel::git
