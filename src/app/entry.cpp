#include "app/entry.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/mcp_stdio_host.h"
#include "app/paths.h"
#include "common/log.h"
#include "mcp/mcp_stdio.h"
#include "models/benchmark_cli.h"

namespace quorvel {

bool is_mcp_mode(std::span<const std::string> args) {
  if (args.empty()) return false;
  // The stem of the path as given (a symlink's own name counts, not its target's).
  if (std::filesystem::path(args[0]).stem() == "quorvel-mcp") return true;
  return args.size() > 1 && args[1] == "mcp";
}

Mode choose_mode(std::span<const std::string> args) {
  if (is_mcp_mode(args)) return Mode::Mcp;
  if (run_benchmark_cli(args)) return Mode::Benchmark;
  return Mode::Desktop;
}

int mcp_stdio_main() {
  log::install(log::Level::Warn);
  // A client that goes away must end the mode through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto data_dir = app_data_dir();
  if (!data_dir) {
    log::error("quorvel_lib", "quorvel-mcp: {}", data_dir.error().what());
    return 1;
  }
  auto served = mcp_stdio_task(std::make_shared<StdioMcpHost>(*data_dir));
  if (!served) {
    log::error("quorvel_lib", "quorvel-mcp: {}", served.error().what());
    return 1;
  }
  return 0;
}

int program_entry(std::span<const std::string> args) {
  switch (choose_mode(args)) {
    case Mode::Mcp:
      return mcp_stdio_main();
    case Mode::Benchmark: {
      auto request = run_benchmark_cli(args);
      return benchmark_child_main(request->engine, request->model_path, stdout) ? 1 : 0;
    }
    case Mode::Desktop:
      break;
  }
  return run(args);
}

}  // namespace quorvel
