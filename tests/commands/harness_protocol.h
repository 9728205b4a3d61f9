#pragma once
// The JSON-lines protocol of the command harness (docs/harness.md): a test plays the page by
// writing calls and reading answers and events, against the real desktop start-up on the headless
// shell. The browser bridge reuses the shell options and the session's line handling.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "app/desktop.h"
#include "platform/headless_shell.h"

namespace quorvel::test {

using LineWriter = std::function<void(const std::string& line)>;

// Writes each line to standard output and flushes it, one writer at a time.
LineWriter stdout_line_writer();

// Headless shell options whose events and shell actions are written as harness lines, and whose
// dialogs answer from QUORVEL_DIALOG_ANSWERS. Fails when that variable does not parse.
Result<platform::HeadlessOptions> harness_shell_options(LineWriter write);

// The program the speed test and the trial loads start: a test program cannot serve as that child
// itself, so it names `--child-program <path>`, else the program built beside it (none when absent).
std::filesystem::path child_program(int argc, char** argv);

// `{"event":name,"payload":payload}`, the payload already serialised.
std::string event_line(std::string_view name, const std::string& payload);

class HarnessSession {
 public:
  // With a clock, {"advance_s":N} moves it on.
  HarnessSession(std::shared_ptr<platform::HeadlessShell> shell, LineWriter write, ManualClock* clock = nullptr);

  // Acts on one input line; a line that cannot be read is answered with {"error": why}.
  void handle_line(std::string_view line);
  // Waits until every call taken so far has been answered.
  void wait_idle();

 private:
  void call(const json::Json& id, const json::Json& message);

  std::shared_ptr<platform::HeadlessShell> shell_;
  LineWriter write_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t open_calls_ = 0;
  ManualClock* clock_ = nullptr;
};

// Runs the desktop start-up on `shell` while standard input feeds a session; at the end of the
// input it waits for the open calls, quits like the tray's quit item and ends the process at once
// with the program's status, as the program does (background threads are detached).
[[noreturn]] void run_desktop_with_stdin_session(std::shared_ptr<platform::HeadlessShell> shell, LineWriter write,
                                                 DesktopOptions options = {});

}  // namespace quorvel::test
