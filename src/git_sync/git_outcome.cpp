#include "git_sync/git_outcome.h"

#include <algorithm>

#include "common/unicode_text.h"

namespace quorvel::git {
namespace {

using json::Json;

constexpr std::string_view kTriggerNames[] = {"day_end", "meeting_ended", "meeting_changed", "meeting_deleted",
                                              "transcript_trimmed"};
constexpr std::string_view kDefaultTemplates[] = {
    "Quorvel {date}: transcript of the day", "Quorvel {date}: {meeting}", "Quorvel {date}: update {meeting}",
    "Quorvel {date}: remove {meeting}", "Quorvel {date}: remove part of the transcript"};

std::string_view kind_json(OutcomeKind kind) {
  static constexpr std::string_view names[] = {"committed", "pushed", "push_failed", "commit_failed", "wrong_branch"};
  return names[static_cast<int>(kind)];
}

std::string_view kind_log(OutcomeKind kind) {
  static constexpr std::string_view names[] = {"Committed", "Pushed", "PushFailed", "CommitFailed", "WrongBranch"};
  return names[static_cast<int>(kind)];
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

bool unset_or_blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// Every run of white space as one blank.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool in_space = false;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = first_code_point(s.substr(i));
    std::size_t size = cp ? cp->size : 1;
    if (cp && is_white_space(cp->value)) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out += ' ';
      in_space = false;
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Drops trailing ",", "-", ":", en dash and em dash.
std::string_view drop_dangling(std::string_view s) {
  while (!s.empty()) {
    auto cp = last_code_point(s);
    if (!cp) break;
    char32_t c = cp->value;
    if (c == U',' || c == U'-' || c == U':' || c == U'\u2013' || c == U'\u2014') {
      s.remove_suffix(cp->size);
    } else {
      break;
    }
  }
  return s;
}

CommitTrigger trigger_of(StoreChangeKind kind) {
  switch (kind) {
    case StoreChangeKind::SpanSaved:
    case StoreChangeKind::SpanClosed:
    case StoreChangeKind::SpanNamed:
      return CommitTrigger::MeetingEnded;
    case StoreChangeKind::SpanDeleted:
      return CommitTrigger::MeetingDeleted;
    case StoreChangeKind::TranscriptPurged:
      return CommitTrigger::TranscriptTrimmed;
    default:
      return CommitTrigger::MeetingChanged;
  }
}

const std::optional<std::string>& setting_of(const CommitMessages& m, CommitTrigger trigger) {
  switch (trigger) {
    case CommitTrigger::DayEnd:
      return m.day_end;
    case CommitTrigger::MeetingEnded:
      return m.meeting_ended;
    case CommitTrigger::MeetingChanged:
      return m.meeting_changed;
    case CommitTrigger::MeetingDeleted:
      return m.meeting_deleted;
    case CommitTrigger::TranscriptTrimmed:
      break;
  }
  return m.transcript_trimmed;
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

const std::string_view kDefaultConflictPrompt =
    "A `git rebase` in this repository stopped on conflicts. Resolve all of them: for each conflicted file, keep "
    "what both sides meant, remove the conflict markers and `git add` it, then run `GIT_EDITOR=true git rebase "
    "--continue`, until the rebase is finished. Do not push, do not skip or abort the rebase, and change nothing "
    "that is not part of a conflict.\n\nEnd your reply with one line: `DONE: <what you merged>` once the rebase is "
    "finished, or `NEEDS HUMAN: <what has to be decided>` if a conflict needs a person's judgement, in which case "
    "stop without continuing the rebase.";

json::Json to_json(const Resolution& r) {
  Json j = Json::object();
  j["remote"] = r.remote;
  j["agent"] = r.agent;
  j["agent_id"] = r.agent_id;
  j["summary"] = r.summary;
  return j;
}

json::Json to_json(const GitOutcome& o) {
  Json j = Json::object();
  j["at"] = format_rfc3339(o.at, ZeroOffset::Numeric);
  j["kind"] = kind_json(o.kind);
  j["days"] = o.days;
  j["branch"] = text_or_null(o.branch);
  j["pushed"] = o.pushed;
  j["pulled"] = o.pulled;
  Json failures = Json::array();
  for (const auto& f : o.push_failures) {
    Json fj = Json::object();
    fj["remote"] = f.remote;
    fj["problem"] = problem_json(f.problem);
    fj["detail"] = f.detail;
    failures.push_back(std::move(fj));
  }
  j["push_failures"] = std::move(failures);
  j["detail"] = text_or_null(o.detail);
  j["resolved_by"] = o.resolved_by ? to_json(*o.resolved_by) : Json(nullptr);
  return j;
}

std::string debug_form(const GitOutcome& o) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Json(items[i]).dump();
    return out + "]";
  };
  std::string failures = "[";
  for (std::size_t i = 0; i < o.push_failures.size(); ++i) {
    const auto& f = o.push_failures[i];
    failures += fmt::format("{}PushFailure {{ remote: {}, problem: {}, detail: {} }}", i ? ", " : "",
                            Json(f.remote).dump(), problem_log_name(f.problem), Json(f.detail).dump());
  }
  failures += "]";
  std::string resolved = "None";
  if (o.resolved_by) {
    const auto& r = *o.resolved_by;
    resolved = fmt::format("Some(Resolution {{ remote: {}, agent: {}, agent_id: {}, summary: {} }})",
                           Json(r.remote).dump(), Json(r.agent).dump(), Json(r.agent_id).dump(),
                           Json(r.summary).dump());
  }
  auto opt = [](const std::optional<std::string>& s) { return s ? "Some(" + Json(*s).dump() + ")" : "None"; };
  return fmt::format(
      "GitOutcome {{ at: {}, kind: {}, days: {}, branch: {}, pushed: {}, pulled: {}, push_failures: {}, detail: {}, "
      "resolved_by: {} }}",
      format_rfc3339(o.at, ZeroOffset::Numeric), kind_log(o.kind), list(o.days), opt(o.branch), list(o.pushed),
      list(o.pulled), failures, opt(o.detail), resolved);
}

std::string_view trigger_name(CommitTrigger trigger) { return kTriggerNames[static_cast<int>(trigger)]; }

std::map<CommitTrigger, std::string> default_messages(const std::vector<CommitTrigger>& triggers) {
  std::map<CommitTrigger, std::string> out;
  for (auto t : triggers) out[t] = std::string(kDefaultTemplates[static_cast<int>(t)]);
  return out;
}

json::Json default_messages_json() {
  Json j = Json::object();
  for (int i = 0; i < 5; ++i) j[std::string(kTriggerNames[i])] = kDefaultTemplates[i];
  return j;
}

std::string template_for(const CommitMessages& messages, CommitTrigger trigger) {
  const auto& setting = setting_of(messages, trigger);
  if (unset_or_blank(setting)) return std::string(kDefaultTemplates[static_cast<int>(trigger)]);
  return *setting;
}

std::string day_message(std::string_view template_text, LocalDate date, const std::vector<std::string>& titles) {
  const std::string date_text = format_date(date);
  std::vector<std::string> names;
  for (const auto& t : titles) {
    auto name = trimmed(t);
    if (!name.empty()) names.push_back(std::move(name));
  }
  std::string s(template_text.substr(0, template_text.find('\n')));
  replace_all(s, "{date}", date_text);
  replace_all(s, "{title}", "{meeting}");
  if (!names.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    replace_all(s, "{meeting}", joined);
  } else {
    replace_all(s, "{meeting}", "");
    std::string_view t = trim_white_space(s);
    t = trim_white_space(drop_dangling(t));
    s = collapse_space(t);
  }
  std::string message = trimmed(s);
  return message.empty() ? date_text : message;
}

std::string changes_message(const CommitMessages& messages, LocalDate date, const std::vector<StoreChange>& notices) {
  std::optional<CommitTrigger> trigger;
  bool mixed = false;
  bool any_ended = false;
  for (const auto& n : notices) {
    auto t = trigger_of(n.kind);
    if (t == CommitTrigger::MeetingEnded) any_ended = true;
    if (trigger && *trigger != t) mixed = true;
    if (!trigger) trigger = t;
  }
  CommitTrigger chosen = trigger.value_or(CommitTrigger::MeetingChanged);
  if (mixed) chosen = any_ended ? CommitTrigger::MeetingEnded : CommitTrigger::MeetingChanged;
  std::vector<std::string> titles;
  for (const auto& n : notices) {
    if (!n.title) continue;
    if (std::find(titles.begin(), titles.end(), *n.title) == titles.end()) titles.push_back(*n.title);
  }
  return day_message(template_for(messages, chosen), date, titles);
}

bool day_has_ended(LocalDate date, const DateTime& now) {
  using namespace std::chrono;
  auto ends = local_days{sys_days{date}.time_since_epoch()} + days{1} + minutes{5};
  return now.local() >= ends;
}

bool branch_allowed(const BranchRule& rule, const std::string& branch, const std::vector<std::string>& local) {
  switch (rule.kind) {
    case BranchRule::Kind::Any:
      return true;
    case BranchRule::Kind::Specific: {
      auto name = trim_white_space(rule.name);
      return !name.empty() && name == branch;
    }
    case BranchRule::Kind::Main:
      break;
  }
  auto main = main_branch(local, branch);
  return main && *main == branch;
}

std::optional<std::string> main_branch(const std::vector<std::string>& local, const std::optional<std::string>& current) {
  auto has = [&](std::string_view name) {
    return std::find(local.begin(), local.end(), name) != local.end() || (current && *current == name);
  };
  if (has("main")) return "main";
  if (has("master")) return "master";
  return std::nullopt;
}

std::vector<std::string> push_targets(const PushRule& rule, const std::vector<std::string>& remotes) {
  switch (rule.kind) {
    case PushRule::Kind::Off:
      return {};
    case PushRule::Kind::All:
      return remotes;
    case PushRule::Kind::Selected:
      break;
  }
  std::vector<std::string> out;
  for (const auto& r : remotes) {
    if (std::find(rule.remotes.begin(), rule.remotes.end(), r) != rule.remotes.end()) out.push_back(r);
  }
  return out;
}

}  // namespace quorvel::git
