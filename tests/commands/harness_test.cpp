// The real desktop start-up, driven through build/quorvel-harness as the page drives it, and the
// start-up failures of build/quorvel itself.

#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "common/files.h"
#include "models/models_fakes.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// A home folder with a day of transcript lines in Documents/Quorvel.
class HarnessDay : public ::testing::Test {
 protected:
  void SetUp() override {
    write(transcripts() / "2025-03-01.jsonl",
          R"({"t":"2025-03-01T09:00:00+02:00","d":2000,"text":"Good morning"})" "\n"
          R"({"t":"2025-03-01T09:00:05+02:00","d":2000,"text":"Shall we start?"})" "\n"
          R"({"t":"2025-03-01T09:30:00+02:00","d":2000,"text":"Thanks, bye"})" "\n");
  }
  fs::path data_dir() const { return tmp_.path() / ".local/share/com.orbelmistra.quorvel"; }
  fs::path transcripts() const { return tmp_.path() / "Documents/Quorvel"; }
  static std::vector<std::string> names(const std::vector<HarnessEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  TempDir tmp_;
};

TEST_F(HarnessDay, AUsersDay) {
  HarnessProcess h(tmp_.path());

  auto config = h.call("get_config");
  ASSERT_TRUE(config.ok) << config.error << h.stderr_text();
  EXPECT_EQ(config.value["ui_language"], "system");
  EXPECT_EQ(config.value["transcripts_dir"], nullptr);

  auto set = h.call("set_config", {{"patch", {{"appearance", "dark"}, {"capture_mode", "calendar_driven"}}}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.value["appearance"], "dark");
  auto on_disk = json::parse_strict(read_file(data_dir() / "config.json").value());
  EXPECT_EQ((*on_disk)["capture_mode"], "calendar_driven");

  auto saved = h.call("save_span", {{"start", "2025-03-01T07:00:00Z"},
                                    {"end", "2025-03-01T09:00:05+02:00"},
                                    {"title", "Standup"},
                                    {"notes", ""}});
  ASSERT_TRUE(saved.ok) << saved.error;
  const std::string id = saved.value["id"];
  EXPECT_EQ(saved.value["ts_start"], "2025-03-01T09:00:00+02:00");

  auto listed = h.call("list_spans");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], saved.value);

  auto span = h.call("get_span", {{"id", id}});
  ASSERT_TRUE(span.ok);
  EXPECT_EQ(span.value["lines"].size(), 2u);
  EXPECT_EQ(span.value["lines"][1]["text"], "Shall we start?");

  auto lines = h.call("load_transcript", {{"date", "2025-03-01"}});
  EXPECT_EQ(lines.value.size(), 3u);
  auto minimap = h.call("load_minimap", {{"date", "2025-03-01"}, {"bucketCount", 24}});
  ASSERT_TRUE(minimap.ok);
  EXPECT_EQ(minimap.value[9], 3);

  // The transcriber cannot download its missing model, and says so on the event the device opener
  // uses too; nothing orders the two senders.
  auto model = h.wait_event("status:changed", [](const Json& p) { return !p.contains("recording"); });
  ASSERT_TRUE(model) << h.stderr_text();
  EXPECT_TRUE(model->payload["error"].get<std::string>().starts_with("large-v3-turbo could not be downloaded: "))
      << model->payload;
  // The page paints; the device opener then tries the sound server, which is not there.
  EXPECT_EQ(h.call("ui_painted").value, nullptr);
  auto status = h.wait_event("status:changed", [](const Json& p) { return p.contains("recording"); });
  ASSERT_TRUE(status) << h.stderr_text();
  EXPECT_EQ(status->payload["recording"], false);
  EXPECT_TRUE(status->payload["error"].is_string());

  // Pausing by hand publishes the new capture status.
  auto paused = h.call("capture_pause", {{"untilMs", nullptr}});
  ASSERT_TRUE(paused.ok) << paused.error;
  EXPECT_EQ(paused.value["suspended"], (Json{{"kind", "manual"}, {"until", nullptr}}));
  // The device opener publishes its own changes too; one of the events carries the pause.
  EXPECT_TRUE(h.wait_event("capture:changed", [&](const Json& p) { return p == paused.value; }))
      << "no capture:changed with the pause";

  const fs::path elsewhere = tmp_.path() / "Archive";
  auto moved = h.call("move_storage_dir", {{"dir", elsewhere.string()}});
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value, (Json{{"dir", elsewhere.string()}, {"display", "~/Archive"}}));
  EXPECT_TRUE(fs::exists(elsewhere / "2025-03-01.jsonl"));
  EXPECT_EQ(h.call("get_span", {{"id", id}}).value["span"]["title"], "Standup");

  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  on_disk = json::parse_strict(read_file(data_dir() / "config.json").value());
  EXPECT_EQ((*on_disk)["transcripts_dir"], elsewhere.string());
  // Nothing of this day edits spans behind the page's back.
  for (const auto& e : h.events()) EXPECT_NE(e.name, "spans:changed");
}

TEST_F(HarnessDay, EveryCommandRefusesMissingAndMistypedArguments) {
  HarnessProcess h(tmp_.path());
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  const auto missing = [](std::string cmd, std::string key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
  };
  const auto mistyped = [](std::string cmd, std::string key, std::string why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
  };
  const Case cases[] = {
      {"set_config", Json::object(), missing("set_config", "patch")},
      {"open_span", {{"title", "t"}}, missing("open_span", "start")},
      {"save_span", {{"start", "a"}, {"end", "b"}, {"title", 1}}, mistyped("save_span", "title", "invalid type: integer `1`, expected a string")},
      {"close_span", {{"id", "x"}}, missing("close_span", "end")},
      {"delete_span", Json::object(), missing("delete_span", "id")},
      {"get_span", {{"id", nullptr}}, mistyped("get_span", "id", "invalid type: null, expected a string")},
      {"edit_span", {{"id", "x"}, {"title", "t"}, {"notes", 3}}, mistyped("edit_span", "notes", "invalid type: integer `3`, expected a string")},
      {"prepend_to_span", {{"id", "x"}}, missing("prepend_to_span", "start")},
      {"append_to_span", {{"end", "x"}}, missing("append_to_span", "id")},
      {"purge_range", {{"start", "x"}}, missing("purge_range", "end")},
      {"load_transcript", Json::object(), missing("load_transcript", "date")},
      {"load_minimap", {{"date", "2025-03-01"}, {"bucketCount", "240"}}, mistyped("load_minimap", "bucketCount", "invalid type: string \"240\", expected u64")},
      {"move_storage_dir", {{"dir", true}}, mistyped("move_storage_dir", "dir", "invalid type: boolean `true`, expected a string")},
      {"capture_set_event_skipped", {{"skipped", true}}, missing("capture_set_event_skipped", "eventId")},
      {"capture_pause", {{"untilMs", "soon"}}, mistyped("capture_pause", "untilMs", "invalid type: string \"soon\", expected i64")},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.cmd, c.args);
    ASSERT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.error, c.error) << c.cmd;
  }
  // A raw byte payload and an unknown name.
  auto bytes = h.request({{"id", 900}, {"cmd", "get_span"}, {"bytes", "abc"}});
  EXPECT_EQ(bytes.error,
            "invalid args `id` for command `get_span`: command get_span expected a value for key id but the IPC call "
            "used a bytes payload");
  EXPECT_EQ(h.call("Get_config").error, "Command Get_config not found");
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(HarnessDay, DialogsAnswerFromTheScriptAndTheWindowOnlyHides) {
  const fs::path notes = tmp_.path() / "notes.bin";
  write(notes, "these are not model weights, just some notes of more than 48 bytes in all");
  const Json answers = {"/srv/meetings", nullptr, {{"error", "the portal went away"}}, notes.string(), nullptr};
  HarnessProcess h(tmp_.path(), {{"QUORVEL_DIALOG_ANSWERS", json::compact(answers)}});
  EXPECT_EQ(h.call("pick_directory").value, "/srv/meetings");
  EXPECT_EQ(h.call("pick_directory").value, nullptr);
  EXPECT_EQ(h.call("pick_directory").error, "the portal went away");
  EXPECT_EQ(h.call("import_model_file").error, notes.string() + " is not a whisper.cpp model");
  EXPECT_EQ(h.call("import_model_file").value, nullptr);
  EXPECT_EQ(h.call("pick_directory").value, nullptr);
  EXPECT_EQ(h.call("hf_lookup", {{"input", "not a model"}}).error,
            "not a model isn't a Hugging Face model; paste it as owner/model");
  EXPECT_EQ(h.call("get_config").value["custom_models"], Json::array());

  auto closed = h.request({{"id", 901}, {"window", "close"}});
  EXPECT_EQ(closed.value, (Json{{"open", true}, {"visible", false}}));
  // The program runs on behind the hidden window.
  EXPECT_TRUE(h.call("get_config").ok);
  EXPECT_EQ(h.call("plugin:opener|open_url", {{"url", "https://example.org/"}}).value, nullptr);
  EXPECT_EQ(h.finish(), 0);
  bool opened = false;
  for (const auto& line : h.other_lines()) {
    if (line == Json{{"shell", "open_url"}, {"target", "https://example.org/"}}) opened = true;
  }
  EXPECT_TRUE(opened);
}

TEST_F(HarnessDay, SpeechModelCommandsAnswerFromTheCatalogue) {
  HarnessProcess h(tmp_.path());
  auto listed = h.call("list_models");
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> names;
  for (const auto& m : listed.value) names.push_back(m["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3",
                                             "parakeet-v3"}));
  EXPECT_EQ(h.call("model_downloaded", {{"name", "tiny"}}).value, false);
  EXPECT_EQ(h.call("model_downloaded", {{"name", "Tiny"}}).error, "unknown model: Tiny");
  EXPECT_EQ(h.call("delete_model", {{"name", "large-v3-turbo"}}).error,
            "can't delete the model in use; switch to another model first");
  EXPECT_EQ(h.call("download_model", {{"name", "nope"}, {"source", "settings"}}).error, "unknown model: nope");
  EXPECT_EQ(h.call("download_model", {{"name", "tiny"}, {"source", "page"}}).error,
            "invalid args `source` for command `download_model`: unknown variant `page`, expected one of "
            "`onboarding`, `settings`");
  EXPECT_EQ(h.call("benchmark_model", {{"name", "tiny"}}).error, "tiny is not downloaded");
  EXPECT_EQ(h.call("transcription_speed").value, nullptr);
  // The status names the selected model and what the catalogue says of it.
  auto status = h.call("get_status").value;
  EXPECT_EQ(status["model"], "large-v3-turbo");
  EXPECT_EQ(status["model_multilingual"], true);
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(HarnessDay, InstallsAModelFromTheHubAndDeletesItOnceNotInUse) {
  FakeHttpServer hub;
  const std::string body = model_file_bytes();
  serve_hub_file(hub, "tolvarind/whisper.cpp", "ggml-tiny.bin", body);
  HarnessProcess h(tmp_.path(), {{"QUORVEL_HF_ENDPOINT", hub_endpoint(hub)}});

  auto installed = h.call("download_model", {{"name", "tiny"}, {"source", "settings"}});
  ASSERT_TRUE(installed.ok) << installed.error << h.stderr_text();
  const fs::path file = data_dir() / "models/ggml-tiny.bin";
  EXPECT_EQ(installed.value, file.string());
  EXPECT_EQ(read_file(file).value(), body);
  std::optional<Json> last_progress;
  for (const auto& e : h.events()) {
    if (e.name == "model:progress" && e.payload["name"] == "tiny") last_progress = e.payload;
  }
  ASSERT_TRUE(last_progress);
  EXPECT_EQ(*last_progress, (Json{{"name", "tiny"}, {"downloaded", body.size()}, {"total", body.size()}}));
  EXPECT_EQ(h.call("model_downloaded", {{"name", "tiny"}}).value, true);

  ASSERT_TRUE(h.call("set_config", {{"patch", {{"whisper_model", "tiny"}}}}).ok);
  EXPECT_EQ(h.call("delete_model", {{"name", "tiny"}}).error,
            "can't delete the model in use; switch to another model first");
  EXPECT_TRUE(fs::exists(file));

  ASSERT_TRUE(h.call("set_config", {{"patch", {{"whisper_model", "base"}}}}).ok);
  auto deleted = h.call("delete_model", {{"name", "tiny"}});
  EXPECT_TRUE(deleted.ok) << deleted.error;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(h.call("model_downloaded", {{"name", "tiny"}}).value, false);
  EXPECT_EQ(h.finish(), 0);
}

TEST(StartupFailures, EndWithStatus101AndTheStepsMessage) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "a-file";
  write(blocker, "x");
  const fs::path home = tmp.path() / "home";
  const fs::path data = home / ".local/share/com.orbelmistra.quorvel";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string message;
  };
  const Case cases[] = {
      {"unusable data folder", [] {}, {{"XDG_DATA_HOME", (blocker / "data").string()}}, "create app data directory: "},
      {"config.json unreadable",
       [&] { fs::create_directories(data / "config.json"); },
       {},
       "load config: "},
      {"config.json not text",
       [&] {
         fs::remove_all(data / "config.json");
         write(data / "config.json", "{\"mic_device\":\"\xff\"}");
       },
       {},
       "load config: "},
      {"no transcripts folder",
       [&] {
         fs::remove_all(data);
         fs::create_directories(home);
         write(home / "Documents", "a file where the folder belongs");
       },
       {},
       "create transcripts directory: "},
  };
  for (const auto& program : {build_dir() / "quorvel", build_dir() / "quorvel-harness"}) {
    fs::remove_all(home);
    for (const auto& c : cases) {
      c.prepare();
      ProcessOptions options;
      options.env = {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
      for (const auto& e : c.env) options.env.push_back(e);
      options.timeout = std::chrono::seconds(20);
      auto r = run_process(program, {}, options);
      EXPECT_EQ(r.status, 101) << program << " " << c.name << ": " << r.err;
      EXPECT_TRUE(r.err.starts_with(c.message)) << program << " " << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::test
