// The span commands: times from the page become local times, each handler calls its store
// operation, and save_span publishes the capture status for an open calendar meeting.

#include "commands/command_fixture.h"
#include "common/files.h"

namespace quorvel::test {
namespace {

using json::Json;

class SpanCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    line("2025-03-01T12:00:00+02:00", "first");
    line("2025-03-01T12:05:00+02:00", "second");
    line("2025-03-01T12:10:00+02:00", "third");
  }
  std::string day_file() { return read_file(transcripts_ / "2025-03-01.jsonl").value_or(""); }
};

TEST_F(SpanCommands, TimesThatDoNotParseAnswerTheParsersMessage) {
  struct Case {
    const char* start;
    const char* end;
    const char* error;
  };
  const Case cases[] = {
      {"2025-03-01T12:00Z", "2025-03-01T12:10:00+02:00", "premature end of input"},
      {"2025-03-01T12:00:00", "2025-03-01T12:10:00+02:00", "premature end of input"},
      {"2025-03-01T12:00:00+02:00 ", "2025-03-01T12:10:00+02:00", "trailing input"},
      {"2025-02-30T12:00:00+02:00", "2025-03-01T12:10:00+02:00", "input is out of range"},
      // Both bad: the start's message.
      {"2025-03-01T12:00:00", "2025-03-01T12:10:00 Z", "premature end of input"},
      {"2025-03-01T12:00:00+02:00", "2025-03-01T12:10:00 Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto a = call("save_span", {{"start", c.start}, {"end", c.end}, {"title", "t"}, {"notes", ""}});
    ASSERT_FALSE(a.ok) << c.start << " " << c.end;
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_EQ(day_file().find("span_start"), std::string::npos);
  // Arguments are taken before any time is read.
  auto missing = call("save_span", {{"start", "bad"}, {"end", "bad"}});
  EXPECT_EQ(missing.error, "invalid args `title` for command `save_span`: command save_span missing required key title");
}

TEST_F(SpanCommands, SaveSpanMarksUserAndCalendarSpans) {
  // "Z" times on a machine two hours east reach the lines stored at local noon.
  auto user = call("save_span", {{"start", "2025-03-01T10:00:00Z"}, {"end", "2025-03-01 10:05:00z"}, {"title", "Standup"}});
  ASSERT_TRUE(user.ok) << user.error;
  EXPECT_EQ(user.value["ts_start"], "2025-03-01T12:00:00+02:00");
  // A span ends where its last line ends.
  EXPECT_EQ(user.value["ts_end"], "2025-03-01T12:05:01.500+02:00");
  EXPECT_FALSE(user.value.contains("source"));
  EXPECT_EQ(user.value["notes"], "");
  EXPECT_FALSE(user.value.contains("event_id"));
  EXPECT_NE(day_file().find(R"("untitled":true)"), std::string::npos) << day_file();

  // A calendar span whose meeting is not open: saved, nothing published.
  take_events();
  auto closed = call("save_span", {{"start", "2025-03-01T12:10:00+02:00"},
                                   {"end", "2025-03-01T12:10:00+02:00"},
                                   {"title", "Review"},
                                   {"notes", "n"},
                                   {"eventId", "google:abc"}});
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(closed.value["source"], "calendar");
  EXPECT_EQ(closed.value["event_id"], "google:abc");
  EXPECT_TRUE(take_events().empty());

  // Its meeting open: the capture status goes out.
  const DateTime now = system_clock().local_now();
  calendar::CalendarEvent meeting;
  meeting.id = "abc";
  meeting.start = now - std::chrono::minutes(1);
  meeting.end = now + std::chrono::hours(1);
  google_->answer(local_date(now), {meeting});
  state_->config.calendar_accounts = {{"google", "me@example.com", true}};
  ASSERT_TRUE(call("calendar_sync_now").ok);
  take_events();
  ASSERT_TRUE(call("save_span", {{"start", "2025-03-01T12:10:00+02:00"},
                                 {"end", "2025-03-01T12:10:00+02:00"},
                                 {"title", "Review"},
                                 {"eventId", "google:abc"}})
                  .ok);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture:changed");
  EXPECT_EQ(json::compact(events[0].second),
            R"({"suspended":null,"skipped_events":[],"mode":"always_on","meeting":null,"ad_hoc":null,)"
            R"("fallback":null,"agenda_stale":false,"next_meeting":null})");

  // Store refusals pass through unchanged.
  EXPECT_EQ(call("save_span", {{"start", "2025-03-01T12:05:00+02:00"}, {"end", "2025-03-01T12:00:00+02:00"}, {"title", "x"}}).error,
            "end before start");
  EXPECT_EQ(call("save_span", {{"start", "2025-03-01T12:01:00+02:00"}, {"end", "2025-03-01T12:05:00+02:00"}, {"title", "x"}}).error,
            "no transcript line at 2025-03-01 12:01:00 +02:00");
}

TEST_F(SpanCommands, EditReadDeleteAndPurge) {
  auto opened = call("open_span", {{"start", "2025-03-01T12:00:00+02:00"}, {"title", "Open"}});
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_TRUE(opened.value["open"].get<bool>());
  EXPECT_EQ(opened.value["notes"], "");
  const std::string id = opened.value["id"];

  auto closed = call("close_span", {{"id", id}, {"end", "2025-03-01T12:05:00+02:00"}});
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_FALSE(closed.value["open"].get<bool>());
  EXPECT_EQ(call("append_to_span", {{"id", id}, {"end", "2025-03-01T12:10:00+02:00"}}).value["ts_end"],
            "2025-03-01T12:10:01.500+02:00");
  EXPECT_EQ(call("prepend_to_span", {{"id", id}, {"start", "2025-03-01T12:05:00+02:00"}}).value["ts_start"],
            "2025-03-01T12:05:00+02:00");
  auto edited = call("edit_span", {{"id", id}, {"title", "Renamed"}, {"notes", "n"}});
  EXPECT_EQ(edited.value["notes"], "n");
  EXPECT_EQ(call("edit_span", {{"id", id}, {"title", "Renamed"}}).value["notes"], "");

  auto got = call("get_span", {{"id", id}});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value["span"]["title"], "Renamed");
  EXPECT_EQ(got.value["lines"].size(), 2u);
  EXPECT_EQ(call("get_span", {{"id", "2025-03-01T09:00:00"}}).value, nullptr);
  EXPECT_EQ(call("edit_span", {{"id", "nonsense"}, {"title", "x"}}).error, "bad span id: nonsense");

  auto listed = call("list_spans");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], id);

  EXPECT_EQ(call("delete_span", {{"id", id}}).value, nullptr);
  EXPECT_EQ(call("delete_span", {{"id", id}}).value, nullptr);
  EXPECT_EQ(call("list_spans").value, Json::array());

  EXPECT_EQ(call("purge_range", {{"start", "2025-03-02T00:00:00+02:00"}, {"end", "2025-03-02T01:00:00+02:00"}}).value, 0);
  EXPECT_EQ(call("purge_range", {{"start", "2025-03-01T12:04:00+02:00"}, {"end", "2025-03-01T12:11:00+02:00"}}).value, 2);
  EXPECT_EQ(call("purge_range", {{"start", "2025-03-01T12:04:00+02:00"}, {"end", "2025-03-01T12:00:00+02:00"}}).error,
            "purge range ends before it starts");
}

}  // namespace
}  // namespace quorvel::test
