#include "support/killed_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::test {

KilledRun run_and_kill(const std::vector<std::string>& argv, std::chrono::microseconds extra) {
  KilledRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return run;
  }
  run.started = true;
  std::string pending;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      run.lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run.lines.empty() && std::chrono::steady_clock::now() < deadline) {
    if (read_some(100)) continue;
    // A child that ended on its own is answered as it ended.
    if (::waitpid(pid, &run.status, WNOHANG) == pid) {
      ::close(fds[0]);
      return run;
    }
  }
  const auto kill_at = std::chrono::steady_clock::now() + extra;
  while (std::chrono::steady_clock::now() < kill_at) read_some(0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  while (read_some(0)) {
  }
  ::close(fds[0]);
  return run;
}

}  // namespace quorvel::test
