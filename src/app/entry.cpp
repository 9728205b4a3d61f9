#include "app/entry.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/desktop.h"
#include "app/mcp_stdio_host.h"
#include "app/paths.h"
#include "common/log.h"
#include "mcp/mcp_stdio.h"
#include "models/benchmark_cli.h"
#include "models/model_catalog.h"
#include "settings/config.h"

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
  if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) return Mode::Help;
  if (args.size() > 1 && (args[1] == "--version" || args[1] == "-V")) return Mode::Version;
  return Mode::Desktop;
}

std::string help_text() {
  auto shown = [](const Result<std::filesystem::path>& path) { return path ? path->string() : path.error().what(); };
  const std::string model = default_config().whisper_model;
  const auto entry = catalog_entry(model);
  const double gigabytes = entry ? entry->size_mb / 1000.0 : 0.0;
  return fmt::format(
      "Quorvel {}: records meetings on this machine and transcribes them locally.\n"
      "\n"
      "Usage:\n"
      "  quorvel              record and transcribe (the desktop application; without a window\n"
      "                       it prints a short summary to standard error and ends on Ctrl-C)\n"
      "  quorvel mcp          serve the transcripts to an AI tool over MCP on standard input\n"
      "                       and output (also when started as quorvel-mcp)\n"
      "  quorvel --help       this text\n"
      "  quorvel --version    the version\n"
      "\n"
      "Transcripts: {} (or the transcripts_dir setting)\n"
      "Settings and models: {}\n"
      "The first start downloads the speech model ({}, {:.1f} GB) unless another one is chosen\n"
      "in config.json (whisper_model). README.md lists the settings and the environment.\n",
      program_version(), shown(default_transcripts_dir()), shown(app_data_dir()), model, gigabytes);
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
    case Mode::Help:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case Mode::Version:
      std::printf("quorvel %.*s\n", static_cast<int>(program_version().size()), program_version().data());
      return 0;
    case Mode::Desktop:
      break;
  }
  return run(args);
}

}  // namespace quorvel
