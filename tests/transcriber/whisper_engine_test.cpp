// The whisper engine against whisper.cpp itself, on a model of the real tiny layout with random
// weights: the text is noise, so these tests check the engine's contract, not what it hears.
#include "transcriber/whisper_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <omp.h>

#include "common/files.h"
#include "common/unicode_text.h"
#include "support/ggml_tiny_writer.h"
#include "support/one_processor.h"
#include "support/temp_dir.h"
#include "transcriber/decode_threads.h"

namespace quorvel {
namespace {

std::vector<float> tone() {
  std::vector<float> audio(16'640);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
  }
  return audio;
}

// One test, so that the model is written and loaded once: each test runs in a process of its own.
TEST(WhisperEngine, HonoursTheLanguageSetting) {
  ASSERT_TRUE(test::run_on_one_processor());
  test::TempDir dir;
  auto model_file = dir.path() / "ggml-tiny.bin";
  ASSERT_TRUE(test::write_random_ggml_model(model_file, test::tiny_dims()));
  auto loaded = load_engine(Engine::Whisper, model_file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  SpeechEngine& engine = **loaded;
  const std::string nul("e\0n", 3);
  struct Case {
    std::string setting;
    std::vector<std::string> languages;  // acceptable answers; empty: whatever whisper.cpp detected
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"en", {"en"}, std::nullopt},
      {"auto", {}, std::nullopt},
      {"xx, yy", {"xx"}, std::nullopt},             // no code known to whisper.cpp: the first as written
      {"de, qq, fr", {"de", "fr"}, std::nullopt},   // detection only among the listed, known codes
      // A NUL never reaches whisper.cpp: a set leaves the code out, as the language it fails.
      {nul + ", en", {"en"}, std::nullopt},
      {nul, {}, "language code contains a NUL character"},
      {nul + ", qq", {}, "language code contains a NUL character"},
  };
  auto audio = tone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto result = engine.transcribe(audio, c.setting);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().what(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().what();
    EXPECT_TRUE(is_valid_utf8(result->text));
    EXPECT_EQ(trim_white_space(result->text), result->text);
    if (!c.languages.empty()) {
      ASSERT_TRUE(result->language.has_value());
      EXPECT_NE(std::find(c.languages.begin(), c.languages.end(), *result->language), c.languages.end())
          << *result->language;
    }
  }
}

// Noise from a fixed seed, so each run hears the same.
std::vector<float> noise(std::uint32_t seed) {
  std::vector<float> audio(24'000);
  for (float& sample : audio) {
    seed = seed * 1664525u + 1013904223u;
    sample = 0.3f * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  return audio;
}

// Random weights leave whisper.cpp unsure, so it falls back to sampling at higher temperatures;
// what it draws must depend on the audio alone, never on what the engine decoded before.
TEST(WhisperEngine, TheSameAudioDecodesTheSameWhateverCameBefore) {
  ASSERT_TRUE(test::run_on_one_processor());
  test::TempDir dir;
  auto model_file = dir.path() / "ggml-micro.bin";
  ASSERT_TRUE(test::write_ggml_model(model_file, test::micro_model()));
  auto loaded = load_engine(Engine::Whisper, model_file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  SpeechEngine& engine = **loaded;
  const std::vector<std::vector<float>> clips = {tone(), noise(1), noise(2)};
  std::vector<std::string> first;
  for (const auto& clip : clips) {
    auto result = engine.transcribe(clip, "en");
    ASSERT_TRUE(result.has_value()) << result.error().what();
    first.push_back(result->text);
  }
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = clips.size(); i-- > 0;) {
      SCOPED_TRACE(i);
      auto again = engine.transcribe(clips[i], "en");
      ASSERT_TRUE(again.has_value()) << again.error().what();
      EXPECT_EQ(again->text, first[i]);
    }
  }
}

TEST(WhisperEngine, GivesUpTheDecodeOnceTheProgramQuits) {
  test::TempDir dir;
  auto model_file = dir.path() / "ggml-tiny.bin";
  ASSERT_TRUE(test::write_random_ggml_model(model_file, test::tiny_dims()));
  auto loaded = load_engine(Engine::Whisper, model_file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  std::atomic<bool> quitting{false};
  (*loaded)->stop_on(&quitting);
  // Random weights decode for seconds; the quit must not wait for that.
  quitting = true;
  auto stopped = (*loaded)->transcribe(tone(), "en");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().what(), "the decode was stopped: the program quits");
}

// whisper.cpp throws where a file lacks what it takes for granted (here the blank token it looks
// up by text). The load refuses such a file; should one pass, the throw fails the transcription
// instead of ending the program.
TEST(WhisperEngine, AThrowingDecodeIsAFailedTranscription) {
  test::TempDir dir;
  const auto hostile = test::hostile_ggml_models();
  const auto no_blank = std::find_if(hostile.begin(), hostile.end(), [](const auto& h) {
    return h.what == "a vocabulary without the blank token";
  });
  ASSERT_NE(no_blank, hostile.end());
  const auto model_file = dir.path() / "no-blank.bin";
  ASSERT_TRUE(test::write_ggml_model(model_file, no_blank->file));
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  std::shared_ptr<whisper_context> context(whisper_init_from_file_with_params_no_state(model_file.c_str(), params),
                                           whisper_free);
  ASSERT_NE(context, nullptr);
  WhisperEngine engine(context);
  auto result = engine.transcribe(tone(), "en");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what().rfind("whisper.cpp failed to transcribe: ", 0), 0u) << result.error().what();
}

// whisper.cpp's workers meet at a barrier after every step of the graph. ggml's own thread pool
// waits there by spinning without end, which held the processors a busy machine's other programs
// needed, and a decode took a hundred times as long; libgomp's workers spin a bounded number of
// rounds and then sleep. Its own report of its settings says which barrier the engine runs on.
TEST(WhisperEngineWorkers, SleepWhenTheirWaitDragsOn) {
  testing::internal::CaptureStderr();
  omp_display_env(1);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("  OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << report;
  const std::string spin_key = "  GOMP_SPINCOUNT = '";
  const auto spin = report.find(spin_key);
  ASSERT_NE(spin, std::string::npos) << report;
  EXPECT_LE(std::stoull(report.substr(spin + spin_key.size())), 300'000u) << report;
}

// The decode takes as many threads as processors stood idle, never more than it may run on or
// than four, and at least one: four workers on processors other programs keep busy took several
// times as long as one.
TEST(DecodeThreads, FollowTheIdleProcessorsItMayUse) {
  // cpu2 is offline (absent); the summary line "cpu " and the others are not processors.
  const ProcessorTimes before = parse_processor_times(
      "cpu  400 0 400 1200 0 0 0 0 0 0\ncpu0 100 0 100 300 0 0 0 0 0 0\ncpu1 100 0 100 300 0 0 0 0 0 0\n"
      "cpu3 100 0 100 300 0 0 0 0 0 0\ncpu4 100 0 100 300 0 0 0 0 0 0\nintr 5 0\nctxt 9\n");
  // Over the window: cpu0 all idle, cpu1 idle half of it (iowait counts as idle), cpu3 busy with
  // user and steal time, cpu4 three quarters idle.
  const ProcessorTimes after = parse_processor_times(
      "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 100 0 100 400 0 0 0 0 0 0\ncpu1 150 0 100 330 20 0 0 0 0 0\n"
      "cpu3 180 0 100 300 0 0 0 20 0 0\ncpu4 125 0 100 375 0 0 0 0 0 0\n");
  struct Case {
    std::vector<int> cpus;
    std::optional<double> idle;
  };
  const Case cases[] = {
      {{0}, 1.0}, {{1}, 0.5}, {{3}, 0.0}, {{0, 1, 3, 4}, 2.25}, {{2}, std::nullopt}, {{2, 9}, std::nullopt}, {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto idle = idle_processors(before, after, c.cpus);
    ASSERT_EQ(idle.has_value(), c.idle.has_value()) << ::testing::PrintToString(c.cpus);
    if (idle) {
      EXPECT_DOUBLE_EQ(*idle, *c.idle) << ::testing::PrintToString(c.cpus);
    }
  }

  struct Choice {
    std::optional<double> idle;
    int usable;
    int threads;
  };
  const Choice choices[] = {
      {0.0, 8, 1}, {0.7, 8, 1}, {0.75, 8, 1}, {1.8, 8, 2}, {2.75, 4, 3}, {3.9, 4, 4},
      {7.5, 8, 4},  // whisper.cpp's own default is the most
      {6.0, 2, 2},  // never more than it may run on
      {std::nullopt, 8, 4}, {std::nullopt, 2, 2}, {std::nullopt, 0, 1},
  };
  for (const Choice& c : choices) {
    EXPECT_EQ(threads_for_idle(c.idle, c.usable), c.threads) << c.idle.value_or(-1) << " of " << c.usable;
  }
}

TEST(WhisperEngineLoad, FailuresCarryTheLoadersComplaint) {
  test::TempDir dir;
  auto missing = load_engine(Engine::Whisper, dir.path() / "nothing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().what().find("failed to load whisper model"), std::string::npos);
  EXPECT_NE(missing.error().cause(), nullptr) << missing.error().what();

  // The file is checked before whisper.cpp reads it.
  auto garbage_file = dir.path() / "garbage.bin";
  ASSERT_TRUE(write_file_atomic(garbage_file, "not a model at all").has_value());
  auto garbage = load_engine(Engine::Whisper, garbage_file);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().what(), "failed to load whisper model " + garbage_file.string() + ": the file ends inside its header");
  for (const auto& hostile : test::hostile_ggml_models()) {
    ASSERT_TRUE(test::write_ggml_model(garbage_file, hostile.file));
    auto refused = load_engine(Engine::Whisper, garbage_file);
    ASSERT_FALSE(refused.has_value()) << hostile.what;
    EXPECT_EQ(refused.error().cause()->what(), hostile.reason);
  }
  // What the check lets through, whisper.cpp loads.
  ASSERT_TRUE(test::write_ggml_model(garbage_file, test::micro_model()));
  auto micro = load_engine(Engine::Whisper, garbage_file);
  EXPECT_TRUE(micro.has_value()) << micro.error().what();

  auto parakeet = load_engine(Engine::Parakeet, dir.path());
  ASSERT_FALSE(parakeet.has_value());
  EXPECT_EQ(parakeet.error().what().rfind("parakeet load failed: ", 0), 0u) << parakeet.error().what();
}

}  // namespace
}  // namespace quorvel
