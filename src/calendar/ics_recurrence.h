#pragma once
// The occurrences of a recurring feed event: its RRULE expanded as wall-clock times in the zone
// of its DTSTART (so a weekly 09:00 stays at 09:00 across clock changes), each turned into an
// instant there (a repeated time is its earlier instant; a time the clock skips has none and is
// no occurrence), with every RDATE added and every EXDATE taken out, as instants. A UTC UNTIL is
// held against each occurrence's instant, a date or floating UNTIL against its wall-clock time.
//
// Expansion costs steps (see rrule.h); the caller says how many a rule may take (at most
// kMaxRuleSteps), so that a feed's rules together stay within a bound. Safe to call from several
// threads at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calendar/ics_reader.h"
#include "calendar/ics_time.h"
#include "common/result.h"

namespace quorvel::calendar {

inline constexpr std::size_t kMaxIcsOccurrences = 100;
inline constexpr std::uint64_t kMaxRuleSteps = 200'000;

struct IcsOccurrences {
  std::vector<DateTime> starts;  // ascending, at the machine's offset
  bool capped = false;           // more than the limit lay in the range
};

// The starts of `master`'s recurrence set from `from` to `to` (both included), at most `limit`.
// Fails with "parse RRULE", "validate RRULE against DTSTART", "parse EXDATE", "parse RDATE" or
// "expand RRULE" (the rule needs more than `steps`; `steps` is then 0), the reason as cause. The
// steps spent are taken from `steps`.
Result<IcsOccurrences> ics_recurrence_starts(const IcsComponent& master, const IcsTime& start, SysTime from,
                                             SysTime to, std::uint64_t& steps, std::size_t limit = kMaxIcsOccurrences);

}  // namespace quorvel::calendar
