#pragma once
// The occurrences of a recurring feed event: its RRULE expanded as wall-clock times in the zone
// of its DTSTART (so a weekly 09:00 stays at 09:00 across clock changes), each turned into an
// instant there (a repeated time is its earlier instant; a time the clock skips has none and is
// no occurrence), with every RDATE added and every EXDATE taken out, as instants.
//
// libical parses and iterates the rule; it is given the start as a floating time and never an
// UNTIL, which is applied here: a UTC UNTIL against each occurrence's instant, a date or floating
// UNTIL against its wall-clock time. Safe to call from several threads at once.

#include <cstddef>
#include <vector>

#include "calendar/ics_reader.h"
#include "calendar/ics_time.h"
#include "common/result.h"

namespace quorvel::calendar {

inline constexpr std::size_t kMaxIcsOccurrences = 100;

struct IcsOccurrences {
  std::vector<DateTime> starts;  // ascending, at the machine's offset
  bool capped = false;           // more than the limit lay in the range
};

// The starts of `master`'s recurrence set from `from` to `to` (both included), at most `limit`.
// Fails with "parse RRULE", "validate RRULE against DTSTART", "parse EXDATE", "parse RDATE" or
// "expand RRULE" (a rule that takes too many steps to reach the range), the reason as cause.
Result<IcsOccurrences> ics_recurrence_starts(const IcsComponent& master, const IcsTime& start, SysTime from,
                                             SysTime to, std::size_t limit = kMaxIcsOccurrences);

}  // namespace quorvel::calendar
