#include "calendar/ics_recurrence.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <libical/ical.h>

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

// A rule that has not reached the range after this many steps (a secondly rule with a huge COUNT
// begun years ago) would hold the calendar thread for seconds; it is refused instead.
constexpr std::size_t kMaxSteps = 1'000'000;

Error library_error(std::string message) {
  const char* reason = icalerror_strerror(icalerrno);
  return Error(std::move(message), Error(reason != nullptr ? reason : "libical error"));
}

icaltimetype floating(LocalSeconds wall) {
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss hms{wall - day};
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(hms.hours().count());
  t.minute = static_cast<int>(hms.minutes().count());
  t.second = static_cast<int>(hms.seconds().count());
  return t;
}

LocalSeconds wall_of(const icaltimetype& t) {
  const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  return local_days{ymd} + hours{t.hour} + minutes{t.minute} + seconds{t.second};
}

LocalSeconds wall_in(const Zone& zone, SysTime instant) {
  return floor<seconds>(LocalSeconds{duration_cast<seconds>(instant.time_since_epoch()) + seconds{zone.offset_at(instant)}});
}

// Where the rule ends, taken out of the rule handed to libical.
struct Until {
  enum class Kind { None, Instant, Wall } kind = Kind::None;
  SysTime instant{};
  LocalSeconds wall{};  // the last wall-clock time allowed
};

Until take_until(icalrecurrencetype& rule) {
  Until until;
  if (icaltime_is_null_time(rule.until)) return until;
  if (rule.until.is_date) {
    until.kind = Until::Kind::Wall;
    until.wall = wall_of(rule.until) + days{1} - seconds{1};
  } else if (icaltime_is_utc(rule.until)) {
    until.kind = Until::Kind::Instant;
    until.instant = SysTime{wall_of(rule.until).time_since_epoch()};
  } else {
    until.kind = Until::Kind::Wall;
    until.wall = wall_of(rule.until);
  }
  rule.until = icaltime_null_time();
  return until;
}

// RFC 5545 allows a numbered BYDAY ("2TU") only in MONTHLY and YEARLY rules, and not beside
// BYWEEKNO; libical reads such rules all the same, each its own way.
Result<void> check_numbered_days(const icalrecurrencetype& rule) {
  const bool numbered = std::any_of(rule.by_day, rule.by_day + ICAL_BY_DAY_SIZE, [](short d) {
    return d != ICAL_RECURRENCE_ARRAY_MAX && icalrecurrencetype_day_position(d) != 0;
  });
  if (!numbered) return {};
  const bool yearly_or_monthly = rule.freq == ICAL_YEARLY_RECURRENCE || rule.freq == ICAL_MONTHLY_RECURRENCE;
  if (yearly_or_monthly && rule.by_week_no[0] == ICAL_RECURRENCE_ARRAY_MAX) return {};
  return fail(Error("validate RRULE against DTSTART", Error("a numbered BYDAY needs a MONTHLY or YEARLY rule without BYWEEKNO")));
}

bool has(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// libical looks for the next match one step of the rule's frequency at a time, about a
// microsecond each. A rule whose days can never come (BYMONTHDAY=30 in February) would keep it
// searching for centuries, and a secondly or minutely rule held to certain days, months or weeks
// for months of steps: a feed could stall the calendar with one event. Such rules are refused.
// Calendar programs write neither kind.
Result<void> check_reachable(const icalrecurrencetype& rule) {
  auto refuse = [](const char* why) { return fail(Error("validate RRULE against DTSTART", Error(why))); };
  if (has(rule.by_month_day)) {
    constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int longest = 0;
    if (!has(rule.by_month)) longest = 31;
    for (int i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int m = icalrecurrencetype_month_month(rule.by_month[i]);
      if (m >= 1 && m <= 12) longest = std::max(longest, kDays[m - 1]);
    }
    bool reachable = false;
    for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      reachable = reachable || std::abs(rule.by_month_day[i]) <= longest;
    }
    if (!reachable) return refuse("no month the rule allows has the days it asks for");
  }
  const bool by_date = has(rule.by_month) || has(rule.by_month_day) || has(rule.by_year_day) || has(rule.by_week_no);
  if (rule.freq == ICAL_SECONDLY_RECURRENCE && (by_date || has(rule.by_day))) {
    return refuse("a secondly rule held to certain days, weeks or months is not expanded");
  }
  if (rule.freq == ICAL_MINUTELY_RECURRENCE && by_date) {
    return refuse("a minutely rule held to certain month days, year days, weeks or months is not expanded");
  }
  return {};
}

struct IteratorFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

// Every piece of every property of that name, read with that property's parameters.
Result<std::vector<SysTime>> list_instants(const IcsComponent& master, std::string_view name, std::string_view error) {
  std::vector<SysTime> out;
  for (const auto& property : master.properties) {
    if (!ascii_iequal(property.name, name)) continue;
    const std::string_view value = property.value.value_or("");
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = value.find(',', pos);
      auto read = ics_datetime(property, value.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
      if (!read) return fail(read.error().context(std::string(error)));
      out.push_back(read->at.instant);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return out;
}

}  // namespace

Result<IcsOccurrences> ics_recurrence_starts(const IcsComponent& master, const IcsTime& start, SysTime from,
                                             SysTime to, std::size_t limit) {
  const std::string text(master.value("RRULE").value_or(""));
  icalerror_clear_errno();
  icalrecurrencetype rule = icalrecurrencetype_from_string(text.c_str());
  if (rule.rscale != nullptr) {
    icalmemory_free_buffer(rule.rscale);
    return fail(Error("parse RRULE", Error("RSCALE is not supported")));
  }
  if (rule.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) return fail(library_error("parse RRULE"));
  if (auto refused = check_numbered_days(rule); !refused) return fail(refused.error());
  if (auto refused = check_reachable(rule); !refused) return fail(refused.error());
  const Until until = take_until(rule);
  // COUNT is counted here, so that the weekday added below does not use it up.
  const int count = rule.count;
  rule.count = 0;

  const Zone& zone = start.zone;
  const LocalSeconds start_wall = wall_in(zone, start.at.instant);
  // libical misplaces the weeks of a WEEKLY rule with an INTERVAL when DTSTART's weekday is not
  // among its BYDAY days or WKST is not Monday (every third Sunday from a Monday starts a week
  // early or late). It is given the rule for every week instead, and the weeks are counted here
  // from DTSTART's week, each week beginning on WKST, as RFC 5545 counts them.
  int every_weeks = 1;
  if (rule.freq == ICAL_WEEKLY_RECURRENCE && rule.interval > 1) {
    every_weeks = rule.interval;
    rule.interval = 1;
  }
  const unsigned week_start = static_cast<unsigned>(rule.week_start) - 1;  // libical: 1 is Sunday
  auto week_of = [week_start](LocalSeconds wall) {
    const sys_days day{floor<days>(wall).time_since_epoch()};
    return day - days{(weekday{day}.c_encoding() + 7 - week_start) % 7};
  };
  const sys_days first_week = week_of(start_wall);
  icalerror_clear_errno();
  std::unique_ptr<icalrecur_iterator, IteratorFree> it(icalrecur_iterator_new(rule, floating(start_wall)));
  if (!it) return fail(library_error("validate RRULE against DTSTART"));

  TRY(auto excluded, list_instants(master, "EXDATE", "parse EXDATE"));
  TRY(auto extra, list_instants(master, "RDATE", "parse RDATE"));
  std::sort(excluded.begin(), excluded.end());

  // Wall-clock order is instant order for the earlier-instant choice, so the range can be found
  // and left by wall-clock time; a day either side absorbs the offset changes near its ends.
  const LocalSeconds last_wall = wall_in(zone, to) + days{1};
  // libical can jump ahead only without COUNT, and loses the phase of an INTERVAL when it does
  // (an every-other-week rule lands on the wrong weeks), so those rules walk from DTSTART.
  if (count == 0 && rule.interval == 1) {
    icalrecur_iterator_set_start(it.get(), floating(wall_in(zone, from) - days{1}));
  }

  std::vector<SysTime> found;
  // Enough to know the limit was passed once the excluded dates are taken out.
  const std::size_t wanted = limit + excluded.size() + 1;
  int produced = 0;
  for (std::size_t steps = 0; found.size() < wanted; ++steps) {
    if (steps == kMaxSteps) {
      return fail(Error("expand RRULE", Error(fmt::format("the rule takes more than {} steps", kMaxSteps))));
    }
    const icaltimetype next = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(next)) break;
    const LocalSeconds wall = wall_of(next);
    if (every_weeks > 1 && ((week_of(wall) - first_week).count() / 7) % every_weeks != 0) continue;
    if (count > 0 && ++produced > count) break;
    if (wall > last_wall || (until.kind == Until::Kind::Wall && wall > until.wall)) break;
    const LocalResolution r = zone.resolve(wall);
    if (r.kind == LocalResolution::Kind::Nonexistent) continue;
    if (until.kind == Until::Kind::Instant && r.earlier > until.instant) break;
    if (r.earlier < from) continue;
    if (r.earlier > to) break;
    found.push_back(r.earlier);
  }
  for (SysTime t : extra) {
    if (t >= from && t <= to) found.push_back(t);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  IcsOccurrences out;
  for (SysTime t : found) {
    if (std::binary_search(excluded.begin(), excluded.end(), t)) continue;
    if (out.starts.size() == limit) {
      out.capped = true;
      break;
    }
    out.starts.push_back(to_system_local(t));
  }
  return out;
}

}  // namespace quorvel::calendar
