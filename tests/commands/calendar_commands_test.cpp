// The calendar commands against the real engine over a scripted calendar: the immediate sync
// publishes what it changed, pending meetings are saved or discarded, and a known day is answered
// at once and refreshed behind the answer.

#include "commands/command_fixture.h"

#include <atomic>

#include "calendar/ics.h"
#include "calendar/keychain.h"
#include "support/fake_http_server.h"

namespace quorvel::test {
namespace {

using json::Json;

// The calendar's clock: a weekday morning, so that no test's meeting runs across midnight (the
// reconciliation settles a meeting of yesterday at once). Kept for the whole run: the engine
// holds it by reference.
ManualClock& morning_clock() {
  static ManualClock clock(SysTime{}, 7200);
  return clock;
}

class CalendarCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    morning_clock().set(parse_rfc3339("2025-03-04T10:00:00+02:00")->instant);
    calendar_ = std::make_shared<calendar::CalendarEngine>(data_dir_, morning_clock());
    calendar_->add_provider(google_);
    state_->calendar = calendar_;
  }
  // A meeting that began ten minutes ago and runs for fifty more, with lines since it began.
  void meeting_in_progress() {
    now_ = morning_clock().local_now();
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
  const std::string today = format_date(local_date(now_));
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
  EXPECT_EQ(events[0].second.at(0).at("id"), "later");
}

// A feed server that sends one byte every half second holds each fetch for the feed's whole
// time limit. The calendar's commands wait on the blocking pool, so the store's commands, which
// run on the runtime's few workers, still answer at once.
TEST_F(CalendarCommands, TheStoreAnswersWhileAFeedDrips) {
  std::atomic<bool> dripping{true};
  FakeHttpServer feed;
  feed.route("GET", "/drip.ics", [&](const FakeRequest&) {
    FakeResponse r;
    r.gap = std::chrono::milliseconds(500);
    r.stream = [&]() -> std::optional<std::string> {
      if (!dripping) return std::nullopt;
      return std::string("B");
    };
    return r;
  });
  calendar_->add_provider(calendar::new_ics_provider(feed.url("/drip.ics")));
  state_->config.calendar_accounts = {{"ics", "Drip", true}};
  std::vector<std::future<Answer>> waiting;
  for (int d = 1; d <= 6; ++d) waiting.push_back(call_async("calendar_list_events", {{"date", fmt::format("2025-02-0{}", d)}}));
  while (feed.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("list_spans").ok);
  EXPECT_TRUE(call("list_days").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // The drip ends; every fetch then fails at once.
  dripping = false;
  for (auto& w : waiting) EXPECT_FALSE(w.get().ok);
}

// "Now" is the engine's clock (the harness runs the program on a manual one): today's events,
// the next meeting and the day a command calls today follow it, not the machine's clock.
TEST_F(CalendarCommands, CommandsTakeNowFromTheEnginesClock) {
  ManualClock clock(parse_rfc3339("2025-03-04T09:00:00+02:00")->instant, 7200);
  state_->calendar = std::make_shared<calendar::CalendarEngine>(data_dir_, clock);
  struct EngineBack {
    AppState& state;
    std::shared_ptr<calendar::CalendarEngine> engine;
    ~EngineBack() { state.calendar = engine; }  // before the clock goes
  } engine_back{*state_, calendar_};
  state_->calendar->add_provider(google_);
  state_->config.calendar_accounts = {{"google", "me@example.com", true}};
  calendar::CalendarEvent planning;
  planning.id = "planning";
  planning.title = "Planning";
  planning.start = *parse_rfc3339("2025-03-04T10:00:00+02:00");
  planning.end = *parse_rfc3339("2025-03-04T10:30:00+02:00");
  planning.evidence = calendar::Evidence::Meeting;
  google_->answer(*parse_date("2025-03-04"), {planning});

  auto listed = call("calendar_list_events", {{"date", "2025-03-04"}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(call("calendar_next_event").value["id"], "planning");
  clock.set(parse_rfc3339("2025-03-04T10:05:00+02:00")->instant);
  EXPECT_EQ(call("calendar_next_event").value, nullptr);
}

// An account left in the settings whose credential store cannot be reached was never restored;
// it can still be removed. A connected account whose entry cannot be deleted is refused as before.
TEST_F(CalendarCommands, AStaleAccountCanBeRemovedWithoutItsCredentialStore) {
  struct StoreBack {
    ~StoreBack() { calendar::use_credential_store({}); }
  } store_back;
  calendar::use_credential_store(
      []() -> Result<std::shared_ptr<platform::CredentialStore>> { return fail("the Secret Service is not running"); });
  state_->config.calendar_accounts = {{"ics", "Team", true}, {"google", "me@example.com", true}};
  auto removed = call("calendar_disconnect", {{"provider", "ics"}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.value.at(2), (Json{{"provider", "ics"}, {"connected", false}, {"label", nullptr},
                                       {"enabled", true}, {"truncated", false}}));
  EXPECT_EQ(saved_config()["calendar_accounts"].size(), 1u);

  auto refused = call("calendar_disconnect", {{"provider", "google"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(state_->config_copy().calendar_accounts.size(), 1u);
}

}  // namespace
}  // namespace quorvel::test
