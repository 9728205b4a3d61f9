#pragma once
// A child process started with posix_spawn in a process group of its own, so that ending it ends
// everything it started too. By default standard input and standard error go to /dev/null and
// standard output is a pipe the parent reads; SpawnOptions pipes the other two as well.
//
// Whoever owns the object ends the group: kill() at once, terminate() politely (input closed,
// SIGTERM, SIGKILL after a grace period), and the destructor kills and reaps whatever is left.

#include <chrono>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel {

struct SpawnOptions {
  // A pipe for standard input (the parent writes); otherwise /dev/null.
  bool pipe_stdin = false;
  // A pipe for standard error (the parent reads); otherwise /dev/null.
  bool pipe_stderr = false;
  // A program name without a slash is looked up on PATH, as a shell would, but never run by one.
  bool search_path = false;
  // Variables set on top of this process's environment, in order; a later pair wins.
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
 public:
  // Starts `program` with `args` after argv[0] (which is the program's path), in this process's
  // environment. Fails with the system's message.
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills and reaps the group when that has not happened yet.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Hand over the pipe ends; -1 once taken or when not piped.
  int take_stdout() { return stdout_fd_.release(); }
  int take_stdin() { return stdin_fd_.release(); }
  int take_stderr() { return stderr_fd_.release(); }
  // SIGKILL to the whole group; fails when the group is already gone.
  Result<void> kill();
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  Result<int> wait();
  // The exit status when the child has ended, nothing while it still runs; never waits.
  Result<std::optional<int>> try_wait();
  // Closes standard input when still held, sends SIGTERM to the group, waits up to `grace` for
  // the child to end, then SIGKILLs the group; reaps the child. Its exit status as wait() gives it.
  Result<int> terminate(std::chrono::milliseconds grace);
  bool reaped() const { return reaped_; }

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), stdout_fd_(out) {}
  void note_status(int status);
  // Whether the child has ended, looked at without reaping it.
  Result<bool> ended_unreaped();
  pid_t pid_ = -1;
  UniqueFd stdout_fd_;
  UniqueFd stdin_fd_;
  UniqueFd stderr_fd_;
  bool reaped_ = false;
  int exit_status_ = 0;
};

// Spawn attributes for a child of this program. Its threads block the termination signals and may
// ignore SIGPIPE, so a child starts with none blocked and the default dispositions; `flags` adds
// POSIX_SPAWN_SETPGROUP (a process group of its own) or POSIX_SPAWN_SETSID.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short flags);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The path of the running program's own executable.
Result<std::filesystem::path> current_executable();

}  // namespace quorvel
