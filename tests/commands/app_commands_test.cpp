// The application commands: the ordered steps of set_config with a fake for every side effect,
// its refusals, and the status, paint and permission answers.

#include <future>

#include "commands/command_fixture.h"
#include "common/files.h"
#include "mcp/mcp_helper_path.h"
#include "models/model_catalog.h"
#include "support/ggml_tiny_writer.h"

namespace quorvel::test {
namespace {

using json::Json;

class AppCommands : public CommandFixture {};

Json templ(const std::string& id, const std::string& name, bool enabled = true) {
  return Json{{"id", id},           {"name", name}, {"description", ""}, {"agent_id", "claude"},
              {"cwd", ""},          {"instructions", ""}, {"enabled", enabled}};
}

TEST_F(AppCommands, SetConfigRunsItsStepsInOrder) {
  // The device opener's wake-up is visible to a waiter on the capture controller.
  ManualClock clock(SysTime{});
  auto woken = std::async(std::launch::async, [&] { state_->capture->wait_for_wake(clock, std::chrono::hours(1)); });
  // Whatever happens below, the waiter is released at the end.
  struct Release {
    capture::CaptureController& c;
    ~Release() { c.wake(); }
  } release{*state_->capture};

  Json patch = {{"agent_templates", {templ("t1", "Notes")}},
                {"appearance", "dark"},
                {"mcp_port", 9000},
                {"usage_sharing", false},
                {"capture_mode", "calendar_driven"},
                {"git", {{"commit_day_end", false}}},
                {"whisper_language", "de"},
                {"whisper_model", "not-downloaded"},
                {"hide_dock_icon", true},
                {"start_at_login", false},
                {"ui_language", "fr"}};
  auto a = call("set_config", {{"patch", patch}});
  ASSERT_TRUE(a.ok) << a.error;

  EXPECT_EQ(effects_.take(),
            (std::vector<std::string>{
                R"(usage.record {"name":"template_created","template_id":"t1","agent":"claude"})",
                R"(usage.record {"name":"appearance_changed","appearance":"dark","from":"system"})",
                R"(usage.record {"name":"mcp_port_changed","port":9000,"default":false})",
                "usage.set_sharing(false)",
                "git.update_settings(commit_day_end=false)",
                "desktop.apply_dock_icon_visibility(true)",
                "desktop.apply_appearance(dark)",
                "desktop.spawn_startup_task_sync",
                "desktop.set_ui_language(fr)",
                "desktop.refresh_tray_menu",
            }));
  EXPECT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The answer, memory and config.json agree.
  auto saved = saved_config();
  EXPECT_EQ(a.value, saved);
  EXPECT_EQ(saved["mcp_port"], 9000);
  EXPECT_EQ(saved["whisper_model"], "not-downloaded");
  EXPECT_EQ(saved["ui_language"], "fr");
  EXPECT_EQ(call("get_config").value, saved);
  // Sharing is now off: the next change records nothing but still sets the flag.
  ASSERT_TRUE(call("set_config", {{"patch", {{"appearance", "light"}}}}).ok);
  EXPECT_EQ(effects_.take(), (std::vector<std::string>{"usage.set_sharing(false)", "desktop.apply_appearance(light)"}));
}

TEST_F(AppCommands, SetConfigRecordsTemplateAndPortChangesAgainstTheOldSettings) {
  ASSERT_TRUE(call("set_config", {{"patch", {{"agent_templates", {templ("a", "A"), templ("b", "B")}}, {"mcp_port", 9000}}}}).ok);
  effects_.take();
  struct Case {
    const char* name;
    Json patch;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"empty patch", Json::object(), {}},
      {"reordered templates", {{"agent_templates", {templ("b", "B"), templ("a", "A")}}}, {}},
      {"renamed and removed",
       {{"agent_templates", {templ("a", "A2")}}},
       {R"(usage.record {"name":"template_edited","template_id":"a","agent":"claude","fields":["name"],"enabled":true})",
        R"(usage.record {"name":"template_deleted","template_id":"b"})"}},
      {"enabled only",
       {{"agent_templates", {templ("a", "A2", false)}}},
       {R"(usage.record {"name":"template_edited","template_id":"a","agent":"claude","fields":["enabled"],"enabled":false})"}},
      {"same port", {{"mcp_port", 9000}}, {}},
      // Compared with the port before, not with the default: back to the default is a change.
      {"back to the default", {{"mcp_port", 8730}}, {R"(usage.record {"name":"mcp_port_changed","port":8730,"default":true})"}},
      {"away from the default", {{"mcp_port", 8731}}, {R"(usage.record {"name":"mcp_port_changed","port":8731,"default":false})"}},
  };
  for (const auto& c : cases) {
    auto a = call("set_config", {{"patch", c.patch}});
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
    auto recorded = c.recorded;
    recorded.push_back("usage.set_sharing(true)");
    EXPECT_EQ(effects_.take(), recorded) << c.name;
  }
}

TEST_F(AppCommands, SetConfigRefusesBeforeChangingAnything) {
  ASSERT_TRUE(call("set_config", {{"patch", Json::object()}}).ok);
  const Json before = saved_config();
  effects_.take();
  struct Case {
    Json patch;
    std::string error;
  };
  const Case cases[] = {
      {{{"ui_language", "xx"}}, R"(no catalog for language "xx")"},
      {{{"ui_language", "DE"}}, R"(no catalog for language "DE")"},
      {{{"ui_language", "a\"b\\c\n"}}, R"(no catalog for language "a\"b\\c\n")"},
      {{{"mcp_port", 0}, {"mic_device", "x"}},
       "invalid args `patch` for command `set_config`: mcp_port must be a port number from 1 to 65535, not 0"},
      {{{"mcp_port", 70000}},
       "invalid args `patch` for command `set_config`: mcp_port must be a port number from 1 to 65535, not 70000"},
      {{{"mcp_port", -1}},
       "invalid args `patch` for command `set_config`: mcp_port must be a port number from 1 to 65535, not -1"},
      // The same field in the array form of a patch.
      {Json::array({"x", true, "base", "auto", true, 0}),
       "invalid args `patch` for command `set_config`: mcp_port must be a port number from 1 to 65535, not 0"},
      {{{"capture_mode", "never"}},
       "invalid args `patch` for command `set_config`: unknown variant `never`, expected one of `always_on`, "
       "`calendar_driven`"},
  };
  for (const auto& c : cases) {
    auto a = call("set_config", {{"patch", c.patch}});
    ASSERT_FALSE(a.ok) << c.patch;
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(saved_config(), before);
    EXPECT_TRUE(effects_.take().empty()) << c.patch;
  }
  for (const char* code : {"system", "de", "uk"}) {
    EXPECT_TRUE(call("set_config", {{"patch", {{"ui_language", code}}}}).ok) << code;
  }
  auto missing = call("set_config", Json::object());
  EXPECT_EQ(missing.error, "invalid args `patch` for command `set_config`: command set_config missing required key patch");
}

TEST_F(AppCommands, AFailedSaveLeavesNothingOfThePatch) {
  // The data folder's place is taken by a file, so config.json cannot be written.
  std::filesystem::remove_all(data_dir_);
  ASSERT_TRUE(write_file_atomic(data_dir_, "not a folder"));
  const Json before = call("get_config").value;
  effects_.take();
  auto a = call("set_config", {{"patch", {{"usage_sharing", false}, {"appearance", "dark"}, {"ui_language", "de"}}}});
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.error.find("Not a directory"), std::string::npos) << a.error;
  // Consent is still shown as given, and no effect ran.
  EXPECT_EQ(call("get_config").value, before);
  EXPECT_TRUE(usage_->sharing());
  EXPECT_TRUE(effects_.take().empty());
}

TEST_F(AppCommands, SetConfigHandsLanguageAndInstalledModelsToTheRunningTranscriber) {
  auto turbo = catalog_entry("large-v3-turbo").value();
  auto control = std::make_shared<TranscriberControl>("auto", turbo, model_path(data_dir_, turbo));
  state_->transcriber.set(control);
  const auto start_path = control->current_model_path();

  ASSERT_TRUE(call("set_config", {{"patch", {{"whisper_language", "de,fr"}}}}).ok);
  EXPECT_EQ(control->language(), "de,fr");
  // Not downloaded: only the setting changes.
  ASSERT_TRUE(call("set_config", {{"patch", {{"whisper_model", "tiny"}}}}).ok);
  EXPECT_EQ(control->current_model_path(), start_path);
  EXPECT_FALSE(control->take_reload());
  // Downloaded but no model whisper.cpp can run: refused, nothing changes.
  auto base = catalog_entry("base").value();
  std::filesystem::create_directories(model_path(data_dir_, base).parent_path());
  ASSERT_TRUE(write_file_atomic(model_path(data_dir_, base), "weights"));
  EXPECT_EQ(call("set_config", {{"patch", {{"whisper_model", "base"}}}}).error,
            "base is not a model whisper.cpp can run: the file ends inside its header");
  EXPECT_EQ(control->current_model_path(), start_path);
  EXPECT_FALSE(control->take_reload());
  EXPECT_EQ(call("get_config").value["whisper_model"], "tiny");
  // Downloaded: the pipeline is asked to load it.
  auto tiny = catalog_entry("tiny").value();
  ASSERT_TRUE(test::write_ggml_model(model_path(data_dir_, tiny), test::micro_model()));
  ASSERT_TRUE(call("set_config", {{"patch", {{"whisper_model", "tiny"}}}}).ok);
  EXPECT_EQ(control->current_model_path(), model_path(data_dir_, tiny));
  EXPECT_TRUE(control->take_reload());
  // Unknown names change only the setting too.
  ASSERT_TRUE(call("set_config", {{"patch", {{"whisper_model", "no-such-model"}}}}).ok);
  EXPECT_EQ(control->current_model_path(), model_path(data_dir_, tiny));
  EXPECT_EQ(call("get_config").value["whisper_model"], "no-such-model");
}

TEST_F(AppCommands, StatusPaintAndPermissions) {
  {
    std::lock_guard lock(state_->config_mutex);
    state_->config.whisper_model = "file:mine";
    state_->config.custom_models.push_back(Model{"file:mine", Engine::Whisper, "", {"mine.bin"}, 10, true, {}});
    state_->config.mcp_port = 9123;
  }
  state_->login_blocked.set(capture::LoginBlock::Policy);
  auto status = call("get_status");
  ASSERT_TRUE(status.ok) << status.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recording", "mic_device", "system_audio", "model", "whisper_language",
                                            "model_multilingual", "mcp_url", "mcp_command", "mcp_args",
                                            "store_install", "login_blocked", "model_error", "save_error",
                                            "update_feed", "shortcut_problem"}));
  EXPECT_EQ(status.value["recording"], false);
  EXPECT_EQ(status.value["model"], "file:mine");
  EXPECT_EQ(status.value["model_multilingual"], true);
  EXPECT_EQ(status.value["mcp_url"], "http://127.0.0.1:9123/mcp");
  EXPECT_EQ(status.value["mcp_args"], Json::array({"mcp"}));
  EXPECT_EQ(status.value["store_install"], false);
  EXPECT_EQ(status.value["login_blocked"], "policy");
  EXPECT_EQ(status.value["model_error"], nullptr);
  EXPECT_EQ(status.value["update_feed"], false);
  EXPECT_EQ(status.value["shortcut_problem"], nullptr);
  // A model the transcriber cannot use is named with the reason.
  auto control = std::make_shared<TranscriberControl>("auto", Model{}, "/models/none.bin");
  state_->transcriber.set(control);
  control->set_model_status({ModelState::Failed, "tiny could not be downloaded: no network"});
  EXPECT_EQ(call("get_status").value["model_error"], "tiny could not be downloaded: no network");
  control->set_model_status({ModelState::Ready, {}});
  EXPECT_EQ(call("get_status").value["model_error"], nullptr);
  // So is a transcripts folder that refuses the lines, until it takes them again.
  EXPECT_EQ(call("get_status").value["save_error"], nullptr);
  control->set_save_problem("Transcripts cannot be saved to /t (disk full).");
  EXPECT_EQ(call("get_status").value["save_error"], "Transcripts cannot be saved to /t (disk full).");
  control->set_save_problem(std::nullopt);
  EXPECT_EQ(call("get_status").value["save_error"], nullptr);

  // An installed quorvel-mcp link to this program is offered instead, without arguments.
  auto helper = *mcp_helper_path();
  std::filesystem::create_directories(helper.parent_path());
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), helper);
  auto linked = call("get_status").value;
  EXPECT_EQ(linked["mcp_command"], helper.string());
  EXPECT_EQ(linked["mcp_args"], Json::array());
  std::filesystem::remove(helper);
  std::filesystem::create_symlink("/usr/bin/true", helper);
  EXPECT_EQ(call("get_status").value["mcp_args"], Json::array({"mcp"}));

  EXPECT_FALSE(state_->painted->is_set());
  EXPECT_EQ(call("ui_painted").value, nullptr);
  EXPECT_TRUE(state_->painted->is_set());
  EXPECT_EQ(call("ui_painted").value, nullptr);
  EXPECT_EQ(call("permissions_check").value, (Json{{"mic", "ok"}, {"system_audio", "ok"}}));
  // No dialog answer is scripted: the folder picker was closed without a choice.
  EXPECT_EQ(call("pick_directory").value, nullptr);
}

}  // namespace
}  // namespace quorvel::test
