#pragma once
// The settings record and config.json in the data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "git_sync/git_settings.h"
#include "models/model.h"

namespace quorvel {

// A custom coding agent program.
struct AgentDef {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const AgentDef&) const = default;
};

struct AgentTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string agent_id;
  std::string cwd;
  std::string instructions;
  bool enabled = true;
  bool operator==(const AgentTemplate&) const = default;
};

struct CalendarAccount {
  std::string provider;
  std::string label;
  bool enabled = true;
  bool operator==(const CalendarAccount&) const = default;
};

enum class CaptureMode { AlwaysOn, CalendarDriven };
enum class Appearance { Light, Dark, System };

inline constexpr const char* kDefaultShortcut = "Control+Alt+Shift+KeyM";

struct Config {
  std::optional<std::string> transcripts_dir;
  std::string mic_device = "default";
  bool system_audio_enabled = true;
  std::string whisper_model = "large-v3-turbo";
  std::string whisper_language = "auto";
  bool start_at_login = true;
  std::uint16_t mcp_port = 8730;
  CaptureMode capture_mode = CaptureMode::AlwaysOn;
  std::vector<CalendarAccount> calendar_accounts;
  std::vector<AgentDef> agents;
  std::vector<AgentTemplate> agent_templates;
  std::optional<std::string> last_agent_id;
  std::optional<std::string> last_cwd;
  std::vector<std::string> recent_cwds;
  std::vector<std::string> skipped_events;
  bool consent_ack = false;
  bool onboarding_done = false;
  GitSettings git;
  std::vector<std::string> feature_flags;
  std::vector<Model> custom_models;
  bool usage_sharing = true;
  bool hide_dock_icon = false;
  std::optional<std::string> shortcut = std::string(kDefaultShortcut);
  std::string ui_language = "system";
  Appearance appearance = Appearance::System;
  bool operator==(const Config&) const = default;
};

Config default_config();

// Reads config.json from the data folder. A missing file gives the defaults; a file that cannot be
// read or is not UTF-8 is an error; a file that does not hold a valid record gives the defaults.
Result<Config> load_config(const std::filesystem::path& data_dir);
// Parses config.json's text; the error says why it is not a valid record.
Result<Config> parse_config(std::string_view text);
// Writes the whole record to config.json through config.json.tmp. A config.json that does not
// hold a valid record is first moved aside to config.json.bad, so the user's text survives.
Result<void> save_config(const Config& config, const std::filesystem::path& data_dir);

// The record with its 25 keys in file order; pretty for the file, compact for the page.
json::Json config_to_json(const Config& config);

std::string_view capture_mode_name(CaptureMode mode);
std::string_view appearance_name(Appearance appearance);

Result<void> read_value(const json::Json& v, AgentDef& out);
Result<void> read_value(const json::Json& v, AgentTemplate& out);
Result<void> read_value(const json::Json& v, CalendarAccount& out);
Result<void> read_value(const json::Json& v, CaptureMode& out);
Result<void> read_value(const json::Json& v, Appearance& out);
json::Json to_json(const AgentDef& agent);
json::Json to_json(const AgentTemplate& tmpl);
json::Json to_json(const CalendarAccount& account);

}  // namespace quorvel
