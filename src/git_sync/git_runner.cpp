#include "git_sync/git_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/child_process.h"
#include "common/env.h"
#include "common/unique_fd.h"

extern char** environ;

namespace quorvel::git {
namespace {

constexpr std::string_view kGitRunnerLog = "quorvel_lib::git_sync::cli";
constexpr auto kPoll = std::chrono::milliseconds(20);

// What `git rev-parse --local-env-vars` prints in git 2.39; the running git's own list is added
// to it, so a newer git's additions are dropped too.
constexpr std::string_view kKnownRepositoryVars[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The environment of every git child, built from this process's environment at each run (a
// test or the user may change PATH meanwhile).
std::vector<std::string> child_environment(const std::vector<std::string>& drop) {
  static constexpr std::string_view kFixed[] = {"GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS",   "LC_ALL",
                                                "GIT_EDITOR",          "PATH",                 "GIT_ASKPASS",
                                                "SSH_ASKPASS",         "SSH_ASKPASS_REQUIRE", "GCM_INTERACTIVE"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string name = name_of(*e);
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    if (std::find(std::begin(kFixed), std::end(kFixed), name) != std::end(kFixed)) continue;
    // GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> belong to GIT_CONFIG_COUNT, which is dropped.
    if (starts_with(name, "GIT_CONFIG_KEY_") || starts_with(name, "GIT_CONFIG_VALUE_")) continue;
    env.emplace_back(*e);
  }
  const char* path = std::getenv("PATH");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("LC_ALL=C");
  env.emplace_back("GIT_EDITOR=true");
  env.emplace_back(std::string("PATH=") + (path ? path : ""));
  // Set but empty: git then asks no askpass program at all, not even core.askPass or SSH_ASKPASS.
  env.emplace_back("GIT_ASKPASS=");
  env.emplace_back("SSH_ASKPASS_REQUIRE=never");
  env.emplace_back("GCM_INTERACTIVE=never");
  return env;
}

RunFailure cancelled(std::string_view subcommand) {
  return RunFailure{RunFault::Cancelled, Error(fmt::format("git {} was stopped: Quorvel is quitting", subcommand))};
}

// One spawned git with its two pipes.
class Child {
 public:
  // With `input`, standard input is a pipe that wait() feeds; without, /dev/null.
  static std::expected<Child, Error> start(const std::string& program, const std::filesystem::path& dir,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& dropped_vars,
                                           std::optional<std::string_view> input = std::nullopt) {
    int fds[3][2];
    for (int i = 0; i < (input ? 3 : 2); ++i) {
      if (::pipe2(fds[i], O_CLOEXEC) != 0) {
        int e = errno;
        for (int j = 0; j < i; ++j) {
          ::close(fds[j][0]);
          ::close(fds[j][1]);
        }
        return std::unexpected(Error(os_error_text(e)));
      }
    }
    UniqueFd out_read(fds[0][0]), out_write(fds[0][1]), err_read(fds[1][0]), err_write(fds[1][1]);
    UniqueFd in_read(input ? fds[2][0] : -1), in_write(input ? fds[2][1] : -1);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
      posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // A session of its own: no controlling terminal for ssh to ask a passphrase on, and a process
    // group (the session's) to end as a whole.
    SpawnAttributes attr(POSIX_SPAWN_SETSID);

    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(dropped_vars);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches the PATH of this process, which is the PATH the child is given.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(Error(fmt::format("could not run {}", program), Error(os_error_text(rc))));
    Child child(pid, std::move(out_read), std::move(err_read));
    if (input) {
      ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
      child.in_ = std::move(in_write);
      child.input_ = *input;
    }
    return child;
  }

  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        out_(std::move(other.out_)),
        err_(std::move(other.err_)),
        in_(std::move(other.in_)),
        input_(other.input_) {}
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      reap();
    }
  }

  // Reads both pipes until the child has exited and its pipes are drained, the deadline passes
  // or the cancel flag rises.
  std::expected<GitOutput, RunFailure> wait(const std::string& subcommand, std::chrono::milliseconds limit,
                                            const std::atomic<bool>* cancel, std::size_t out_kept) {
    const auto started = std::chrono::steady_clock::now();
    KeptEnds out(out_kept);
    KeptEnds err(kKeptOutput);
    std::optional<int> exit_status;
    while (true) {
      if (!exit_status) {
        auto ended = ended_unreaped();
        if (!ended) return std::unexpected(RunFailure{RunFault::Poll, ended.error()});
        exit_status = *ended;
      }
      const bool open = out_.valid() || err_.valid();
      if (exit_status && !open) break;
      const auto elapsed = std::chrono::steady_clock::now() - started;
      if (cancel != nullptr && cancel->load()) {
        stop_group(out, err);
        return std::unexpected(cancelled(subcommand));
      }
      if (elapsed > limit) {
        stop_group(out, err);
        return std::unexpected(RunFailure{
            RunFault::Timeout,
            Error(fmt::format("git {} gave no answer in {}s", subcommand,
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()))});
      }
      if (exit_status) {
        // git has ended; what it left in the pipes is read, but a grandchild that keeps a pipe
        // open does not hold the run: it is killed with the group.
        drain(out, err, 0);
        break;
      }
      drain(out, err, static_cast<int>(kPoll.count()));
    }
    kill_group();
    reap();
    GitOutput output;
    output.out_cut = out.cut();
    output.err_cut = err.cut();
    output.out = out.take();
    output.err = err.take();
    output.success = exit_status == 0;
    return output;
  }

 private:
  Child(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  // The leader's exit status once it has ended, looked at without reaping it: the leader stays a
  // zombie, so its group id cannot be taken by a new process before the group is killed.
  Result<std::optional<int>> ended_unreaped() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return std::optional<int>();
      return fail(os_error_text(errno));
    }
    if (info.si_pid != pid_) return std::optional<int>();
    return std::optional<int>(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
  }

  // Asks the whole group to end (git removes its lock files on SIGTERM), gives it kTermGrace while
  // the pipes are still read, then kills what is left and reaps git.
  void stop_group(KeptEnds& out, KeptEnds& err) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ended = ended_unreaped();
      if (!ended || *ended) break;
      drain(out, err, static_cast<int>(kPoll.count()));
    }
    kill_group();
    reap();
  }

  // One poll over the open pipes, reading what is there and writing what standard input still
  // takes; a pipe at its end (or failing) is closed.
  void drain(KeptEnds& out, KeptEnds& err, int timeout_ms) {
    while (true) {
      pollfd fds[3];
      nfds_t n = 0;
      UniqueFd* owners[2];
      KeptEnds* sinks[2];
      if (out_.valid()) {
        fds[n] = {out_.get(), POLLIN, 0};
        owners[n] = &out_;
        sinks[n++] = &out;
      }
      if (err_.valid()) {
        fds[n] = {err_.get(), POLLIN, 0};
        owners[n] = &err_;
        sinks[n++] = &err;
      }
      const nfds_t readers = n;
      if (in_.valid()) fds[n++] = {in_.get(), POLLOUT, 0};
      if (n == 0) {
        if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
      }
      int ready = ::poll(fds, n, timeout_ms);
      if (ready <= 0) return;
      bool any = false;
      if (n > readers && fds[readers].revents != 0) any = feed() || any;
      for (nfds_t i = 0; i < readers; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[16384];
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(std::string_view(buffer, static_cast<std::size_t>(got)));
          any = true;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->reset();
        }
      }
      // Keep reading while data flows; wait again only when the pipes are quiet.
      if (!any) return;
      timeout_ms = 0;
    }
  }

  // Writes what the pipe takes of the rest of the input, closing it at the end or when the child
  // closed its end. SIGPIPE is kept from this thread meanwhile: tests and tools run without the
  // program's own "ignore SIGPIPE".
  bool feed() {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    ssize_t n = ::write(in_.get(), input_.data(), std::min<std::size_t>(input_.size(), 65536));
    const int error = errno;
    if (n < 0 && error == EPIPE) {
      const timespec none{};
      while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n > 0) input_.remove_prefix(static_cast<std::size_t>(n));
    if ((n < 0 && error != EAGAIN && error != EINTR) || input_.empty()) in_.reset();
    return n > 0;
  }

  void kill_group() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  void reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd in_;
  std::string_view input_;
};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// git or ssh wanted someone to type a user name, password or passphrase.
bool asked_for_a_secret(std::string_view err) {
  const std::string lower = to_lower(err);
  for (std::string_view phrase : {"terminal prompts disabled", "could not read username", "could not read password",
                                  "read_passphrase", "/dev/tty", "askpass"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::chrono::seconds limit_from_env(const char* name, std::chrono::seconds fallback) {
  auto value = env_whole_number(name, 24 * 3600, kGitRunnerLog);
  return value ? std::chrono::seconds(*value) : fallback;
}

}  // namespace

GitLimits git_limits() {
  GitLimits limits;
  limits.run = limit_from_env("QUORVEL_GIT_TIMEOUT_SECS", limits.run);
  limits.net = limit_from_env("QUORVEL_GIT_NET_TIMEOUT_SECS", limits.net);
  return limits;
}

const std::vector<std::string>& repository_env_vars() {
  static const std::vector<std::string> vars = [] {
    std::set<std::string> names(std::begin(kKnownRepositoryVars), std::end(kKnownRepositoryVars));
    // Asked of git with those already dropped (a bad GIT_DIR makes no difference to the list).
    auto child = Child::start("git", "/", {"rev-parse", "--local-env-vars"},
                              std::vector<std::string>(names.begin(), names.end()));
    if (child) {
      auto out = child->wait("rev-parse", std::chrono::seconds(10), nullptr, kKeptOutput);
      if (out && out->success) {
        for (const auto& line : trimmed_lines(out->out)) names.insert(line);
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return vars;
}

std::expected<GitOutput, RunFailure> run_git_raw(const std::string& program, const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args, RunOptions options) {
  const std::string subcommand = args.empty() ? std::string() : args.front();
  if (options.cancel != nullptr && options.cancel->load()) return std::unexpected(cancelled(subcommand));
  auto child = Child::start(program, dir, args, repository_env_vars(), options.input);
  if (!child) return std::unexpected(RunFailure{RunFault::Start, child.error()});
  return child->wait(subcommand, options.limit, options.cancel, options.out_kept);
}

Result<GitOutput> run_git(const std::string& program, const std::filesystem::path& dir,
                          const std::vector<std::string>& args, std::chrono::seconds limit,
                          const std::atomic<bool>* cancel) {
  auto run = run_git_raw(program, dir, args, RunOptions{limit, cancel});
  if (!run) return fail(std::move(run.error().error));
  return std::move(*run);
}

Result<GitOutput> run_in(const GitRepo& repo, const std::vector<std::string>& args) {
  return run_git(repo.program, repo.dir, args, repo.limits.run, repo.cancel.get());
}

Result<GitOutput> run_listing(const GitRepo& repo, const std::vector<std::string>& args) {
  auto run = run_git_raw(repo.program, repo.dir, args, RunOptions{repo.limits.run, repo.cancel.get(), kListingKept});
  if (!run) return fail(std::move(run.error().error));
  if (run->out_cut) return failf("git {} printed more than {} MiB", args.front(), (2 * kListingKept) >> 20);
  return std::move(*run);
}

Result<std::string> git_output(const GitRepo& repo, const std::vector<std::string>& args) {
  TRY(GitOutput out, run_listing(repo, args));
  if (!out.success) return fail(error_text(out.err, out.out));
  return std::move(out.out);
}

void KeptEnds::append(std::string_view bytes) {
  if (head_.size() < kept_) {
    const std::size_t room = kept_ - head_.size();
    head_.append(bytes.substr(0, room));
    bytes.remove_prefix(std::min(room, bytes.size()));
  }
  tail_.append(bytes);
  // Trimmed in steps, so that the tail is not moved for every read.
  if (tail_.size() >= 2 * kept_) {
    dropped_ += tail_.size() - kept_;
    tail_.erase(0, tail_.size() - kept_);
  }
}

std::string KeptEnds::take() {
  if (tail_.size() > kept_) {
    dropped_ += tail_.size() - kept_;
    tail_.erase(0, tail_.size() - kept_);
  }
  std::string whole = std::move(head_);
  if (dropped_ > 0) whole += fmt::format("\n[{} bytes of output left out]\n", dropped_);
  whole += tail_;
  tail_.clear();
  dropped_ = 0;
  return whole;
}

std::string_view problem_json(PushProblem problem) {
  static constexpr std::string_view names[] = {"diverged", "conflict", "needs_you", "stash_conflict", "busy",
                                               "auth",     "not_found", "network", "timeout",  "other"};
  return names[static_cast<int>(problem)];
}

std::string_view problem_log_name(PushProblem problem) {
  static constexpr std::string_view names[] = {"Diverged", "Conflict", "NeedsYou", "StashConflict", "Busy",
                                               "Auth",     "NotFound", "Network",  "Timeout",       "Other"};
  return names[static_cast<int>(problem)];
}

std::string GitFailure::text() const { return fmt::format("{}: {}", problem_log_name(problem), detail); }

std::expected<void, GitFailure> git_net(const GitRepo& repo, const std::vector<std::string>& args) {
  auto run = run_git_raw(repo.program, repo.dir, args, RunOptions{repo.limits.net, repo.cancel.get()});
  if (!run) {
    if (run.error().fault == RunFault::Timeout) {
      return std::unexpected(GitFailure{run.error().error.message(), PushProblem::Timeout});
    }
    return std::unexpected(GitFailure{run.error().error.what(), PushProblem::Other});
  }
  if (run->success) return {};
  GitFailure failure{failure_detail(run->err, run->out), classify_failure(run->err)};
  if (failure.problem == PushProblem::Auth && asked_for_a_secret(run->err)) {
    failure.detail = "authentication required\n" + failure.detail;
  }
  return std::unexpected(std::move(failure));
}

PushProblem classify_failure(std::string_view err) {
  struct Row {
    PushProblem problem;
    std::initializer_list<std::string_view> phrases;
  };
  static const Row rows[] = {
      {PushProblem::Diverged, {"[rejected]", "non-fast-forward", "fetch first", "updates were rejected"}},
      {PushProblem::Auth,
       {"permission denied", "authentication failed", "could not read username", "could not read password",
        "terminal prompts disabled", "host key verification failed", "access denied", "403"}},
      {PushProblem::NotFound, {"repository not found", "does not appear to be a git repository", "not found"}},
      {PushProblem::Network,
       {"could not resolve host", "could not resolve hostname", "network is unreachable", "connection refused",
        "connection timed out", "operation timed out", "failed to connect", "no route to host"}},
  };
  const std::string lower = to_lower(err);
  for (const auto& row : rows) {
    for (auto phrase : row.phrases) {
      if (lower.find(phrase) != std::string::npos) return row.problem;
    }
  }
  return PushProblem::Other;
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> records;
  while (!text.empty()) {
    auto end = text.find('\0');
    if (end != 0) records.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return records;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : output_lines(text)) {
    auto t = trim_ascii(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string error_text(std::string_view err, std::string_view out) {
  std::vector<std::string> candidates;
  for (auto text : {err, out}) {
    for (auto& line : trimmed_lines(text)) {
      if (!starts_with(line, "hint:")) candidates.push_back(std::move(line));
    }
  }
  for (const auto& c : candidates) {
    if (starts_with(c, "fatal:") || starts_with(c, "error:")) return c;
  }
  if (!candidates.empty()) return candidates.front();
  return "git failed";
}

bool is_detail_line(std::string_view line) {
  if (line.empty()) return false;
  return starts_with(line, "!") || starts_with(line, "fatal:") || starts_with(line, "error:") ||
         starts_with(line, "CONFLICT") || line.find("autostash") != std::string_view::npos ||
         (starts_with(line, "remote:") && line.size() >= 9);
}

std::string failure_detail(std::string_view err, std::string_view out) {
  std::vector<std::string> kept;
  for (auto text : {err, out}) {
    for (auto line : output_lines(text)) {
      auto t = trim_ascii(line);
      if (kept.size() < 4 && is_detail_line(t)) kept.emplace_back(t);
    }
  }
  if (!kept.empty()) return join_lines(kept);
  return error_text(err, out);
}

}  // namespace quorvel::git
