#include "transcriber/transcriber_control.h"

#include <gtest/gtest.h>

#include "transcriber/model_management.h"
#include "transcriber/timed_engine.h"
#include "transcriber/transcriber_fakes.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

Model whisper_model(std::string name) {
  Model m;
  m.name = std::move(name);
  m.engine = Engine::Whisper;
  return m;
}

TEST(TranscriberControl, RequestsOnlyOnChange) {
  TranscriberControl control("auto", whisper_model("base"), "/models/base.bin");
  control.set_language("auto");
  EXPECT_FALSE(control.take_reset());
  control.set_language("de, en");
  control.set_language("fr");
  EXPECT_EQ(control.language(), "fr");
  EXPECT_TRUE(control.take_reset());  // two raises, one request
  EXPECT_FALSE(control.take_reset());

  control.set_model(whisper_model("base"), "/models/base.bin");
  EXPECT_FALSE(control.take_reload());
  Model parakeet = whisper_model("parakeet-v3");
  parakeet.engine = Engine::Parakeet;
  control.set_model(parakeet, "/models/base.bin");  // same path, other engine
  EXPECT_TRUE(control.take_reload());
  EXPECT_EQ(control.engine(), Engine::Parakeet);
  control.set_model(parakeet, "/models/parakeet-v3");
  EXPECT_TRUE(control.take_reload());
  EXPECT_EQ(control.current_model_path(), "/models/parakeet-v3");
  EXPECT_EQ(control.model().name, "parakeet-v3");
  EXPECT_FALSE(control.take_reset());

  control.request_reset();
  EXPECT_TRUE(control.take_reset());
}

TEST(TranscriberControl, ARefusedSwitchGoesBackUnlessAnotherCameSince) {
  TranscriberControl control("auto", whisper_model("base"), "/models/base.bin");
  control.set_model(whisper_model("bad"), "/models/bad.bin");
  ASSERT_TRUE(control.take_reload());
  EXPECT_TRUE(control.revert_model("/models/bad.bin", whisper_model("base"), "/models/base.bin"));
  EXPECT_EQ(control.model().name, "base");
  EXPECT_EQ(control.current_model_path(), "/models/base.bin");
  EXPECT_FALSE(control.take_reload());  // the model in use needs no reload

  // The user chose again while the switch was failing: that choice stands.
  control.set_model(whisper_model("bad"), "/models/bad.bin");
  control.set_model(whisper_model("small"), "/models/small.bin");
  EXPECT_FALSE(control.revert_model("/models/bad.bin", whisper_model("base"), "/models/base.bin"));
  EXPECT_EQ(control.model().name, "small");
  EXPECT_TRUE(control.take_reload());
}

TEST(TranscriberControl, SpeedOverTheRecentTwoMinutes) {
  TranscriberControl control("auto", whisper_model("base"), "/m");
  auto sink = std::make_shared<test::RecordingSink>();
  control.set_event_sink(sink);
  EXPECT_FALSE(control.current_speed().has_value());

  // 16,640 samples in 0.52 s.
  SpeedResult first = control.record_speed(1040ms, 520ms);
  EXPECT_FLOAT_EQ(first.real_time_factor, 0.5f);
  EXPECT_FLOAT_EQ(first.audio_secs, 1.04f);
  auto reports = sink->named("transcription:speed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::compact(reports[0]), R"({"real_time_factor":0.5,"audio_secs":1.04,"timed_out":false})");

  control.clear_speed_samples();
  // Segments of 30 s: from the fourth on the window holds four of them.
  for (int i = 0; i < 6; ++i) control.record_speed(30s, 3s);
  EXPECT_FLOAT_EQ(control.current_speed()->audio_secs, 120.0f);
  EXPECT_FLOAT_EQ(control.current_speed()->real_time_factor, 0.1f);

  // 100 s and 19 s stay when 2 s arrive: without the 100 s only 21 s would remain.
  control.clear_speed_samples();
  control.record_speed(100s, 1s);
  control.record_speed(19s, 1s);
  EXPECT_FLOAT_EQ(control.record_speed(2s, 1s).audio_secs, 121.0f);

  EXPECT_EQ(control.transcribed_total(), 1040ms + 180s + 121s);
}

TEST(TimedEngine, MeasuresEveryCallAndPassesTheAnswerOn) {
  auto control = std::make_shared<TranscriberControl>("auto", whisper_model("base"), "/m");
  auto sink = std::make_shared<test::RecordingSink>();
  control->set_event_sink(sink);
  ManualClock clock(SysTime{});
  bool fail_next = false;
  auto inner = std::make_unique<test::FakeEngine>([&](std::span<const float>, std::string_view language) {
    clock.advance(260ms);
    if (fail_next) return Result<Transcription>(fail("engine broke"));
    return Result<Transcription>(Transcription{"hello", std::string(language)});
  });
  TimedEngine timed(std::move(inner), control, clock);
  std::vector<float> audio(16'640, 0.0f);
  auto ok = timed.transcribe(audio, "en");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Transcription{"hello", "en"}));
  fail_next = true;
  auto failed = timed.transcribe(audio, "en");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "engine broke");
  // The failed call is measured and reported too.
  EXPECT_EQ(sink->named("transcription:speed").size(), 2u);
  EXPECT_FLOAT_EQ(control->current_speed()->real_time_factor, 0.25f);
  EXPECT_EQ(control->transcribed_total(), 2080ms);
}

class FakeCatalogue final : public ModelManagement {
 public:
  std::optional<Model> catalog_entry(std::string_view name) const override {
    for (const Model& m : rows) {
      if (m.name == name) return m;
    }
    return std::nullopt;
  }
  std::filesystem::path model_path(const Model& model) const override { return "/data/models/" + model.name; }
  bool is_model_installed(const Model&) const override { return true; }
  Result<void> install_model(const Model&) override { return {}; }
  std::vector<Model> rows{whisper_model("large-v3-turbo"), whisper_model("base")};
};

TEST(ModelResolution, CatalogueThenCustomThenDefault) {
  FakeCatalogue catalogue;
  Config config;
  Model custom = whisper_model("base");  // a custom model of a catalogue name loses to the row
  custom.repo = "someone/base";
  config.custom_models = {custom, whisper_model("my-finetune")};
  struct Case {
    const char* setting;
    const char* name;
    const char* repo;
  };
  const Case cases[] = {{"base", "base", ""}, {"my-finetune", "my-finetune", ""},
                        {"My-Finetune", "large-v3-turbo", ""}, {"gone", "large-v3-turbo", ""}};
  for (const Case& c : cases) {
    config.whisper_model = c.setting;
    auto selected = resolve_selected_model(config, catalogue);
    ASSERT_TRUE(selected.has_value()) << c.setting;
    EXPECT_EQ(selected->model.name, c.name) << c.setting;
    EXPECT_EQ(selected->model.repo, c.repo) << c.setting;
    EXPECT_EQ(selected->path, std::filesystem::path("/data/models") / c.name);
  }
  catalogue.rows.clear();
  config.whisper_model = "gone";
  EXPECT_FALSE(resolve_selected_model(config, catalogue).has_value());
}

}  // namespace
}  // namespace quorvel
