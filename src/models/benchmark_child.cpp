// The speed-test child: loads one model, says so, transcribes the built-in clip and reports the
// time of the transcription call alone. Every line is flushed at once so that the parent's time
// limits run against what the child has really done.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <sched.h>
#include <whisper.h>

#include "common/files.h"
#include "common/unicode_text.h"
#include "models/benchmark_cli.h"
#include "transcriber/parakeet_engine.h"
#include "transcriber/speech_engine.h"

extern "C" {
extern const std::byte quorvel_benchmark_clip_start[];
extern const std::byte quorvel_benchmark_clip_end[];
}

namespace quorvel {

namespace {

// The clip is taken at offset 46 without reading its header.
constexpr std::size_t kClipDataOffset = 46;

// The processors this process may run on: more threads than that make ggml's workers wait on
// each other.
int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Until the transcriber's engine loader is linked in here, the child loads whisper models with
// whisper.cpp directly: greedy decoding of one language, which is all the speed test asks.
class WhisperClipEngine final : public SpeechEngine {
 public:
  explicit WhisperClipEngine(whisper_context* context) : context_(context, whisper_free) {}

  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override {
    std::string lang(language);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.language = lang.c_str();
    params.n_threads = std::clamp(usable_cpus(), 1, 4);
    params.no_context = true;
    params.temperature_inc = 0.0f;
    params.no_timestamps = true;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_special = false;
    params.print_timestamps = false;
    if (whisper_full(context_.get(), params, samples.data(), static_cast<int>(samples.size())) != 0) {
      return fail("whisper transcribe failed");
    }
    Transcription out;
    for (int i = 0; i < whisper_full_n_segments(context_.get()); ++i) {
      out.text += whisper_full_get_segment_text(context_.get(), i);
    }
    out.language = lang;
    return out;
  }

 private:
  std::unique_ptr<whisper_context, decltype(&whisper_free)> context_;
};

void quiet_whisper(ggml_log_level, const char*, void*) {}

Result<std::unique_ptr<SpeechEngine>> load_benchmark_engine(Engine engine, const std::filesystem::path& path) {
  if (engine == Engine::Parakeet) return load_parakeet_engine(path);
  // The parent discards the child's standard error; whisper.cpp's chatter is of no use there.
  whisper_log_set(quiet_whisper, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
  if (!context) {
    return fail(Error("whisper load failed", Error(fmt::format("failed to load whisper model {}", path.string()))));
  }
  return std::unique_ptr<SpeechEngine>(std::make_unique<WhisperClipEngine>(context));
}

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
  auto loaded = load_benchmark_engine(engine, model_path);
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
    say(out, "error the model returned no text for the speed test");
    return true;
  }
  say(out, "done " + shortest_decimal(seconds_f32(elapsed)));
  return false;
}

}  // namespace quorvel
