// Local days and wall-clock times in the machine's zone. CTest runs this binary under TZ=UTC and
// under TZ=America/Sao_Paulo, whose test days hold a clock change: 2018-11-04 has no midnight
// (23 hours), 2019-02-16 has 25 hours and its last hour twice.

#include <cstdlib>

#include <gtest/gtest.h>

#include "calendar/local_time.h"
#include "calendar_fakes.h"

namespace quorvel::calendar {
namespace {

using test::at;
using test::date;

bool sao_paulo() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string_view(tz) == "America/Sao_Paulo";
}

LocalSeconds wall(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" read as a wall-clock time without a zone.
  const DateTime t = at(std::string(text) + "Z");
  return LocalSeconds{std::chrono::duration_cast<std::chrono::seconds>(t.instant.time_since_epoch())};
}

// A manual clock whose zone is the machine's.
class ZoneClock final : public Clock {
 public:
  explicit ZoneClock(SysTime start) : inner_(start) {}
  SysTime now() const override { return inner_.now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return inner_.monotonic(); }
  std::int32_t local_offset(SysTime t) const override { return system_offset_at(t); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& wake) const override {
    return inner_.wait_until(lock, cv, deadline, wake);
  }
  void set(SysTime t) { inner_.set(t); }

 private:
  ManualClock inner_;
};

TEST(Zone, ResolvesWallClockTimes) {
  ASSERT_TRUE(std::getenv("TZ") != nullptr) << "run by CTest with TZ set";
  using K = LocalResolution::Kind;
  struct Case {
    const char* wall;
    K utc_kind;
    K sp_kind;
    const char* sp_earlier;  // in UTC
    const char* sp_later;
  } cases[] = {
      {"2019-03-04T12:00:00", K::Unique, K::Unique, "2019-03-04T15:00:00Z", "2019-03-04T15:00:00Z"},
      {"2018-11-04T00:00:00", K::Unique, K::Nonexistent, "", ""},
      {"2018-11-04T00:59:59", K::Unique, K::Nonexistent, "", ""},
      {"2018-11-04T01:00:00", K::Unique, K::Unique, "2018-11-04T03:00:00Z", "2018-11-04T03:00:00Z"},
      {"2019-02-16T23:30:00", K::Unique, K::Ambiguous, "2019-02-17T01:30:00Z", "2019-02-17T02:30:00Z"},
      {"2019-02-17T00:00:00", K::Unique, K::Unique, "2019-02-17T03:00:00Z", "2019-02-17T03:00:00Z"},
  };
  const Zone zone = Zone::machine();
  for (const auto& c : cases) {
    const LocalResolution r = zone.resolve(wall(c.wall));
    if (!sao_paulo()) {
      EXPECT_EQ(r.kind, c.utc_kind) << c.wall;
      EXPECT_EQ(r.earlier, at(std::string(c.wall) + "Z").instant) << c.wall;
      continue;
    }
    EXPECT_EQ(r.kind, c.sp_kind) << c.wall;
    if (c.sp_kind == K::Nonexistent) {
      EXPECT_FALSE(zone.earliest(wall(c.wall)).has_value()) << c.wall;
      continue;
    }
    EXPECT_EQ(r.earlier, at(c.sp_earlier).instant) << c.wall;
    EXPECT_EQ(r.later, at(c.sp_later).instant) << c.wall;
    EXPECT_EQ(zone.earliest(wall(c.wall)).value().instant, at(c.sp_earlier).instant) << c.wall;
  }
}

TEST(Zone, NamedZonesAgreeWithTheMachinesOwn) {
  auto named = Zone::named("America/Sao_Paulo");
  ASSERT_TRUE(named.has_value());
  const LocalResolution r = named->resolve(wall("2019-02-16T23:30:00"));
  EXPECT_EQ(r.kind, LocalResolution::Kind::Ambiguous);
  EXPECT_EQ(r.earlier, at("2019-02-17T01:30:00Z").instant);
  EXPECT_EQ(named->resolve(wall("2018-11-04T00:30:00")).kind, LocalResolution::Kind::Nonexistent);
  EXPECT_EQ(named->offset_at(at("2019-02-17T02:30:00Z").instant), -3 * 3600);
  EXPECT_FALSE(Zone::named("Mars/Olympus_Mons").has_value());
}

TEST(Zone, DayWindowsFollowTheClockChanges) {
  struct Case {
    const char* day;
    const char* utc;  // start and end written in the machine's zone
    const char* sp;
  } cases[] = {
      {"2019-03-04", "2019-03-04T00:00:00Z 2019-03-05T00:00:00Z", "2019-03-04T00:00:00-03:00 2019-03-05T00:00:00-03:00"},
      {"2018-11-04", "2018-11-04T00:00:00Z 2018-11-05T00:00:00Z", "invalid day start for 2018-11-04"},
      // 25 hours: 24 hours from midnight end an hour before the next midnight.
      {"2019-02-16", "2019-02-16T00:00:00Z 2019-02-17T00:00:00Z", "2019-02-16T00:00:00-02:00 2019-02-16T23:00:00-03:00"},
  };
  for (const auto& c : cases) {
    auto w = day_window_utc(date(c.day));
    const std::string got = w ? format_rfc3339(w->start) + " " + format_rfc3339(w->end) : w.error().what();
    EXPECT_EQ(got, sao_paulo() ? c.sp : c.utc) << c.day;
  }
}

TEST(Zone, TheEngineKeepsTodayInTheMachinesZone) {
  // 02:30 UTC on 17 February 2019 is the second 23:30 of the 16th in São Paulo.
  ZoneClock clock(at("2019-02-17T02:30:00Z").instant);
  quorvel::test::TempDir data;
  test::StoreFixture store;
  CalendarEngine engine(data.path(), clock);
  auto google = std::make_shared<test::ScriptedProvider>(ProviderKind::Google);
  engine.add_provider(google);
  const LocalDate today = sao_paulo() ? date("2019-02-16") : date("2019-02-17");
  CalendarEvent meeting;
  meeting.id = "late";
  meeting.title = "Late";
  meeting.start = clock.local_now() - std::chrono::minutes(20);
  meeting.end = clock.local_now() + std::chrono::minutes(20);
  meeting.evidence = Evidence::Meeting;
  google->answer(today, {meeting});

  ASSERT_TRUE(engine.sync_tick(store.store, {ProviderKind::Google}, clock.local_now(), {}).has_value());
  EXPECT_EQ(google->calls(today), 1);
  EXPECT_EQ(test::describe(engine.windows_for_capture(clock.local_now(), {})), "in google:late");
  // What the cache holds reads back in the zone's offset at each instant.
  const auto cached = engine.cache().get(today);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(format_rfc3339(cached->fetched_at), sao_paulo() ? "2019-02-16T23:30:00-03:00" : "2019-02-17T02:30:00Z");
  // The day file of a line said now is the local day's.
  ASSERT_TRUE(store.real->append_line(clock.local_now(), 1000, "hello", std::nullopt).has_value());
  EXPECT_EQ(store.real->load_day(today).value().size(), 1u);
  // A week later by the calendar, not by 7 x 24 hours: the 25-hour day counts once.
  EXPECT_EQ(days_between(date("2019-02-10"), date("2019-02-17")), 7);
}

}  // namespace
}  // namespace quorvel::calendar
