#pragma once
// The speed-test child: `quorvel benchmark <whisper|parakeet> <model path>` loads one model,
// transcribes the built-in clip and reports on standard output, one protocol line a step.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/time_text.h"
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
// The error line of a model that ran and heard nothing in the clip.
inline constexpr const char* kBenchmarkNoText = "the model returned no text for the speed test";

// The built-in clip: 166,720 samples of speech at 16 kHz, 10.42 s.
inline constexpr std::size_t kBenchmarkClipSamples = 166'720;
inline constexpr std::size_t kBenchmarkClipRate = 16'000;
// The clip's samples as floats, each 16-bit sample divided by 32,768.
std::vector<float> benchmark_clip_samples();

// A duration in seconds as a 32-bit float: whole seconds plus nanoseconds / 1e9.
float seconds_f32(Nanos duration);
// The shortest decimal that reads back as the same float, positional, without a fraction when
// whole: 2.084, 3.
std::string shortest_decimal(float value);

}  // namespace quorvel
