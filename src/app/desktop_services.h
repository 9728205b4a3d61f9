#pragma once
// The shell's own services as the program uses them: the window, appearance, the tray and its
// menu, the global shortcut, quorvel:// links, notifications with the backend's texts, and start
// at login. Each rests on a platform piece given at construction (a tray host, a shortcut host, a
// notifier, a startup task); a piece that is missing makes its service do nothing, or fail with a
// text that says why. The setup step attaches the services to the running program first.
//
// Threads: the menu, the links and the commands call on the UI thread; events that move the tray
// (capture:changed, calendar:events) may come from any thread and are handed to it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/texts.h"
#include "app/tray_menu.h"
#include "common/clock.h"
#include "common/result.h"
#include "platform/notifier.h"
#include "platform/shell.h"
#include "platform/shortcut_host.h"
#include "platform/startup_task.h"
#include "platform/tray_host.h"
#include "settings/config.h"

namespace quorvel {

struct AppState;

struct DesktopPlatform {
  std::shared_ptr<platform::TrayHost> tray;
  // None: no global shortcuts where the program runs.
  std::shared_ptr<platform::ShortcutHost> shortcuts;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::StartupTask> startup;
  // Makes the program the user's handler of a link scheme.
  std::function<Result<void>(std::string_view scheme)> register_scheme;
  // The shell's window-state file.
  std::filesystem::path window_state_file;
  bool packaged = false;
  std::function<std::optional<std::string>()> system_language = system_ui_language;
  const Clock* clock = &system_clock();
};

// The operations `set_config` calls are virtual: command tests record them.
class DesktopServices : public std::enable_shared_from_this<DesktopServices> {
 public:
  // Services without a desktop: no tray, no shortcut, no notifications.
  DesktopServices();
  explicit DesktopServices(DesktopPlatform platform);
  virtual ~DesktopServices();

  // Connects to the running program; the setup step calls it before anything else.
  void attach(const std::shared_ptr<platform::Shell>& app, const std::shared_ptr<AppState>& state);

  bool is_packaged() const { return platform_.packaged; }
  const Clock& clock() const { return *platform_.clock; }

  // --- texts ---------------------------------------------------------------------------------
  virtual void set_ui_language(std::string_view code) { language_.set(code); }
  std::string current_ui_language() const { return language_.current(); }

  // --- the main window and appearance ----------------------------------------------------------
  virtual void apply_appearance(Appearance appearance);
  void show_main_window();
  Result<void> save_window_state();
  Result<void> set_hide_dock_icon(bool hidden);
  virtual void apply_dock_icon_visibility(bool hidden);

  // Ends the program as the tray's Quit does: the loop ends and the exit work writes what is held.
  void quit();

  // --- tray ------------------------------------------------------------------------------------
  // Installs the icon and its menu; without a tray host to show it, logs once that closing the
  // window quits.
  Result<void> install_tray(bool hide_dock_icon);
  // Whether closing the main window ends the program: on a desktop where nothing shows the tray's
  // icon, a hidden window could not come back (a session without a tray at all, such as the
  // headless shell's, only hides it).
  bool closing_quits() const;
  virtual void refresh_tray_menu();
  void swap_recording_control();
  void set_tray_meeting_state(MeetingState state);
  void on_tray_menu_event(std::string_view id);

  // --- global shortcut -------------------------------------------------------------------------
  // Registers `accelerator` (none: no shortcut). Remembers why a valid one could not be had, and
  // tells the page (status:changed) when a later registration changes that.
  Result<void> apply_global_shortcut(const std::optional<std::string>& accelerator);
  enum class ShortcutProblem { Unavailable, Taken };
  // Why the last shortcut asked for is not registered: the desktop offers none, or another program
  // holds it; none while it is registered or none is asked for.
  std::optional<ShortcutProblem> shortcut_problem() const;
  Result<void> unregister_global_shortcuts();
  // A press (not a release) sends `shortcut:span` to the page.
  void on_global_shortcut(bool pressed);

  // --- links -----------------------------------------------------------------------------------
  Result<void> register_link_scheme(std::string_view scheme);
  void handle_link(std::string_view url);

  // --- notifications ---------------------------------------------------------------------------
  // `failure` is the warning logged when the notification cannot be posted, "{}" its reason.
  void send_notification(std::string title, std::string body,
                         std::string failure = "could not post a notification: {}");
  void notify_meeting_due(std::string_view title);
  void notify_span_started(std::string_view shortcut_label);
  void notify_span_blocked(std::string_view title);

  // --- start at login --------------------------------------------------------------------------
  // Brings the autostart entry in line with `start_at_login` and stores who blocks it; passes
  // never overlap.
  virtual void spawn_startup_task_sync();

 private:
  struct Tray;
  void on_capture_item();
  void pause_for_choice(const PauseChoice& choice);
  void apply_meeting_state();
  // Runs `step` on the UI thread: now when called there, else posted.
  void on_ui(std::function<void()> step);

  DesktopPlatform platform_;
  UiLanguage language_;
  std::weak_ptr<platform::Shell> app_;
  std::weak_ptr<AppState> state_;
  std::unique_ptr<Tray> tray_;
  std::mutex startup_mutex_;
  mutable std::mutex shortcut_mutex_;
  std::optional<ShortcutProblem> shortcut_problem_;
  // Set by the first registration (the setup step's), which the page reads with the status.
  bool shortcut_applied_ = false;
};

}  // namespace quorvel
