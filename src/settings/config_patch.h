#pragma once
// The partial settings update that set_config lays onto the settings record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/config.h"

namespace quorvel {

// Every key optional; the four keys that only their own commands change (transcripts_dir,
// skipped_events, custom_models, shortcut) are not part of it.
struct ConfigPatch {
  std::optional<std::string> mic_device;
  std::optional<bool> system_audio_enabled;
  std::optional<std::string> whisper_model;
  std::optional<std::string> whisper_language;
  std::optional<bool> start_at_login;
  std::optional<std::uint16_t> mcp_port;
  std::optional<CaptureMode> capture_mode;
  std::optional<std::vector<CalendarAccount>> calendar_accounts;
  std::optional<std::vector<AgentDef>> agents;
  std::optional<std::vector<AgentTemplate>> agent_templates;
  std::optional<std::string> last_agent_id;
  std::optional<std::string> last_cwd;
  std::optional<std::vector<std::string>> recent_cwds;
  std::optional<bool> consent_ack;
  std::optional<bool> onboarding_done;
  std::optional<GitSettings> git;
  std::optional<std::vector<std::string>> feature_flags;
  std::optional<bool> usage_sharing;
  std::optional<bool> hide_dock_icon;
  std::optional<std::string> ui_language;
  std::optional<Appearance> appearance;
};

// Reads the patch object; null members count as absent, unknown members are skipped, and one
// wrong value fails the whole patch with the reader's message.
Result<ConfigPatch> read_config_patch(const json::Json& patch);
// Reads the argument `patch` of set_config from the command's arguments; failures carry the
// command layer's invalid-argument text.
Result<ConfigPatch> read_config_patch_arg(const json::Json& args);
// Lays the present values onto the record, each replacing the record's value whole.
void apply_config_patch(Config& config, ConfigPatch patch);

}  // namespace quorvel
