#include "settings/config.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "common/log.h"

namespace quorvel {

using json::field;
using json::Json;
using json::Presence;

namespace {
constexpr std::string_view kTarget = "quorvel_lib";
constexpr const char* kFileName = "config.json";

template <typename T>
Json list_to_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// A former agent id, renamed on reading.
void rename_former_agent_ids(Config& c) {
  for (auto& t : c.agent_templates) {
    if (t.agent_id == "claude-code") t.agent_id = "claude";
  }
  if (c.last_agent_id && *c.last_agent_id == "claude-code") c.last_agent_id = "claude";
}

}  // namespace

std::string_view capture_mode_name(CaptureMode mode) {
  return mode == CaptureMode::CalendarDriven ? "calendar_driven" : "always_on";
}

std::string_view appearance_name(Appearance a) {
  switch (a) {
    case Appearance::Light: return "light";
    case Appearance::Dark: return "dark";
    case Appearance::System: break;
  }
  return "system";
}

Result<void> read_value(const Json& v, CaptureMode& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "enum CaptureMode"));
  auto text = v.get<std::string>();
  if (text == "always_on") {
    out = CaptureMode::AlwaysOn;
  } else if (text == "calendar_driven") {
    out = CaptureMode::CalendarDriven;
  } else {
    return fail(json::unknown_variant(text, {"always_on", "calendar_driven"}));
  }
  return {};
}

Result<void> read_value(const Json& v, Appearance& out) {
  // Any text that is not "light" or "dark" means the system's choice.
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  auto text = v.get<std::string>();
  out = text == "light" ? Appearance::Light : text == "dark" ? Appearance::Dark : Appearance::System;
  return {};
}

Result<void> read_value(const Json& v, AgentDef& out) {
  AgentDef a;
  TRY_VOID(json::read_struct<AgentDef>(
      v, "AgentDef",
      {field("id", &AgentDef::id, Presence::Required), field("name", &AgentDef::name, Presence::Required),
       field("command", &AgentDef::command, Presence::Required), field("args", &AgentDef::args),
       field("env", &AgentDef::env)},
      a));
  out = std::move(a);
  return {};
}

Result<void> read_value(const Json& v, AgentTemplate& out) {
  AgentTemplate t;
  TRY_VOID(json::read_struct<AgentTemplate>(
      v, "AgentTemplate",
      {field("id", &AgentTemplate::id, Presence::Required),
       field("name", &AgentTemplate::name, Presence::Required),
       field("description", &AgentTemplate::description),
       field("agent_id", &AgentTemplate::agent_id, Presence::Required),
       field("cwd", &AgentTemplate::cwd, Presence::Required),
       field("instructions", &AgentTemplate::instructions, Presence::Required),
       field("enabled", &AgentTemplate::enabled)},
      t));
  out = std::move(t);
  return {};
}

Result<void> read_value(const Json& v, CalendarAccount& out) {
  CalendarAccount a;
  TRY_VOID(json::read_struct<CalendarAccount>(
      v, "CalendarAccount",
      {field("provider", &CalendarAccount::provider, Presence::Required),
       field("label", &CalendarAccount::label, Presence::Required),
       field("enabled", &CalendarAccount::enabled)},
      a));
  out = std::move(a);
  return {};
}

Json to_json(const AgentDef& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["command"] = a.command;
  j["args"] = a.args;
  Json env = Json::array();
  for (const auto& [k, val] : a.env) env.push_back(Json::array({k, val}));
  j["env"] = std::move(env);
  return j;
}

Json to_json(const AgentTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  j["agent_id"] = t.agent_id;
  j["cwd"] = t.cwd;
  j["instructions"] = t.instructions;
  j["enabled"] = t.enabled;
  return j;
}

Json to_json(const CalendarAccount& a) {
  Json j = Json::object();
  j["provider"] = a.provider;
  j["label"] = a.label;
  j["enabled"] = a.enabled;
  return j;
}

Config default_config() { return Config{}; }

Json config_to_json(const Config& c) {
  using json::optional_text;
  Json j = Json::object();
  j["transcripts_dir"] = optional_text(c.transcripts_dir);
  j["mic_device"] = c.mic_device;
  j["system_audio_enabled"] = c.system_audio_enabled;
  j["whisper_model"] = c.whisper_model;
  j["whisper_language"] = c.whisper_language;
  j["start_at_login"] = c.start_at_login;
  j["mcp_port"] = c.mcp_port;
  j["capture_mode"] = capture_mode_name(c.capture_mode);
  j["calendar_accounts"] = list_to_json(c.calendar_accounts);
  j["agents"] = list_to_json(c.agents);
  j["agent_templates"] = list_to_json(c.agent_templates);
  j["last_agent_id"] = optional_text(c.last_agent_id);
  j["last_cwd"] = optional_text(c.last_cwd);
  j["recent_cwds"] = c.recent_cwds;
  j["skipped_events"] = c.skipped_events;
  j["consent_ack"] = c.consent_ack;
  j["onboarding_done"] = c.onboarding_done;
  j["git"] = write_git_settings(c.git);
  j["feature_flags"] = c.feature_flags;
  j["custom_models"] = list_to_json(c.custom_models);
  j["usage_sharing"] = c.usage_sharing;
  j["hide_dock_icon"] = c.hide_dock_icon;
  j["shortcut"] = optional_text(c.shortcut);
  j["ui_language"] = c.ui_language;
  j["appearance"] = appearance_name(c.appearance);
  return j;
}

Result<Config> parse_config(std::string_view text) {
  TRY(Json value, json::parse_strict(text));
  if (!value.is_object()) {
    // Only the object form is taken for the whole file.
    return fail(json::invalid_type(value, "struct Config"));
  }
  Config c = default_config();
  TRY_VOID(json::read_struct<Config>(
      value, "Config",
      {field("transcripts_dir", &Config::transcripts_dir),
       field("mic_device", &Config::mic_device, Presence::Required),
       field("system_audio_enabled", &Config::system_audio_enabled, Presence::Required),
       field("whisper_model", &Config::whisper_model, Presence::Required),
       field("whisper_language", &Config::whisper_language, Presence::Required),
       field("start_at_login", &Config::start_at_login, Presence::Required),
       field("mcp_port", &Config::mcp_port), field("capture_mode", &Config::capture_mode),
       field("calendar_accounts", &Config::calendar_accounts), field("agents", &Config::agents),
       field("agent_templates", &Config::agent_templates),
       field("last_agent_id", &Config::last_agent_id), field("last_cwd", &Config::last_cwd),
       field("recent_cwds", &Config::recent_cwds), field("skipped_events", &Config::skipped_events),
       field("consent_ack", &Config::consent_ack), field("onboarding_done", &Config::onboarding_done),
       field("git", &Config::git), field("feature_flags", &Config::feature_flags),
       field("custom_models", &Config::custom_models), field("usage_sharing", &Config::usage_sharing),
       field("hide_dock_icon", &Config::hide_dock_icon), field("shortcut", &Config::shortcut),
       field("ui_language", &Config::ui_language), field("appearance", &Config::appearance)},
      c));
  rename_former_agent_ids(c);
  return c;
}

Result<Config> load_config(const std::filesystem::path& data_dir) {
  auto path = data_dir / kFileName;
  if (!path_exists(path)) return default_config();
  auto read = read_file(path);
  if (!read) return fail(read.error().context(fmt::format("could not read {}", path.string())));
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto parsed = parse_config(text);
  if (!parsed) {
    // A user who turned sharing off and then damaged the file by hand (a quoted port, a trailing
    // comma) has not agreed to anything: the defaults apply, except for consent.
    log::error(kTarget,
               "config.json could not be read as settings ({}); running on the defaults with usage sharing off "
               "until the settings are saved",
               parsed.error().what());
    Config fallback = default_config();
    fallback.usage_sharing = false;
    return fallback;
  }
  return std::move(*parsed);
}

namespace {

// Moves config.json out of the way under a name that takes it: config.json.bad (replacing an older
// one, as before), else the first free config.json.bad.N. Fails rather than let the save go on
// over a file that could not be kept.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
  auto bad = path.parent_path() / "config.json.bad";
  if (std::rename(path.c_str(), bad.c_str()) == 0) return bad;
  const int first_error = errno;
  for (int n = 1; n <= 9; ++n) {
    auto numbered = path.parent_path() / fmt::format("config.json.bad.{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, numbered.c_str(), RENAME_NOREPLACE) == 0) return numbered;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR) break;
  }
  return fail(Error(os_error_text(first_error))
                  .context(fmt::format("config.json does not hold valid settings and could not be kept as {}",
                                       bad.string())));
}

}  // namespace

Result<void> save_config(const Config& config, const std::filesystem::path& data_dir) {
  TRY_VOID(create_private_dirs(data_dir));
  auto path = data_dir / kFileName;
  // A file that does not read as settings was written by hand (or cannot be read at all); keep it
  // beside the new one. Something that is no file (a folder) is not written over by the save.
  auto existing = read_file(path);
  const bool keep = existing ? !is_valid_utf8(*existing) || !parse_config(*existing)
                             : path_exists(path) && existing.error().message() != kNotRegularFile;
  if (keep) {
    TRY(std::filesystem::path kept, keep_aside(path));
    log::warn(kTarget, "config.json could not be read as settings; kept it as {}", kept.string());
  }
  return write_file_atomic(path, json::pretty(config_to_json(config)));
}

}  // namespace quorvel
