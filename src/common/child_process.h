#pragma once
// A child process started with posix_spawn in a process group of its own, so that ending it ends
// everything it started too. Standard input and standard error go to /dev/null; standard output
// is a pipe the parent reads.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel {

class ChildProcess {
 public:
  // Starts `program` with `args` after argv[0] (which is the program's path), in this process's
  // environment. Fails with the system's message.
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills and reaps the group when that has not happened yet.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Hands over the read end of the standard output pipe; -1 once taken.
  int take_stdout() { return stdout_fd_.release(); }
  // SIGKILL to the whole group; fails when the group is already gone.
  Result<void> kill();
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  Result<int> wait();

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), stdout_fd_(out) {}
  pid_t pid_ = -1;
  UniqueFd stdout_fd_;
  bool reaped_ = false;
};

// The path of the running program's own executable.
Result<std::filesystem::path> current_executable();

}  // namespace quorvel
