#pragma once
// A child process that acknowledges its steps on standard output, one line each, killed with
// SIGKILL at a chosen moment: the crash tests run their writers this way, again and again.

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::test {

struct KilledRun {
  // The child's acknowledgement lines, without their line feeds, in order.
  std::vector<std::string> lines;
  // As waitpid answers it; the run is a proper kill when WIFSIGNALED and WTERMSIG == SIGKILL.
  int status = 0;
  // Whether the child started at all.
  bool started = false;
};

// Starts `argv` (the program first) with standard output on a pipe, waits up to ten seconds for its
// first line, reads on for `extra`, then kills it and reads what it had written.
KilledRun run_and_kill(const std::vector<std::string>& argv, std::chrono::microseconds extra);

}  // namespace quorvel::test
