#include "models/benchmark_cli.h"

namespace quorvel {

std::optional<BenchmarkRequest> run_benchmark_cli(std::span<const std::string> args) {
  if (args.size() < 4 || args[1] != "benchmark") return std::nullopt;
  Engine engine;
  if (args[2] == "whisper") {
    engine = Engine::Whisper;
  } else if (args[2] == "parakeet") {
    engine = Engine::Parakeet;
  } else {
    return std::nullopt;
  }
  return BenchmarkRequest{engine, std::filesystem::path(args[3])};
}

}  // namespace quorvel
