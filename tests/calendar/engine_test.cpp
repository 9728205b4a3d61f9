// Fetching through the providers with its fallbacks, the answers given without fetching, and the
// loop's schedule.

#include "calendar/engine.h"

#include <gtest/gtest.h>

#include "calendar_fakes.h"
#include "common/files.h"
#include "support/log_capture.h"

namespace quorvel::calendar {
namespace {

using namespace test;
using Strings = std::vector<std::string>;

Strings ids(const std::vector<CalendarEvent>& events) {
  Strings out;
  for (const auto& e : events) out.push_back(event_key(e));
  return out;
}

const LocalDate kToday = date("2025-03-04");

TEST(EngineFetch, ReusesTodaysFetchForAMinuteUnlessAskedToRefresh) {
  EngineFixture f;
  f.google->answer(kToday, {event("a", "10:00", "11:00")});
  f.to("09:00");
  EXPECT_EQ(ids(f.engine->fetch_day(f.enabled, f.now())), (Strings{"google:a"}));
  f.google->answer(kToday, {event("b", "10:00", "11:00")});
  f.to("09:00:59");
  EXPECT_EQ(ids(f.engine->fetch_day(f.enabled, f.now())), (Strings{"google:a"}));
  EXPECT_EQ(f.google->calls(kToday), 1);
  f.engine->request_refresh();
  EXPECT_EQ(ids(f.engine->fetch_day(f.enabled, f.now())), (Strings{"google:b"}));
  f.to("09:02");
  EXPECT_EQ(ids(f.engine->fetch_day(f.enabled, f.now())), (Strings{"google:b"}));
  EXPECT_EQ(f.google->calls(kToday), 3);
  EXPECT_EQ(f.engine->agenda(), AgendaState::Fresh);
}

TEST(EngineFetch, FallsBackForFailedProviders) {
  struct Case {
    const char* name;
    bool google_fails;
    bool ics_fails;
    bool cached;      // the cache holds today with google:old and ics:old
    bool fetched;     // an earlier fetch today gave google:prev and ics:prev
    Strings want;
    AgendaState agenda;
    bool cache_rewritten;
  } cases[] = {
      {"all answer", false, false, true, false, {"google:new", "ics:new"}, AgendaState::Fresh, true},
      {"one fails, earlier fetch", true, false, true, true, {"ics:new", "google:prev"}, AgendaState::Fresh, true},
      {"one fails, cache", true, false, true, false, {"ics:new", "google:old"}, AgendaState::Fresh, true},
      {"one fails, no copy", true, false, false, false, {"ics:new"}, AgendaState::Fresh, true},
      {"all fail, cache", true, true, true, false, {"google:old", "ics:old"}, AgendaState::Stale, false},
      {"all fail, no copy", true, true, false, false, {}, AgendaState::NoAgenda, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.enabled = {ProviderKind::Google, ProviderKind::Ics};
    f.to("09:00");
    if (c.cached) {
      ASSERT_TRUE(f.engine->cache().put(kToday, CachedDay{f.now(), {event("old", "10:00", "11:00"),
                                                                      event("old", "12:00", "13:00", Evidence::Meeting,
                                                                            ProviderKind::Ics)}},
                                        kToday));
    }
    if (c.fetched) {
      f.google->answer(kToday, {event("prev", "10:00", "11:00")});
      f.ics->answer(kToday, {event("prev", "12:00", "13:00")});
      f.engine->fetch_day(f.enabled, f.now());
      f.to("09:05");
    }
    const std::string before = read_file(f.engine->cache().path()).value_or("");
    f.google->answer(kToday, {event("new", "10:00", "11:00")});
    f.ics->answer(kToday, {event("new", "12:00", "13:00")});
    f.google->fail_day(kToday, c.google_fails);
    f.ics->fail_day(kToday, c.ics_fails);
    quorvel::test::LogCapture log;
    EXPECT_EQ(ids(f.engine->fetch_day(f.enabled, f.now())), c.want);
    EXPECT_EQ(f.engine->agenda(), c.agenda);
    if (c.google_fails) {
      EXPECT_NE(log.text().find("calendar fetch failed for google: the calendar service is unreachable"),
                std::string::npos);
    }
    const auto cached = f.engine->cache().get(kToday);
    if (c.cache_rewritten) {
      ASSERT_TRUE(cached.has_value());
      EXPECT_EQ(ids(cached->events), c.want);
    } else {
      EXPECT_EQ(read_file(f.engine->cache().path()).value_or(""), before);
    }
  }
}

TEST(EngineFetch, AFailingDayAfterAnEmptyOneIsStale) {
  EngineFixture f;
  f.google->fail_all();
  f.to("09:00");
  EXPECT_TRUE(f.engine->fetch_day(f.enabled, f.now()).empty());
  EXPECT_EQ(f.engine->agenda(), AgendaState::NoAgenda);
  f.to("09:01");
  EXPECT_TRUE(f.engine->fetch_day(f.enabled, f.now()).empty());
  EXPECT_EQ(f.engine->agenda(), AgendaState::Stale);
}

TEST(EngineFetch, NoConnectedProviderMeansNoCalendar) {
  EngineFixture f;
  f.enabled = {ProviderKind::Microsoft};
  f.to("09:00");
  EXPECT_TRUE(f.engine->fetch_day(f.enabled, f.now()).empty());
  EXPECT_EQ(f.engine->agenda(), AgendaState::NoCalendar);
  EXPECT_FALSE(f.engine->refresh_days(f.enabled, f.now()));
  f.tick();
  EXPECT_EQ(describe(f.engine->windows_for_capture(f.now(), {})), "unavailable");
}

TEST(EngineFetch, AnAccountListedTwiceIsAskedTwice) {
  EngineFixture f;
  f.enabled = {ProviderKind::Google, ProviderKind::Google};
  f.google->answer(kToday, {event("a", "10:00", "11:00")});
  f.to("09:00");
  EXPECT_EQ(ids(f.engine->fetch_day(f.enabled, f.now())), (Strings{"google:a", "google:a"}));
  EXPECT_EQ(f.google->calls(kToday), 2);
}

TEST(EngineRefresh, PrefetchesTheNextSixDays) {
  EngineFixture f;
  f.enabled = {ProviderKind::Google, ProviderKind::Ics};
  f.to("09:00");
  f.google->answer(date("2025-03-06"), {event("late", "15:00", "16:00"), event("early", "09:00", "10:00")});
  f.ics->answer(date("2025-03-06"), {event("mid", "12:00", "13:00")});
  EXPECT_TRUE(f.engine->refresh_days(f.enabled, f.now()));
  for (int d = 4; d <= 10; ++d) EXPECT_EQ(f.google->calls(date(fmt::format("2025-03-{:02}", d))), 1) << d;
  EXPECT_EQ(f.google->calls(date("2025-03-11")), 0);
  // Later days are cached sorted by start, whatever the providers' order.
  EXPECT_EQ(ids(f.engine->cache().get(date("2025-03-06"))->events), (Strings{"google:early", "ics:mid", "google:late"}));

  // A later day where every provider fails: served from the cache when it is there...
  f.google->fail_day(date("2025-03-06"));
  f.ics->fail_day(date("2025-03-06"));
  EXPECT_TRUE(f.engine->refresh_days(f.enabled, f.now()));
  EXPECT_EQ(ids(f.engine->sync_now(f.enabled, date("2025-03-06"), f.now()).value()),
            (Strings{"google:early", "ics:mid", "google:late"}));
  // ...and an error naming the day when it is not.
  f.google->fail_day(date("2025-03-08"));
  f.ics->fail_day(date("2025-03-08"));
  std::error_code ignored;
  std::filesystem::remove(f.engine->cache().path(), ignored);
  quorvel::test::LogCapture log;
  EXPECT_FALSE(f.engine->refresh_days(f.enabled, f.now()));
  EXPECT_NE(log.text().find("calendar prefetch failed for 2025-03-08: all calendar providers failed for 2025-03-08"),
            std::string::npos);
  // A partial failure keeps only the answering provider's events of that day.
  f.google->fail_day(date("2025-03-06"), false);
  EXPECT_EQ(ids(f.engine->sync_now(f.enabled, date("2025-03-06"), f.now()).value()),
            (Strings{"google:early", "google:late"}));
}

TEST(EngineAnswers, NextEventAndDaysWithoutFetching) {
  EngineFixture f;
  auto hold = event("hold", "11:00", "12:00", Evidence::Hold);
  auto declined = event("declined", "11:00", "12:00");
  declined.declined = true;
  auto all_day = event("allday", "11:00", "12:00");
  all_day.all_day = true;
  auto empty = event("empty", "11:00", "11:00");
  f.google->answer(kToday, {event("now", "10:00", "11:00"), hold, declined, all_day, empty,
                            event("first", "13:00", "14:00", Evidence::Unknown), event("second", "13:00", "13:30")});
  f.ics->answer(kToday, {event("feed", "12:30", "13:00")});
  f.to("10:00");
  EXPECT_EQ(f.engine->next_event(f.now()), std::nullopt);  // nothing known yet
  f.enabled = {ProviderKind::Google};
  f.tick();
  auto next = f.engine->next_event(f.now());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(event_key(*next), "google:first");  // "now" starts exactly at now

  // A day not held answers nothing; a held day leaves out kinds no longer enabled.
  EXPECT_EQ(f.engine->events_for_day(f.enabled, date("2025-03-05"), f.now()), std::nullopt);
  f.enabled = {ProviderKind::Google, ProviderKind::Ics};
  f.engine->request_refresh();
  f.tick();
  EXPECT_EQ(ids(f.engine->events_for_day({ProviderKind::Ics}, kToday, f.now()).value()), (Strings{"ics:feed"}));
  // Nothing of today starts later; tomorrow's events are not looked at.
  f.to("14:00");
  EXPECT_EQ(f.engine->next_event(f.now()), std::nullopt);
}

TEST(EngineWindows, StartUpBuildsTodaysWindowsFromTheCache) {
  EngineFixture f;
  f.to("09:00");
  EXPECT_FALSE(f.engine->init_windows(f.enabled, f.now()));  // the cache does not hold today
  ASSERT_TRUE(f.engine->cache().put(kToday, CachedDay{f.now(), {event("a", "10:00", "11:00")}}, kToday));
  EXPECT_FALSE(f.engine->init_windows({ProviderKind::Microsoft}, f.now()));  // no provider connected
  EXPECT_TRUE(f.engine->init_windows(f.enabled, f.now()));
  const auto answer = f.engine->windows_for_capture(f.now(), {});
  EXPECT_EQ(describe(answer), "next google:a 09:55:00");
  EXPECT_TRUE(answer.agenda_stale);
  // Once a pass ran, the cache no longer decides.
  f.google->answer(kToday, {});
  f.tick();
  EXPECT_FALSE(f.engine->init_windows(f.enabled, f.now()));
  EXPECT_EQ(describe(f.engine->windows_for_capture(f.now(), {})), "clear");
}

TEST(EngineLoop, SleepsUntilTheNextWindowEdge) {
  struct Case {
    const char* now;
    Nanos sleep;
  } cases[] = {
      {"09:54:57", std::chrono::milliseconds(3250)},  // the window opens at 09:55
      {"09:54:20", std::chrono::seconds(15)},         // 40 s ahead
      {"11:30", std::chrono::seconds(15)},            // no edge left
  };
  for (const auto& c : cases) {
    EngineFixture f;
    f.google->answer(kToday, {event("a", "10:00", "11:00")});
    f.to(c.now);
    EXPECT_EQ(f.loop().pass(), c.sleep) << c.now;
  }
}

TEST(EngineLoop, RefreshesOnItsScheduleAndPrunesOnANewDate) {
  EngineFixture f;
  auto loop = f.loop();
  const LocalDate tomorrow = date("2025-03-05");
  struct Case {
    const char* at;  // a time of the test day, or "+1 00:00:10" for the next day
    bool tomorrow_fails;  // with nothing cached to fall back on
    int tomorrow_calls;   // calls for 2025-03-05 so far
  } cases[] = {
      {"09:00", false, 1},         // the first pass refreshes
      {"09:30", false, 1},         // a good refresh holds for an hour
      {"10:00", false, 2},         // ...and is done again after it
      {"10:00:30", true, 2},
      {"11:00", true, 3},          // fails: tried again after a minute
      {"11:00:59", false, 3},
      {"11:01", false, 4},
  };
  for (const auto& c : cases) {
    f.to(c.at);
    f.google->fail_day(tomorrow, c.tomorrow_fails);
    if (c.tomorrow_fails) std::filesystem::remove(f.engine->cache().path());
    loop.pass();
    EXPECT_EQ(f.google->calls(tomorrow), c.tomorrow_calls) << c.at;
  }
  // A cached day more than a week old goes at the first pass of a new date, which also refreshes.
  ASSERT_TRUE(f.engine->cache().put(date("2025-02-25"), CachedDay{f.now(), {}}, kToday));
  f.clock.set(at("2025-03-05T00:00:10Z").instant);
  loop.pass();
  EXPECT_FALSE(f.engine->cache().get(date("2025-02-25")).has_value());
  EXPECT_EQ(f.google->calls(date("2025-03-11")), 1);
}

TEST(EngineLoop, RunsNoTickWithoutAnEnabledAccount) {
  EngineFixture f;
  f.enabled = {};
  f.google->answer(kToday, {event("a", "10:00", "11:00")});
  f.to("10:05");
  auto loop = f.loop();
  loop.pass();
  EXPECT_EQ(f.google->total_calls(), 0);
  EXPECT_TRUE(f.store.calls().empty());
  EXPECT_EQ(describe(f.engine->windows_for_capture(f.now(), {})), "unavailable");
}

}  // namespace
}  // namespace quorvel::calendar
