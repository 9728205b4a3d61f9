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

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // argv[0] as the program sees it; the path to run otherwise.
  std::optional<std::string> argv0;
  // Variables to set (value) or remove (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
};

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace quorvel::test
