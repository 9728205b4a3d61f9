#pragma once
// The speed-test child: `quorvel benchmark <whisper|parakeet> <model path>` loads one model,
// transcribes the built-in clip and reports on standard output, one protocol line a step.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "models/model.h"

namespace quorvel {

struct BenchmarkRequest {
  Engine engine;
  std::filesystem::path model_path;
};

// Recognises `benchmark`, an engine word and a model path after the program path.
std::optional<BenchmarkRequest> run_benchmark_cli(std::span<const std::string> args);

// Runs the speed test, writing its protocol lines to `out`; true when it failed.
bool benchmark_child_main(Engine engine, const std::filesystem::path& model_path, std::FILE* out);

inline constexpr const char* kBenchmarkPrefix = "quorvel-benchmark: ";

}  // namespace quorvel
