#include "pulse_server.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/files.h"
#include "support/run_process.h"

namespace quorvel::test {

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extra_env,
                                                  const std::filesystem::path& log) {
  EnvChanges changes;
  for (const auto& kv : extra_env) {
    auto eq = kv.find('=');
    changes.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  SpawnEnvironment environment(changes);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  int rc = posix_spawnp(&child->pid_, argp[0], &actions, nullptr, argp.data(), environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return child;
}

bool ChildProcess::alive() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool ChildProcess::wait(std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      if (status) *status = st;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ChildProcess::~ChildProcess() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::milliseconds(3000))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(3000));
  }
}

namespace {

std::string tail_of(const std::filesystem::path& file) {
  std::string text = read_file(file).value_or("");
  if (text.size() > 800) text = "..." + text.substr(text.size() - 800);
  return text;
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start(const std::string& script, std::string* why_not) {
  auto daemon = find_program("pulseaudio");
  if (!daemon) {
    *why_not = "pulseaudio is not installed";
    return nullptr;
  }
  if (!find_program("pactl") || !find_program("paplay")) {
    *why_not = "pactl or paplay (pulseaudio-utils) is not installed";
    return nullptr;
  }
  auto server = std::unique_ptr<PulseServer>(new PulseServer());
  const auto& dir = server->dir_.path();
  std::filesystem::create_directories(dir / "run" / "pulse");
  std::filesystem::create_directories(dir / "state");
  ::chmod((dir / "run").c_str(), 0700);
  {
    std::ofstream pa(dir / "test.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").string()
       << "\n" << script;
  }
  const std::filesystem::path log = dir / "pulseaudio.log";
  // User mode with nothing of the system's or the user's configuration; running as root needs
  // no more than that (the daemon only warns), and no real-time or priority changes are asked.
  server->daemon_ = ChildProcess::spawn(
      {daemon->string(), "-n", "-F", (dir / "test.pa").string(), "--daemonize=no",
       "--system=false", "--exit-idle-time=-1", "--use-pid-file=false", "--realtime=false",
       "--high-priority=false", "--disable-shm=true", "--log-target=stderr", "--log-level=info"},
      {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
       "PULSE_RUNTIME_PATH=" + (dir / "run" / "pulse").string(),
       "PULSE_STATE_PATH=" + (dir / "state").string(), "XDG_CONFIG_HOME=" + dir.string(),
       "DBUS_SESSION_BUS_ADDRESS=disabled:"},
      log);
  if (!server->daemon_) {
    *why_not = "pulseaudio could not be started";
    return nullptr;
  }
  for (int i = 0; i < 100; ++i) {
    if (!server->daemon_->alive()) {
      *why_not = "pulseaudio exited at start: " + tail_of(log);
      return nullptr;
    }
    if (server->pactl({"info"})) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why_not = "pulseaudio did not answer within 5 s: " + tail_of(log);
  return nullptr;
}

PulseServer::~PulseServer() { daemon_.reset(); }

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  static const auto program = find_program("pactl");
  ProcessOptions options;
  options.env = {{"PULSE_SERVER", address()}};
  options.timeout = std::chrono::milliseconds(5000);
  auto result = run_process(*program, args, options);
  if (result.status != 0) return std::nullopt;
  return result.out;
}

std::unique_ptr<ChildProcess> PulseServer::play(const std::string& sink,
                                                const std::filesystem::path& file) const {
  return ChildProcess::spawn({"paplay", "--device=" + sink, "--latency-msec=300", file.string()},
                             {"PULSE_SERVER=" + address()}, dir_.path() / ("paplay-" + sink + ".log"));
}

std::string PulseServer::log_tail(const std::string& name) const { return tail_of(dir_.path() / name); }

}  // namespace quorvel::test
