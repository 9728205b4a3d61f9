#pragma once
// Agent definitions: the built-in agents as launch definitions, the choice of an agent by id or
// by readiness, and the launch every agent process is started from. Pure functions over the
// configuration the caller passes (under its lock); the standard-error tail is the only shared
// value and has its own lock.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/known.h"
#include "settings/config.h"

namespace quorvel::agents {

AgentDef known_agent_def(const KnownAgent& entry);
// A built-in id always wins over a custom agent of the same id; "claude-code" means "claude".
std::optional<AgentDef> resolve_agent(const Config& config, std::string_view id);
// The named agent (nothing when it does not resolve), else the last one used when it is ready or
// custom, else the first ready built-in agent, else the first custom agent.
std::optional<AgentDef> pick_agent(const Config& config, const std::vector<AgentInfo>& catalog,
                                   const std::optional<std::string>& id);

// The last ten lines an agent wrote to its standard error.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 10;
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// What an agent process is started from. No working folder and no shell: the program runs in
// this process's folder, with `env` added on top of this process's environment.
struct AgentLaunch {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Called for each line the agent writes to its standard error.
  std::function<void(const std::string& line)> stderr_observer;
};

// The launch for a definition; its observer logs each standard-error line as "[{name}] {line}"
// when warnings are on and keeps it in `tail` in any case.
AgentLaunch agent_command(const AgentDef& def, std::shared_ptr<StderrTail> tail);

}  // namespace quorvel::agents
