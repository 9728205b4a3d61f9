#include "support/run_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::test {

SpawnEnvironment::SpawnEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  for (const auto& [k, v] : vars) strings_.push_back(k + "=" + v);
  for (auto& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  SpawnEnvironment env(options.env);

  std::vector<std::string> argv_strings{options.argv0.value_or(program.string())};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  ::pipe2(in, O_CLOEXEC);
  ::pipe2(out, O_CLOEXEC);
  ::pipe2(err, O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  ProcessResult result;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    result.err = std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view pending = options.stdin_text;
  int in_fd = in[1];
  if (pending.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + options.timeout;
  std::size_t next_signal = 0;
  std::optional<std::chrono::steady_clock::time_point> text_seen;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    const auto now = std::chrono::steady_clock::now();
    if (next_signal < options.signals.size()) {
      const TimedSignal& s = options.signals[next_signal];
      if (!s.after_text.empty() && !text_seen && result.err.find(s.after_text) != std::string::npos) text_seen = now;
      const auto from = s.after_text.empty() ? std::optional(started) : text_seen;
      if (from && now >= *from + s.after) {
        ::kill(pid, s.signo);
        ++next_signal;
        text_seen.reset();
        continue;
      }
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (next_signal < options.signals.size()) left = std::min(left, std::chrono::milliseconds(2));
    int n = ::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
          (i == 0 ? out_open : err_open) = false;
          ::close(fds[i].fd);
          (i == 0 ? out[0] : err[0]) = -1;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      if (w < 0 || pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out[0] >= 0) ::close(out[0]);
  if (err[0] >= 0) ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quorvel::test
