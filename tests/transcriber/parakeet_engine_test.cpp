#include "transcriber/parakeet_engine.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "transcriber/tdt_decoder.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The text the generator's scripted path spells; see make_transducer_model.py.
constexpr const char* kScriptedText = "the cats page 12 a 5<unk>";

class ParakeetEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missing_python_onnx()) GTEST_SKIP() << *why;
  }

  std::unique_ptr<SpeechEngine> load(const std::string& variant = "scripted") {
    fs::path folder = dir_.path() / variant;
    test::make_transducer_model(folder, variant);
    auto engine = load_parakeet_engine(folder);
    EXPECT_TRUE(engine) << engine.error().what();
    return engine ? std::move(*engine) : nullptr;
  }

  test::TempDir dir_;
};

TEST_F(ParakeetEngineTest, DecodesTheScriptedPathThroughOnnxRuntime) {
  auto engine = load();
  ASSERT_TRUE(engine);
  std::vector<float> second(16000, 0.0f);  // 101 feature frames, 13 encoder frames
  const std::pair<const char*, std::optional<std::string>> settings[] = {
      {"de", "de"}, {" de , de ", "de"}, {"auto", std::nullopt}, {"de, fr", std::nullopt}, {"", std::nullopt}};
  for (auto [setting, language] : settings) {
    auto result = engine->transcribe(second, setting);
    ASSERT_TRUE(result) << result.error().what();
    // Every call starts again from zero states and the blank token.
    EXPECT_EQ(result->text, kScriptedText) << setting;
    EXPECT_EQ(result->language, language) << setting;
  }
}

TEST_F(ParakeetEngineTest, StopsAtTheLastEncoderFrame) {
  auto engine = load();
  ASSERT_TRUE(engine);
  // 26 feature frames give 4 encoder frames: the script is cut after "s" on frame 3.
  std::vector<float> short_buffer(4000, 0.0f);
  auto result = engine->transcribe(short_buffer, "auto");
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->text, "the cats");

  auto empty = engine->transcribe({}, "auto");  // one feature frame, one encoder frame
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_EQ(empty->text, "the");
}

TEST_F(ParakeetEngineTest, TranscribesSpeech) {
  if (auto why = test::missing_speech_tools()) GTEST_SKIP() << *why;
  auto engine = load();
  ASSERT_TRUE(engine);
  std::vector<float> speech = test::espeak_speech("Let us look at page twelve of the report.", dir_.path());
  auto result = engine->transcribe(speech, "en");
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->text, kScriptedText);
  EXPECT_EQ(result->language, "en");
}

TEST_F(ParakeetEngineTest, FeedsTheEncoderBandsByFrames) {
  fs::path folder = dir_.path() / "identity";
  test::make_transducer_model(folder, "identity");
  auto model = load_parakeet_model(folder);
  ASSERT_TRUE(model) << model.error().display();
  FeatureMatrix features{3, 128, std::vector<float>(3 * 128)};
  for (std::size_t i = 0; i < features.values.size(); ++i) features.values[i] = static_cast<float>(i);
  auto encoded = run_encoder(*model, features);
  ASSERT_TRUE(encoded) << encoded.error().display();
  ASSERT_EQ(encoded->dim, 128u);
  ASSERT_EQ(encoded->frames, 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t b = 0; b < 128; ++b) ASSERT_EQ(encoded->values[b * 3 + t], features.at(t, b));
  }
}

TEST_F(ParakeetEngineTest, RefusesOutputsOfTheWrongForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"flat-encoder", "parakeet transcribe failed: Model error: Expected 3D encoder output, got shape: [128, 101]"},
      {"narrow-state-late",
       "parakeet transcribe failed: Model error: Failed to update state_h: expected shape [2, 1, 640], got [2, 1, 320]"},
  };
  for (auto [variant, message] : cases) {
    auto engine = load(variant);
    ASSERT_TRUE(engine) << variant;
    auto result = engine->transcribe(std::vector<float>(16000, 0.0f), "auto");
    ASSERT_FALSE(result) << variant;
    EXPECT_EQ(result.error().what(), message);
  }
}

// The speed test's child, as the parent starts it, times a transducer folder.
TEST_F(ParakeetEngineTest, TheSpeedTestChildLoadsAFolder) {
  fs::path folder = dir_.path() / "scripted";
  test::make_transducer_model(folder, "scripted");
  auto r = test::run_process(test::build_dir() / "quorvel", {"benchmark", "parakeet", folder.string()},
                             {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(r.out.starts_with("quorvel-benchmark: loaded\nquorvel-benchmark: done ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

TEST(ParakeetEngineLoad, WrapsLoadFailures) {
  test::TempDir dir;
  auto engine = load_parakeet_engine(dir.path());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().what(), "parakeet load failed: Config error: vocab.txt not found in " + dir.path().string());
}

}  // namespace
}  // namespace quorvel
