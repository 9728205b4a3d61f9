#include "common/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <utility>

#include "common/files.h"

extern char** environ;

namespace quorvel {

namespace {

// This process's environment with `added` set on top; a name given again replaces the earlier value.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  auto replaced = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& [n, v] : added) {
      if (n == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!replaced(*e)) out.emplace_back(*e);
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < added.size(); ++j) later = later || added[j].first == added[i].first;
    if (!later) out.push_back(added[i].first + "=" + added[i].second);
  }
  return out;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Result<void> open() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
    return {};
  }
  int take(int end) { return std::exchange(fds[end], -1); }
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
  return spawn(program, args, SpawnOptions{});
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
  Pipe out, in, err;
  TRY_VOID(out.open());
  if (options.pipe_stdin) TRY_VOID(in.open());
  if (options.pipe_stderr) TRY_VOID(err.open());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  SpawnAttributes attr(POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> strings{program.string()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_strings = merged_environment(options.env);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  bool lookup = options.search_path && program.string().find('/') == std::string::npos;
  int rc = lookup ? posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), env)
                  : posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail_errno(rc);
  ChildProcess child(pid, out.take(0));
  if (options.pipe_stdin) child.stdin_fd_.reset(in.take(1));
  if (options.pipe_stderr) child.stderr_fd_.reset(err.take(0));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_status_(other.exit_status_) {}

ChildProcess::~ChildProcess() {
  stdin_fd_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
  if (pid_ > 0 && !reaped_) {
    (void)kill();
    (void)wait();
  }
}

Result<void> ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return fail_errno(ESRCH);
  if (::kill(-pid_, SIGKILL) != 0) return fail_errno(errno);
  return {};
}

void ChildProcess::note_status(int status) {
  reaped_ = true;
  exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return fail_errno(ECHILD);
  if (reaped_) return exit_status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  note_status(status);
  return exit_status_;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (pid_ <= 0) return fail_errno(ECHILD);
  if (reaped_) return std::optional<int>(exit_status_);
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got < 0) return errno == EINTR ? Result<std::optional<int>>(std::nullopt) : fail_errno(errno);
  if (got == 0) return std::optional<int>();
  note_status(status);
  return std::optional<int>(exit_status_);
}

Result<int> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return fail_errno(ECHILD);
  stdin_fd_.reset();
  if (reaped_) return exit_status_;
  // The group may hold helpers of the child that outlive it; they get the signals too.
  (void)::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    TRY(bool ended, ended_unreaped());
    if (ended || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not reaped yet: the child stays a zombie, so its group id cannot have gone to a new process.
  (void)::kill(-pid_, SIGKILL);
  return wait();
}

Result<bool> ChildProcess::ended_unreaped() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return info.si_pid == pid_;
}

SpawnAttributes::SpawnAttributes(short flags) {
  posix_spawnattr_init(&attr_);
  posix_spawnattr_setpgroup(&attr_, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fs_error_text(ec));
  return path;
}

}  // namespace quorvel
