#pragma once
// The overview of git sync that every git command answers with, and the blocking steps of those
// commands. Each call opens the repository anew; nothing is kept between calls.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "git_sync/git_engine.h"

namespace quorvel::git {

struct AgentChoice {
  std::string id;
  std::string name;
};

// The agents offered with the overview, passed through unchanged.
struct AgentChoices {
  std::vector<AgentChoice> agents;
  std::optional<std::string> auto_agent;
};

// {repo, last, defaults, agents, auto_agent}; `repo` is null outside a work tree.
Result<json::Json> git_info_blocking(const std::filesystem::path& folder, const GitSyncEngine* engine,
                                     const AgentChoices& choices);
// git_init: refuses a folder already inside a work tree.
Result<json::Json> git_init_blocking(const std::filesystem::path& folder, const GitSyncEngine* engine,
                                     const AgentChoices& choices);
// git_remote_add (name and URL trimmed) and git_remote_set_url (URL trimmed).
Result<json::Json> git_remote_add_blocking(const std::string& name, const std::string& url,
                                           const std::filesystem::path& folder, const GitSyncEngine* engine,
                                           const AgentChoices& choices);
Result<json::Json> git_remote_set_url_blocking(const std::string& name, const std::string& url,
                                               const std::filesystem::path& folder, const GitSyncEngine* engine,
                                               const AgentChoices& choices);
Result<json::Json> git_remote_remove_blocking(const std::string& name, const std::filesystem::path& folder,
                                              const GitSyncEngine* engine, const AgentChoices& choices);

}  // namespace quorvel::git
