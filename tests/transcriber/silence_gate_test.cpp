// The silence gate of voice activity detection holds quiet frames back from the model while nothing
// is open, and passes over quiet stretches longer than its hold. It may save work, never change a
// line: two parts of a two-sided meeting, with pauses of every length, quiet and loud turns and
// noise floors below and above the gate, and two and a half minutes of digital silence between
// them, go through the whole pipeline with the real model twice, with and without the gate, and
// must give the same lines.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcriber/pipeline.h"
#include "transcriber/transcriber_fakes.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const SysTime kGateT0 = std::chrono::sys_days{std::chrono::year{2025} / 6 / 2} + 13h;

// Counts the frames the real model is asked about.
class CountingSilero final : public FrameClassifier {
 public:
  CountingSilero(std::unique_ptr<FrameClassifier> inner, std::shared_ptr<std::size_t> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  Result<float> infer(std::span<const float> frame) override {
    ++*calls_;
    return inner_->infer(frame);
  }

 private:
  std::unique_ptr<FrameClassifier> inner_;
  std::shared_ptr<std::size_t> calls_;
};

struct Turn {
  const char* text;
  const char* voice;   // the two sides of the call
  float gain;          // of the speech
  double pause_s;      // after it
  float floor;         // peak of the noise under the pause; 0 is digital silence
};

std::vector<float> meeting(const std::filesystem::path& scratch) {
  // Floors: -80 and -66 dBFS lie below the gate, -52 dBFS above it (the model runs there).
  const Turn turns[] = {
      {"Good afternoon, can everybody hear me?", "en", 1.0f, 0.4, 0.0f},
      {"Yes, loud and clear, go ahead.", "en-us+f3", 0.8f, 1.1, 0.0001f},
      {"First item is the supplier contract.", "en", 1.0f, 2.2, 0.0005f},
      {"They sent the revised terms this morning.", "en-us+f3", 0.3f, 0.7, 0.0f},
      {"Did legal look at the payment clause?", "en", 0.05f, 3.6, 0.0025f},
      {"Not yet, I will ask them today.", "en-us+f3", 1.0f, 6.0, 0.0001f},
      {"Let us take a break and continue after it.", "en", 1.0f, 150.0, 0.0f},
      {"Second item, the hiring plan for autumn.", "en", 0.6f, 1.6, 0.0f},
      {"We have two open roles and one offer out.", "en-us+f3", 1.0f, 0.3, 0.0005f},
      {"Good, then let us close here.", "en", 1.0f, 4.5, 0.0f},
  };
  std::mt19937 noise(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> audio(16000, 0.0f);
  for (const Turn& turn : turns) {
    for (float s : test::espeak_speech(turn.text, scratch, turn.voice)) audio.push_back(s * turn.gain);
    const auto pause = static_cast<std::size_t>(turn.pause_s * 16000);
    for (std::size_t i = 0; i < pause; ++i) audio.push_back(turn.floor * unit(noise));
  }
  return audio;
}

struct Outcome {
  std::vector<test::MemoryLineStore::Line> lines;
  std::size_t model_calls = 0;
};

Outcome transcribe(const std::vector<float>& audio, float gate) {
  auto calls = std::make_shared<std::size_t>(0);
  PipelineOptions options;
  options.new_vad_session = [gate, calls]() -> Result<VadSession> {
    TRY(auto silero, new_silero_classifier(16000));
    VadConfig config;
    config.silence_gate = gate;
    return VadSession::create(config, std::make_unique<CountingSilero>(std::move(silero), calls));
  };
  // As shipped: no speaker-segmentation model, so segments are not merged.
  options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return fail("no model built in"); };
  // The text says exactly which samples the engine was given.
  options.load_engine = [](Engine, const std::filesystem::path&) -> Result<std::unique_ptr<SpeechEngine>> {
    return std::unique_ptr<SpeechEngine>(std::make_unique<test::FakeEngine>([](std::span<const float> samples, std::string_view) {
      double sum = 0;
      for (float s : samples) sum += std::fabs(s);
      return Result<Transcription>(Transcription{fmt::format("{} samples, sum {:.6f}", samples.size(), sum), "en"});
    }));
  };
  ManualClock clock(kGateT0);
  options.clock = &clock;

  auto store = std::make_shared<test::MemoryLineStore>();
  Model model;
  model.name = "base";
  auto control = std::make_shared<TranscriberControl>("en", model, "/models/base.bin");
  auto [tx, rx] = make_channel<capture::AudioChunk>(audio.size() / 160 + 1);
  // 10 ms chunks, as the devices deliver them, stamped with the time after their last sample.
  for (std::size_t at = 0; at < audio.size(); at += 160) {
    const std::size_t n = std::min<std::size_t>(160, audio.size() - at);
    std::vector<float> samples(audio.begin() + static_cast<std::ptrdiff_t>(at),
                               audio.begin() + static_cast<std::ptrdiff_t>(at + n));
    tx.try_send(capture::AudioChunk{std::move(samples), kGateT0 + std::chrono::microseconds((at + n) * 1000 / 16), 1});
  }
  tx = capture::ChunkSender();
  auto ended = run_pipeline(std::move(rx), PipelineContext{store, control, nullptr, nullptr}, options);
  EXPECT_TRUE(ended.has_value()) << ended.error().what();
  return Outcome{store->snapshot(), *calls};
}

TEST(SilenceGate, ChangesNoLineOfAMeeting) {
  if (auto missing = test::missing_speech_tools()) GTEST_SKIP() << *missing;
  test::TempDir dir;
  const std::vector<float> audio = meeting(dir.path());
  const Outcome gated = transcribe(audio, VadConfig{}.silence_gate);
  const Outcome heard_all = transcribe(audio, 0.0f);

  ASSERT_GE(heard_all.lines.size(), 6u);
  ASSERT_EQ(gated.lines.size(), heard_all.lines.size());
  for (std::size_t i = 0; i < gated.lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gated.lines[i].t, heard_all.lines[i].t);
    EXPECT_EQ(gated.lines[i].d, heard_all.lines[i].d);
    EXPECT_EQ(gated.lines[i].text, heard_all.lines[i].text);
  }
  // And the gate did pass over the break beyond its hold (30 s, 1000 frames).
  EXPECT_GE(heard_all.model_calls - gated.model_calls, 900u)
      << gated.model_calls << " of " << heard_all.model_calls << " frames";
}

}  // namespace
}  // namespace quorvel
