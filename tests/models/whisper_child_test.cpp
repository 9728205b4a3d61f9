// The benchmark mode of the program itself with a whisper model of the real tiny layout and
// random weights, directly and as the speed test's child. These run alone (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "models/benchmark_cli.h"
#include "models/speed_test.h"
#include "support/ggml_tiny_writer.h"
#include "support/one_processor.h"
#include "support/recording_sink.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WhisperChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The children inherit it: these tests are about the exchange with the child, not its speed.
    ASSERT_TRUE(test::run_on_one_processor());
    dir = new test::TempDir();
    ASSERT_TRUE(test::write_random_ggml_model(model(), test::tiny_dims()));
  }
  static void TearDownTestSuite() { delete dir; }
  static fs::path model() { return dir->path() / "ggml-tiny.bin"; }
  static inline test::TempDir* dir = nullptr;
};

TEST_F(WhisperChild, PrintsLoadedThenDone) {
  auto r = test::run_process(test::build_dir() / "quorvel", {"benchmark", "whisper", model().string()},
                             {.timeout = 300s});
  const std::string prefix = "quorvel-benchmark: loaded\nquorvel-benchmark: done ";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  const std::string seconds = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << seconds;
  EXPECT_GT(std::stof(seconds), 0.0f);
  EXPECT_EQ(r.status, 0);
}

TEST_F(WhisperChild, DrivenByTheSpeedTest) {
  test::RecordingSink events;
  // The cap is wide: this is about the exchange with the real child, not about its speed.
  SpeedTestOptions options{test::build_dir() / "quorvel", 120s, 120s};
  auto result = run_speed_test(Engine::Whisper, model(), &events, "tiny", options);
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_FLOAT_EQ(result->audio_secs, 10.42f);
  EXPECT_GT(result->real_time_factor, 0.0f);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(events.named("model:benchmark_started").size(), 1u);
}

// The trial load before a model is taken runs the same child: a sound model loads; a file the
// child's own check refuses never reaches whisper.cpp there either.
TEST_F(WhisperChild, TriesAModelBeforeItIsTaken) {
  const SpeedTestOptions options{test::build_dir() / "quorvel", 120s, 120s};
  const fs::path micro = dir->path() / "micro.bin";
  ASSERT_TRUE(test::write_ggml_model(micro, test::micro_model()));
  auto loaded = trial_load_model(Engine::Whisper, micro, options);
  EXPECT_TRUE(loaded) << loaded.error().what();

  const auto hostile = test::hostile_ggml_models().at(1);
  ASSERT_TRUE(test::write_ggml_model(micro, hostile.file));
  auto refused = trial_load_model(Engine::Whisper, micro, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "failed to load whisper model " + micro.string() + ": " + hostile.reason);
}

}  // namespace
}  // namespace quorvel
