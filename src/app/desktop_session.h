#pragma once
// What the desktop mode runs on: the GTK window when a display is there (else the headless shell,
// said in one line on standard error), the desktop services over the tray, the global shortcut,
// notifications, the autostart entry and the link-scheme handler, and the single-instance claim.
// A start that finds the program running hands its quorvel:// links over and ends; `--quit` asks
// the running program to quit (the desktop entry's Quit action) and never starts one.

#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/desktop_services.h"
#include "app/startup_summary.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace quorvel {

struct DesktopArgs {
  // quorvel:// links given on the command line, in order.
  std::vector<std::string> links;
  // --automation: WebDriver may drive the window (tests).
  bool automation = false;
  // --quit: the running program ends, as its tray's Quit would end it.
  bool quit = false;
};

DesktopArgs read_desktop_args(std::span<const std::string> args);

struct DesktopSession {
  std::shared_ptr<platform::Shell> shell;
  std::shared_ptr<DesktopServices> services;
  std::unique_ptr<platform::SingleInstance> instance;
  // Where links from later starts go once the services run.
  std::shared_ptr<struct LinkRelay> relay;
  // Why there is no window; empty when there is one.
  std::string headless_reason;
  // Without a window: the start-up summary for standard error.
  std::shared_ptr<StartupSummary> summary;
  ~DesktopSession();
  DesktopSession() = default;
  DesktopSession(DesktopSession&&) = default;
  DesktopSession& operator=(DesktopSession&&) = default;
};

// A line on standard error that the user sees whatever the log filter: "quorvel: <line>".
void say(std::string_view line);

// The session to run, or the exit status when another instance took this start's links (or its
// quit request), or when a quit request found nothing running.
std::variant<DesktopSession, int> open_desktop_session(std::span<const std::string> args);

}  // namespace quorvel
