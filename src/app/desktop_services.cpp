#include "app/desktop_services.h"

#include "app/app_state.h"
#include "app/links.h"
#include "app/shortcut.h"
#include "app/start_at_login.h"
#include "capture/shell_capture.h"
#include "common/events.h"
#include "common/log.h"
#include "platform/window_state.h"

namespace quorvel {

namespace {

constexpr std::string_view kDesktopServicesLog = "quorvel_lib";
constexpr std::string_view kAppearanceTarget = "quorvel_lib::appearance";
constexpr std::string_view kShortcutTarget = "quorvel_lib::shortcuts";
constexpr std::string_view kPackagedTarget = "quorvel_lib::packaged";

// The id of the pause submenu's own entry, which swaps places with the "capture" item.
constexpr std::string_view kPauseMenu = "pause-menu";
constexpr std::string_view kCaptureItem = "capture";
constexpr std::string_view kMeetingItem = "meeting";
constexpr std::string_view kShowItem = "show";
constexpr std::string_view kQuitItem = "quit";
constexpr std::string_view kDockItem = "hide-dock-icon";

std::optional<platform::Theme> theme_of(Appearance appearance) {
  switch (appearance) {
    case Appearance::Light:
      return platform::Theme::Light;
    case Appearance::Dark:
      return platform::Theme::Dark;
    case Appearance::System:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The tray's records: its texts, the place of the recording control, the meeting item's state.
// All tray calls run on the UI thread; the locks keep the records whole for readers elsewhere.
struct DesktopServices::Tray {
  std::mutex texts_mutex;
  TrayTexts texts;
  std::mutex menu_mutex;
  bool submenu_shown = true;
  std::mutex meeting_mutex;
  MeetingState meeting = MeetingState::Start;
};

DesktopServices::DesktopServices() : DesktopServices(DesktopPlatform{}) {}

DesktopServices::DesktopServices(DesktopPlatform platform)
    : platform_(std::move(platform)), language_(platform_.system_language) {}

DesktopServices::~DesktopServices() = default;

void DesktopServices::attach(const std::shared_ptr<platform::Shell>& app, const std::shared_ptr<AppState>& state) {
  app_ = app;
  state_ = state;
}

void DesktopServices::on_ui(std::function<void()> step) {
  auto app = app_.lock();
  if (!app) return;
  if (app->on_ui_thread()) {
    step();
  } else {
    app->post(std::move(step));
  }
}

// --- the main window and appearance -------------------------------------------------------------

void DesktopServices::apply_appearance(Appearance appearance) {
  auto app = app_.lock();
  if (!app) return;
  if (auto set = app->set_theme(theme_of(appearance)); !set) {
    log::warn(kAppearanceTarget, "could not set the window's appearance: {}", set.error().what());
  }
}

void DesktopServices::show_main_window() {
  auto app = app_.lock();
  auto window = app ? app->window("main") : nullptr;
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

void DesktopServices::quit() {
  if (auto app = app_.lock()) app->exit(0);
}

Result<void> DesktopServices::save_window_state() {
  auto app = app_.lock();
  auto window = app ? app->window("main") : nullptr;
  if (!window || platform_.window_state_file.empty()) return {};
  auto geometry = window->geometry();
  if (!geometry) return {};
  return platform::write_window_state(platform_.window_state_file, window->label(), *geometry);
}

Result<void> DesktopServices::set_hide_dock_icon(bool hidden) {
  auto state = state_.lock();
  auto app = app_.lock();
  if (!state || !app) return {};
  {
    std::lock_guard lock(state->config_mutex);
    state->config.hide_dock_icon = hidden;
    TRY_VOID(save_config(state->config, state->data_dir));
  }
  apply_dock_icon_visibility(hidden);
  return app->emit(event::kConfigHideDockIcon, hidden);
}

void DesktopServices::apply_dock_icon_visibility(bool hidden) {
  on_ui([self = shared_from_this(), hidden] {
    if (!self->tray_) return;
    [[maybe_unused]] auto set = self->platform_.tray->set_checked(kDockItem, hidden);
  });
}

// --- tray -----------------------------------------------------------------------------------------

Result<void> DesktopServices::install_tray(bool hide_dock_icon) {
  if (!platform_.tray) return fail("this session has no tray");
  auto texts = tray_texts(current_ui_language());
  using Kind = platform::TrayItem::Kind;
  platform::TrayItem pause_menu{Kind::Submenu, std::string(kPauseMenu), texts.pause, false, {}};
  for (const auto& choice : kPauseChoices) {
    pause_menu.children.push_back({Kind::Item, pause_choice_id(choice), pause_choice_text(choice, texts), false, {}});
  }
  std::vector<platform::TrayItem> menu = {
      std::move(pause_menu),
      {Kind::Item, std::string(kMeetingItem), texts.meeting_start, false, {}},
      {Kind::Separator, {}, {}, false, {}},
      {Kind::Item, std::string(kShowItem), texts.show_window, false, {}},
      {Kind::Separator, {}, {}, false, {}},
      {Kind::Item, std::string(kQuitItem), texts.quit, false, {}},
  };
  std::vector<platform::TrayItem> detached = {
      {Kind::Item, std::string(kCaptureItem), texts.resume, false, {}},
      {Kind::Check, std::string(kDockItem), texts.hide_dock_icon, hide_dock_icon, {}},
  };
  std::weak_ptr<DesktopServices> weak = weak_from_this();
  TRY_VOID(platform_.tray->install(
      std::move(menu), std::move(detached),
      [weak](std::string_view id) {
        if (auto self = weak.lock()) self->on_tray_menu_event(id);
      },
      [weak] {
        if (auto self = weak.lock()) self->show_main_window();
      }));
  tray_ = std::make_unique<Tray>();
  tray_->texts = std::move(texts);
  if (!platform_.tray->hosted()) {
    log::warn(kDesktopServicesLog, "no tray host (StatusNotifier) on this desktop shows the icon: closing the window quits Quorvel");
  }
  swap_recording_control();
  if (auto app = app_.lock()) {
    for (std::string_view name : {event::kCaptureChanged, event::kCalendarEvents}) {
      app->listen(std::string(name), [weak](const json::Json&) {
        if (auto self = weak.lock()) self->on_ui([self] { self->swap_recording_control(); });
      });
    }
  }
  return {};
}

bool DesktopServices::closing_quits() const { return platform_.tray && !(tray_ && platform_.tray->hosted()); }

void DesktopServices::swap_recording_control() {
  auto state = state_.lock();
  if (!tray_ || !state || !state->capture) return;
  const capture::CaptureStatus status = state->capture->snapshot();
  const bool skipping = state->capture->current_skip().has_value();
  const ControlView view = recording_control(status, skipping);
  if (state->calendar_view) {
    const bool next = state->calendar_view->next_event(platform_.clock->local_now()).has_value();
    [[maybe_unused]] auto set = platform_.tray->set_enabled(pause_choice_id(kPauseChoices[3]), next);
  }
  std::lock_guard menu_lock(tray_->menu_mutex);
  const bool want_submenu = view.control == RecordingControl::ShowPauseMenu;
  if (want_submenu != tray_->submenu_shown) {
    const std::string_view out = tray_->submenu_shown ? kPauseMenu : kCaptureItem;
    const std::string_view in = tray_->submenu_shown ? kCaptureItem : kPauseMenu;
    auto swapped = platform_.tray->remove(out);
    if (swapped) swapped = platform_.tray->insert(in, 0);
    if (swapped) {
      tray_->submenu_shown = want_submenu;
    } else {
      log::warn(kDesktopServicesLog, "could not swap the menu bar's recording control: {}", swapped.error().what());
    }
  }
  if (want_submenu) return;
  std::lock_guard texts_lock(tray_->texts_mutex);
  [[maybe_unused]] auto text = platform_.tray->set_text(kCaptureItem, control_text(view.control, tray_->texts));
  [[maybe_unused]] auto enabled = platform_.tray->set_enabled(kCaptureItem, view.enabled);
}

void DesktopServices::refresh_tray_menu() {
  if (!tray_) return;
  {
    TrayTexts texts = tray_texts(current_ui_language());
    std::lock_guard lock(tray_->texts_mutex);
    auto& tray = *platform_.tray;
    [[maybe_unused]] auto a = tray.set_text(kShowItem, texts.show_window);
    [[maybe_unused]] auto b = tray.set_text(kQuitItem, texts.quit);
    [[maybe_unused]] auto c = tray.set_text(kDockItem, texts.hide_dock_icon);
    [[maybe_unused]] auto d = tray.set_text(kPauseMenu, texts.pause);
    for (const auto& choice : kPauseChoices) {
      [[maybe_unused]] auto e = tray.set_text(pause_choice_id(choice), pause_choice_text(choice, texts));
    }
    tray_->texts = std::move(texts);
  }
  swap_recording_control();
  apply_meeting_state();
}

void DesktopServices::set_tray_meeting_state(MeetingState state) {
  if (!tray_) return;
  {
    std::lock_guard lock(tray_->meeting_mutex);
    tray_->meeting = state;
  }
  apply_meeting_state();
}

void DesktopServices::apply_meeting_state() {
  MeetingState state;
  {
    std::lock_guard lock(tray_->meeting_mutex);
    state = tray_->meeting;
  }
  std::lock_guard lock(tray_->texts_mutex);
  const std::string& text = state == MeetingState::Save ? tray_->texts.meeting_save : tray_->texts.meeting_start;
  [[maybe_unused]] auto set = platform_.tray->set_text(kMeetingItem, text);
  [[maybe_unused]] auto enabled = platform_.tray->set_enabled(kMeetingItem, state != MeetingState::Unavailable);
}

void DesktopServices::on_tray_menu_event(std::string_view id) {
  auto app = app_.lock();
  if (id == kShowItem) {
    show_main_window();
  } else if (id == kQuitItem) {
    quit();
  } else if (id == kCaptureItem) {
    on_capture_item();
  } else if (auto choice = parse_pause_choice(id)) {
    pause_for_choice(*choice);
  } else if (id == kDockItem) {
    const bool checked = platform_.tray ? platform_.tray->checked(kDockItem).value_or(false) : false;
    if (auto saved = set_hide_dock_icon(checked); !saved) {
      log::warn(kDesktopServicesLog, "could not save the Dock icon setting: {}", saved.error().what());
    }
  } else if (id == kMeetingItem) {
    if (app) emit_or_warn(*app, event::kShortcutSpan, nullptr, kDesktopServicesLog);
  }
}

void DesktopServices::on_capture_item() {
  auto state = state_.lock();
  if (!state || !state->capture_commands) return;
  auto& commands = *state->capture_commands;
  // Decided on the state of this moment: the menu may show an older one.
  const capture::CaptureStatus status = commands.state();
  using Kind = capture::Suspension::Kind;
  if (!status.suspended) {
    if (status.ad_hoc_started && !status.meeting) capture::pause_capture(commands, std::nullopt);
    return;
  }
  if (status.suspended->kind == Kind::Manual) {
    if (!commands.controller().current_skip()) capture::resume_capture(commands);
  } else if (status.suspended->kind == Kind::Between) {
    capture::resume_capture(commands);
  }
}

void DesktopServices::pause_for_choice(const PauseChoice& choice) {
  auto state = state_.lock();
  if (!state || !state->capture_commands) return;
  const DateTime now = platform_.clock->local_now();
  std::optional<DateTime> until;
  switch (choice.kind) {
    case PauseChoice::Kind::Minutes:
      until = now + std::chrono::minutes(choice.minutes);
      break;
    case PauseChoice::Kind::NextMeeting: {
      auto next = state->calendar_view ? state->calendar_view->next_event(now) : std::nullopt;
      if (!next) {
        swap_recording_control();
        return;
      }
      until = next->start;
      break;
    }
    case PauseChoice::Kind::Tomorrow:
      until = next_local_midnight(now, *platform_.clock);
      if (!until) {
        swap_recording_control();
        return;
      }
      break;
    case PauseChoice::Kind::UntilResumed:
      break;
  }
  capture::pause_capture(*state->capture_commands, until);
}

// --- global shortcut ------------------------------------------------------------------------------

Result<void> DesktopServices::apply_global_shortcut(const std::optional<std::string>& accelerator) {
  // A text that names no valid shortcut changes nothing here: it is refused before any desktop.
  if (accelerator) TRY_VOID(check_accelerator(*accelerator));
  Result<void> applied;
  std::optional<ShortcutProblem> problem;
  if (!platform_.shortcuts) {
    if (accelerator) {
      applied = fail("global shortcuts need a desktop session; this program runs without a display");
      problem = ShortcutProblem::Unavailable;
    }
  } else {
    applied = quorvel::apply_global_shortcut(*platform_.shortcuts, accelerator);
    if (!applied) problem = platform_.shortcuts->available() ? ShortcutProblem::Taken : ShortcutProblem::Unavailable;
  }
  bool changed = false;
  {
    std::lock_guard lock(shortcut_mutex_);
    changed = shortcut_applied_ && shortcut_problem_ != problem;
    shortcut_problem_ = problem;
    shortcut_applied_ = true;
  }
  if (auto app = app_.lock(); changed && app) emit_or_warn(*app, event::kStatusChanged, json::Json::object(), kShortcutTarget);
  return applied;
}

std::optional<DesktopServices::ShortcutProblem> DesktopServices::shortcut_problem() const {
  std::lock_guard lock(shortcut_mutex_);
  return shortcut_problem_;
}

Result<void> DesktopServices::unregister_global_shortcuts() {
  if (!platform_.shortcuts) return {};
  if (!platform_.shortcuts->unregister_all()) return fail("unregister shortcuts");
  return {};
}

void DesktopServices::on_global_shortcut(bool pressed) {
  if (!pressed) return;
  if (auto app = app_.lock()) emit_or_warn(*app, event::kShortcutSpan, nullptr, kShortcutTarget);
}

// --- links ----------------------------------------------------------------------------------------

Result<void> DesktopServices::register_link_scheme(std::string_view scheme) {
  if (!platform_.register_scheme) return {};
  return platform_.register_scheme(scheme);
}

void DesktopServices::handle_link(std::string_view url) {
  const LinkAction action = parse_link(url);
  log::info(kDesktopServicesLog, "quorvel:// link: {}", describe(action));
  auto state = state_.lock();
  capture::CaptureOutcome outcome;
  switch (action.kind) {
    case LinkAction::Kind::Pause:
      if (!state || !state->capture_commands) return;
      outcome = capture::pause_capture(*state->capture_commands,
                                       pause_until(action.minutes, platform_.clock->local_now()));
      break;
    case LinkAction::Kind::Resume:
      if (!state || !state->capture_commands) return;
      outcome = capture::resume_capture(*state->capture_commands);
      break;
    case LinkAction::Kind::Toggle:
      if (auto app = app_.lock()) emit_or_warn(*app, event::kShortcutSpan, nullptr, kDesktopServicesLog);
      return;
    case LinkAction::Kind::Open:
      show_main_window();
      return;
  }
  const std::string language = current_ui_language();
  using Outcome = capture::CaptureOutcome::Kind;
  switch (outcome.kind) {
    case Outcome::Paused:
      send_notification(tr(language, "notification.linkPaused.title"), tr(language, "notification.linkPaused.body"));
      break;
    case Outcome::Resumed:
      send_notification(tr(language, "notification.linkResumed.title"),
                        tr(language, "notification.linkResumed.body"));
      break;
    case Outcome::Blocked:
      send_notification(tr(language, "notification.linkBlocked.title"),
                        tr_args(language, "notification.linkBlocked.body", {{"title", outcome.title}}));
      break;
    case Outcome::Unchanged:
      break;
  }
}

// --- notifications --------------------------------------------------------------------------------

void DesktopServices::send_notification(std::string title, std::string body, std::string failure) {
  if (!platform_.notifier) {
    log::warn(kDesktopServicesLog, fmt::runtime(failure), "this session has no notification server");
    return;
  }
  platform_.notifier->notify(std::move(title), std::move(body), [failure = std::move(failure)](const Error& error) {
    log::warn(kDesktopServicesLog, fmt::runtime(failure), error.what());
  });
}

void DesktopServices::notify_meeting_due(std::string_view title) {
  const std::string language = current_ui_language();
  send_notification(tr(language, "notification.meetingDue.title"),
                    tr_args(language, "notification.meetingDue.body", {{"title", std::string(title)}}),
                    "could not post the meeting-due notification: {}");
}

void DesktopServices::notify_span_started(std::string_view shortcut_label) {
  const std::string language = current_ui_language();
  send_notification(tr(language, "notification.spanStarted.title"),
                    tr_args(language, "notification.spanStarted.body", {{"shortcut", std::string(shortcut_label)}}));
}

void DesktopServices::notify_span_blocked(std::string_view title) {
  const std::string language = current_ui_language();
  send_notification(tr(language, "notification.spanBlocked.title"),
                    tr_args(language, "notification.spanBlocked.body", {{"title", std::string(title)}}));
}

// --- start at login -------------------------------------------------------------------------------

void DesktopServices::spawn_startup_task_sync() {
  auto state = state_.lock();
  if (!state || !platform_.startup) return;
  // A pass is a few file operations; it runs here, one at a time.
  std::lock_guard pass(startup_mutex_);
  const bool enable = state->config_copy().start_at_login;
  auto blocked = apply_startup_task(*platform_.startup, enable);
  if (!blocked) {
    log::warn(kPackagedTarget, "startup task: {}", blocked.error().what());
    return;
  }
  state->login_blocked.set(*blocked);
  if (auto app = app_.lock()) {
    if (auto sent = app->emit(event::kStatusChanged, json::Json::object()); !sent) {
      log::warn(kPackagedTarget, "status:changed emit failed: {}", sent.error().what());
    }
  }
}

}  // namespace quorvel
