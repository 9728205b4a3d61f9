// Speech model files as the page meets them, through build/quorvel-harness: hostile files are
// refused on import and on selection while the program transcribes on with the model it has; a
// switch that the trial load refuses is taken back; and the speed test's child is the program.

#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "common/files.h"
#include "settings/config.h"
#include "support/ggml_tiny_writer.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HarnessModels : public ::testing::Test {
 protected:
  fs::path data_dir() const { return tmp_.path() / ".local/share/com.orbelmistra.quorvel"; }
  fs::path models() const { return data_dir() / "models"; }

  // config.json selecting a model of the catalogue, with a sound file of the micro layout for it.
  void select_installed(const std::string& name, const std::string& file) {
    fs::create_directories(models());
    ASSERT_TRUE(write_ggml_model(models() / file, micro_model()));
    Config config = default_config();
    config.whisper_model = name;
    ASSERT_TRUE(save_config(config, data_dir()));
  }

  // Polls the harness, which gives no other sign when a change made on its own threads is done.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return pred();
  }

  TempDir tmp_;
};

TEST_F(HarnessModels, HostileFilesNeverReachTheEngineWhileTheProgramRuns) {
  for (const char* tool : {"/usr/bin/espeak-ng", "/usr/bin/sox"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // A sentence, repeated after pauses, as the microphone.
  const fs::path speech = tmp_.path() / "speech.wav", mic = tmp_.path() / "mic.wav";
  ASSERT_EQ(run_process("/usr/bin/espeak-ng", {"-v", "en", "-w", speech.string(), "--",
                                               "The release moves to next Tuesday."}).status, 0);
  ASSERT_EQ(run_process("/usr/bin/sox", {speech.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                                         mic.string(), "pad", "1", "4", "repeat", "4"}).status, 0);
  select_installed("tiny", "ggml-tiny.bin");

  const auto hostile = hostile_ggml_models();
  Json answers = Json::array();
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const fs::path file = tmp_.path() / "picked" / std::to_string(i) / "ggml-small.bin";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_ggml_model(file, hostile[i].file));
    answers.push_back(file.string());
  }
  // The trial load's child: it loads what it is given, but crashes on the file QUORVEL_TEST_CRASHES names.
  const fs::path child = tmp_.path() / "child.sh";
  ASSERT_TRUE(write_file_atomic(child, "#!/bin/sh\n[ \"$3\" = \"$QUORVEL_TEST_CRASHES\" ] && kill -SEGV $$\n"
                                       "echo 'quorvel-benchmark: loaded'\necho 'quorvel-benchmark: done 1'\n"));
  fs::permissions(child, fs::perms::owner_all);
  const fs::path base = models() / "ggml-base.bin";
  HarnessProcess h(tmp_.path(),
                   {{"QUORVEL_DIALOG_ANSWERS", json::compact(answers)},
                    {"QUORVEL_AUDIO_MIC_FILE", mic.string()},
                    {"QUORVEL_TEST_CRASHES", base.string()}},
                   {"--child-program", child.string()});

  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i].what);
    auto imported = h.call("import_model_file");
    EXPECT_EQ(imported.error, answers[i].get<std::string>() + " is not a model whisper.cpp can run: " + hostile[i].reason);
    // The same file where an installed model lives cannot be chosen.
    ASSERT_TRUE(write_ggml_model(base, hostile[i].file));
    auto chosen = h.call("set_config", {{"patch", {{"whisper_model", "base"}}}});
    EXPECT_EQ(chosen.error, "base is not a model whisper.cpp can run: " + hostile[i].reason);
  }
  auto config = h.call("get_config").value;
  EXPECT_EQ(config["whisper_model"], "tiny");
  EXPECT_EQ(config["custom_models"], Json::array());
  EXPECT_FALSE(fs::exists(models() / "custom") && !fs::is_empty(models() / "custom"));

  // A sound file whose trial load crashes: the setting takes it, the transcriber does not, and
  // the setting goes back to the model in use.
  ASSERT_TRUE(write_ggml_model(base, micro_model(8)));
  auto taken = h.call("set_config", {{"patch", {{"whisper_model", "base"}}}});
  ASSERT_TRUE(taken.ok) << taken.error;
  EXPECT_TRUE(eventually([&] { return h.call("get_config").value["whisper_model"] == "tiny"; }))
      << h.stderr_text();
  EXPECT_EQ(h.call("get_status").value["model"], "tiny");

  // And the model in use still transcribes what the microphone hears.
  h.call("ui_painted");
  EXPECT_TRUE(h.wait_event("transcription:speed", 0, 60s)) << h.stderr_text();
  EXPECT_EQ(h.finish(), 0);
  EXPECT_NE(h.stderr_text().find("base could not be used (loading the model crashed its process (signal 11)); "
                                 "the model setting is back to tiny"),
            std::string::npos)
      << h.stderr_text();
}

// The harness is no benchmark program: it names the program built beside it as the child.
TEST_F(HarnessModels, TheSpeedTestRunsTheProgramAsItsChild) {
  select_installed("tiny", "ggml-tiny.bin");
  // A second of transcription is enough to see the child at work, on a busy machine too.
  HarnessProcess h(tmp_.path(), {{"QUORVEL_SPEED_TEST_CAP_SECS", "1"}});
  auto speed = h.call("benchmark_model", {{"name", "tiny"}});
  ASSERT_TRUE(speed.ok) << speed.error << h.stderr_text();
  EXPECT_GT(speed.value["real_time_factor"].get<double>(), 0.0);
  EXPECT_FLOAT_EQ(speed.value["audio_secs"].get<float>(), 10.42f);
  EXPECT_TRUE(h.wait_event("model:benchmark_started"));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace quorvel::test
