#include "app/desktop_session.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/paths.h"
#include "common/log.h"
#include "platform/appindicator_tray.h"
#include "platform/desktop_files.h"
#include "platform/gtk_shell.h"
#include "platform/headless_shell.h"
#include "platform/known_folders.h"
#include "platform/window_state.h"
#include "platform/x11_shortcuts.h"
#include "ui/app_context.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopSessionLog = "quorvel_lib";
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

bool is_link(std::string_view arg) {
  constexpr std::string_view kScheme = "quorvel:";
  if (arg.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kScheme[i]) return false;
  }
  return true;
}

fs::path running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

void say(std::string_view line) {
  std::fprintf(stderr, "quorvel: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// Carries links from later starts of the program to the running one's UI thread.
struct LinkRelay {
  std::mutex mutex;
  std::weak_ptr<platform::Shell> shell;
  std::weak_ptr<DesktopServices> services;
  std::vector<std::vector<std::string>> pending;
  bool quit_pending = false;
  bool connected = false;

  void quit() {
    std::lock_guard lock(mutex);
    if (!connected) {
      quit_pending = true;
      return;
    }
    send_quit();
  }

  void deliver(std::vector<std::string> links) {
    std::lock_guard lock(mutex);
    if (!connected) {
      pending.push_back(std::move(links));
      return;
    }
    send(std::move(links));
  }

  void connect(const std::shared_ptr<platform::Shell>& s, const std::shared_ptr<DesktopServices>& d) {
    std::lock_guard lock(mutex);
    shell = s;
    services = d;
    connected = true;
    for (auto& links : pending) send(std::move(links));
    pending.clear();
    if (quit_pending) send_quit();
  }

 private:
  void send_quit() {
    if (auto s = shell.lock()) {
      s->post([weak = services] {
        if (auto d = weak.lock()) d->quit();
      });
    }
  }

  void send(std::vector<std::string> links) {
    auto s = shell.lock();
    if (!s) return;
    if (links.empty()) {
      // A plain second start: the running program comes to the front.
      s->post([weak = services] {
        if (auto d = weak.lock()) d->show_main_window();
      });
      return;
    }
    json::Json array = json::Json::array();
    for (auto& l : links) array.push_back(std::move(l));
    s->trigger_shell_event(std::string(kDeepLinkEvent), std::move(array));
  }
};

DesktopSession::~DesktopSession() = default;

DesktopArgs read_desktop_args(std::span<const std::string> args) {
  DesktopArgs out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") {
      out.automation = true;
    } else if (args[i] == "--quit") {
      out.quit = true;
    } else if (is_link(args[i])) {
      out.links.push_back(args[i]);
    }
  }
  return out;
}

std::variant<DesktopSession, int> open_desktop_session(std::span<const std::string> args) {
  const DesktopArgs desktop_args = read_desktop_args(args);
  DesktopSession session;
  session.relay = std::make_shared<LinkRelay>();

  const fs::path data_dir = app_data_dir().value_or(fs::path());
  const fs::path instance_dir = platform::instance_dir(data_dir);
  auto claimed = platform::SingleInstance::claim(
      instance_dir, [relay = session.relay](std::vector<std::string> links) { relay->deliver(std::move(links)); },
      [relay = session.relay] { relay->quit(); });
  if (desktop_args.quit) {
    // A quit request never starts the program it would end.
    if (claimed && *claimed) {
      say("Quorvel is not running");
      return 0;
    }
    if (auto forwarded = platform::forward_quit(instance_dir); !forwarded) {
      say("Quorvel did not take the request to quit: " + forwarded.error().what());
      return 1;
    }
    return 0;
  }
  if (!claimed) {
    log::warn(kDesktopSessionLog, "no single-instance guard, and links from other starts will not arrive: {}",
              claimed.error().what());
  } else if (!*claimed) {
    if (auto forwarded = platform::forward_links(instance_dir, desktop_args.links); !forwarded) {
      say("Quorvel is running but did not take this start's links: " + forwarded.error().what());
      return 1;
    }
    return 0;
  } else {
    session.instance = std::move(*claimed);
  }

  platform::DesktopIdentity identity{kAppIdentifier, "Quorvel", "Meeting transcripts made on this machine",
                                     running_executable(),
                                     tr(UiLanguage().current(), "tray.quit")};
  DesktopPlatform desktop;
  desktop.window_state_file = data_dir.empty() ? fs::path() : data_dir / "window-state.json";
  desktop.notifier = platform::session_bus_notifier("Quorvel", kAppIdentifier);
  if (auto file = platform::autostart_file(identity)) {
    if (auto text = platform::autostart_entry_text(identity)) desktop.startup = platform::xdg_autostart(*file, *text);
  }
  desktop.register_scheme = [identity](std::string_view scheme) {
    return platform::register_link_scheme(scheme, identity);
  };

  auto relay_services = std::make_shared<std::weak_ptr<DesktopServices>>();
  if (platform::display_available()) {
    platform::GtkShellOptions options;
    options.web_data_dir = data_dir / "webview";
    options.web_cache_dir = platform::cache_dir().value_or(data_dir) / kAppIdentifier / "webview";
    options.geometry = platform::read_window_state(desktop.window_state_file, "main");
    options.automation = desktop_args.automation;
    options.hardware_acceleration = env_or("QUORVEL_WEBVIEW_ACCELERATION", "never") == "always";
    options.console_to_stdout = env_or("QUORVEL_WEBVIEW_CONSOLE", "") == "stdout";
    // Up to 256 pixels: the window's icon property carries every size, 4 bytes a pixel.
    for (const auto& icon : ui::app_icons()) {
      if (icon.size <= 256) options.icon_pngs.push_back(icon.png);
    }
    auto gtk = platform::GtkShell::open(std::move(options));
    if (gtk) {
      session.shell = *gtk;
      std::vector<platform::IconFile> pngs;
      for (const auto& icon : ui::app_icons()) pngs.push_back({icon.size, icon.png});
      auto icons = platform::install_icon(identity, pngs, ui::app_icon_svg());
      if (!icons) log::warn(kDesktopSessionLog, "could not install the icon: {}", icons.error().what());
      desktop.tray = platform::appindicator_tray(kAppIdentifier, "Quorvel", icons.value_or(fs::path()),
                                                 kAppIdentifier, "show");
      desktop.shortcuts = platform::desktop_shortcuts(**gtk, [relay_services](bool pressed) {
        if (auto d = relay_services->lock()) d->on_global_shortcut(pressed);
      });
    } else {
      session.headless_reason = "cannot open the display (" + gtk.error().what() + "); running without a window";
    }
  } else {
    session.headless_reason = "no display (DISPLAY and WAYLAND_DISPLAY are unset); running without a window";
  }
  if (!session.shell) {
    // Without a window the user reads standard error: one summary of what runs where, told by the
    // events a page would get.
    session.summary = std::make_shared<StartupSummary>([](const std::string& text) {
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
    });
    platform::HeadlessOptions headless;
    headless.on_event = [summary = session.summary](std::string_view name, const std::string& payload) {
      summary->event(name, payload);
    };
    headless.listening = [](std::string_view name) { return StartupSummary::wants(name); };
    session.shell = std::make_shared<platform::HeadlessShell>(std::move(headless));
  }

  session.services = std::make_shared<DesktopServices>(std::move(desktop));
  *relay_services = session.services;
  session.relay->connect(session.shell, session.services);
  if (!desktop_args.links.empty()) session.relay->deliver(desktop_args.links);
  return session;
}

}  // namespace quorvel
