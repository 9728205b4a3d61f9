// The engine's thread against the real store and the real capture plan: the plan follows a
// scripted meeting, and the meeting's span lands in the day file.

#include <thread>

#include <gtest/gtest.h>

#include "calendar/capture_view.h"
#include "calendar/engine_loop.h"
#include "calendar_fakes.h"
#include "capture/capture_plan.h"

namespace quorvel::calendar {
namespace {

using namespace test;

// Lets time flow on the manual clock, a second at a time, until `done` holds or `limit` comes;
// the engine's thread wakes on its own schedule as the clock passes its deadlines.
template <typename F>
bool flow_until(ManualClock& clock, const DateTime& limit, F done) {
  while (!done()) {
    if (clock.now() >= limit.instant) return false;
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CalendarCapturePlan, FollowsAMeetingAndSavesItsSpan) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("standup", "10:00", "10:15")});
  const std::vector<CalendarAccount> accounts = {{"google", "me@example.com", true}};
  capture::CapturePlanner planner(capture_view(f.engine), [&] { return capture::PlanSettings{true, accounts}; });
  auto plan = [&] { return planner.compute(f.now(), {}).plan_state; };

  EngineLoopLinks links;
  links.engine = f.engine;
  links.store = store_spans(f.real);
  links.enabled_kinds = [&] { return enabled_kinds(accounts); };
  links.events = f.events;
  links.clock = &f.clock;
  f.to("09:50");
  auto thread = CalendarEngineThread::start(std::move(links));
  ASSERT_TRUE(thread.has_value());

  const capture::PlanState upcoming = capture::BetweenMeetings{
      capture::NextMeeting{"google:standup", "Meeting standup", hm("10:00"), hm("09:55")}, false};
  ASSERT_TRUE(flow_until(f.clock, hm("09:54"), [&] { return plan() == upcoming; }));

  // People talk from 10:01 to 10:09:40.
  f.talk("10:01", "10:10", 20, 30);
  const capture::PlanState in_meeting = capture::InMeeting{"google:standup", "Meeting standup", hm("10:15"), false};
  ASSERT_TRUE(flow_until(f.clock, hm("10:14"), [&] { return plan() == in_meeting && !f.engine->pending().empty(); }));

  // Five minutes after the end the talk no longer keeps the window, and the span is saved.
  const capture::PlanState clear = capture::BetweenMeetings{std::nullopt, false};
  ASSERT_TRUE(flow_until(f.clock, hm("10:30"), [&] { return !f.events->named("spans:changed").empty(); }));
  EXPECT_EQ(plan(), clear);
  EXPECT_GE(f.now(), hm("10:15"));
  thread->reset();

  auto spans = f.real->day_spans(date("2025-03-04")).value();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].event_id, "google:standup");
  EXPECT_EQ(spans[0].source, SpanSource::Calendar);
  EXPECT_EQ(spans[0].ts_start, hm("10:01"));
  EXPECT_FALSE(spans[0].open);
}

// On the real clock: the capture plan is asked every few milliseconds across the scheduled end
// of a meeting that people are still talking in, while the engine's thread runs. Between the end
// and the engine's pass for it (a quarter of a second later, or longer while it fetches), the
// plan must keep the meeting on: a gap would close and reopen the sound devices.
TEST(CalendarCapturePlan, KeepsCapturingAcrossTheEndWhileTalkGoesOn) {
  StoreFixture s;
  quorvel::test::TempDir data;
  auto engine = std::make_shared<CalendarEngine>(data.path());
  auto google = std::make_shared<ScriptedProvider>(ProviderKind::Google);
  engine->add_provider(google);
  const DateTime now = system_clock().local_now();
  const DateTime end = DateTime{std::chrono::ceil<std::chrono::seconds>(now.instant), now.offset_s} + std::chrono::seconds(2);
  CalendarEvent meeting = event("sync", "00:00", "00:00");
  meeting.provider = ProviderKind::Google;
  meeting.start = end - std::chrono::minutes(30);
  meeting.end = end;
  // Asked for today, whichever day the end falls on.
  google->answer(local_date(now), {meeting});
  google->answer(local_date(end), {meeting});
  // Dense talk up to now: 25 words every 20 s.
  for (DateTime t = now - std::chrono::minutes(6); t < now; t = t + std::chrono::seconds(20)) {
    ASSERT_TRUE(s.real->append_line(t, 1000, words(25), std::nullopt).has_value());
  }
  const std::vector<CalendarAccount> accounts = {{"google", "me@example.com", true}};
  capture::CapturePlanner planner(capture_view(engine), [&] { return capture::PlanSettings{true, accounts}; });

  EngineLoopLinks links;
  links.engine = engine;
  links.store = store_spans(s.real);
  links.enabled_kinds = [&] { return enabled_kinds(accounts); };
  auto thread = CalendarEngineThread::start(std::move(links));
  ASSERT_TRUE(thread.has_value());
  const capture::PlanState in_meeting = capture::InMeeting{"google:sync", "Meeting sync", end, false};
  const auto in_plan = [&] { return planner.compute(system_clock().local_now(), {}).plan_state == in_meeting; };
  while (!in_plan()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int asked = 0;
  for (DateTime t = system_clock().local_now(); t < end + std::chrono::milliseconds(1500); t = system_clock().local_now()) {
    ASSERT_TRUE(in_plan()) << "capture was off at " << format_rfc3339(t) << ", the meeting ended at " << format_rfc3339(end);
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(asked, 100);
  thread->reset();
}

}  // namespace
}  // namespace quorvel::calendar
