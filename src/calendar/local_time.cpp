#include "calendar/local_time.h"

#include <date/tz.h>

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

LocalResolution resolve_named(const date::time_zone& tz, LocalSeconds wall) {
  if (wall < LocalSeconds{} - days{365 * 290} || wall > LocalSeconds{} + days{365 * 290}) {
    return LocalResolution{};  // outside what SysTime holds
  }
  const date::local_seconds local{wall.time_since_epoch()};
  const date::local_info info = tz.get_info(local);
  LocalResolution r;
  auto instant = [&](const date::sys_info& s) {
    return SysTime{duration_cast<Nanos>(wall.time_since_epoch() - s.offset)};
  };
  switch (info.result) {
    case date::local_info::unique:
      r.kind = LocalResolution::Kind::Unique;
      r.earlier = r.later = instant(info.first);
      break;
    case date::local_info::ambiguous:
      r.kind = LocalResolution::Kind::Ambiguous;
      r.earlier = instant(info.first);
      r.later = instant(info.second);
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

Result<Zone> Zone::named(std::string_view name) {
  try {
    return Zone(date::locate_zone(name));
  } catch (const std::exception&) {
    return failf("unknown time zone: {}", name);
  }
}

std::int32_t Zone::offset_at(SysTime instant) const {
  if (!tz_) return system_offset_at(instant);
  const auto info = tz_->get_info(date::sys_seconds{floor<seconds>(instant).time_since_epoch()});
  return static_cast<std::int32_t>(info.offset.count());
}

LocalResolution Zone::resolve(LocalSeconds wall) const {
  return tz_ ? resolve_named(*tz_, wall) : resolve_local_time(wall, system_offset_at);
}

Result<DateTime> Zone::earliest(LocalSeconds wall) const {
  const LocalResolution r = resolve(wall);
  if (r.kind == LocalResolution::Kind::Nonexistent) {
    return failf("{} does not exist in the local time zone",
                 format_date(year_month_day{floor<days>(wall)}));
  }
  return at(r.earlier);
}

Result<DayWindow> day_window_utc(LocalDate date, const Zone& zone) {
  const LocalResolution r = zone.resolve(local_days{date});
  if (r.kind == LocalResolution::Kind::Nonexistent) return failf("invalid day start for {}", format_date(date));
  const DateTime start = zone.at(r.earlier);
  return DayWindow{start, zone.at(start.instant + hours{24})};
}

std::int64_t days_between(LocalDate from, LocalDate to) {
  return (sys_days{to} - sys_days{from}).count();
}

}  // namespace quorvel::calendar
