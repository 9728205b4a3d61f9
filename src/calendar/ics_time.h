#pragma once
// Date and date-time values of iCalendar feeds: which instant a value names, in which zone it was
// written, and the zone names feeds use (IANA names, and the Windows names some servers write).

#include <optional>
#include <string_view>

#include "calendar/ics_reader.h"
#include "calendar/local_time.h"
#include "common/result.h"

namespace quorvel::calendar {

struct IcsTime {
  enum class Kind { Floating, Utc, Named };
  // The instant, at the machine's offset.
  DateTime at;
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

}  // namespace quorvel::calendar
