#include "agents/conflict_agent.h"

#include "agents/defs.h"
#include "agents/oneshot.h"
#include "common/env.h"

namespace quorvel::agents {

std::chrono::nanoseconds conflict_run_limit() {
  auto secs = env_whole_number("QUORVEL_CONFLICT_AGENT_TIMEOUT_SECS", 86'400, "quorvel_lib::agents");
  return std::chrono::seconds(secs.value_or(600));
}

std::optional<ConflictResolverAgent> pick_conflict_resolver(const ConflictAgent& settings, CatalogCache& catalog,
                                                            std::mutex& config_mutex, const Config& config,
                                                            std::chrono::nanoseconds limit) {
  if (settings.enabled == false) return std::nullopt;
  auto known = catalog.ensure();
  if (!known) return std::nullopt;
  std::optional<AgentDef> def;
  {
    std::lock_guard lock(config_mutex);
    def = pick_agent(config, known->entries, settings.agent_id);
  }
  if (!def) return std::nullopt;
  ConflictResolverAgent agent{def->id, def->name, nullptr};
  agent.run = [def = *def, limit](const std::filesystem::path& folder, const std::string& prompt) {
    return run_oneshot(def, folder, prompt, limit);
  };
  return agent;
}

}  // namespace quorvel::agents
