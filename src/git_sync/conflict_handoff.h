#pragma once
// A rebase that stopped on conflicts, handed to a coding agent once; only checks in git decide
// whether the agent's work is accepted.

#include <cstdint>
#include <expected>
#include <string>

#include "git_sync/git_outcome.h"
#include "git_sync/git_repo.h"

namespace quorvel::git {

struct AgentVerdict {
  bool needs_human = false;
  std::string text;
};
// The last "DONE: …" or "NEEDS HUMAN: …" line of the reply (list marks, bold and code marks
// around it ignored); without one, done with the last non-blank line.
AgentVerdict parse_agent_reply(std::string_view reply);

// The prompt given to the agent: the instructions, then where and what.
std::string conflict_prompt(const std::string& prompt, const std::string& root, std::uint64_t local_count,
                            const std::string& branch, const std::string& remote, const std::string& upstream,
                            const std::vector<std::string>& files);

std::expected<Resolution, GitFailure> check_resolution(const GitRepo& repo, const std::string& upstream,
                                                       std::uint64_t local_count, const std::string& remote,
                                                       const std::string& branch, const std::string& prompt,
                                                       const ResolverAgent& agent, const std::string& stop_text);

}  // namespace quorvel::git
