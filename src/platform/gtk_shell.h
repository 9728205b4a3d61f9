#pragma once
// The desktop shell: a GTK 3 window "main" holding a WebKitGTK web view that shows the embedded
// page from the app's own scheme (quorvel-app://main/), with the page's content security policy.
// The page reaches the backend through the web view's script-message handler "quorvel": a call is
// answered through the message's reply, events go to the page as scripts, and only to the events
// the page listens to. Only the page of the app's own origin may call; navigation away from it is
// refused in the view and, for a link the user clicked, opened in the browser.
//
// Threads: GTK and WebKit are used on the thread that opened the shell and runs its loop (the UI
// thread). emit, post and exit may be called from any thread; they hand their work to the loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace quorvel::platform {

struct GtkShellOptions {
  AsyncRuntime::Options runtime;
  // Where the web view keeps the page's storage, and its caches.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // The main window's last size, place and maximised state, restored when it opens.
  std::optional<WindowGeometry> geometry;
  // WebDriver may drive the window (the program's --automation test mode); closing the window
  // then ends the program.
  bool automation = false;
  // GPU compositing in the web view (QUORVEL_WEBVIEW_ACCELERATION=always). Off by default: it
  // costs about 80 MB in the web process and the page needs none of it.
  bool hardware_acceleration = false;
  // The page's console messages (among them content-security refusals) go to standard output.
  bool console_to_stdout = false;
  // The window's icon as PNGs of several sizes, for the desktop to pick from; none: the
  // application context's default icon.
  std::vector<std::span<const std::uint8_t>> icon_pngs;
};

// Whether this process may open a window: DISPLAY or WAYLAND_DISPLAY is set.
bool display_available();

class GtkShell final : public Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the UI thread; fails when GTK cannot
  // open the display.
  static Result<std::shared_ptr<GtkShell>> open(GtkShellOptions options);
  ~GtkShell() override;

  Result<void> build(const AppContext& context) override;
  int run(std::function<void(RunEvent)> on_run_event) override;

  std::shared_ptr<Window> window(std::string_view label) const override;
  void post(std::function<void()> task) override;
  void exit(int code) override;

  Result<std::optional<std::filesystem::path>> pick_folder() override;
  Result<std::optional<std::filesystem::path>> pick_file(std::string filter_name,
                                                          std::vector<std::string> extensions) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override;
  Result<void> write_clipboard(std::string text) override;
  Result<void> set_theme(std::optional<Theme> theme) override;

  // True when GTK runs on X11 (the global shortcut grabs keys there).
  bool on_x11() const;
  bool on_ui_thread() const override;
  // The events the program or the page listens to; of those the page only draws (audio:level),
  // none while the window is hidden. Any thread.
  bool listening(std::string_view name) const override;
  // The main window's GTK window while it exists (UI thread only).
  GtkWindow* main_gtk_window() const;

  struct Impl;

 protected:
  Result<void> deliver(std::string_view name, const json::Json& payload) override;
  Result<void> deliver_message(std::string message) override;

 private:
  explicit GtkShell(GtkShellOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::platform
