#pragma once
// Recurrence rules (RFC 5545, section 3.3.10): the RRULE text read into its parts, and the
// wall-clock times a rule yields from its DTSTART, in ascending order.
//
// The expansion is dateutil's reading of RFC 5545, period by period of the rule's frequency: the
// days of the period are filtered by the BY* parts, crossed with the times of day, cut down by
// BYSETPOS, and given out from DTSTART on. Where RFC 5545 leaves a part open, DTSTART fills it:
// a YEARLY rule with BYMONTHDAY and no BYMONTH keeps DTSTART's month, and BYWEEKNO without
// BYDAY keeps DTSTART's weekday (dateutil runs them in every month and on every day).
//
// Everything here is wall-clock time without a zone; the caller turns times into instants. Work
// is counted in steps (a day looked at, a period or a time of day passed), and an expansion gives
// up when its steps run out, so no rule can hold its caller for long.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/local_time.h"
#include "common/result.h"

namespace quorvel::calendar {

enum class Frequency { Yearly, Monthly, Weekly, Daily, Hourly, Minutely, Secondly };

struct RRule {
  struct Until {
    enum class Kind { Date, Utc, Floating };
    Kind kind = Kind::Utc;
    LocalSeconds wall{};  // a date's midnight for Date, the UTC wall-clock time for Utc
  };
  // A BYDAY entry: the weekday (0 is Monday) and its ordinal in the period (0: every one).
  struct Weekday {
    int day = 0;
    int n = 0;
  };

  Frequency freq = Frequency::Daily;
  int interval = 1;
  std::optional<std::uint64_t> count;
  std::optional<Until> until;
  int week_start = 0;  // 0 is Monday
  std::vector<int> by_month, by_week_no, by_year_day, by_month_day, by_hour, by_minute, by_second, by_set_pos;
  std::vector<Weekday> by_day;
};

// The parts of an RRULE value. Names and values are read without regard to letter case; every
// part at most once; FREQ required; COUNT and UNTIL not together; each value within its RFC 5545
// range (a leap second is refused). The error names the part at fault.
Result<RRule> parse_rrule(std::string_view text);

// Rules RFC 5545 forbids or that can never occur: a numbered BYDAY outside MONTHLY and YEARLY
// rules or beside BYWEEKNO, month days that none of the allowed months has, or BYHOUR, BYMINUTE
// or BYSECOND values that the rule's INTERVAL never reaches from DTSTART.
Result<void> check_rrule(const RRule& rule, LocalSeconds start);

enum class Expansion {
  Ended,       // the rule has no more times before `last`
  Stopped,     // `emit` asked to stop
  OutOfSteps,  // the steps ran out first
};

// Calls `emit` with each time of the rule at or after `start` (DTSTART) and at most `last`, in
// ascending order, until it answers false. Without COUNT the expansion may begin with the period
// holding `from` and leave out earlier times; with COUNT it walks from DTSTART, as the count
// needs. UNTIL is the caller's to apply. `steps` is spent as the work is done. The rule must have
// passed check_rrule.
Expansion expand_rrule(const RRule& rule, LocalSeconds start, LocalSeconds from, LocalSeconds last,
                       std::uint64_t& steps, const std::function<bool(LocalSeconds)>& emit);

}  // namespace quorvel::calendar
