// The shortcut commands: the page sets and suspends the global shortcut, and tells the backend
// when a span started or ended by the shortcut (so capture runs for it and is put back after), and
// what the tray's meeting item should offer.

#include "app/app_state.h"
#include "app/shortcut.h"
#include "capture/shell_capture.h"
#include "commands/commands.h"
#include "common/log.h"

namespace quorvel::commands {

namespace {

using json::Json;
using capture::Suspension;

constexpr std::string_view kShortcutsLog = "quorvel_lib::commands::shortcuts";

Result<std::shared_ptr<DesktopServices>> desktop_of(const AppState& state) {
  if (!state.desktop) return fail("the desktop services are not running");
  return state.desktop;
}

Result<Json> set_shortcut(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto accelerator, call.arg<std::optional<std::string>>("accelerator"));
  TRY(auto desktop, desktop_of(*state));
  // A text that can never be registered changes nothing, not even the registration.
  if (accelerator) TRY_VOID(check_accelerator(*accelerator));
  const std::optional<std::string> previous = state->config_copy().shortcut;
  if (auto applied = desktop->apply_global_shortcut(accelerator); !applied) {
    if (auto restored = desktop->apply_global_shortcut(previous); !restored) {
      log::warn(kShortcutsLog, "could not restore the shortcut: {}", restored.error().what());
    }
    return fail(applied.error().message());
  }
  std::lock_guard lock(state->config_mutex);
  state->config.shortcut = accelerator;
  if (auto saved = save_config(state->config, state->data_dir); !saved) return fail(saved.error().message());
  return config_to_json(state->config);
}

Result<Json> shortcuts_suspend(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto suspended, call.arg<bool>("suspended"));
  TRY(auto desktop, desktop_of(*state));
  if (suspended) {
    TRY_VOID(desktop->unregister_global_shortcuts());
  } else {
    TRY_VOID(desktop->apply_global_shortcut(state->config_copy().shortcut));
  }
  return nullptr;
}

Result<Json> shortcut_span_started(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto desktop, desktop_of(*state));
  if (!state->capture_commands) return fail("capture is not running");
  auto& capture = *state->capture_commands;
  ShortcutSpanMemo memo = state->shortcut_span.get();
  if (auto skip = capture.controller().current_skip()) {
    desktop->notify_span_blocked(skip->title);
    return "blocked";
  }
  bool resumed = false;
  std::optional<DateTime> paused_until;
  capture::CaptureStatus status = capture.state();
  if (status.suspended && status.suspended->kind == Suspension::Kind::Manual) {
    paused_until = status.suspended->until;
    if (auto r = capture.resume(); r) {
      resumed = true;
    } else {
      log::warn(kShortcutsLog, "shortcut could not resume capture: {}", r.error().what());
    }
  }
  status = capture.state();
  if (status.suspended && status.suspended->kind == Suspension::Kind::Between) {
    capture.record_now();
    if (!memo.kept) memo = {true, resumed, paused_until, true};
  } else if (!memo.kept && resumed) {
    memo = {true, true, paused_until, false};
  }
  state->shortcut_span.set(memo);
  desktop->notify_span_started(shortcut_label(state->config_copy().shortcut.value_or("")));
  return "listening";
}

Result<Json> shortcut_span_ended(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto saved, call.arg<bool>("saved"));
  TRY(auto desktop, desktop_of(*state));
  const ShortcutSpanMemo memo = state->shortcut_span.get();
  state->shortcut_span.set({});
  const DateTime now = desktop->clock().local_now();
  if (memo.kept && state->capture_commands) {
    auto& capture = *state->capture_commands;
    if (memo.started_recording) capture.stop_recording();
    // A pause that would still be running is put back with the end it had.
    if (memo.resumed && (!memo.paused_until || *memo.paused_until > now)) capture.pause_capture(memo.paused_until);
  }
  if (saved) desktop->show_main_window();
  return nullptr;
}

Result<Json> shortcut_meeting_state(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto text, call.arg<std::string>("state"));
  auto meeting = parse_meeting_state(text);
  if (!meeting) {
    return fail(invalid_args("state", call.command(),
                             json::unknown_variant(text, {"start", "save", "unavailable"}).message()));
  }
  if (state->desktop) state->desktop->set_tray_meeting_state(*meeting);
  return nullptr;
}

}  // namespace

void register_shortcut_commands(Dispatch& dispatch) {
  dispatch.add("set_shortcut", set_shortcut);
  dispatch.add("shortcuts_suspend", shortcuts_suspend);
  dispatch.add("shortcut_span_started", shortcut_span_started);
  dispatch.add("shortcut_span_ended", shortcut_span_ended);
  dispatch.add("shortcut_meeting_state", shortcut_meeting_state);
}

}  // namespace quorvel::commands
