#include "commands/dispatch.h"

#include <algorithm>
#include <stdexcept>

#include "common/log.h"

namespace quorvel::commands {

namespace {

constexpr std::string_view kDispatchLog = "quorvel_lib::commands";

constexpr CommandInfo kCommands[] = {
    // application
    {"get_config", Mode::Sync},
    {"set_config", Mode::Sync},
    {"get_status", Mode::Sync},
    {"ui_painted", Mode::Sync},
    {"permissions_check", Mode::Sync},
    {"pick_directory", Mode::Async},
    // global shortcut
    {"set_shortcut", Mode::Sync},
    {"shortcuts_suspend", Mode::Sync},
    {"shortcut_span_started", Mode::Sync},
    {"shortcut_span_ended", Mode::Sync},
    {"shortcut_meeting_state", Mode::Sync},
    // usage statistics
    {"usage_event", Mode::Sync},
    {"usage_count", Mode::Sync},
    {"usage_onboarding_state", Mode::Sync},
    // spans
    {"open_span", Mode::Sync},
    {"save_span", Mode::Sync},
    {"close_span", Mode::Sync},
    {"delete_span", Mode::Sync},
    {"get_span", Mode::Sync},
    {"edit_span", Mode::Sync},
    {"prepend_to_span", Mode::Sync},
    {"append_to_span", Mode::Sync},
    {"purge_range", Mode::Sync},
    {"list_spans", Mode::Async},
    // transcript and storage
    {"load_transcript", Mode::Async},
    {"load_minimap", Mode::Async},
    {"list_days", Mode::Async},
    {"get_storage_info", Mode::Sync},
    {"move_storage_dir", Mode::Sync},
    // capture
    {"capture_state", Mode::Sync},
    {"capture_pause", Mode::Sync},
    {"capture_pause_until_next_meeting", Mode::Sync},
    {"capture_resume", Mode::Sync},
    {"capture_record_now", Mode::Sync},
    {"capture_stop_recording", Mode::Sync},
    {"capture_set_event_skipped", Mode::Sync},
    {"list_mic_devices", Mode::Sync},
    // documents
    {"doc_open", Mode::Sync},
    {"doc_read", Mode::Sync},
    {"doc_write", Mode::Sync},
    {"doc_stat", Mode::Sync},
    {"doc_close", Mode::Sync},
    {"doc_reveal", Mode::Sync},
    // calendar
    {"calendar_connect", Mode::Async},
    {"calendar_connect_ics", Mode::Async},
    {"calendar_connect_cancel", Mode::Sync},
    {"calendar_disconnect", Mode::Sync},
    {"calendar_list_accounts", Mode::Sync},
    {"calendar_list_events", Mode::Async},
    {"calendar_next_event", Mode::Sync},
    {"calendar_pending", Mode::Sync},
    {"calendar_save_pending", Mode::Sync},
    {"calendar_discard_pending", Mode::Sync},
    {"calendar_sync_now", Mode::Async},
    // coding agents
    {"agent_start", Mode::Sync},
    {"agent_prompt", Mode::Sync},
    {"agent_cancel", Mode::Sync},
    {"agent_stop", Mode::Sync},
    {"agent_restart", Mode::Async},
    {"agent_rename", Mode::Async},
    {"agent_delete", Mode::Sync},
    {"agent_session", Mode::Async},
    {"agent_sessions", Mode::Async},
    {"agent_span_summaries", Mode::Async},
    {"agent_open_output", Mode::Sync},
    {"agent_reveal_output", Mode::Sync},
    {"list_agents", Mode::Sync},
    {"agents_catalog", Mode::Async},
    // git
    {"git_info", Mode::Async},
    {"git_init", Mode::Async},
    {"git_remote_add", Mode::Async},
    {"git_remote_set_url", Mode::Async},
    {"git_remote_remove", Mode::Async},
    // speech models
    {"list_models", Mode::Sync},
    {"model_downloaded", Mode::Sync},
    {"delete_model", Mode::Sync},
    {"benchmark_model", Mode::Async},
    {"transcription_speed", Mode::Sync},
    {"download_model", Mode::Async},
    {"import_model_file", Mode::Async},
    {"hf_lookup", Mode::Async},
    {"add_hf_model", Mode::Async},
    {"add_hf_conversion", Mode::Async},
};

}  // namespace

std::span<const CommandInfo> command_table() { return kCommands; }

std::optional<Mode> command_mode(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return c.mode;
  }
  return std::nullopt;
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

Result<void> read_arg(const json::Json& v, std::string& out) { return json::read_value(v, out); }
Result<void> read_arg(const json::Json& v, bool& out) { return json::read_value(v, out); }
Result<void> read_arg(const json::Json& v, std::uint64_t& out) { return json::read_value(v, out); }
Result<void> read_arg(const json::Json& v, std::int64_t& out) { return json::read_value(v, out); }
Result<void> read_arg(const json::Json& v, std::vector<std::string>& out) { return json::read_value(v, out); }
Result<void> read_arg(const json::Json& v, ConfigPatch& out) {
  TRY(out, read_config_patch(v));
  return {};
}

Result<void> read_arg(const json::Json& v, DownloadSource& out) { return read_value(v, out); }

void Dispatch::add(std::string_view name, Handler handler) {
  auto mode = command_mode(name);
  if (!mode) throw std::logic_error(fmt::format("{} is not a command of the table", name));
  handlers_[std::string(name)] = Entry{*mode, std::make_shared<const Handler>(std::move(handler))};
}

void Dispatch::add_blocking(std::string_view name, Handler handler) {
  if (command_mode(name) != Mode::Async) throw std::logic_error(fmt::format("{} is not an asynchronous command", name));
  add(name, std::move(handler));
  handlers_.find(name)->second.blocking = true;
}

bool Dispatch::registered(std::string_view name) const { return handlers_.contains(name); }

std::vector<std::string_view> Dispatch::unregistered() const {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) {
    if (!registered(c.name)) out.push_back(c.name);
  }
  return out;
}

void answer_call(const Handler& handler, Call& call, const platform::Responder& responder) {
  Result<json::Json> answer = [&]() -> Result<json::Json> {
    try {
      return handler(call);
    } catch (const std::exception& e) {
      // A handler that throws has failed unexpectedly; the page still gets one answer.
      log::error(kDispatchLog, "command {} failed: {}", call.command(), e.what());
      return fail(std::string(e.what()));
    }
  }();
  if (answer) {
    responder.resolve(*answer);
  } else {
    responder.reject(answer.error().message());
  }
}

bool Dispatch::invoke(const std::shared_ptr<platform::Shell>& app, platform::Invocation& call) const {
  // Names are matched exactly: no case folding, trimming or prefixes.
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return false;
  auto handler = it->second.handler;
  if (it->second.mode == Mode::Sync) {
    Call c(app, call.command, std::move(call.payload));
    answer_call(*handler, c, call.responder);
    return true;
  }
  auto task = [handler, c = std::make_shared<Call>(app, call.command, std::move(call.payload)),
               responder = call.responder]() { answer_call(*handler, *c, responder); };
  if (it->second.blocking) {
    // Started from a worker: waiting for a free blocking slot must not hold the UI thread.
    auto start = [app, task = std::move(task), responder = call.responder, name = call.command]() mutable {
      if (auto started = app->runtime().spawn_blocking(std::move(task)); !started) {
        responder.reject(fmt::format("command {} could not start: {}", name, started.error().message()));
      }
    };
    if (!app->runtime().spawn(std::move(start))) {
      call.responder.reject(fmt::format("command {} could not start: the backend is too busy", call.command));
    }
    return true;
  }
  if (!app->runtime().spawn(std::move(task))) {
    call.responder.reject(fmt::format("command {} could not start: the backend is too busy", call.command));
  }
  return true;
}

}  // namespace quorvel::commands
