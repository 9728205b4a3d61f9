#include "settings/config_patch.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using json::Json;

Result<Config> patched(const Config& base, const std::string& patch_text) {
  auto args = json::parse_strict(R"({"patch":)" + patch_text + "}");
  EXPECT_TRUE(args) << patch_text;
  TRY(ConfigPatch patch, read_config_patch_arg(*args));
  Config c = base;
  apply_config_patch(c, std::move(patch));
  return c;
}

Config base_config() {
  Config c = default_config();
  c.last_agent_id = "keep";
  c.git.push.kind = PushRule::Kind::Off;
  c.git.commit_day_end = false;
  c.agents.push_back({"a", "A", "cmd", {}, {}});
  c.transcripts_dir = "/data";
  c.skipped_events = {"e1"};
  c.shortcut = std::nullopt;
  return c;
}

TEST(ConfigPatch, AppliesPresentKeysWhole) {
  const Config base = base_config();
  struct Case {
    const char* patch;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"{}", [&](const Config& c) { EXPECT_EQ(c, base); }},
      {R"({"appearance":"dark"})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Dark); }},
      {R"({"appearance":"light"})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Light); }},
      {R"({"appearance":"sepia"})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::System); }},
      {R"({"last_agent_id":null})", [](const Config& c) { EXPECT_EQ(c.last_agent_id, "keep"); }},
      {R"({"last_agent_id":"claude-code"})", [](const Config& c) { EXPECT_EQ(c.last_agent_id, "claude-code"); }},
      {R"({"transcripts_dir":"/elsewhere","shortcut":"Alt+KeyQ","skipped_events":[],"custom_models":7})",
       [&](const Config& c) { EXPECT_EQ(c, base); }},
      {R"({"recent_cwds":["1","2","3","4","5","6","7","8","9","1"]})",
       [](const Config& c) { EXPECT_EQ(c.recent_cwds.size(), 10u); }},
      {R"({"git":{"push":{"kind":"off"}}})",
       [](const Config& c) {
         // Keys missing inside git take their defaults, not the stored values.
         EXPECT_TRUE(c.git.commit_day_end);
         EXPECT_EQ(c.git.push.kind, PushRule::Kind::Off);
       }},
      {R"({"git":null})", [&](const Config& c) { EXPECT_EQ(c.git, base.git); }},
      {R"({"agents":[]})", [](const Config& c) { EXPECT_TRUE(c.agents.empty()); }},
      {R"({"mcp_port":0,"whisper_model":"no-such-model"})",
       [](const Config& c) {
         EXPECT_EQ(c.mcp_port, 0);
         EXPECT_EQ(c.whisper_model, "no-such-model");
       }},
      {R"({"capture_mode":"calendar_driven","usage_sharing":false})",
       [](const Config& c) {
         EXPECT_EQ(c.capture_mode, CaptureMode::CalendarDriven);
         EXPECT_FALSE(c.usage_sharing);
       }},
  };
  for (const auto& c : cases) {
    auto r = patched(base, c.patch);
    ASSERT_TRUE(r) << c.patch << ": " << r.error().what();
    c.check(*r);
  }
}

TEST(ConfigPatch, OneWrongValueRejectsTheWholePatch) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "invalid args `patch` for command `set_config`: command set_config missing required key patch"},
      {R"({"patch":null})", "invalid args `patch` for command `set_config`: invalid type: null, expected struct ConfigPatch"},
      {R"({"patch":"x"})", "invalid args `patch` for command `set_config`: invalid type: string \"x\", expected struct ConfigPatch"},
      {R"({"patch":true})", "expected struct ConfigPatch"},
      {R"({"patch":{"mic_device":"ok","capture_mode":"never"}})",
       "invalid args `patch` for command `set_config`: unknown variant `never`, expected one of `always_on`, `calendar_driven`"},
      {R"({"patch":{"mic_device":"ok","mcp_port":70000}})",
       "invalid args `patch` for command `set_config`: invalid value: integer `70000`, expected u16"},
      {R"({"patch":{"consent_ack":"yes"}})", "expected a boolean"},
      {R"({"patch":{"git":{"branches":"main"}}})", "expected internally tagged enum BranchRule"},
      {R"({"patch":{"agents":[{"id":"a"}]}})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto args = json::parse_strict(c.args);
    ASSERT_TRUE(args);
    auto r = read_config_patch_arg(*args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.args << " gave " << r.error().what();
  }
}

}  // namespace
}  // namespace quorvel
