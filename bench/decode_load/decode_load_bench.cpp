// How the speed test's decode holds up when other programs want the same processors (a video call
// during a meeting): the real speed-test child (`quorvel benchmark whisper`, the built-in 10.4 s
// clip) at the engine's own choice of threads beside the same child held to one thread, with 0, 4
// and 8 busy processes. The busy processes and both children run on the same chosen processors, and
// the two kinds of run alternate, so whatever else the machine runs weighs on both alike and the
// ratio of their medians holds even when the absolute times do not.
//
// Goals, checked at the end (the exit status is 1 when one is missed):
//   - at every load the engine's choice takes at most 1.2 times the one-thread time;
//   - without busy processes it is at least 1.5 times as fast as one thread.
//
// Usage: bench_decode_load [--cpus LIST (default: the last 4 processors this bench may run on)]
//                          [--runs N (default 3)] [--loads 0,4,8] [--limit SECONDS (default 120)]
//                          [--program PATH] [--model PATH (default: random weights, tiny layout)]
//                          [--env NAME=VALUE]...  (given to every child, e.g. to compare builds)

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_timing.h"
#include "support/ggml_tiny_writer.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr double kLoadedGoal = 1.2;  // the choice at most this many times the one-thread time
constexpr double kIdleGoal = 1.5;    // and idle at least this many times as fast

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load average {} {} {}", a, b, c);
}

std::vector<int> parse_cpus(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int first = std::stoi(part.substr(0, dash));
    int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) cpus.push_back(c);
  }
  return cpus;
}

std::vector<int> default_cpus() {
  cpu_set_t set;
  std::vector<int> mine;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) mine.push_back(c);
    }
  }
  if (mine.size() > 4) mine.erase(mine.begin(), mine.end() - 4);
  return mine;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Processes that only burn processor time, as a busy video call's do, until they are killed.
class BusyProcesses {
 public:
  BusyProcesses(int count, const std::vector<int>& cpus) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Gone with the bench, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pin(cpus);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct Run {
  std::optional<double> seconds;  // what the child reports; nothing when it failed or overran
  double cpu_seconds = 0;         // the child's processor time, its wait included
  std::string failure;
};

struct Options {
  std::vector<int> cpus = default_cpus();
  int runs = 3;
  std::vector<int> loads = {0, 4, 8};
  int limit = 120;
  fs::path program = test::build_dir() / "quorvel";
  std::optional<fs::path> model;
  std::vector<std::string> env;
};

// One speed-test child on the chosen processors; `threads` set holds the engine to that many.
Run speed_test(const Options& options, const fs::path& model, std::optional<int> threads) {
  int out[2];
  if (::pipe(out) != 0) return {std::nullopt, 0, "no pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    pin(options.cpus);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    for (const auto& pair : options.env) ::putenv(const_cast<char*>(pair.c_str()));
    if (threads) {
      ::setenv("QUORVEL_WHISPER_THREADS", std::to_string(*threads).c_str(), 1);
    } else {
      ::unsetenv("QUORVEL_WHISPER_THREADS");
    }
    ::setenv("QUORVEL_LOG", "error", 1);
    ::execl(options.program.c_str(), options.program.c_str(), "benchmark", "whisper", model.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // A child that overruns the limit is killed; the reader then sees the pipe end.
  std::atomic<bool> ended{false};
  std::thread watchdog([pid, limit = options.limit, &ended] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) ::kill(pid, SIGKILL);
  });
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ended = true;
  ::close(out[0]);
  watchdog.join();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  auto done = text.find("done ");
  if (done != std::string::npos) {
    run.seconds = std::stod(text.substr(done + 5));
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.failure = fmt::format("over the limit of {} s", options.limit);
  } else {
    run.failure = text.empty() ? "no output" : text;
  }
  return run;
}

struct Figures {
  double choice = 0;  // median seconds, the limit for runs that overran
  double single = 0;
  double choice_cpu = 0;
  double single_cpu = 0;
  bool complete = true;
};

Figures measure(const Options& options, const fs::path& model, int load) {
  BusyProcesses busy(load, options.cpus);
  // The busy processes settle on their processors before the first run.
  std::this_thread::sleep_for(std::chrono::milliseconds(load > 0 ? 500 : 0));
  std::vector<double> choice, single, choice_cpu, single_cpu;
  Figures f;
  auto add = [&](const Run& run, std::vector<double>& times, std::vector<double>& cpu, const char* what) {
    if (!run.seconds) {
      fmt::print("    {} run failed: {}\n", what, run.failure);
      f.complete = false;
    }
    times.push_back(run.seconds.value_or(options.limit));
    cpu.push_back(run.cpu_seconds);
  };
  for (int i = 0; i < options.runs; ++i) {
    // Alternating which kind goes first keeps a trend in the machine's load from favouring one.
    if (i % 2 == 0) {
      add(speed_test(options, model, std::nullopt), choice, choice_cpu, "engine's choice");
      add(speed_test(options, model, 1), single, single_cpu, "one-thread");
    } else {
      add(speed_test(options, model, 1), single, single_cpu, "one-thread");
      add(speed_test(options, model, std::nullopt), choice, choice_cpu, "engine's choice");
    }
  }
  f.choice = bench::median(choice);
  f.single = bench::median(single);
  f.choice_cpu = bench::median(choice_cpu);
  f.single_cpu = bench::median(single_cpu);
  return f;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  using namespace quorvel;
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--cpus") {
      options.cpus = parse_cpus(value);
    } else if (flag == "--runs") {
      options.runs = std::stoi(value);
    } else if (flag == "--loads") {
      options.loads.clear();
      for (int c : parse_cpus(value)) options.loads.push_back(c);
    } else if (flag == "--limit") {
      options.limit = std::stoi(value);
    } else if (flag == "--program") {
      options.program = value;
    } else if (flag == "--model") {
      options.model = value;
    } else if (flag == "--env") {
      options.env.push_back(value);
    } else {
      fmt::print(stderr, "unknown option {}\n", flag);
      return 2;
    }
  }
  if (options.cpus.empty()) {
    fmt::print(stderr, "no processors to run on\n");
    return 2;
  }
  test::TempDir dir;
  fs::path model = options.model.value_or(dir.path() / "ggml-tiny.bin");
  if (!options.model) test::write_random_ggml_model(model, test::tiny_dims());

  fmt::print("speed-test child on processors {}, {} runs of each kind a load; {}\n", fmt::join(options.cpus, ","),
             options.runs, load_average());
  fmt::print("{:>5}  {:>16}  {:>16}  {:>12}  {}\n", "busy", "choice s (cpu s)", "1 thread s (cpu s)",
             "choice/1", "");
  std::fflush(stdout);
  bool ok = true;
  for (int load : options.loads) {
    Figures f = measure(options, model, load);
    double ratio = f.single > 0 ? f.choice / f.single : 0;
    bool met = f.complete && ratio <= kLoadedGoal;
    std::string extra;
    if (load == 0) {
      double speedup = f.choice > 0 ? f.single / f.choice : 0;
      met = met && speedup >= kIdleGoal;
      extra = fmt::format("{:.2f}x faster than 1 thread (goal >= {})", speedup, kIdleGoal);
    } else {
      extra = fmt::format("(goal <= {})", kLoadedGoal);
    }
    fmt::print("{:>5}  {:>7.2f} ({:>6.1f})  {:>7.2f} ({:>6.1f})   {:>10.2f}  {} {}; {}\n", load, f.choice, f.choice_cpu,
               f.single, f.single_cpu, ratio, extra, met ? "met" : "MISSED", load_average());
    std::fflush(stdout);
    ok = ok && met;
  }
  fmt::print("{}\n", ok ? "every goal met" : "a goal was missed");
  return ok ? 0 : 1;
}
