#pragma once
// The one state object of the desktop program: built once at start-up, managed by the shell and
// handed to every command handler. Each mutable part has its own lock; no code holds two of them
// at once except where a command says so (the config lock comes first).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "settings/config.h"
#include "app/desktop_services.h"
#include "app/minute_loop.h"
#include "agents/agent_manager.h"
#include "calendar/engine.h"
#include "calendar/engine_loop.h"
#include "git_sync/git_engine.h"
#include "capture/audio_threads.h"
#include "capture/capture_commands.h"
#include "capture/capture_plan.h"
#include "capture/capture_state.h"
#include "capture/paint_signal.h"
#include "mcp/mcp_http.h"
#include "models/model_commands.h"
#include "platform/audio_host.h"
#include "store/store.h"
#include "transcriber/pipeline.h"
#include "transcriber/transcriber_control.h"
#include "usage/usage.h"

namespace quorvel {

using AgentManager = agents::AgentManager;

// A value behind its own lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the empty one behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `f` on the value under the lock and answers what it answers.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct ShortcutSpanMemo {
  bool kept = false;
  // The start ended a manual pause, which ran until `paused_until` (none: until resumed).
  bool resumed = false;
  std::optional<DateTime> paused_until;
  // The start began a recording by hand.
  bool started_recording = false;
};

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<Store> store;

  // Every writer takes the lock, changes the record in place, saves it whole and only then
  // releases the lock.
  mutable std::mutex config_mutex;
  Config config;

  std::shared_ptr<capture::CaptureController> capture;
  // The sound server the capture side records from.
  std::shared_ptr<platform::AudioHost> audio_host;
  // The work behind the capture commands, over `capture`.
  std::shared_ptr<capture::CaptureCommands> capture_commands;
  std::shared_ptr<calendar::CalendarEngine> calendar;
  // What the capture plan and the tray ask of the calendar (the engine's answers).
  std::shared_ptr<capture::CaptureCalendar> calendar_view;
  // The engine's thread, once the setup step has started it.
  Guarded<std::shared_ptr<calendar::CalendarEngineThread>> calendar_thread;
  std::shared_ptr<git::GitSyncEngine> git_sync;
  std::shared_ptr<usage::Usage> usage;
  std::shared_ptr<capture::PaintSignal> painted;
  // The running transcriber's control record; empty until the audio threads have started.
  Guarded<std::shared_ptr<TranscriberControl>> transcriber;
  // The cancel flag of the calendar sign-in in progress.
  Guarded<std::shared_ptr<std::atomic<bool>>> calendar_connect;
  std::shared_ptr<AgentManager> agents;
  // Documents open for review: handle -> canonical path.
  Guarded<std::map<std::string, std::filesystem::path>> documents;
  // True from the first time the audio devices opened, false again when they close.
  Guarded<bool> recording;
  Guarded<std::optional<capture::LoginBlock>> login_blocked;
  // What a span started with the global shortcut changed in capture, undone when it ends.
  Guarded<ShortcutSpanMemo> shortcut_span;
  std::shared_ptr<DesktopServices> desktop;
  // Whether this build checks an update feed (get_status tells the page, which then offers checks).
  bool update_feed = false;
  // The work behind the model commands.
  std::shared_ptr<ModelCommands> model_commands;
  // The MCP endpoint over HTTP, once the setup step has started it.
  Guarded<std::shared_ptr<McpHttpServer>> mcp_server;
  // The mixer and the device opener, once the setup step has started them.
  Guarded<std::shared_ptr<capture::AudioThreads>> audio_threads;
  // The threads the setup step starts besides; stop_background_work ends and joins them all.
  Guarded<std::shared_ptr<TranscriberThread>> transcriber_thread;
  Guarded<std::shared_ptr<MinuteLoopThread>> minute_loop;
  // Raised when the program begins to quit: downloads give up, and work that would start after it
  // is not begun.
  std::atomic<bool> quitting{false};

  // A copy of the settings, taken under the config lock.
  Config config_copy() const {
    std::lock_guard lock(config_mutex);
    return config;
  }
};

// The capture plan's settings from the live config, for the threads that outlive the state: the
// defaults once it is gone.
inline std::function<capture::PlanSettings()> plan_settings_reader(std::weak_ptr<AppState> weak) {
  return [weak = std::move(weak)] {
    auto s = weak.lock();
    return s ? capture::plan_settings(s->config_copy()) : capture::PlanSettings{};
  };
}

}  // namespace quorvel
