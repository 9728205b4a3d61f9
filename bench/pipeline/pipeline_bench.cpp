// Runs minutes of spoken sentences with pauses through the whole transcription pipeline (voice
// activity detection, segment queue, whisper engine on a random-weight model of the tiny layout,
// filters, transcript store with its day files) and then the very buffers the pipeline handed to the engine straight through
// whisper_full, and prints the pipeline's overhead as the ratio of the two. It also prints the
// cost of voice activity detection per 30 ms frame and how resident memory grows while an hour of
// silence goes through the pipeline.
//
// whisper.cpp's thread pool suffers badly when other work shares the cores, so the runs alternate
// and the fastest of each side counts.
//
// Usage: bench_pipeline [minutes of speech, default 10] [rounds, default 3]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <whisper.h>

#include "support/ggml_tiny_writer.h"
#include "support/temp_dir.h"
#include "store/store.h"
#include "transcriber/pipeline.h"
#include "transcriber/store_lines.h"
#include "transcriber/transducer_fixtures.h"
#include "transcriber/decode_threads.h"
#include "transcriber/whisper_engine.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Sentences with pauses: most pauses end a segment (over 1.5 s), some are too short to.
std::vector<float> spoken_audio(double minutes, const std::filesystem::path& scratch) {
  const char* sentences[] = {
      "Good morning everyone, thanks for joining the weekly planning meeting.",
      "The release candidate passed every test on the build machines last night.",
      "We still need a decision on the budget for the second quarter.",
      "Could you share the slides with the customer before Friday?",
      "The new onboarding flow reduced support tickets by a third.",
      "Let us move the design review to Thursday afternoon.",
      "I will send the notes and the action items after this call.",
      "Does anyone have questions about the migration plan?",
  };
  std::vector<std::vector<float>> spoken;
  for (const char* s : sentences) spoken.push_back(test::espeak_speech(s, scratch));
  const double pauses[] = {2.0, 0.8, 2.6, 1.8, 0.6, 3.2};
  std::vector<float> audio(16000, 0.0f);
  const auto total = static_cast<std::size_t>(minutes * 60.0 * 16000.0);
  for (std::size_t i = 0; audio.size() < total; ++i) {
    const auto& s = spoken[i % spoken.size()];
    audio.insert(audio.end(), s.begin(), s.end());
    audio.resize(audio.size() + static_cast<std::size_t>(pauses[i % std::size(pauses)] * 16000.0), 0.0f);
  }
  audio.resize(total, 0.0f);
  return audio;
}

// Hands every buffer on to the engine and keeps a copy for the direct run.
double engine_seconds = 0.0;

class RecordingEngine final : public SpeechEngine {
 public:
  RecordingEngine(std::unique_ptr<SpeechEngine> inner, std::vector<std::vector<float>>& buffers)
      : inner_(std::move(inner)), buffers_(buffers) {}
  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override {
    buffers_.emplace_back(samples.begin(), samples.end());
    auto started = Clock::now();
    auto result = inner_->transcribe(samples, language);
    engine_seconds += seconds_since(started);
    return result;
  }

 private:
  std::unique_ptr<SpeechEngine> inner_;
  std::vector<std::vector<float>>& buffers_;
};

class SilentEngine final : public SpeechEngine {
 public:
  Result<Transcription> transcribe(std::span<const float>, std::string_view) override { return Transcription{}; }
};

class CountingEvents final : public EventSink {
 public:
  Result<void> emit(std::string_view name, const json::Json&) override {
    if (name == "transcript:line") ++lines;
    return {};
  }
  std::atomic<std::size_t> lines = 0;
};

// Lines of the silent hour: there are none.
class NoLines final : public LineStore {
 public:
  Result<StoredLine> append_line(const DateTime&, std::uint64_t, std::string, std::optional<std::string>) override {
    return fail("no line expected");
  }
  Result<StoredLine> update_line(const DateTime&, std::string, std::uint64_t) override {
    return fail("no line expected");
  }
};

// Sends the audio as 100 ms chunks; `blocking` waits for room, else the channel must hold it all.
void send_chunks(capture::ChunkSender& sender, std::span<const float> audio, SysTime t0, bool blocking) {
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    auto chunk = audio.subspan(at, std::min<std::size_t>(1600, audio.size() - at));
    capture::AudioChunk item{{chunk.begin(), chunk.end()}, t0 + std::chrono::milliseconds(at / 16), 0};
    if (blocking) {
      sender.send(std::move(item));
    } else {
      sender.try_send(std::move(item));
    }
  }
}

PipelineContext context_for(std::shared_ptr<LineStore> store, std::shared_ptr<EventSink> events = nullptr) {
  Model model;
  model.name = "tiny-random";
  return PipelineContext{std::move(store), std::make_shared<TranscriberControl>("en", model, ""), std::move(events),
                         nullptr};
}

int run(double minutes, int rounds) {
  test::TempDir dir;
  if (auto missing = test::missing_speech_tools()) {
    std::fprintf(stderr, "cannot run: %s\n", missing->c_str());
    return 1;
  }
  std::vector<float> audio = spoken_audio(minutes, dir.path());
  auto model_file = dir.path() / "ggml-tiny-random.bin";
  if (!test::write_random_ggml_model(model_file, test::tiny_dims())) {
    std::fprintf(stderr, "cannot write the model\n");
    return 1;
  }
  const SysTime t0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h;

  // The whole pipeline, with every chunk already waiting in the mixed channel; the engine keeps a
  // copy of every buffer it is handed.
  std::vector<std::vector<float>> buffers;
  std::size_t lines_stored = 0;
  int round_number = 0;
  auto run_whole_pipeline = [&]() -> std::optional<double> {
    buffers.clear();
    auto store = std::make_shared<Store>(dir.path() / ("transcripts-" + std::to_string(++round_number)));
    auto lines = std::make_shared<CountingEvents>();
    PipelineOptions options;
    options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return fail("not in this run"); };
    options.load_engine = [&](Engine, const std::filesystem::path&) -> Result<std::unique_ptr<SpeechEngine>> {
      TRY(auto engine, load_whisper_engine(model_file));
      return std::unique_ptr<SpeechEngine>(std::make_unique<RecordingEngine>(std::move(engine), buffers));
    };
    auto [sender, receiver] = make_channel<capture::AudioChunk>(audio.size() / 1600 + 1);
    send_chunks(sender, audio, t0, false);
    sender = capture::ChunkSender();
    auto started = Clock::now();
    auto ran = run_pipeline(std::move(receiver), context_for(std::make_shared<StoreLines>(store), lines), options);
    if (!ran) {
      std::fprintf(stderr, "pipeline failed: %s\n", ran.error().what().c_str());
      return std::nullopt;
    }
    lines_stored = lines->lines.load();
    return seconds_since(started);
  };
  // The same buffers straight through whisper.cpp, model loading included as in the pipeline.
  auto run_direct = [&]() {
    auto started = Clock::now();
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = false;  // as the engine loads it
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(model_file.c_str(), cparams);
    for (const auto& buffer : buffers) {
      whisper_state* state = whisper_init_state(ctx);
      whisper_full_with_state(ctx, state, whisper_decoding_params("en", decode_threads()), buffer.data(),
                              static_cast<int>(buffer.size()));
      whisper_free_state(state);
    }
    whisper_free(ctx);
    return seconds_since(started);
  };
  // Alternating runs; the fastest of each side is the figure, so that a burst of other work on the
  // machine weighs on neither side alone. Within each pipeline run the time spent inside the
  // engine is noted too: whole run / engine time is the overhead measured in one run.
  std::vector<double> pipeline_runs, direct_runs, in_run_ratios;
  for (int round = 0; round < rounds; ++round) {
    engine_seconds = 0.0;
    auto p = run_whole_pipeline();
    if (!p) return 1;
    pipeline_runs.push_back(*p);
    in_run_ratios.push_back(*p / engine_seconds);
    direct_runs.push_back(run_direct());
  }
  double pipeline_s = *std::min_element(pipeline_runs.begin(), pipeline_runs.end());
  double direct_s = *std::min_element(direct_runs.begin(), direct_runs.end());
  auto list = [](const std::vector<double>& v, int digits = 2) {
    std::string out;
    for (double x : v) out += (out.empty() ? "" : ", ") + fmt::format("{:.{}f}", x, digits);
    return out;
  };

  std::size_t speech_samples = 0;
  for (const auto& b : buffers) speech_samples += b.size();
  std::printf("pipeline: %.1f min of audio, %zu segments (%.1f min handed to the engine), %zu lines\n", minutes,
              buffers.size(), static_cast<double>(speech_samples) / 16000.0 / 60.0, lines_stored);
  std::printf("  whole pipeline        %8.2f s  (runs %s)\n", pipeline_s, list(pipeline_runs).c_str());
  std::printf("  whisper_full alone    %8.2f s  (runs %s)\n", direct_s, list(direct_runs).c_str());
  std::printf("  overhead ratio        %8.4f  (target <= 1.05)\n", pipeline_s / direct_s);
  std::printf("  within each run, whole / engine time: %s\n", list(in_run_ratios, 4).c_str());

  // Voice activity detection alone over the same audio.
  auto session = new_vad_session(VadConfig{});
  if (!session) {
    std::fprintf(stderr, "no voice activity session: %s\n", session.error().what().c_str());
    return 1;
  }
  auto started = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    (void)session->process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
  }
  double vad_s = seconds_since(started);
  double frames = static_cast<double>(audio.size() / 480);
  double per_frame_us = vad_s / frames * 1e6;
  std::printf("voice activity: %.0f frames, %.1f us per 30 ms frame (%.4f of real time)\n", frames, per_frame_us,
              per_frame_us / 30000.0);

  // An hour of silence through the pipeline, as fast as detection takes it.
  std::vector<float> minute(60 * 16000, 0.0f);
  auto [quiet_sender, quiet_receiver] = make_channel<capture::AudioChunk>(256);
  PipelineOptions quiet_options;
  quiet_options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return fail("not in this run"); };
  // Nothing is said, so the engine is never called; a stand-in keeps the model out of the figure.
  quiet_options.load_engine = [](Engine, const std::filesystem::path&) -> Result<std::unique_ptr<SpeechEngine>> {
    return std::unique_ptr<SpeechEngine>(std::make_unique<SilentEngine>());
  };
  double before = 0.0;
  std::thread feeder([&, tx = std::move(quiet_sender)]() mutable {
    for (int m = 0; m < 60; ++m) {
      send_chunks(tx, minute, t0 + std::chrono::minutes(m), true);
      if (m == 0) before = resident_mb();
    }
  });
  (void)run_pipeline(std::move(quiet_receiver), context_for(std::make_shared<NoLines>()), quiet_options);
  feeder.join();
  double after = resident_mb();
  std::printf("silence: 60 min through the pipeline, resident memory %+.2f MB after the first minute "
              "(%.1f -> %.1f MB; target < 5 MB)\n",
              after - before, before, after);
  return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  return quorvel::run(minutes > 0 ? minutes : 10.0, rounds > 0 ? rounds : 3);
}
