// The day and storage commands: days from the page, the minimap's bound, and moving the
// transcripts folder with the settings kept in step.

#include "commands/command_fixture.h"
#include "common/files.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

class StorageCommands : public CommandFixture {};

TEST_F(StorageCommands, DaysLinesAndMinimaps) {
  EXPECT_EQ(call("list_days").value, Json::array());
  line("2025-03-01T00:30:00+02:00", "early");
  line("2025-03-01T23:59:00+02:00", "late");
  line("2025-03-03T08:00:00+02:00", "other day");
  ASSERT_TRUE(write_file_atomic(transcripts_ / "notes.jsonl", "{}\n"));
  ASSERT_TRUE(write_file_atomic(transcripts_ / "2025-03-04.txt", ""));
  EXPECT_EQ(call("list_days").value, (Json{"2025-03-01", "2025-03-03"}));

  auto lines = call("load_transcript", {{"date", "2025-03-01"}});
  ASSERT_TRUE(lines.ok) << lines.error;
  EXPECT_EQ(json::compact(lines.value),
            R"([{"t":"2025-03-01T00:30:00+02:00","d":1500,"text":"early"},)"
            R"({"t":"2025-03-01T23:59:00+02:00","d":1500,"text":"late"}])");
  EXPECT_EQ(call("load_transcript", {{"date", "2025-03-02"}}).value, Json::array());
  EXPECT_EQ(call("load_transcript", {{"date", "2025-02-30"}}).error, "input is out of range");
  EXPECT_EQ(call("load_transcript", {{"date", 20250301}}).error,
            "invalid args `date` for command `load_transcript`: invalid type: integer `20250301`, expected a string");

  struct Case {
    Json count;
    std::string expected;
  };
  const Case cases[] = {
      {0, "[2]"},
      {1, "[2]"},
      {2, "[1,1]"},
      {24, "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"},
  };
  for (const auto& c : cases) {
    auto a = call("load_minimap", {{"date", "2025-03-01"}, {"bucketCount", c.count}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(json::compact(a.value), c.expected) << c.count;
  }
  EXPECT_EQ(json::compact(call("load_minimap", {{"date", "2025-03-02"}, {"bucketCount", 3}}).value), "[0,0,0]");
  // A count far beyond any display is refused before anything is allocated.
  EXPECT_EQ(call("load_minimap", {{"date", "2025-03-01"}, {"bucketCount", 10000}}).value.size(), 10000u);
  EXPECT_EQ(call("load_minimap", {{"date", "2025-03-01"}, {"bucketCount", 18446744073709551615ull}}).error,
            "too many minimap buckets: 18446744073709551615 (at most 10000)");
  EXPECT_EQ(call("load_minimap", {{"date", "2025-03-01"}}).error,
            "invalid args `bucketCount` for command `load_minimap`: command load_minimap missing required key bucketCount");
}

TEST_F(StorageCommands, MovesTheFolderAndTheSetting) {
  line("2025-03-01T12:00:00+02:00", "hello");
  EXPECT_EQ(call("get_storage_info").value, (Json{{"dir", transcripts_.string()}, {"display", "~/transcripts"}}));

  EXPECT_EQ(call("move_storage_dir", {{"dir", "relative/place"}}).error, "not an absolute path: relative/place");
  EXPECT_EQ(call("move_storage_dir", {{"dir", transcripts_.string()}}).error, "that's already the transcripts folder");
  EXPECT_EQ(call("move_storage_dir", {{"dir", (transcripts_ / "inner").string()}}).error,
            "can't move a folder into itself");
  EXPECT_FALSE(saved_config().is_object());
  effects_.take();

  const fs::path next = tmp_.path() / "elsewhere";
  auto moved = call("move_storage_dir", {{"dir", next.string()}});
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value, (Json{{"dir", next.string()}, {"display", "~/elsewhere"}}));
  EXPECT_TRUE(fs::exists(next / "2025-03-01.jsonl"));
  EXPECT_EQ(saved_config()["transcripts_dir"], next.string());
  EXPECT_EQ(call("get_storage_info").value["dir"], next.string());
  EXPECT_EQ(effects_.take(),
            (std::vector<std::string>{
                R"(usage.record {"name":"transcripts_dir_moved","to_default":false,"day_files":1,"seconds":0})"}));

  // To the default folder: still written to the settings, and reported as the default.
  const fs::path documents = tmp_.path() / "Documents" / "Quorvel";
  ASSERT_TRUE(call("move_storage_dir", {{"dir", documents.string()}}).ok);
  EXPECT_EQ(saved_config()["transcripts_dir"], documents.string());
  EXPECT_EQ(effects_.take(),
            (std::vector<std::string>{
                R"(usage.record {"name":"transcripts_dir_moved","to_default":true,"day_files":1,"seconds":0})"}));
}

TEST_F(StorageCommands, AMoveWhoseSettingsCannotBeSavedIsMovedBack) {
  line("2025-03-01T12:00:00+02:00", "hello");
  fs::remove_all(data_dir_);
  ASSERT_TRUE(write_file_atomic(data_dir_, "not a folder"));
  const fs::path next = tmp_.path() / "elsewhere";
  auto a = call("move_storage_dir", {{"dir", next.string()}});
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.error.starts_with("could not save the settings, so the transcripts stay in " + transcripts_.string() + ": "))
      << a.error;
  EXPECT_TRUE(fs::exists(transcripts_ / "2025-03-01.jsonl"));
  EXPECT_FALSE(fs::exists(next / "2025-03-01.jsonl"));
  EXPECT_EQ(call("get_storage_info").value["dir"], transcripts_.string());
  EXPECT_EQ(call("get_config").value["transcripts_dir"], nullptr);
  EXPECT_EQ(call("load_transcript", {{"date", "2025-03-01"}}).value.size(), 1u);
  EXPECT_TRUE(effects_.take().empty());
}

}  // namespace
}  // namespace quorvel::test
