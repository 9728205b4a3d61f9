// The speed-test child: loads one model, says so, transcribes the built-in clip and reports the
// time of the transcription call alone. Every line is flushed at once so that the parent's time
// limits run against what the child has really done.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/files.h"
#include "common/unicode_text.h"
#include "models/benchmark_cli.h"
#include "transcriber/speech_engine.h"
#include "transcriber/whisper_engine.h"

extern "C" {
extern const std::byte quorvel_benchmark_clip_start[];
extern const std::byte quorvel_benchmark_clip_end[];
}

namespace quorvel {

namespace {

// The clip is taken at offset 46 without reading its header.
constexpr std::size_t kClipDataOffset = 46;

void say(std::FILE* out, std::string_view message) {
  // A parent that has gone away cannot be told anything; the run ends on its own.
  (void)std::fprintf(out, "%s%.*s\n", kBenchmarkPrefix, static_cast<int>(message.size()), message.data());
  (void)std::fflush(out);
}

bool blank(std::string_view text) {
  // Bytes that are not UTF-8 are not white space, so such text is never blank.
  return is_valid_utf8(text) && trim_white_space(text).empty();
}

}  // namespace

std::vector<float> benchmark_clip_samples() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(quorvel_benchmark_clip_start) + kClipDataOffset;
  std::vector<float> samples(kBenchmarkClipSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

float seconds_f32(Nanos duration) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return static_cast<float>(whole.count()) + static_cast<float>((duration - whole).count()) / 1e9f;
}

std::string shortest_decimal(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

bool benchmark_child_main(Engine engine, const std::filesystem::path& model_path, std::FILE* out) {
  auto loaded = load_engine(engine, model_path);
  if (!loaded) {
    say(out, "error " + loaded.error().what());
    return true;
  }
  say(out, "loaded");
  const std::vector<float> samples = benchmark_clip_samples();
  auto started = std::chrono::steady_clock::now();
  auto transcription = (*loaded)->transcribe(samples, "en");
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (!transcription) {
    say(out, "error " + transcription.error().what());
    return true;
  }
  if (blank(transcription->text)) {
    say(out, fmt::format("error {}", kBenchmarkNoText));
    return true;
  }
  say(out, "done " + shortest_decimal(seconds_f32(elapsed)));
  return false;
}

}  // namespace quorvel
