#pragma once
// The speed test: the program's own executable in benchmark mode as a child process, given 120 s
// to load the model and 15 s to transcribe the built-in clip. A child that needs longer than the
// cap gives a factor computed from the cap, marked timed out. The same child tries a model before
// the program itself loads it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/event_sink.h"
#include "common/result.h"
#include "common/time_text.h"
#include "models/model.h"
#include "models/speed_result.h"

namespace quorvel {

// What one useful line from the child means, or how waiting for one ended.
struct BenchmarkLine {
  enum class Kind { Loaded, Done, Error, TimedOut, Closed };
  Kind kind;
  Nanos seconds{0};  // Done
  std::string text;  // Error
  bool operator==(const BenchmarkLine&) const = default;
};

// A protocol line of the child, trailing white space removed; nothing for lines that are not part
// of the protocol or do not parse (a "done" whose number is negative or not finite included).
std::optional<BenchmarkLine> parse_benchmark_line(std::string_view line);
// Waits for the next protocol line until `deadline`, skipping every other line.
BenchmarkLine read_benchmark_line(Receiver<std::string>& lines, std::chrono::steady_clock::time_point deadline);

struct SpeedTestOptions {
  // The program started in benchmark mode; this executable when empty.
  std::filesystem::path executable;
  std::chrono::milliseconds load_limit{120'000};
  std::chrono::milliseconds cap{15'000};
};

// The limits from QUORVEL_SPEED_TEST_LOAD_SECS and QUORVEL_SPEED_TEST_CAP_SECS (whole seconds),
// each with its default when unset or unreadable.
SpeedTestOptions speed_test_options_from_env();

// Runs the child through loading and transcription; emits "model:benchmark_started" with `name`
// once the model is loaded. The child is ended and reaped before this returns.
Result<SpeedResult> run_speed_test(Engine engine, const std::filesystem::path& model_path, EventSink* events,
                                   std::string_view name, const SpeedTestOptions& options);

// Loads the model in the same child and lets it transcribe the clip once: a model that fails to
// load or to transcribe, or would crash or hang the loader, or end the process at its first
// speech, is refused without harm to this process. A transcription still at work after the cap,
// or one that hears nothing, passes. The child's error line, "the model took too long to
// load", or how its process ended.
Result<void> trial_load_model(Engine engine, const std::filesystem::path& model_path, const SpeedTestOptions& options);
// How callers that add or switch to a model have it tried (trial_load_model, or a stand-in).
using TrialLoad = std::function<Result<void>(Engine engine, const std::filesystem::path& model_path)>;

}  // namespace quorvel
