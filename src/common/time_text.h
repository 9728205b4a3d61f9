#pragma once
// Times as the program stores and sends them: an instant with the UTC offset it was taken at,
// written as RFC 3339 text with seconds always and a fraction of 3, 6 or 9 digits only when needed.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

using Nanos = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<Nanos>;

struct DateTime {
  SysTime instant{};
  std::int32_t offset_s = 0;  // seconds east of UTC

  // Wall-clock time at the offset.
  std::chrono::local_time<Nanos> local() const {
    return std::chrono::local_time<Nanos>(instant.time_since_epoch() + std::chrono::seconds(offset_s));
  }
  // Two times are equal when they denote the same instant, whatever their offsets.
  bool operator==(const DateTime& other) const { return instant == other.instant; }
  std::strong_ordering operator<=>(const DateTime& other) const { return instant <=> other.instant; }

  DateTime operator+(Nanos d) const { return DateTime{instant + d, offset_s}; }
  DateTime operator-(Nanos d) const { return DateTime{instant - d, offset_s}; }
};

// How a zero offset is written: "Z" inside records, "+00:00" where a time stands on its own.
enum class ZeroOffset { Z, Numeric };

std::string format_rfc3339(const DateTime& t, ZeroOffset zero = ZeroOffset::Z);
// Accepts any RFC 3339 date-time with an offset ("T", "t" or a blank between date and time,
// "Z" or "z" or a numeric offset, a fraction of any length); keeps the offset as written.
Result<DateTime> parse_rfc3339(std::string_view text);

// The calendar date of a time in the offset it carries.
std::chrono::year_month_day local_date(const DateTime& t);
// "%Y-%m-%d".
std::string format_date(std::chrono::year_month_day date);
Result<std::chrono::year_month_day> parse_date(std::string_view text);

// The offset of the machine's own zone at an instant (localtime_r; follows TZ).
std::int32_t system_offset_at(SysTime instant);
// An instant seen in the machine's own zone.
DateTime to_system_local(SysTime instant);

}  // namespace quorvel
