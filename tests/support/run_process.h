#pragma once
// Runs a program to its end for process-level tests: arguments, extra environment, standard input,
// and the collected standard output, standard error and exit status.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// Variables to set (value) or remove (nullopt), applied in order.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, held in the form posix_spawn takes.
class SpawnEnvironment {
 public:
  explicit SpawnEnvironment(const EnvChanges& changes);
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A signal sent while the program runs: `after` from its start, or from when `after_text` first
// appeared on its standard error.
struct TimedSignal {
  std::chrono::milliseconds after{0};
  std::string after_text;
  int signo = 15;  // SIGTERM
};

struct ProcessOptions {
  // argv[0] as the program sees it; the path to run otherwise.
  std::optional<std::string> argv0;
  // Changes on top of this process's environment.
  EnvChanges env;
  std::string stdin_text;
  // Sent in order, each once.
  std::vector<TimedSignal> signals;
  std::chrono::milliseconds timeout{30000};
};

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace quorvel::test
