#pragma once
// The coding agent that git sync hands a rebase stopped on conflicts to: chosen from the
// `conflicts` settings and the catalogue, run once in the repository's root folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agents/catalog.h"
#include "settings/config.h"

namespace quorvel::agents {

struct ConflictResolverAgent {
  std::string agent_id;
  std::string name;
  // (repository root, prompt) -> the agent's answer text, or the run's error. Blocks the caller.
  std::function<Result<std::string>(const std::filesystem::path& folder, const std::string& prompt)> run;
};

// The time a conflict agent gets: 600 s, or QUORVEL_CONFLICT_AGENT_TIMEOUT_SECS.
std::chrono::nanoseconds conflict_run_limit();

// Nothing when the hand-off is switched off (an explicit false), when no catalogue can be had or
// when no agent is picked; `config` is read under `config_mutex`.
std::optional<ConflictResolverAgent> pick_conflict_resolver(const ConflictAgent& settings, CatalogCache& catalog,
                                                            std::mutex& config_mutex, const Config& config,
                                                            std::chrono::nanoseconds limit);

}  // namespace quorvel::agents
