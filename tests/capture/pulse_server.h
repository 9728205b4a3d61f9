#pragma once
// A private PulseAudio daemon for the capture tests: user mode, no system configuration, a
// socket of its own, and a script of modules the test gives. It is stopped with the object.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace quorvel::test {

// A program on PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// A child process left running; destroying the object ends it (TERM, then KILL) and reaps it.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extra_env,
                                             const std::filesystem::path& log);
  ~ChildProcess();
  bool alive();
  // Waits for the end; false when it did not end in time.
  bool wait(std::chrono::milliseconds timeout, int* status = nullptr);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class PulseServer {
 public:
  // Starts the daemon with `script` (module lines; the socket line is added first). On failure
  // answers nothing and says why in `why_not`.
  static std::unique_ptr<PulseServer> start(const std::string& script, std::string* why_not);
  ~PulseServer();

  // The value for PULSE_SERVER.
  std::string address() const { return "unix:" + (dir_.path() / "native").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Runs pactl against this server; answers its standard output, or nothing on failure.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;
  // Starts paplay of a file into a sink; its output goes to paplay-<sink>.log.
  std::unique_ptr<ChildProcess> play(const std::string& sink, const std::filesystem::path& file) const;
  // The end of a log file in the server's folder, for failure messages.
  std::string log_tail(const std::string& name) const;

 private:
  PulseServer() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace quorvel::test
