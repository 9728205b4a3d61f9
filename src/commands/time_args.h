#pragma once
// Times and days in command arguments. The page sends instants as RFC 3339 text and days as
// "%Y-%m-%d" text; a text that does not parse is answered with one of four messages, which the
// page shows as they are:
//   "premature end of input"            the text is shorter than 19 bytes, or stops before the form
//                                       is complete
//   "input contains invalid characters" a character is not what the form needs at its place
//   "input is out of range"             a field is outside its range (month 13, 30 February, hour 24)
//   "trailing input"                    characters follow a complete form
// The text is read to its end before any range is checked, so a short text is always "premature".

#include <string_view>

#include "common/result.h"
#include "common/time_text.h"
#include "store/records.h"

namespace quorvel::commands {

// An RFC 3339 date-time ("T", "t" or a blank between date and time; a second of 60 taken as a
// leap second; any fraction; "Z", "z" or an offset below 24 hours), as the same instant in the
// machine's local zone.
Result<DateTime> parse_time_arg(std::string_view text);

// A day: a year (optionally signed, then of any length), a month and a day of one or two digits,
// separated by hyphens; white space before each number is skipped.
Result<LocalDate> parse_day_arg(std::string_view text);

}  // namespace quorvel::commands
