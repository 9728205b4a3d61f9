#include "git_sync/conflict_handoff.h"

#include <unicode/uchar.h>

#include "common/log.h"
#include "common/unicode_text.h"

namespace quorvel::git {
namespace {

constexpr std::string_view kConflictHandoffLog = "quorvel_lib::git_sync::engine";

bool is_mark(char32_t c) { return is_white_space(c) || c == U'*' || c == U'-' || c == U'_' || c == U'`'; }

std::string_view strip_marks(std::string_view s) {
  while (auto cp = first_code_point(s)) {
    if (!is_mark(cp->value)) break;
    s.remove_prefix(cp->size);
  }
  while (auto cp = last_code_point(s)) {
    if (!is_mark(cp->value)) break;
    s.remove_suffix(cp->size);
  }
  return s;
}

// Whether `line` begins with the ASCII `word`, compared in upper case; the bytes it takes.
std::optional<std::size_t> starts_upper(std::string_view line, std::string_view word) {
  std::size_t at = 0;
  for (char w : word) {
    auto cp = first_code_point(line.substr(at));
    if (!cp) return std::nullopt;
    if (static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp->value))) != static_cast<unsigned char>(w)) {
      return std::nullopt;
    }
    at += cp->size;
  }
  return at;
}

std::string rest_of(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '*' || rest.front() == '`' || rest.front() == ' ')) {
    rest.remove_prefix(1);
  }
  return std::string(trim_white_space(rest));
}

GitFailure conflict(const std::string& stop_text, const ResolverAgent& agent, const std::string& message) {
  return GitFailure{fmt::format("{}\n{}: {}", stop_text, agent.name, message), PushProblem::Conflict};
}

GitFailure other(const Error& e) { return GitFailure{e.what(), PushProblem::Other}; }

}  // namespace

AgentVerdict parse_agent_reply(std::string_view reply) {
  std::optional<AgentVerdict> found;
  std::string last_text;
  for (auto raw : output_lines(reply)) {
    std::string_view line = strip_marks(trim_white_space(raw));
    if (!trim_white_space(raw).empty()) last_text = std::string(trim_white_space(raw));
    std::optional<std::size_t> taken;
    if ((taken = starts_upper(line, "NEEDS HUMAN")) || (taken = starts_upper(line, "NEEDS_HUMAN"))) {
      found = AgentVerdict{true, rest_of(line.substr(*taken))};
    } else if ((taken = starts_upper(line, "DONE"))) {
      found = AgentVerdict{false, rest_of(line.substr(*taken))};
    }
  }
  if (found) return *found;
  return AgentVerdict{false, last_text};
}

std::string conflict_prompt(const std::string& prompt, const std::string& root, std::uint64_t local_count,
                            const std::string& branch, const std::string& remote, const std::string& upstream,
                            const std::vector<std::string>& files) {
  std::string list;
  for (std::size_t i = 0; i < files.size(); ++i) list += (i ? "\n- " : "- ") + files[i];
  return fmt::format("{}\n\nRepository: {}\nRebasing {} local commit(s) of {} onto {}/{} ({}).\nConflicted files:\n{}",
                     prompt, root, local_count, branch, remote, branch, upstream.substr(0, 10), list);
}

std::expected<Resolution, GitFailure> check_resolution(const GitRepo& repo, const std::string& upstream,
                                                       std::uint64_t local_count, const std::string& remote,
                                                       const std::string& branch, const std::string& prompt,
                                                       const ResolverAgent& agent, const std::string& stop_text) {
  auto files = conflicted_files(repo);
  if (!files) return std::unexpected(other(files.error()));
  log::info(kConflictHandoffLog, "git: asking {} to resolve {} conflicted file(s)", agent.name, files->size());
  auto reply = agent.run(repo.root, conflict_prompt(prompt, repo.root, local_count, branch, remote, upstream, *files));
  if (!reply) return std::unexpected(conflict(stop_text, agent, reply.error().what()));
  AgentVerdict verdict = parse_agent_reply(*reply);
  if (verdict.needs_human) {
    return std::unexpected(GitFailure{fmt::format("{}: {}", agent.name, verdict.text), PushProblem::NeedsYou});
  }
  if (rebase_in_progress(repo)) return std::unexpected(conflict(stop_text, agent, "left the rebase unfinished"));
  auto head = resolve_commit(repo, "HEAD");
  if (!head) return std::unexpected(other(head.error()));
  auto ancestor = run_in(repo, {"merge-base", "--is-ancestor", "--end-of-options", upstream, *head});
  if (!ancestor) return std::unexpected(other(ancestor.error()));
  if (!ancestor->success) {
    return std::unexpected(conflict(stop_text, agent, fmt::format("did not keep {}'s commits", remote)));
  }
  if (local_count > 0) {
    auto ours = count_commits(repo, upstream, *head);
    if (!ours) return std::unexpected(other(ours.error()));
    if (*ours == 0) return std::unexpected(conflict(stop_text, agent, "dropped this machine's commits"));
  }
  auto markers = has_conflict_markers(repo, upstream, *head);
  if (!markers) return std::unexpected(other(markers.error()));
  if (*markers) return std::unexpected(conflict(stop_text, agent, "left conflict markers in the files"));
  return Resolution{remote, agent.name, agent.agent_id, verdict.text};
}

}  // namespace quorvel::git
