#include "settings/config_patch.h"

namespace quorvel {

using json::field;
using json::Json;

Result<ConfigPatch> read_config_patch(const Json& patch) {
  if (!patch.is_object() && !patch.is_array()) {
    return fail(json::invalid_type(patch, "struct ConfigPatch"));
  }
  ConfigPatch p;
  TRY_VOID(json::read_struct<ConfigPatch>(
      patch, "ConfigPatch",
      {field("mic_device", &ConfigPatch::mic_device),
       field("system_audio_enabled", &ConfigPatch::system_audio_enabled),
       field("whisper_model", &ConfigPatch::whisper_model),
       field("whisper_language", &ConfigPatch::whisper_language),
       field("start_at_login", &ConfigPatch::start_at_login), field("mcp_port", &ConfigPatch::mcp_port),
       field("capture_mode", &ConfigPatch::capture_mode),
       field("calendar_accounts", &ConfigPatch::calendar_accounts),
       field("agents", &ConfigPatch::agents), field("agent_templates", &ConfigPatch::agent_templates),
       field("last_agent_id", &ConfigPatch::last_agent_id), field("last_cwd", &ConfigPatch::last_cwd),
       field("recent_cwds", &ConfigPatch::recent_cwds), field("consent_ack", &ConfigPatch::consent_ack),
       field("onboarding_done", &ConfigPatch::onboarding_done), field("git", &ConfigPatch::git),
       field("feature_flags", &ConfigPatch::feature_flags),
       field("usage_sharing", &ConfigPatch::usage_sharing),
       field("hide_dock_icon", &ConfigPatch::hide_dock_icon),
       field("ui_language", &ConfigPatch::ui_language), field("appearance", &ConfigPatch::appearance)},
      p));
  return p;
}

Result<ConfigPatch> read_config_patch_arg(const Json& args) {
  auto invalid = [](const std::string& why) {
    return failf("invalid args `patch` for command `set_config`: {}", why);
  };
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find("patch");
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr) return invalid("command set_config missing required key patch");
  auto patch = read_config_patch(*value);
  if (!patch) return invalid(patch.error().what());
  return patch;
}

void apply_config_patch(Config& c, ConfigPatch p) {
  auto take = [](auto& target, auto& source) {
    if (source) target = std::move(*source);
  };
  take(c.mic_device, p.mic_device);
  take(c.system_audio_enabled, p.system_audio_enabled);
  take(c.whisper_model, p.whisper_model);
  take(c.whisper_language, p.whisper_language);
  take(c.start_at_login, p.start_at_login);
  take(c.mcp_port, p.mcp_port);
  take(c.capture_mode, p.capture_mode);
  take(c.calendar_accounts, p.calendar_accounts);
  take(c.agents, p.agents);
  take(c.agent_templates, p.agent_templates);
  if (p.last_agent_id) c.last_agent_id = std::move(*p.last_agent_id);
  if (p.last_cwd) c.last_cwd = std::move(*p.last_cwd);
  take(c.recent_cwds, p.recent_cwds);
  take(c.consent_ack, p.consent_ack);
  take(c.onboarding_done, p.onboarding_done);
  take(c.git, p.git);
  take(c.feature_flags, p.feature_flags);
  take(c.usage_sharing, p.usage_sharing);
  take(c.hide_dock_icon, p.hide_dock_icon);
  take(c.ui_language, p.ui_language);
  take(c.appearance, p.appearance);
}

}  // namespace quorvel
