// The application commands: the settings, the status, the first paint, permissions and the
// folder picker.

#include <unistd.h>

#include <climits>

#include "app/app_state.h"
#include "app/transcriber_link.h"
#include "commands/commands.h"
#include "mcp/mcp_helper_path.h"
#include "mcp/mcp_http.h"
#include "common/log.h"

namespace quorvel::commands {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::uint16_t kDefaultMcpPort = 8730;

// A text as a quoted literal: double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The usage events of a settings change, in the order they are recorded.
std::vector<usage::Event> settings_events(const Config& old_config, const Config& new_config) {
  std::vector<usage::Event> events;
  for (const auto& t : new_config.agent_templates) {
    auto old = std::find_if(old_config.agent_templates.begin(), old_config.agent_templates.end(),
                            [&](const AgentTemplate& o) { return o.id == t.id; });
    if (old == old_config.agent_templates.end()) {
      events.push_back({"template_created", {{"template_id", t.id}, {"agent", t.agent_id}}});
      continue;
    }
    Json fields = Json::array();
    if (old->name != t.name) fields.push_back("name");
    if (old->description != t.description) fields.push_back("description");
    if (old->agent_id != t.agent_id) fields.push_back("agent");
    if (old->cwd != t.cwd) fields.push_back("cwd");
    if (old->instructions != t.instructions) fields.push_back("instructions");
    if (old->enabled != t.enabled) fields.push_back("enabled");
    if (!fields.empty()) {
      events.push_back({"template_edited",
                        {{"template_id", t.id}, {"agent", t.agent_id}, {"fields", std::move(fields)},
                         {"enabled", t.enabled}}});
    }
  }
  for (const auto& o : old_config.agent_templates) {
    bool kept = std::any_of(new_config.agent_templates.begin(), new_config.agent_templates.end(),
                            [&](const AgentTemplate& t) { return t.id == o.id; });
    if (!kept) events.push_back({"template_deleted", {{"template_id", o.id}}});
  }
  if (new_config.appearance != old_config.appearance) {
    events.push_back({"appearance_changed",
                      {{"appearance", appearance_name(new_config.appearance)},
                       {"from", appearance_name(old_config.appearance)}}});
  }
  if (new_config.mcp_port != old_config.mcp_port) {
    events.push_back({"mcp_port_changed",
                      {{"port", new_config.mcp_port}, {"default", new_config.mcp_port == kDefaultMcpPort}}});
  }
  return events;
}

Result<Json> get_config(Call& call) {
  TRY(auto state, call.state<AppState>());
  return config_to_json(state->config_copy());
}

// The MCP port is a port a server can listen on. A number outside 16 bits is named as it was sent;
// the decoded patch is checked too, since the array form of a patch reaches the same field.
Result<void> check_mcp_port(const Call& call, const ConfigPatch* patch = nullptr) {
  auto refuse = [&call](const std::string& sent) {
    return fail(invalid_args("patch", call.command(),
                             fmt::format("mcp_port must be a port number from 1 to 65535, not {}", sent)));
  };
  if (patch != nullptr) {
    if (patch->mcp_port == 0) return refuse("0");
    return {};
  }
  const Json* raw = call.raw_arg("patch");
  if (raw == nullptr || !raw->is_object()) return {};
  auto port = raw->find("mcp_port");
  if (port == raw->end() || !port->is_number()) return {};
  const bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() <= 65535 && port->get<std::uint64_t>() >= 1
                        : port->is_number_integer() && port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
  if (in_range) return {};
  return refuse(port->dump());
}

Result<Json> set_config(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY_VOID(check_mcp_port(call));
  TRY(ConfigPatch patch, call.arg<ConfigPatch>("patch"));
  TRY_VOID(check_mcp_port(call, &patch));

  if (patch.ui_language && *patch.ui_language != "system" && !has_language_catalog(*patch.ui_language)) {
    return failf("no catalog for language {}", debug_quoted(*patch.ui_language));
  }
  const std::optional<std::string> ui_language = patch.ui_language;
  const std::optional<bool> hide_dock_icon = patch.hide_dock_icon;
  const std::optional<Appearance> appearance = patch.appearance;
  const std::optional<std::string> whisper_language = patch.whisper_language;
  const std::optional<std::string> whisper_model = patch.whisper_model;
  // A model file that would crash the transcriber is refused before it is chosen.
  if (whisper_model) TRY_VOID(check_model_choice(*state, state->config_copy(), *whisper_model));
  const bool capture_mode = patch.capture_mode.has_value();
  const bool mic_device = patch.mic_device.has_value();
  const bool git = patch.git.has_value();
  const bool start_at_login = patch.start_at_login.has_value();

  Config answer;
  {
    std::lock_guard lock(state->config_mutex);
    const Config old_config = state->config;
    apply_config_patch(state->config, std::move(patch));
    if (auto saved = save_config(state->config, state->data_dir); !saved) {
      // What the file does not hold is not applied: memory and every effect stay with the old
      // settings, and the page learns why.
      state->config = old_config;
      return fail(saved.error().message());
    }
    const Config& config = state->config;

    if (state->usage) {
      // Sharing as it was before this change: turning it off still reports this change.
      if (state->usage->sharing()) {
        for (auto& event : settings_events(old_config, config)) state->usage->record_event(std::move(event));
      }
      state->usage->set_sharing(config.usage_sharing);
    }
    // The device opener reads the microphone at its next pass; waking it makes that now.
    if ((capture_mode || mic_device) && state->capture) state->capture->wake();
    if (git && state->git_sync) state->git_sync->update_settings(config.git);
    if (whisper_language) set_transcriber_language(*state, *whisper_language);
    if (whisper_model) set_transcriber_model(*state, config, *whisper_model);
    answer = config;
  }

  if (auto desktop = state->desktop) {
    if (hide_dock_icon) desktop->apply_dock_icon_visibility(*hide_dock_icon);
    if (appearance) desktop->apply_appearance(*appearance);
    if (start_at_login) desktop->spawn_startup_task_sync();
    if (ui_language) {
      desktop->set_ui_language(*ui_language);
      desktop->refresh_tray_menu();
    }
  }
  return config_to_json(answer);
}

fs::path running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

Result<Json> get_status(Call& call) {
  TRY(auto state, call.state<AppState>());
  const Config config = state->config_copy();
  const fs::path exe = running_executable();
  std::string mcp_command = exe.string();
  Json mcp_args = Json::array({"mcp"});
  std::error_code ec;
  if (auto helper = mcp_helper_path(); helper && !exe.empty() && fs::is_symlink(fs::symlink_status(*helper, ec))) {
    auto target = fs::read_symlink(*helper, ec);
    if (!ec && target == exe) {
      mcp_command = helper->string();
      mcp_args = Json::array();
    }
  }
  Json status = Json::object();
  status["recording"] = state->recording.get();
  status["mic_device"] = config.mic_device;
  status["system_audio"] = config.system_audio_enabled;
  status["model"] = config.whisper_model;
  status["whisper_language"] = config.whisper_language;
  status["model_multilingual"] = model_multilingual(config);
  status["mcp_url"] = mcp_url(config.mcp_port);
  status["mcp_command"] = mcp_command;
  status["mcp_args"] = std::move(mcp_args);
  status["store_install"] = state->desktop && state->desktop->is_packaged();
  status["login_blocked"] = capture::login_blocked_json(state->login_blocked.get());
  // Why no line can be written, while the selected model cannot be downloaded or loaded.
  auto control = state->transcriber.get();
  auto model_error = control ? control->model_error() : std::nullopt;
  status["model_error"] = model_error ? Json(*model_error) : Json(nullptr);
  // Why lines wait in memory instead of their day files: the transcripts folder refuses writes.
  auto save_error = control ? control->save_problem() : std::nullopt;
  status["save_error"] = save_error ? Json(*save_error) : Json(nullptr);
  status["update_feed"] = state->update_feed;
  // Why the settings' shortcut does nothing: the desktop has no global shortcuts (Wayland), or
  // another program holds the combination.
  const auto shortcut = state->desktop ? state->desktop->shortcut_problem() : std::nullopt;
  status["shortcut_problem"] = !shortcut                                                  ? Json(nullptr)
                               : *shortcut == DesktopServices::ShortcutProblem::Unavailable ? Json("unavailable")
                                                                                          : Json("taken");
  return status;
}

Result<Json> ui_painted(Call& call) {
  TRY(auto state, call.state<AppState>());
  // Only the first call wakes the device opener.
  if (state->painted && !state->painted->is_set()) {
    state->painted->set();
    log::info("quorvel_lib", "the page has painted");
  }
  return nullptr;
}

Result<Json> permissions_check(Call&) {
  // The sound server asks no permission of its clients.
  return Json{{"mic", capture::permission_state_name(capture::PermissionState::Ok)},
              {"system_audio", capture::permission_state_name(capture::PermissionState::Ok)}};
}

Result<Json> pick_directory(Call& call) {
  auto app = call.app();
  TRY(auto chosen, app->runtime().run_blocking([app] { return app->pick_folder(); }));
  TRY(auto folder, std::move(chosen));
  if (!folder) return nullptr;
  return folder->string();
}

}  // namespace

void register_app_commands(Dispatch& dispatch) {
  dispatch.add("get_config", get_config);
  dispatch.add("set_config", set_config);
  dispatch.add("get_status", get_status);
  dispatch.add("ui_painted", ui_painted);
  dispatch.add("permissions_check", permissions_check);
  dispatch.add("pick_directory", pick_directory);
}

}  // namespace quorvel::commands
