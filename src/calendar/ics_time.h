#pragma once
// Date and date-time values of iCalendar feeds: which instant a value names, in which zone it was
// written, and the zone names feeds use (IANA names, and the Windows names some servers write).

#include <optional>
#include <string_view>

#include "calendar/ics_reader.h"
#include "calendar/local_time.h"
#include "common/result.h"

namespace quorvel::calendar {

// Feeds write years from 0 to 9999 (UNTIL=99991231T235959Z is common), and instants count
// nanoseconds in 64 bits (the years 1678 to 2262). They are held to the years 1900 to 2150, so
// that the span between any two of them fits too; a time beyond is read as the nearest end. The
// wall-clock time of a value is kept as written, so rules begun centuries ago keep their phase.
inline constexpr LocalSeconds kIcsEarliest{std::chrono::local_days{std::chrono::year{1900} / 1 / 1}};
inline constexpr LocalSeconds kIcsLatest{std::chrono::local_days{std::chrono::year{2150} / 1 / 1}};

struct IcsTime {
  enum class Kind { Floating, Utc, Named };
  // The instant, at the machine's offset; within the range above.
  DateTime at;
  // The value as written: the wall-clock time in `zone` (a date's midnight), whatever its year.
  LocalSeconds wall{};
  Kind kind = Kind::Floating;
  // The zone the wall-clock value was written in: the machine's for floating values and dates.
  Zone zone = Zone::machine();
  bool all_day = false;
};

// The IANA zone of a TZID: the name itself when the tz database has it, else the zone of a
// Windows zone name (compared exactly); nothing when neither knows it.
std::optional<Zone> ics_zone(std::string_view tzid);

// Reads `text` (the whole value, or one piece of a list) with the VALUE and TZID parameters of
// `property`. A date is the local midnight of the machine's zone; a value ending in "Z" is UTC;
// a TZID names the zone (an unknown one is warned about and the time read as local); otherwise
// the machine's zone. A repeated wall-clock time is its earlier instant; a skipped one fails.
Result<IcsTime> ics_datetime(const IcsProperty& property, std::string_view text);

// The span a DURATION value (RFC 5545: [+|-]P then weeks "nW", or days "nD" and, after "T",
// hours "nH", minutes "nM", seconds "nS") gives an event that starts at `start`: days and weeks are
// nominal (the same wall-clock time that many days later in the start's zone, so a day across a
// clock change is 23 or 25 hours), hours, minutes and seconds exact. Letters in either case.
Result<Nanos> ics_duration(const IcsTime& start, std::string_view text);

// The instant of a UTC wall-clock time, held to the range above.
SysTime ics_instant_of_utc(LocalSeconds wall);
// `t` moved by `d`, held to the range above.
SysTime ics_shift(SysTime t, Nanos d);
// From `from` to `to` as written, also beyond the range above (a DTSTART and DTEND in 1600 are
// half an hour apart, not nothing); at most the range's length either way.
Nanos ics_span(const IcsTime& from, const IcsTime& to);

}  // namespace quorvel::calendar
