// The page's usage events: what reads and what is refused, and what each becomes, with the
// onboarding run and the offered version kept whatever the sharing setting.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "usage/frontend_events.h"
#include "usage/usage_values.h"

namespace quorvel::usage {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(FrontendEvents, WhatIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("settings_section_viewed")", "invalid type: string \"settings_section_viewed\", expected internally tagged enum FrontendEvent"},
      {R"({"section":"mcp"})", "missing field `name`"},
      {R"({"name":"Settings_section_viewed"})", "unknown variant `Settings_section_viewed`, expected one of"},
      {R"({"name":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"name":"settings_section_viewed","section":"mcp"})", "missing field `opened`"},
      {R"({"name":"settings_section_viewed","opened":true})", "missing field `section`"},
      {R"({"name":"settings_section_viewed","section":"mcp","opened":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"settings_section_viewed","section":"mcp","opened":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"settings_section_viewed","section":"mcp","opened":true,"focus":1})", "unknown field `focus`, expected `section` or `opened`"},
      {R"({"name":"settings_section_viewed","section":8,"opened":true})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"name":"doc_mode_changed","mode":{"suggest":true}})", "invalid type: boolean `true`, expected unit variant"},
      {R"({"name":"onboarding_speed_tested","model":"tiny","verdict":" keeps_up"})",
       "unknown variant ` keeps_up`, expected one of `keeps_up`, `tight`, `slow`, `timed_out`, `failed`"},
      {R"({"name":"onboarding_speed_tested","model":"tiny","speed":"0.3","verdict":"slow"})", "invalid type: string \"0.3\", expected f64"},
      {R"({"name":"onboarding_model_continued","model":"tiny","suggested_languages":true,"models_shown":"all","outcome":"test"})",
       "missing field `default_model`"},
      {R"({"name":"onboarding_model_continued","model":"tiny","default_model":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"onboarding_permissions_checked","trigger":"enter","mic":null,"system_audio":"ok"})", "invalid type: null"},
      {R"({"name":"onboarding_settings_opened","permission":"mic"})", "unknown variant `mic`, expected one of `system_audio`"},
      {R"({"name":"onboarding_consent_help_opened","x":null})", "unknown field `x`, there are no fields"},
      {R"({"name":"onboarding_started"})", "missing field `restart`"},
      {R"({"name":"onboarding_started","restart":true,"step":"welcome"})", "unknown field `step`, expected `restart`"},
      {R"({"name":"onboarding_completed","model":null})", "invalid type: null, expected a string"},
  };
  for (auto [text, message] : cases) {
    auto read = read_frontend_event(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().what().starts_with(message)) << text << "\n" << read.error().what();
  }
}

TEST(FrontendEvents, WhatReads) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"opened":false,"section":"flags","name":"settings_section_viewed"})", R"({"section":"flags","opened":false})"},
      {R"({"name":"doc_mode_changed","mode":2})", R"({"mode":"edit"})"},
      {R"({"name":"doc_mode_changed","mode":{"suggest":null}})", R"({"mode":"suggest"})"},
      {R"({"name":"doc_mode_changed","mode":{"view":{}}})", R"({"mode":"view"})"},
      {R"({"name":"onboarding_speed_tested","model":"x","speed":2,"verdict":"slow"})", R"({"model":"x","speed":2.0,"verdict":"slow"})"},
      {R"({"name":"onboarding_speed_tested","model":"x","speed":null,"verdict":4})", R"({"model":"x","verdict":"failed"})"},
      {R"({"name":"onboarding_model_continued","outcome":"next","model":"m","default_model":false,"languages":"",)"
       R"("suggested_languages":true,"downloaded":false,"models_shown":"all"})",
       R"({"model":"m","default_model":false,"languages":"","suggested_languages":true,"downloaded":false,"models_shown":"all","outcome":"next"})"},
      {R"({"name":"onboarding_back_pressed","from":"model"})", R"({"from":"model"})"},
      {R"({"name":"onboarding_consent_help_opened"})", R"({})"},
  };
  for (auto [text, fields] : cases) {
    auto read = read_frontend_event(Json::parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error().what();
    EXPECT_EQ(json::compact(read->fields), fields) << text;
  }
}

class FrontendConversion : public ::testing::Test {
 protected:
  FrontendConversion() : clock_(SysTime{std::chrono::seconds(1'740'830'400)}), usage_(open_usage(tmp_.path(), true, clock_)) {
    Model mine;
    mine.name = "my-parakeet";
    mine.engine = Engine::Parakeet;
    custom_.push_back(mine);
  }
  std::optional<std::string> convert(const char* text) {
    auto event = frontend_event_to_event(*usage_, read_frontend_event(Json::parse(text)).value(), custom_);
    if (!event) return std::nullopt;
    Json j = to_json(*event);
    j.erase("onboarding_id");
    return json::compact(j);
  }

  test::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<UsageHandle> usage_;
  std::vector<Model> custom_;
};

TEST_F(FrontendConversion, OnboardingEventsBelongToTheOpenRun) {
  EXPECT_EQ(convert(R"({"name":"onboarding_step_viewed","step":"model"})"), std::nullopt);
  EXPECT_EQ(convert(R"({"name":"onboarding_started","restart":false})"),
            R"({"name":"onboarding_started","elapsed_s":0,"trigger":"first_launch"})");
  const std::string id = usage_->current_onboarding()->onboarding_id;
  clock_.advance(3s);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"onboarding_model_continued","model":"large-v3","default_model":false,"languages":"en,de",)"
       R"("suggested_languages":true,"downloaded":true,"models_shown":"suggested","outcome":"test"})",
       R"({"name":"onboarding_model_continued","elapsed_s":3,"model":"large-v3","engine":"whisper","default_model":false,)"
       R"("languages":"en,de","suggested_languages":true,"downloaded":true,"models_shown":"suggested","outcome":"test"})"},
      {R"({"name":"onboarding_model_continued","model":"my-parakeet","default_model":false,"languages":"EN",)"
       R"("suggested_languages":false,"downloaded":false,"models_shown":"all","outcome":"next"})",
       R"({"name":"onboarding_model_continued","elapsed_s":3,"model":"custom","engine":"parakeet","default_model":false,)"
       R"("languages":"auto","suggested_languages":false,"downloaded":false,"models_shown":"all","outcome":"next"})"},
      {R"({"name":"onboarding_model_continued","model":"/home/someone/secret.bin","default_model":false,"languages":null,)"
       R"("suggested_languages":false,"downloaded":false,"models_shown":"all","outcome":"next"})",
       R"({"name":"onboarding_model_continued","elapsed_s":3,"model":"custom","engine":"whisper","default_model":false,)"
       R"("suggested_languages":false,"downloaded":false,"models_shown":"all","outcome":"next"})"},
      {R"({"name":"onboarding_speed_tested","model":"tiny","speed":0.125,"verdict":"keeps_up"})",
       R"({"name":"onboarding_speed_tested","elapsed_s":3,"model":"tiny","speed":0.13,"verdict":"keeps_up"})"},
      {R"({"name":"onboarding_speed_tested","model":"tiny","speed":-0.5,"verdict":"failed"})",
       R"({"name":"onboarding_speed_tested","elapsed_s":3,"model":"tiny","verdict":"failed"})"},
      {R"({"name":"onboarding_permissions_checked","trigger":"recheck","mic":"ok","system_audio":"denied"})",
       R"({"name":"onboarding_permissions_checked","elapsed_s":3,"trigger":"recheck","mic":"ok","system_audio":"denied"})"},
      {R"({"name":"onboarding_completed","model":"parakeet-v3"})",
       R"({"name":"onboarding_completed","elapsed_s":3,"model":"parakeet-v3"})"},
      {R"({"name":"onboarding_consent_help_opened"})", nullptr},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(convert(in), out ? std::optional<std::string>(out) : std::nullopt) << in;
  }
  EXPECT_FALSE(usage_->current_onboarding());
  (void)id;
}

TEST_F(FrontendConversion, OfferedVersionsAreReportedOnceEachInARow) {
  usage_->set_sharing(false);  // kept all the same
  EXPECT_EQ(convert(R"({"name":"update_offered","version":"0.9.1"})"), R"({"name":"update_offered","version":"0.9.1"})");
  usage_->set_sharing(true);
  const std::pair<const char*, bool> offers[] = {{"0.9.1", false}, {"0.9.2", true}, {"0.9.1", true}, {"v1", false},
                                                 {"", false}, {"1 0", false}, {"123456789012345678901234567890123", false}};
  for (auto [version, reported] : offers) {
    EXPECT_EQ(convert(fmt::format(R"({{"name":"update_offered","version":"{}"}})", version).c_str()).has_value(), reported)
        << version;
  }
  EXPECT_EQ(usage_->file().offered_version, "0.9.1");
  EXPECT_EQ(convert(R"({"name":"update_started","version":"1.2.3-beta+5"})"), R"({"name":"update_started","version":"1.2.3-beta+5"})");
  EXPECT_EQ(convert(R"({"name":"update_started","version":"1.2_3"})"), std::nullopt);
  EXPECT_EQ(usage_->file().offered_version, "0.9.1");
}

}  // namespace
}  // namespace quorvel::usage
