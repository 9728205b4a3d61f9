#include "usage/snapshot.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>

#include "common/files.h"
#include "models/model_catalog.h"

namespace quorvel::usage {
namespace fs = std::filesystem;
namespace {

using json::Json;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Each line "key<sep>value" of a text, as (key, value) trimmed.
template <typename F>
void for_each_field(std::string_view text, char sep, F&& f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    if (f(trim(line.substr(0, at)), trim(line.substr(at + 1)))) return;
  }
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Facts are shown to nobody but are still kept to printable ASCII.
std::optional<std::string> printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 0x20 && c <= 0x7E) out += c;
  }
  if (out.empty()) return std::nullopt;
  return out.substr(0, 128);
}

std::string_view agent_state_key(bool custom) { return custom ? "custom" : "installed"; }

}  // namespace

std::optional<std::string> os_release_name(std::string_view os_release) {
  std::optional<std::string> pretty;
  for_each_field(os_release, '=', [&](std::string_view key, std::string_view value) {
    if (key != "PRETTY_NAME") return false;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    pretty = printable(value);
    return true;
  });
  return pretty;
}

std::optional<std::string> cpu_model_name(std::string_view cpuinfo) {
  std::optional<std::string> name;
  for_each_field(cpuinfo, ':', [&](std::string_view key, std::string_view value) {
    if (key != "model name" && key != "Model") return false;
    name = printable(value);
    return true;
  });
  return name;
}

std::optional<std::uint32_t> ram_gb(std::string_view meminfo) {
  std::optional<std::uint32_t> gb;
  for_each_field(meminfo, ':', [&](std::string_view key, std::string_view value) {
    if (key != "MemTotal") return false;
    const double kib = std::strtod(std::string(value).c_str(), nullptr);
    if (kib > 0) gb = static_cast<std::uint32_t>(std::max(1.0, std::round(kib / (1024.0 * 1024.0))));
    return true;
  });
  return gb;
}

std::optional<std::string> locale_name(std::string_view language, std::string_view lc_all,
                                       std::string_view lc_messages, std::string_view lang) {
  std::string_view first_language = language.substr(0, language.find(':'));
  for (std::string_view v : {first_language, lc_all, lc_messages, lang}) {
    v = v.substr(0, v.find_first_of(".@"));
    if (v.empty() || v == "C" || v == "POSIX") continue;
    std::string out(v);
    std::replace(out.begin(), out.end(), '_', '-');
    if (auto clean = printable(out)) return clean;
  }
  return std::nullopt;
}

SystemFacts collect_system_facts() {
  SystemFacts facts;
  struct utsname names {};
  std::string kernel;
  if (::uname(&names) == 0) {
    kernel = fmt::format("{} {}", names.sysname, names.release);
    facts.platform = fmt::format("linux-{}", names.machine);
  }
  auto release = read_file("/etc/os-release");
  auto distribution = release ? os_release_name(*release) : std::nullopt;
  if (distribution && !kernel.empty()) {
    facts.os_version = printable(fmt::format("{}; {}", *distribution, kernel));
  } else if (distribution) {
    facts.os_version = distribution;
  } else if (!kernel.empty()) {
    facts.os_version = printable(kernel);
  }
  facts.locale = locale_name(env_text("LANGUAGE"), env_text("LC_ALL"), env_text("LC_MESSAGES"), env_text("LANG"));
  if (auto cpuinfo = read_file("/proc/cpuinfo")) facts.hw_chip = cpu_model_name(*cpuinfo);
  if (auto meminfo = read_file("/proc/meminfo")) facts.hw_ram_gb = ram_gb(*meminfo);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.hw_cores = cores > 0 ? static_cast<std::uint32_t>(cores) : 1;
  return facts;
}

std::string normalize_languages(std::string_view setting) {
  if (setting.empty() || setting == "auto") return "auto";
  std::string_view rest = setting;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view code = rest.substr(0, comma);
    if (code.size() < 2 || code.size() > 3) return "auto";
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return "auto";
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return std::string(setting);
}

std::uint32_t count_day_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || folder.empty()) return 0;
  std::uint32_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    if (std::string_view(name).substr(dot + 1) == "jsonl") ++count;
  }
  return count;
}

std::vector<std::string> installed_model_names(const fs::path& data_dir, const Config& config) {
  std::vector<std::string> names;
  for (const auto& model : list_models(config.custom_models)) {
    if (!is_model_installed(data_dir, model)) continue;
    std::string name = usage_model_name(model.name);
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  return names;
}

GitFacts inspect_git_repo(const fs::path& folder) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec || folder.empty()) return {};
  for (;; dir = dir.parent_path()) {
    const fs::path dot_git = dir / ".git";
    if (fs::exists(fs::symlink_status(dot_git, ec))) {
      fs::path git_dir = dot_git;
      // A linked work tree: ".git" names the real folder, whose "commondir" holds the config.
      if (!fs::is_directory(dot_git, ec)) {
        auto text = read_file(dot_git);
        if (!text || !text->starts_with("gitdir:")) return GitFacts{0, true};
        git_dir = fs::path(std::string(trim(std::string_view(*text).substr(7).substr(0, text->find('\n') - 7))));
        if (git_dir.is_relative()) git_dir = dir / git_dir;
        if (auto common = read_file(git_dir / "commondir")) {
          fs::path c(std::string(trim(std::string_view(*common).substr(0, common->find('\n')))));
          git_dir = c.is_relative() ? git_dir / c : c;
        }
      }
      GitFacts facts{0, true};
      if (auto config = read_file(git_dir / "config")) {
        std::string_view rest = *config;
        while (!rest.empty()) {
          auto end = rest.find('\n');
          std::string_view line = trim(rest.substr(0, end));
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          if (line.starts_with("[remote \"")) ++facts.remotes;
        }
      }
      return facts;
    }
    if (dir == dir.parent_path()) return {};
  }
}

bool links_to(const fs::path& helper, const fs::path& exe) {
  std::error_code ec;
  if (exe.empty() || !fs::is_symlink(fs::symlink_status(helper, ec))) return false;
  auto target = fs::read_symlink(helper, ec);
  return !ec && target == exe;
}

Json fill_snapshot(const Config& config, const SystemFacts& facts, const Json& agent_catalog,
                   const SnapshotMeasures& m) {
  std::optional<Model> model = catalog_entry(config.whisper_model);
  if (!model) {
    auto custom = std::find_if(config.custom_models.begin(), config.custom_models.end(),
                               [&](const Model& c) { return c.name == config.whisper_model; });
    model = custom != config.custom_models.end() ? *custom : *catalog_entry("large-v3-turbo");
  }

  std::map<std::string, Json> agents;
  bool has_agent = !config.agents.empty();
  if (auto entries = agent_catalog.find("entries"); entries != agent_catalog.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
      Json state = Json::object();
      const bool installed = entry.value("installed", false);
      state[agent_state_key(false)] = installed;
      if (auto auth = entry.find("authenticated"); auth != entry.end() && auth->is_boolean()) state["signed_in"] = *auth;
      has_agent = has_agent || installed;
      agents[entry["id"].get<std::string>()] = std::move(state);
    }
  }
  for (const auto& def : config.agents) agents[def.id] = Json{{agent_state_key(true), true}};
  Json agents_json = Json::object();
  for (auto& [id, state] : agents) agents_json[id] = std::move(state);

  auto has_provider = [&](std::string_view provider) {
    return std::any_of(config.calendar_accounts.begin(), config.calendar_accounts.end(),
                       [&](const CalendarAccount& a) { return a.provider == provider; });
  };
  constexpr std::string_view kKnownFeatureFlags[] = {"feature_flags"};
  Json flags = Json::array();
  for (const auto& flag : config.feature_flags) {
    if (std::find(std::begin(kKnownFeatureFlags), std::end(kKnownFeatureFlags), flag) != std::end(kKnownFeatureFlags)) {
      flags.push_back(flag);
    }
  }
  static constexpr std::string_view kBranches[] = {"main", "any", "specific"};
  static constexpr std::string_view kPush[] = {"off", "all", "selected"};

  Json s = Json::object();
  s["platform"] = facts.platform;
  if (facts.os_version) s["os_version"] = *facts.os_version;
  if (facts.locale) s["locale"] = *facts.locale;
  s["start_at_login"] = config.start_at_login;
  s["hide_dock_icon"] = config.hide_dock_icon;
  s["appearance"] = appearance_name(config.appearance);
  s["onboarding_done"] = config.onboarding_done;
  if (facts.hw_chip) s["hw_chip"] = *facts.hw_chip;
  if (facts.hw_ram_gb) s["hw_ram_gb"] = *facts.hw_ram_gb;
  s["hw_cores"] = facts.hw_cores;
  s["capture_mode"] = capture_mode_name(config.capture_mode);
  s["transcription_engine"] = engine_name(model->engine);
  s["transcription_model"] = usage_model_name(model->name);
  s["transcription_language"] = normalize_languages(config.whisper_language);
  if (m.speed) s["transcription_speed"] = std::round(static_cast<double>(*m.speed) * 100.0) / 100.0;
  s["models_installed"] = m.models_installed;
  s["calendar_google"] = has_provider("google");
  s["calendar_apple"] = has_provider("apple");
  s["calendar_outlook"] = has_provider("microsoft");
  s["calendar_ics"] = has_provider("ics");
  s["agents"] = std::move(agents_json);
  s["templates"] = static_cast<std::uint32_t>(config.agent_templates.size());
  s["templates_enabled"] = static_cast<std::uint32_t>(std::count_if(
      config.agent_templates.begin(), config.agent_templates.end(), [](const AgentTemplate& t) { return t.enabled; }));
  s["mcp_port"] = config.mcp_port;
  s["mcp_stdio_link"] = m.mcp_stdio_link;
  s["git_repo"] = m.git_repo;
  s["git_remotes"] = m.git_remotes;
  s["git_commit_day_end"] = config.git.commit_day_end;
  s["git_commit_span_changes"] = config.git.commit_span_changes;
  s["git_branches"] = kBranches[static_cast<int>(config.git.branches.kind)];
  s["git_push"] = kPush[static_cast<int>(config.git.push.kind)];
  s["git_conflict_agent"] = config.git.conflicts.enabled.value_or(false) && has_agent;
  s["storage_custom_folder"] = config.transcripts_dir.has_value();
  s["storage_days_on_disk"] = m.days_on_disk;
  s["feature_flags"] = std::move(flags);
  return s;
}

}  // namespace quorvel::usage
