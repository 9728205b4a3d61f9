#pragma once
// Local time for the calendar: a zone (the machine's own, or a named IANA zone), what a wall-clock
// time names in it, and the instant range of one local day.
//
// The machine's zone is read through localtime_r, so it follows TZ; the process never changes TZ.
// Its wall-clock times go through the shared resolve_local_time.
// Named zones come from the system's tz database through date/tz.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "common/time_text.h"
#include "common/wall_time.h"

namespace date {
class time_zone;
}

namespace quorvel::calendar {

using LocalDate = std::chrono::year_month_day;
using LocalSeconds = std::chrono::local_seconds;

class Zone {
 public:
  // The machine's own zone.
  static Zone machine() { return Zone(nullptr); }
  // A zone of the tz database by its exact name ("Europe/Prague").
  static Result<Zone> named(std::string_view name);

  std::int32_t offset_at(SysTime instant) const;
  DateTime at(SysTime instant) const { return DateTime{instant, offset_at(instant)}; }
  LocalResolution resolve(LocalSeconds wall) const;
  // The instant of a wall-clock time, the earlier one when it occurs twice; an error naming the
  // time when it does not occur.
  Result<DateTime> earliest(LocalSeconds wall) const;

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_;
};

// The day of `date` as the providers ask for it: from local midnight (the earlier one when it
// occurs twice) to exactly 24 hours later, so on a day with a clock change the end is not the
// next midnight. Fails with "invalid day start for {date}" when midnight does not occur.
struct DayWindow {
  DateTime start;
  DateTime end;
};
Result<DayWindow> day_window_utc(LocalDate date, const Zone& zone = Zone::machine());

// Whole calendar days from `from` to `to` (negative when `to` is earlier).
std::int64_t days_between(LocalDate from, LocalDate to);

}  // namespace quorvel::calendar
