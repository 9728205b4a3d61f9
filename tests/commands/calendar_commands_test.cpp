// The calendar commands against the real engine over a scripted calendar: the immediate sync
// publishes what it changed, pending meetings are saved or discarded, and a known day is answered
// at once and refreshed behind the answer.

#include "commands/command_fixture.h"

namespace quorvel::test {
namespace {

using json::Json;

class CalendarCommands : public CommandFixture {
 protected:
  // A meeting that began ten minutes ago and runs for fifty more, with lines since it began.
  void meeting_in_progress() {
    const DateTime exact = system_clock().local_now();
    now_ = DateTime{std::chrono::floor<std::chrono::seconds>(exact.instant), exact.offset_s};
    calendar::CalendarEvent meeting;
    meeting.id = "sync";
    meeting.title = "Weekly sync";
    meeting.start = now_ - std::chrono::minutes(10);
    meeting.end = now_ + std::chrono::minutes(50);
    meeting.evidence = calendar::Evidence::Meeting;
    google_->answer(local_date(now_), {meeting});
    state_->config.calendar_accounts = {{"google", "me@example.com", true}};
    first_ = now_ - std::chrono::minutes(9);
    ASSERT_TRUE(state_->store->append_line(first_, 1000, "we begin", std::nullopt));
    ASSERT_TRUE(state_->store->append_line(now_ - std::chrono::minutes(1), 1000, "and go on", std::nullopt));
  }
  std::vector<std::string> names(const std::vector<std::pair<std::string, Json>>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  DateTime now_;
  DateTime first_;
};

TEST_F(CalendarCommands, SyncNowPublishesPendingMeetingsOnlyWhenTheyChange) {
  // No account: a tick over no providers changes nothing and sends nothing.
  EXPECT_TRUE(call("calendar_sync_now").ok);
  EXPECT_TRUE(take_events().empty());

  meeting_in_progress();
  ASSERT_TRUE(call("calendar_sync_now").ok);
  auto events = take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"calendar:pending"}));
  EXPECT_EQ(events[0].second.at(0).at("event_id"), "google:sync");
  EXPECT_EQ(call("calendar_pending").value, events[0].second);
  ASSERT_TRUE(call("calendar_sync_now").ok);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(CalendarCommands, SavingAPendingMeetingMakesItsSpan) {
  meeting_in_progress();
  ASSERT_TRUE(call("calendar_sync_now").ok);
  take_events();
  // A meeting that is not followed: nothing saved, the state sent as it is.
  EXPECT_EQ(call("calendar_save_pending", {{"eventId", "google:other"}}).value, nullptr);
  EXPECT_EQ(names(take_events()), (std::vector<std::string>{"calendar:pending", "capture:changed"}));

  auto saved = call("calendar_save_pending", {{"eventId", "google:sync"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["title"], "Weekly sync");
  EXPECT_EQ(saved.value["source"], "calendar");
  EXPECT_EQ(saved.value["event_id"], "google:sync");
  EXPECT_EQ(saved.value["ts_start"], format_rfc3339(first_));
  EXPECT_EQ(names(take_events()), (std::vector<std::string>{"spans:changed", "calendar:pending", "capture:changed"}));
  EXPECT_EQ(call("calendar_pending").value, Json::array());
  // Saved by hand, the meeting is neither offered nor saved again.
  ASSERT_TRUE(call("calendar_sync_now").ok);
  EXPECT_EQ(call("calendar_pending").value, Json::array());
  EXPECT_EQ(state_->store->list_spans().value().size(), 1u);
}

TEST_F(CalendarCommands, DiscardingAPendingMeetingForgetsIt) {
  meeting_in_progress();
  ASSERT_TRUE(call("calendar_sync_now").ok);
  take_events();
  ASSERT_TRUE(call("calendar_discard_pending", {{"eventId", "google:sync"}}).ok);
  auto events = take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"calendar:pending"}));
  EXPECT_EQ(events[0].second, Json::array());
  ASSERT_TRUE(call("calendar_sync_now").ok);
  EXPECT_EQ(call("calendar_pending").value, Json::array());
}

TEST_F(CalendarCommands, AKnownDayIsAnsweredAtOnceAndRefreshedBehind) {
  meeting_in_progress();
  // Written without leading zeros: the page is told the date text it sent, not the date.
  const auto ymd = local_date(now_);
  const std::string today = fmt::format("{}-{}-{}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                        static_cast<unsigned>(ymd.day()));
  // Not known yet: fetched for the answer.
  auto first = call("calendar_list_events", {{"date", today}});
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.value.size(), 1u);
  EXPECT_EQ(first.value[0]["id"], "sync");
  EXPECT_EQ(call("calendar_next_event").value, nullptr);  // the only meeting has begun
  take_events();

  // Known: the same answer at once; the calendar changed meanwhile, so calendar:events follows.
  calendar::CalendarEvent later;
  later.id = "later";
  later.title = "Later";
  later.start = now_ + std::chrono::hours(1);
  later.end = now_ + std::chrono::hours(2);
  later.evidence = calendar::Evidence::Meeting;
  google_->answer(local_date(now_), {later});
  state_->calendar->request_refresh();
  auto second = call("calendar_list_events", {{"date", today}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value, first.value);
  std::vector<std::pair<std::string, Json>> events;
  for (int i = 0; i < 2000 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events = take_events();
  }
  ASSERT_EQ(names(events), (std::vector<std::string>{"calendar:events"}));
  EXPECT_EQ(events[0].second, Json(today));
  auto third = call("calendar_list_events", {{"date", today}});
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(third.value.at(0).at("id"), "later");
}

}  // namespace
}  // namespace quorvel::test
