// The model commands over a live settings record, a fake hub and stand-in usage statistics: what
// the page sees of installing, listing, timing and deleting models.
#include "models/model_commands.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/files.h"
#include "models/model_catalog.h"
#include "models/models_fakes.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;

class ModelCommandsTest : public ::testing::Test {
 protected:
  ModelCommandsTest() {
    links.data_dir = data.path() / "data";
    links.read_config = [this] {
      std::lock_guard lock(config_mutex);
      return config;
    };
    links.change_config = [this](const std::function<void(Config&)>& change) -> Result<void> {
      std::lock_guard lock(config_mutex);
      change(config);
      if (refuse_save) return fail("No space left on device (os error 28)");
      return save_config(config, links.data_dir);
    };
    links.events = events;
    links.usage.sharing = [this] { return sharing.load(); };
    links.usage.record_event = [this](const json::Json& e) {
      std::lock_guard lock(config_mutex);
      usage_events.push_back(json::compact(e));
    };
    links.usage.current_onboarding_id = [this] { return onboarding_id; };
    links.usage.count_benchmark = [this] { ++benchmarks; };
    links.install.hub_endpoint = test::hub_endpoint(hub);
    links.install.stall_limit = 10s;  // a loaded machine must never pass for a stalled hub
    config.whisper_model = "large-v3-turbo";
  }

  ModelCommands commands() { return ModelCommands(links); }

  Model custom(const std::string& name) {
    Model m;
    m.name = name;
    m.repo = "o/r";
    m.files = {"weights/model.bin"};
    m.custom = CustomModelInfo{.label = "mine", .architecture = "whisper", .quantization = "q5_0"};
    return m;
  }

  test::TempDir data;
  FakeHttpServer hub;
  std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
  std::mutex config_mutex;
  Config config;
  bool refuse_save = false;
  std::atomic<bool> sharing{true};
  std::vector<std::string> usage_events;
  std::optional<std::string> onboarding_id;
  int benchmarks = 0;
  ModelCommandLinks links;
};

TEST_F(ModelCommandsTest, InstallListRefuseWhileInUseThenDelete) {
  const std::string body = test::model_file_bytes();
  test::serve_hub_file(hub, "tolvarind/whisper.cpp", "ggml-tiny.bin", body);
  auto models = commands();

  auto listed = models.list_models();
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed[0]["name"], "tiny");
  EXPECT_EQ(listed[6]["name"], "parakeet-v3");
  EXPECT_EQ(models.model_downloaded("tiny"), false);

  auto path = models.download_model("tiny", DownloadSource::Settings);
  ASSERT_TRUE(path) << path.error().what();
  EXPECT_EQ(*path, links.data_dir / "models/ggml-tiny.bin");
  auto progress = events->named("model:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(json::compact(progress.back()),
            fmt::format(R"({{"name":"tiny","downloaded":{0},"total":{0}}})", body.size()));
  EXPECT_EQ(models.model_downloaded("tiny"), true);

  config.whisper_model = "tiny";
  auto refused = models.delete_model("tiny");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "can't delete the model in use; switch to another model first");
  EXPECT_TRUE(fs::exists(*path));

  config.whisper_model = "base";
  ASSERT_TRUE(models.delete_model("tiny"));
  EXPECT_EQ(models.model_downloaded("tiny"), false);
  EXPECT_EQ(models.list_models().size(), 7u);
  // Deleting what is not there is no failure; an unknown name is.
  EXPECT_TRUE(models.delete_model("tiny"));
  auto unknown = models.delete_model("tiny ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "unknown model: tiny ");
  EXPECT_EQ(models.model_downloaded("nowhere").error().what(), "unknown model: nowhere");
}

// A failed installation's text names its cause, not only the step that failed; the whole chain
// goes to the log.
TEST_F(ModelCommandsTest, FailedDownloadsSayWhy) {
  test::serve_hub_file(hub, "o/ckpt", "model.safetensors", "weights");
  config.custom_models = {test::conversion_model("hf:o/ckpt", "o/ckpt", {"model.safetensors"}, "f16")};
  links.install.convert = [](const ConversionHandoff& h, const PublishFetched&) -> Result<void> {
    return fail(Error("converting " + h.model.name,
                      Error("reading /c/config.json", Error("No such file or directory (os error 2)"))));
  };
  test::LogCapture log("warn");
  auto failed = commands().download_model("hf:o/ckpt", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "converting hf:o/ckpt: reading /c/config.json");
  EXPECT_EQ(failed.error().what(), "converting hf:o/ckpt: reading /c/config.json: No such file or directory (os error 2)");
  EXPECT_EQ(test::LogCapture::count(log.text(), "installing hf:o/ckpt failed: converting hf:o/ckpt: reading "
                                                "/c/config.json: No such file or directory (os error 2)"),
            1);
}

TEST_F(ModelCommandsTest, DownloadsAreCountedWhileSharingIsOn) {
  test::serve_hub_file(hub, "tolvarind/whisper.cpp", "ggml-base.bin", test::model_file_bytes());
  config.custom_models = {custom("file:gone.bin")};
  config.custom_models[0].repo = "";
  auto models = commands();
  struct Case {
    const char* name;
    std::optional<DownloadSource> source;
    std::optional<std::string> run;
    bool share;
    std::vector<std::string> events;
  } cases[] = {
      {"base", std::nullopt, "run-1", true,
       {R"({"name":"model_download_started","model":"base","engine":"whisper","source":"settings"})",
        R"({"name":"model_download_finished","model":"base","engine":"whisper","source":"settings","seconds":0})"}},
      {"base", DownloadSource::Onboarding, "run-1", true,
       {R"({"name":"model_download_started","model":"base","engine":"whisper","source":"onboarding","onboarding_id":"run-1"})",
        R"({"name":"model_download_finished","model":"base","engine":"whisper","source":"onboarding","onboarding_id":"run-1","seconds":0})"}},
      {"base", DownloadSource::Onboarding, std::nullopt, true,
       {R"({"name":"model_download_started","model":"base","engine":"whisper","source":"onboarding"})",
        R"({"name":"model_download_finished","model":"base","engine":"whisper","source":"onboarding","seconds":0})"}},
      {"file:gone.bin", DownloadSource::Settings, std::nullopt, true,
       {R"({"name":"model_download_started","model":"custom","engine":"whisper","source":"settings"})",
        R"({"name":"model_download_failed","model":"custom","engine":"whisper","source":"settings"})"}},
      {"base", DownloadSource::Settings, std::nullopt, false, {}},
      {"unknown", DownloadSource::Settings, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usage_events.clear();
    onboarding_id = c.run;
    sharing = c.share;
    auto path = models.download_model(c.name, c.source);
    EXPECT_EQ(usage_events, c.events);
    if (std::string(c.name) == "file:gone.bin") {
      EXPECT_EQ(path.error().what(), "file:gone.bin came from a file on this device and is no longer there; add it again");
    }
  }
}

TEST_F(ModelCommandsTest, DeletingACustomModelRemovesItsFolderAndEntry) {
  config.custom_models = {custom("hf:o/r"), custom("hf:keep"), custom("hf:o/r")};
  auto models = commands();
  const fs::path folder = links.data_dir / "models/custom/hf_o_r";
  fs::create_directories(folder / "checkpoint");
  std::ofstream(folder / "model.bin") << "weights";
  EXPECT_EQ(models.model_downloaded("hf:o/r"), true);
  ASSERT_TRUE(models.delete_model("hf:o/r"));
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_EQ(config.custom_models.size(), 1u);
  EXPECT_EQ(config.custom_models[0].name, "hf:keep");
  auto saved = load_config(links.data_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->custom_models, config.custom_models);
  EXPECT_EQ(models.list_models().size(), 8u);

  // A failed save is the answer; the entry is gone from the live settings all the same.
  refuse_save = true;
  auto failed = models.delete_model("hf:keep");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "No space left on device (os error 28)");
  EXPECT_TRUE(config.custom_models.empty());
}

TEST_F(ModelCommandsTest, SpeedTestOfAnInstalledModel) {
  const fs::path child = data.path() / "child";
  std::ofstream(child) << "#!/bin/sh\necho 'quorvel-benchmark: loaded'\necho 'quorvel-benchmark: done 5.21'\n";
  fs::permissions(child, fs::perms::owner_all);
  links.speed_test.executable = child;
  auto models = commands();

  auto missing = models.benchmark_model("small");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "small is not downloaded");
  EXPECT_EQ(benchmarks, 0);
  EXPECT_TRUE(events->named("model:benchmark_started").empty());

  fs::create_directories(links.data_dir / "models");
  std::ofstream(links.data_dir / "models/ggml-small.bin") << "model";
  auto result = models.benchmark_model("small");
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(speed_result_json(*result), R"({"real_time_factor":0.5,"audio_secs":10.42,"timed_out":false})");
  EXPECT_EQ(benchmarks, 1);
  EXPECT_EQ(json::compact(events->named("model:benchmark_started").at(0)), R"({"name":"small","cap_secs":15})");
}

TEST_F(ModelCommandsTest, LiveSpeedIsNullUntilMeasured) {
  EXPECT_TRUE(commands().transcription_speed().is_null());
  std::optional<SpeedResult> speed;
  links.live_speed = [&] { return speed; };
  auto models = commands();
  EXPECT_TRUE(models.transcription_speed().is_null());
  speed = SpeedResult{0.5f, 1.04f, false};
  EXPECT_EQ(json::compact(models.transcription_speed()), R"({"real_time_factor":0.5,"audio_secs":1.04,"timed_out":false})");
}

TEST(DownloadSourceArgument, OnlyTheTwoWords) {
  DownloadSource source = DownloadSource::Settings;
  ASSERT_TRUE(read_value(json::Json("onboarding"), source));
  EXPECT_EQ(source, DownloadSource::Onboarding);
  ASSERT_TRUE(read_value(json::Json("settings"), source));
  EXPECT_EQ(source, DownloadSource::Settings);
  EXPECT_EQ(read_value(json::Json("Settings"), source).error().what(),
            "unknown variant `Settings`, expected one of `onboarding`, `settings`");
  EXPECT_EQ(read_value(json::Json(7), source).error().what(), "invalid type: integer `7`, expected enum DownloadSource");
}

}  // namespace
}  // namespace quorvel
