#include "agents/known.h"

#include <charconv>

#include "agents/defs.h"
#include "common/unicode_text.h"

namespace quorvel::agents {

namespace {

using json::Json;

const std::vector<KnownAgent>& table() {
  static const std::vector<KnownAgent> agents = {
      {"claude", "Claude Code", "\u2733", "npx", {"-y", "@agentclientprotocol/claude-agent-acp"},
       {"claude", "--version"}, std::vector<std::string_view>{"claude", "auth", "status"}, true, 22},
      {"codex", "Codex", "\u25C6", "npx", {"-y", "@agentclientprotocol/codex-acp"}, {"codex", "--version"},
       std::vector<std::string_view>{"codex", "login", "status"}, true, 18},
      {"cursor", "Cursor Agent", "\u25B8", "agent", {"acp"}, {"agent", "--version"}, std::nullopt, false,
       std::nullopt},
      {"gemini", "Gemini CLI", "\u264A", "npx", {"-y", "@google/gemini-cli", "--experimental-acp"},
       {"gemini", "--version"}, std::nullopt, true, 20},
      {"hermes", "Hermes", "\u263F", "hermes", {"acp"}, {"hermes", "--version"}, std::nullopt, false, std::nullopt},
      {"kimi", "Kimi CLI", "\U0001F319", "kimi", {"acp"}, {"kimi", "--version"}, std::nullopt, false, std::nullopt},
      {"openclaw", "OpenClaw", "\U0001F99E", "openclaw", {"acp"}, {"openclaw", "--version"}, std::nullopt, false,
       std::nullopt},
      {"opencode", "opencode", "\u232C", "opencode", {"acp"}, {"opencode", "--version"}, std::nullopt, false,
       std::nullopt},
      {"pi", "Pi", "\u03C0", "npx", {"-y", "pi-acp"}, {"pi", "--version"}, std::nullopt, true, 20},
      {"qwen", "Qwen Code", "\u79BE", "npx", {"-y", "@qwen-code/qwen-code", "--experimental-acp"},
       {"qwen", "--version"}, std::nullopt, true, 22},
  };
  return agents;
}

// The major version of a Node.js version text: its part before the first dot as an unsigned
// 32-bit number with an optional "+"; nothing when that does not read.
std::optional<std::uint32_t> node_major(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return value;
}

Json optional_number(const std::optional<std::uint32_t>& n) { return n ? Json(*n) : Json(nullptr); }

Json to_json(const Requirement& r) {
  switch (r.kind) {
    case Requirement::Kind::InstallAgent:
      return Json{{"kind", "install_agent"}};
    case Requirement::Kind::InstallNode:
      return Json{{"kind", "install_node"}, {"need", optional_number(r.need)}};
    case Requirement::Kind::UpgradeNode:
      return Json{{"kind", "upgrade_node"}, {"have", r.have}, {"need", optional_number(r.need)}};
    case Requirement::Kind::InstallNpx:
      return Json{{"kind", "install_npx"}};
    case Requirement::Kind::SignIn:
      return Json{{"kind", "sign_in"}};
  }
  return Json(nullptr);
}

std::string_view level_name(ReadinessLevel level) {
  switch (level) {
    case ReadinessLevel::Ready:
      return "ready";
    case ReadinessLevel::NeedsSetup:
      return "needs_setup";
    case ReadinessLevel::Missing:
      return "missing";
  }
  return "missing";
}

bool is_version_token(std::string_view token) {
  if (token.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = token.find('.', start);
    auto part = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::span<const KnownAgent> known_agents() { return table(); }

const KnownAgent* find_known_agent(std::string_view id) {
  for (const auto& a : table()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

AgentInfo make_agent_info(const KnownAgent& entry, std::optional<std::string> version,
                          std::optional<bool> authenticated, const std::optional<std::string>& node_version,
                          bool npx_ok) {
  AgentInfo info{entry};
  info.installed = version.has_value();
  info.version = std::move(version);
  info.authenticated = authenticated;
  auto& reqs = info.readiness.requirements;
  if (!info.installed) reqs.push_back({Requirement::Kind::InstallAgent, std::nullopt, {}});
  if (entry.needs_npx) {
    if (!node_version) {
      reqs.push_back({Requirement::Kind::InstallNode, entry.min_node, {}});
    } else {
      auto major = node_major(*node_version);
      if (major && entry.min_node && *entry.min_node > *major) {
        reqs.push_back({Requirement::Kind::UpgradeNode, entry.min_node, *node_version});
      }
      if (!npx_ok) reqs.push_back({Requirement::Kind::InstallNpx, std::nullopt, {}});
    }
  }
  if (!info.installed) {
    info.readiness.level = ReadinessLevel::Missing;
  } else {
    if (authenticated == false) reqs.push_back({Requirement::Kind::SignIn, std::nullopt, {}});
    info.readiness.level = reqs.empty() ? ReadinessLevel::Ready : ReadinessLevel::NeedsSetup;
  }
  return info;
}

std::optional<AgentCatalog> catalog_from_probes(const Probes& probes) {
  AgentCatalog catalog;
  for (const auto& entry : table()) {
    const AgentProbe* found = nullptr;
    for (const auto& p : probes.agents) {
      if (p.id == entry.id) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    catalog.entries.push_back(
        make_agent_info(entry, found->version, found->authenticated, probes.node_version, probes.npx_ok));
  }
  catalog.npx_ok = probes.npx_ok;
  catalog.node_version = probes.node_version;
  return catalog;
}

Json to_json(const AgentInfo& info) {
  Json reqs = Json::array();
  for (const auto& r : info.readiness.requirements) reqs.push_back(to_json(r));
  Json auth = info.auth_command ? Json(*info.auth_command) : Json(nullptr);
  return Json{{"id", info.id},
              {"name", info.name},
              {"logo", info.logo},
              {"command", info.command},
              {"args", info.args},
              {"detect_command", info.detect_command},
              {"auth_command", std::move(auth)},
              {"needs_npx", info.needs_npx},
              {"min_node", optional_number(info.min_node)},
              {"installed", info.installed},
              {"version", json::optional_text(info.version)},
              {"authenticated", info.authenticated ? Json(*info.authenticated) : Json(nullptr)},
              {"readiness", Json{{"level", level_name(info.readiness.level)}, {"requirements", std::move(reqs)}}}};
}

Json to_json(const AgentCatalog& catalog) {
  Json entries = Json::array();
  for (const auto& e : catalog.entries) entries.push_back(to_json(e));
  return Json{{"entries", std::move(entries)},
              {"npx_ok", catalog.npx_ok},
              {"node_version", json::optional_text(catalog.node_version)}};
}

std::string catalog_json(const AgentCatalog& catalog) { return json::compact(to_json(catalog)); }

Json to_json(const Probes& probes) {
  Json agents = Json::array();
  for (const auto& a : probes.agents) {
    agents.push_back(Json{{"id", a.id},
                          {"version", json::optional_text(a.version)},
                          {"authenticated", a.authenticated ? Json(*a.authenticated) : Json(nullptr)}});
  }
  return Json{{"node_version", json::optional_text(probes.node_version)},
              {"npx_ok", probes.npx_ok},
              {"agents", std::move(agents)}};
}

Result<Probes> read_probes(std::string_view text) {
  TRY(auto doc, json::parse_strict(text));
  Probes probes;
  auto read_agent = [](AgentProbe& a, const Json& v) -> Result<void> {
    return json::read_struct<AgentProbe>(v, "AgentProbe",
                                         {json::field("id", &AgentProbe::id, json::Presence::Required),
                                          json::field("version", &AgentProbe::version),
                                          json::field("authenticated", &AgentProbe::authenticated)},
                                         a);
  };
  if (!doc.is_object()) return fail(json::invalid_type(doc, "struct Probes"));
  TRY_VOID(json::read_struct<Probes>(
      doc, "Probes",
      {json::field("node_version", &Probes::node_version),
       json::field("npx_ok", &Probes::npx_ok, json::Presence::Required),
       json::field<Probes>("agents",
                           [&](Probes& p, const Json& v) -> Result<void> {
                             if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
                             for (const auto& item : v) {
                               if (!item.is_object()) return fail(json::invalid_type(item, "struct AgentProbe"));
                               AgentProbe a;
                               TRY_VOID(read_agent(a, item));
                               p.agents.push_back(std::move(a));
                             }
                             return {};
                           },
                           json::Presence::Required)},
      probes));
  return probes;
}

std::optional<std::string> parse_version_output(std::string_view text) {
  std::string_view line;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto piece = trim_white_space(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!piece.empty()) {
      line = piece;
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (line.empty()) return std::nullopt;
  for (auto token : split_white_space(line)) {
    while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
    if (is_version_token(token)) return std::string(token);
  }
  return std::string(line);
}

Json list_agents(const std::vector<AgentDef>& custom) {
  Json out = Json::array();
  for (const auto& entry : table()) {
    Json row = to_json(known_agent_def(entry));
    row["builtin"] = true;
    row["logo"] = entry.logo;
    out.push_back(std::move(row));
  }
  for (const auto& def : custom) {
    Json row = to_json(def);
    row["builtin"] = false;
    row["logo"] = "";
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorvel::agents
