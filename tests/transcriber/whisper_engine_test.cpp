// The whisper engine against whisper.cpp itself, on a model of the real tiny layout with random
// weights: the text is noise, so these tests check the engine's contract, not what it hears.
#include "transcriber/whisper_engine.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/unicode_text.h"
#include "support/ggml_tiny_writer.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

class WhisperEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    ASSERT_TRUE(test::write_random_ggml_model(model_file(), test::tiny_dims()));
    auto loaded = load_engine(Engine::Whisper, model_file());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
    engine = loaded->release();
  }
  static void TearDownTestSuite() {
    delete engine;
    delete dir;
  }
  static std::filesystem::path model_file() { return dir->path() / "ggml-tiny.bin"; }

  static std::vector<float> tone() {
    std::vector<float> audio(16'640);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      audio[i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return audio;
  }

  static inline test::TempDir* dir = nullptr;
  static inline SpeechEngine* engine = nullptr;
};

TEST_F(WhisperEngineTest, TranscribesUnderEachKindOfLanguageSetting) {
  struct Case {
    const char* setting;
    std::optional<std::string> language;  // nullopt: whatever whisper.cpp detected
  };
  const Case cases[] = {
      {"en", "en"},
      {"auto", std::nullopt},
      {"xx, yy", "xx"},  // no code known to whisper.cpp: the first as written
  };
  auto audio = tone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto result = engine->transcribe(audio, c.setting);
    ASSERT_TRUE(result.has_value()) << result.error().what();
    EXPECT_TRUE(is_valid_utf8(result->text));
    EXPECT_EQ(trim_white_space(result->text), result->text);
    if (c.language) {
      EXPECT_EQ(result->language, c.language);
    }
  }
}

TEST_F(WhisperEngineTest, DetectsOnlyAmongTheListedLanguages) {
  auto audio = tone();
  auto result = engine->transcribe(audio, "de, qq, fr");
  ASSERT_TRUE(result.has_value()) << result.error().what();
  ASSERT_TRUE(result->language.has_value());
  EXPECT_TRUE(*result->language == "de" || *result->language == "fr") << *result->language;
}

TEST_F(WhisperEngineTest, NeverHandsANulToWhisper) {
  auto audio = tone();
  std::string with_nul("e\0n", 3);
  auto one = engine->transcribe(audio, with_nul);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().what(), "language code contains a NUL character");
  // In a set it is left out of the candidates; as the first code of a set nobody knows, it fails.
  auto set = engine->transcribe(audio, with_nul + ", en");
  ASSERT_TRUE(set.has_value()) << set.error().what();
  EXPECT_EQ(set->language, "en");
  EXPECT_FALSE(engine->transcribe(audio, with_nul + ", qq").has_value());
}

TEST(WhisperEngineLoad, FailuresCarryTheLoadersComplaint) {
  test::TempDir dir;
  auto missing = load_engine(Engine::Whisper, dir.path() / "nothing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().what().find("failed to load whisper model"), std::string::npos);
  EXPECT_NE(missing.error().cause(), nullptr) << missing.error().what();

  auto garbage_file = dir.path() / "garbage.bin";
  ASSERT_TRUE(write_file_atomic(garbage_file, "not a model at all").has_value());
  auto garbage = load_engine(Engine::Whisper, garbage_file);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().what().find("bad magic"), std::string::npos) << garbage.error().what();

  auto parakeet = load_engine(Engine::Parakeet, dir.path());
  ASSERT_FALSE(parakeet.has_value());
  EXPECT_EQ(parakeet.error().what().rfind("parakeet load failed: ", 0), 0u) << parakeet.error().what();
}

}  // namespace
}  // namespace quorvel
