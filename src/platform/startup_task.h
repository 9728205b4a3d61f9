#pragma once
// Starting the program at login. The states follow those a system startup task reports; on Linux
// the task is an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop), which the desktop's
// startup-applications settings switch off by marking it hidden or not enabled.

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace quorvel::platform {

enum class StartupState { Disabled, DisabledByUser, Enabled, DisabledByPolicy, EnabledByPolicy };

class StartupTask {
 public:
  virtual ~StartupTask() = default;
  virtual Result<StartupState> state() = 0;
  // Asks for the task to be enabled; answers the state that results.
  virtual Result<StartupState> request_enable() = 0;
  virtual Result<void> disable() = 0;
};

// The autostart entry at `file`, written with `entry_text` when enabled.
std::shared_ptr<StartupTask> xdg_autostart(std::filesystem::path file, std::string entry_text);

}  // namespace quorvel::platform
