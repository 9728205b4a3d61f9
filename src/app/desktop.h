#pragma once
// The desktop program: start-up on the main thread (logging, folders, settings, the transcript
// store, calendar, usage statistics, git sync, the application state), then the shell's event
// loop, which runs the setup step once it is ready and keeps the main thread until the program
// ends.

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/desktop_services.h"
#include "agents/agent_manager.h"
#include "settings/config.h"
#include "app/startup_summary.h"
#include "common/clock.h"
#include "platform/audio_host.h"
#include "platform/shell.h"

namespace quorvel {

struct DesktopOptions {
  // The sound server; none: the one this process is set up for (PulseAudio, or WAV files).
  std::shared_ptr<platform::AudioHost> audio_host;
  // The shell's own services (tray, shortcut, appearance, links); none: the built-in ones.
  std::shared_ptr<DesktopServices> services;
  const Clock* clock = &system_clock();
  // The program started as the child of the speed test and of a model's trial load (it must run
  // the benchmark mode); none: this program.
  std::filesystem::path child_program;
  // Set while the event loop runs (from Ready to the exit request), for whoever must know whether a
  // quit request can still end it.
  std::shared_ptr<std::atomic<bool>> loop_running;
  // Told what start-up knows, when the program runs without a window.
  std::shared_ptr<StartupSummary> summary;
};

// The exit status of a start-up failure the program cannot go on without.
inline constexpr int kFatalStartupStatus = 101;

// "0.1.0": the version of this build.
std::string_view program_version();

// Runs the desktop program on `shell` and answers the exit status. A failure to create the data
// folder, to read config.json, to create the transcripts folder or to build the application is
// written to standard error ("create app data directory: <why>") and answers 101.
int run_desktop(std::shared_ptr<platform::Shell> shell, DesktopOptions options = {});

}  // namespace quorvel
