#pragma once
// The ten coding-agent programs the program knows by name, what probing the machine found out
// about them, and the readiness that follows from it. Everything here is a pure function over
// values; the probes themselves and their cache live in catalog.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "settings/config.h"

namespace quorvel::agents {

struct KnownAgent {
  std::string_view id;
  std::string_view name;
  std::string_view logo;
  std::string_view command;
  std::vector<std::string_view> args;
  std::vector<std::string_view> detect_command;
  std::optional<std::vector<std::string_view>> auth_command;
  bool needs_npx = false;
  std::optional<std::uint32_t> min_node;
  bool operator==(const KnownAgent&) const = default;
};

// The built-in catalogue, in its fixed order (also the order of every list built from it).
std::span<const KnownAgent> known_agents();
const KnownAgent* find_known_agent(std::string_view id);

struct Requirement {
  enum class Kind { InstallAgent, InstallNode, UpgradeNode, InstallNpx, SignIn };
  Kind kind;
  std::optional<std::uint32_t> need;
  std::string have;
  bool operator==(const Requirement&) const = default;
};

enum class ReadinessLevel { Ready, NeedsSetup, Missing };

struct Readiness {
  ReadinessLevel level = ReadinessLevel::Missing;
  std::vector<Requirement> requirements;
  bool operator==(const Readiness&) const = default;
};

// A built-in agent with what probing found out about it.
struct AgentInfo : KnownAgent {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<bool> authenticated;
  Readiness readiness;
  bool operator==(const AgentInfo&) const = default;
};

struct AgentCatalog {
  std::vector<AgentInfo> entries;
  bool npx_ok = false;
  std::optional<std::string> node_version;
  bool operator==(const AgentCatalog&) const = default;
};

// What one probe found for one built-in agent.
struct AgentProbe {
  std::string id;
  std::optional<std::string> version;
  std::optional<bool> authenticated;
};

// The raw probe results, as agents-catalog.json holds them.
struct Probes {
  std::optional<std::string> node_version;
  bool npx_ok = false;
  std::vector<AgentProbe> agents;
};

AgentInfo make_agent_info(const KnownAgent& entry, std::optional<std::string> version,
                          std::optional<bool> authenticated, const std::optional<std::string>& node_version,
                          bool npx_ok);
// Nothing unless the probes cover every built-in agent; ids outside the catalogue are ignored.
std::optional<AgentCatalog> catalog_from_probes(const Probes& probes);

json::Json to_json(const AgentCatalog& catalog);
json::Json to_json(const AgentInfo& info);
// Compact JSON text of the catalogue: the agents_catalog command's answer.
std::string catalog_json(const AgentCatalog& catalog);

json::Json to_json(const Probes& probes);
// Reads agents-catalog.json strictly: one object, required keys present, no key twice.
Result<Probes> read_probes(std::string_view text);

// The version text a program printed: the first version-like token of its first non-empty line,
// else that whole line; nothing for blank output.
std::optional<std::string> parse_version_output(std::string_view text);

// The built-in agents as definitions, then the custom agents, as the list_agents command answers.
json::Json list_agents(const std::vector<AgentDef>& custom);

}  // namespace quorvel::agents
