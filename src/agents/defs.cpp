#include "agents/defs.h"

#include <algorithm>

#include "common/log.h"

namespace quorvel::agents {

namespace {

constexpr std::string_view kSessionTarget = "quorvel_lib::agents::session";
constexpr std::string_view kLegacyClaude = "claude-code";

std::string_view canonical_id(std::string_view id) { return id == kLegacyClaude ? "claude" : id; }

}  // namespace

AgentDef known_agent_def(const KnownAgent& entry) {
  AgentDef def;
  def.id = entry.id;
  def.name = entry.name;
  def.command = entry.command;
  def.args.assign(entry.args.begin(), entry.args.end());
  return def;
}

std::optional<AgentDef> resolve_agent(const Config& config, std::string_view id) {
  id = canonical_id(id);
  if (const auto* known = find_known_agent(id)) return known_agent_def(*known);
  for (const auto& def : config.agents) {
    if (def.id == id) return def;
  }
  return std::nullopt;
}

std::optional<AgentDef> pick_agent(const Config& config, const std::vector<AgentInfo>& catalog,
                                   const std::optional<std::string>& id) {
  if (id && !id->empty()) return resolve_agent(config, *id);
  auto ready = [](const AgentInfo& a) { return a.readiness.level == ReadinessLevel::Ready; };
  if (config.last_agent_id) {
    std::string_view wanted = canonical_id(*config.last_agent_id);
    bool listed = std::any_of(catalog.begin(), catalog.end(),
                              [&](const AgentInfo& a) { return ready(a) && a.id == wanted; }) ||
                  std::any_of(config.agents.begin(), config.agents.end(),
                              [&](const AgentDef& d) { return d.id == wanted; });
    if (listed) {
      if (auto def = resolve_agent(config, *config.last_agent_id)) return def;
    }
  }
  auto first_ready = std::find_if(catalog.begin(), catalog.end(), ready);
  if (first_ready != catalog.end()) {
    if (auto def = resolve_agent(config, first_ready->id)) return def;
  }
  if (!config.agents.empty()) return config.agents.front();
  return std::nullopt;
}

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() == kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

AgentLaunch agent_command(const AgentDef& def, std::shared_ptr<StderrTail> tail) {
  AgentLaunch launch;
  launch.name = def.name;
  launch.command = def.command;
  launch.args = def.args;
  launch.env = def.env;
  launch.stderr_observer = [name = def.name, tail = std::move(tail)](const std::string& line) {
    if (log::enabled(log::Level::Warn, kSessionTarget)) log::warn(kSessionTarget, "[{}] {}", name, line);
    if (tail) tail->push(line);
  };
  return launch;
}

}  // namespace quorvel::agents
