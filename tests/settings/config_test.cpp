#include "settings/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

std::string fixture_text(const std::string& name) { return *read_file(test::fixture("config/" + name)); }

std::string saved_text(const Config& c) {
  test::TempDir dir;
  EXPECT_TRUE(save_config(c, dir.path()));
  return *read_file(dir.path() / "config.json");
}

TEST(Config, DefaultsAreWrittenByteExactly) {
  EXPECT_EQ(saved_text(default_config()), fixture_text("default.json"));
}

TEST(Config, EveryKeyRoundTripsByteExactly) {
  auto parsed = parse_config(fixture_text("full.json"));
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(saved_text(*parsed), fixture_text("full.json"));
  EXPECT_FALSE(parsed->shortcut.has_value());
  EXPECT_EQ(parsed->git.branches.name, " main ");
  EXPECT_EQ(parsed->custom_models.at(0).custom->quantization, "q5_0");
}

TEST(Config, CompactFormHasNoWhitespace) {
  auto compact = json::compact(config_to_json(default_config()));
  EXPECT_TRUE(compact.starts_with(R"({"transcripts_dir":null,"mic_device":"default",)")) << compact;
  EXPECT_EQ(compact.find('\n'), std::string::npos);
}

// Each text is a whole config.json that must read as the defaults.
TEST(Config, InvalidFilesReadAsDefaults) {
  const std::string required =
      R"("mic_device":"default","system_audio_enabled":true,"whisper_model":"m","whisper_language":"auto","start_at_login":true)";
  const std::pair<const char*, std::string> cases[] = {
      {"empty object", "{}"},
      {"missing required key", R"({"mic_device":"x"})"},
      {"unknown capture mode", "{" + required + R"(,"capture_mode":"sometimes"})"},
      {"port too large", "{" + required + R"(,"mcp_port":70000})"},
      {"negative port", "{" + required + R"(,"mcp_port":-1})"},
      {"fractional port", "{" + required + R"(,"mcp_port":8730.5})"},
      {"exponent port", "{" + required + R"(,"mcp_port":8e3})"},
      {"repeated key", "{" + required + R"(,"mic_device":"y"})"},
      {"repeated key inside git", "{" + required + R"(,"git":{"push":{"kind":"off"},"push":{"kind":"all"}}})"},
      {"byte-order mark", "\xEF\xBB\xBF{" + required + "}"},
      {"trailing text", "{" + required + "} x"},
      {"null git", "{" + required + R"(,"git":null})"},
      {"null required bool", "{" + required + R"(,"usage_sharing":null})"},
      {"template without cwd",
       "{" + required + R"(,"agent_templates":[{"id":"a","name":"n","agent_id":"x","instructions":"i"}]})"},
      {"agent env not pairs", "{" + required + R"(,"agents":[{"id":"a","name":"n","command":"c","env":[["K"]]}]})"},
      {"string where list", "{" + required + R"(,"recent_cwds":"/tmp"})"},
      {"bad nested model", "{" + required + R"(,"custom_models":[{"name":"x"}]})"},
      {"array instead of object", "[]"},
      {"quoted port", "{" + required + R"(,"mcp_port":"8730"})"},
      {"trailing comma", "{" + required + R"(,"usage_sharing":false,})"},
      {"sharing turned off by hand", R"({"usage_sharing": false})"},
  };
  // The defaults, except that nobody agreed to share usage statistics.
  Config expected = default_config();
  expected.usage_sharing = false;
  for (const auto& [name, text] : cases) {
    test::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "config.json", text));
    test::LogCapture log("error");
    auto loaded = load_config(dir.path());
    ASSERT_TRUE(loaded) << name;
    EXPECT_EQ(*loaded, expected) << name;
    EXPECT_FALSE(parse_config(text)) << name;
    EXPECT_NE(log.text().find("config.json could not be read as settings ("), std::string::npos) << name;
  }
}

TEST(Config, ReadingRules) {
  const std::string required =
      R"("mic_device":"default","system_audio_enabled":true,"whisper_model":"m","whisper_language":"auto","start_at_login":true)";
  auto read = [&](const std::string& extra) {
    auto c = parse_config("{" + required + extra + "}");
    EXPECT_TRUE(c) << extra << ": " << (c ? "" : c.error().what());
    return c.value_or(default_config());
  };
  // Only the five required keys: everything else defaults, shortcut included.
  auto c = read("");
  EXPECT_EQ(c.shortcut, "Control+Alt+Shift+KeyM");
  EXPECT_EQ(c.mcp_port, 8730);
  EXPECT_TRUE(c.usage_sharing);
  // null shortcut means none, and stays null on the next save.
  c = read(R"(,"shortcut":null)");
  EXPECT_FALSE(c.shortcut.has_value());
  EXPECT_NE(json::compact(config_to_json(c)).find(R"("shortcut":null)"), std::string::npos);
  // Unknown appearance texts read as system; unknown keys are dropped.
  c = read(R"(,"appearance":"Dark","unknown":{"x":[1,{"y":2}]})");
  EXPECT_EQ(c.appearance, Appearance::System);
  EXPECT_EQ(json::compact(config_to_json(c)).find("unknown"), std::string::npos);
  EXPECT_EQ(read(R"(,"appearance":"light")").appearance, Appearance::Light);
  // A template without description or enabled.
  c = read(R"(,"agent_templates":[{"id":"a","name":"n","agent_id":"x","cwd":"/","instructions":"i"}])");
  ASSERT_EQ(c.agent_templates.size(), 1u);
  EXPECT_EQ(c.agent_templates[0].description, "");
  EXPECT_TRUE(c.agent_templates[0].enabled);
  // The former agent id is renamed; near misses are not.
  c = read(R"(,"last_agent_id":"claude-code","agent_templates":[)"
           R"({"id":"a","name":"n","agent_id":"claude-code","cwd":"/","instructions":"i"},)"
           R"({"id":"b","name":"n","agent_id":"claude-code-x","cwd":"/","instructions":"i"},)"
           R"({"id":"c","name":"n","agent_id":"Claude-Code","cwd":"/","instructions":"i"}])");
  EXPECT_EQ(c.last_agent_id, "claude");
  EXPECT_EQ(c.agent_templates[0].agent_id, "claude");
  EXPECT_EQ(c.agent_templates[1].agent_id, "claude-code-x");
  EXPECT_EQ(c.agent_templates[2].agent_id, "Claude-Code");
}

TEST(Config, MissingFileGivesDefaultsAndCreatesNothing) {
  test::TempDir dir;
  auto loaded = load_config(dir.path() / "not-yet");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, default_config());
  EXPECT_FALSE(path_exists(dir.path() / "not-yet"));
}

TEST(Config, BytesThatAreNotUtf8AreAnError) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "config.json", "{\"mic_device\":\"\xff\"}"));
  auto loaded = load_config(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().what(), "stream did not contain valid UTF-8");
}

TEST(Config, SaveIsPrivateAndGoesThroughTmp) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  ASSERT_TRUE(save_config(default_config(), data));
  struct stat st {};
  ASSERT_EQ(::stat((data / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(path_exists(data / "config.json.tmp"));

  // When the rename cannot happen, the old file stays and the new text waits in config.json.tmp.
  auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "config.json" / "occupied");
  Config changed = default_config();
  changed.mic_device = "other";
  ASSERT_FALSE(save_config(changed, blocked));
  EXPECT_NE(read_file(blocked / "config.json.tmp")->find("\"other\""), std::string::npos);
}

TEST(Config, UnreadableSettingsAreKeptAsideBeforeTheFirstSave) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "config.json.bad", "older"));
  ASSERT_TRUE(write_file_atomic(dir.path() / "config.json", "{ hand edited"));
  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->usage_sharing);
  // Reading changes nothing on disk.
  EXPECT_EQ(*read_file(dir.path() / "config.json"), "{ hand edited");

  ASSERT_TRUE(save_config(default_config(), dir.path()));
  EXPECT_EQ(*read_file(dir.path() / "config.json.bad"), "{ hand edited");
  EXPECT_EQ(*read_file(dir.path() / "config.json"), fixture_text("default.json"));

  // A valid file is replaced without being kept.
  ASSERT_TRUE(save_config(*loaded, dir.path()));
  EXPECT_EQ(*read_file(dir.path() / "config.json.bad"), "{ hand edited");
}

TEST(Config, AFileThatCannotBeKeptAsideIsNeverWrittenOver) {
  test::TempDir dir;
  const auto config = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomic(config, "{ first"));
  std::filesystem::create_directories(dir.path() / "config.json.bad" / "occupied");
  ASSERT_TRUE(save_config(default_config(), dir.path()));
  EXPECT_EQ(*read_file(dir.path() / "config.json.bad.1"), "{ first");
  EXPECT_EQ(*read_file(config), fixture_text("default.json"));

  // Every name taken: the save fails and the user's text stays where it was.
  for (int n = 2; n <= 9; ++n) std::filesystem::create_directories(dir.path() / fmt::format("config.json.bad.{}", n));
  ASSERT_TRUE(write_file_atomic(config, "{ second"));
  auto saved = save_config(default_config(), dir.path());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().what().starts_with("config.json does not hold valid settings and could not be kept as "))
      << saved.error().what();
  EXPECT_EQ(*read_file(config), "{ second");
  EXPECT_EQ(*read_file(dir.path() / "config.json.bad.1"), "{ first");
}

}  // namespace
}  // namespace quorvel
