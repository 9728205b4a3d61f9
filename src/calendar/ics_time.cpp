#include "calendar/ics_time.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <string>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

constexpr std::string_view kIcsTimeLog = "quorvel_lib::calendar::ics";

// Windows zone names as Exchange and Outlook write them, for the zones meetings are most often in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kWindowsZones{{
    {"GMT Standard Time", "Europe/London"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Mountain Standard Time", "America/Denver"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
}};

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Exactly eight digits forming a real date.
Result<year_month_day> parse_date_digits(std::string_view text) {
  if (text.size() != 8 || !all_digits(text)) return fail("the value is not of the form YYYYMMDD");
  const year_month_day date{year{number(text.substr(0, 4))}, month{static_cast<unsigned>(number(text.substr(4, 2)))},
                            day{static_cast<unsigned>(number(text.substr(6, 2)))}};
  if (!date.ok()) return fail("the date does not exist");
  return date;
}

// Exactly YYYYMMDDTHHMMSS forming a real date and time of day.
Result<LocalSeconds> parse_datetime_digits(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T' || !all_digits(text.substr(9))) {
    return fail("the value is not of the form YYYYMMDDTHHMMSS");
  }
  TRY(auto date, parse_date_digits(text.substr(0, 8)));
  const int h = number(text.substr(9, 2)), m = number(text.substr(11, 2)), s = number(text.substr(13, 2));
  if (h > 23 || m > 59 || s > 59) return fail("the time of day does not exist");
  return local_days{date} + hours{h} + minutes{m} + seconds{s};
}

DateTime machine_at(SysTime instant) { return to_system_local(instant); }

LocalSeconds held(LocalSeconds wall) { return std::clamp(wall, kIcsEarliest, kIcsLatest); }

SysTime as_instant(__int128 nanos) {
  const auto low = static_cast<__int128>(kIcsEarliest.time_since_epoch().count()) * 1'000'000'000;
  const auto high = static_cast<__int128>(kIcsLatest.time_since_epoch().count()) * 1'000'000'000;
  return SysTime{Nanos{static_cast<std::int64_t>(std::clamp(nanos, low, high))}};
}

}  // namespace

std::optional<Zone> ics_zone(std::string_view tzid) {
  // A feed names a handful of zones thousands of times, and a failed look-up in the tz database
  // costs an exception: the answers are remembered, for a bounded number of names.
  constexpr std::size_t kRemembered = 64;
  thread_local std::vector<std::pair<std::string, std::optional<Zone>>> known;
  for (const auto& [name, zone] : known) {
    if (name == tzid) return zone;
  }
  std::optional<Zone> found;
  if (auto zone = Zone::named(tzid)) {
    found = *zone;
  } else {
    for (const auto& [windows, iana] : kWindowsZones) {
      if (windows == tzid) {
        if (auto zone = Zone::named(iana)) found = *zone;
      }
    }
  }
  if (known.size() < kRemembered) known.emplace_back(std::string(tzid), found);
  return found;
}

Result<IcsTime> ics_datetime(const IcsProperty& property, std::string_view text) {
  const IcsParam* value_type = property.param("VALUE");
  const bool date_by_param =
      value_type != nullptr && !value_type->values.empty() && ascii_iequal(value_type->values.front(), "DATE");
  if (date_by_param || (text.size() == 8 && all_digits(text))) {
    auto date = parse_date_digits(text);
    if (!date) return fail(date.error().context(fmt::format("parse ICS date {}", text)));
    const LocalSeconds midnight = local_days{*date};
    const LocalResolution r = Zone::machine().resolve(held(midnight));
    if (r.kind == LocalResolution::Kind::Nonexistent) return failf("invalid local midnight for {}", text);
    return IcsTime{machine_at(r.earlier), midnight, IcsTime::Kind::Floating, Zone::machine(), true};
  }
  if (!text.empty() && text.back() == 'Z') {
    auto wall = parse_datetime_digits(text.substr(0, text.size() - 1));
    if (!wall) return fail(wall.error().context(fmt::format("parse ICS UTC time {}", text)));
    static const Zone utc = *Zone::named("UTC");
    return IcsTime{machine_at(ics_instant_of_utc(*wall)), *wall, IcsTime::Kind::Utc, utc, false};
  }
  auto wall = parse_datetime_digits(text);
  if (!wall) return fail(wall.error().context(fmt::format("parse ICS time {}", text)));
  if (auto tzid = property.param_value("TZID")) {
    if (auto zone = ics_zone(*tzid)) {
      const LocalResolution r = zone->resolve(held(*wall));
      if (r.kind == LocalResolution::Kind::Nonexistent) return failf("nonexistent local time {} in {}", text, *tzid);
      return IcsTime{machine_at(r.earlier), *wall, IcsTime::Kind::Named, *zone, false};
    }
    log::warn(kIcsTimeLog, "unknown ICS TZID {}; treating {} as local time", *tzid, text);
  }
  const LocalResolution r = Zone::machine().resolve(held(*wall));
  if (r.kind == LocalResolution::Kind::Nonexistent) return failf("nonexistent local time {}", text);
  return IcsTime{machine_at(r.earlier), *wall, IcsTime::Kind::Floating, Zone::machine(), false};
}

Result<Nanos> ics_duration(const IcsTime& start, std::string_view text) {
  const auto bad = [&] { return failf("parse ICS duration {}", text); };
  std::string_view rest = text;
  std::int64_t sign = 1;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    if (rest.front() == '-') sign = -1;
    rest.remove_prefix(1);
  }
  if (rest.empty() || std::toupper(static_cast<unsigned char>(rest.front())) != 'P') return bad();
  rest.remove_prefix(1);
  // Longer than the range of instants is held to it anyway; this keeps the sums small.
  const std::int64_t longest = (kIcsLatest - kIcsEarliest).count();
  std::int64_t days = 0;
  std::int64_t exact = 0;
  bool in_time = false;
  bool any = false;
  std::string_view order = "WD";  // the units still allowed, in order
  while (!rest.empty()) {
    if (std::toupper(static_cast<unsigned char>(rest.front())) == 'T' && !in_time) {
      in_time = true;
      order = "HMS";
      rest.remove_prefix(1);
      if (rest.empty()) return bad();
      continue;
    }
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || digits == rest.size() || digits > 12) return bad();
    std::int64_t n = 0;
    for (char c : rest.substr(0, digits)) n = n * 10 + (c - '0');
    const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[digits])));
    const auto at = order.find(unit);
    if (at == std::string_view::npos) return bad();
    // A week stands alone; the other units come in order, each once.
    order = unit == 'W' ? std::string_view() : order.substr(at + 1);
    switch (unit) {
      case 'W': days += 7 * n; break;
      case 'D': days += n; break;
      case 'H': exact += 3600 * n; break;
      case 'M': exact += 60 * n; break;
      default: exact += n; break;
    }
    if (days * 86400 > longest || exact > longest) return bad();
    any = true;
    rest.remove_prefix(digits + 1);
  }
  if (!any) return bad();
  days *= sign;
  exact *= sign;
  // Nominal days: the wall-clock time that many days on, where it exists; a time the clock skips
  // there counts the days as 24 hours each.
  SysTime end = ics_shift(start.at.instant, seconds{days * 86400});
  if (days != 0) {
    const LocalResolution r = start.zone.resolve(held(start.wall + std::chrono::days{days}));
    if (r.kind != LocalResolution::Kind::Nonexistent) end = r.earlier;
  }
  end = ics_shift(end, seconds{exact});
  return std::chrono::duration_cast<Nanos>(end - start.at.instant);
}

SysTime ics_instant_of_utc(LocalSeconds wall) { return SysTime{held(wall).time_since_epoch()}; }

Nanos ics_span(const IcsTime& from, const IcsTime& to) {
  // Seconds since the epoch as written: the wall-clock time less the offset of its zone (taken at
  // the held instant, for a time beyond the range).
  auto written = [](const IcsTime& t) {
    return t.wall.time_since_epoch().count() - t.zone.offset_at(t.at.instant);
  };
  const std::int64_t longest = (kIcsLatest - kIcsEarliest).count();
  return seconds{std::clamp(written(to) - written(from), -longest, longest)};
}

SysTime ics_shift(SysTime t, Nanos d) {
  return as_instant(static_cast<__int128>(t.time_since_epoch().count()) + d.count());
}

}  // namespace quorvel::calendar
