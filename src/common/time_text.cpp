#include "common/time_text.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace quorvel {
namespace {

using namespace std::chrono;

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string format_offset(std::int32_t offset_s, ZeroOffset zero) {
  // Offsets are written to the minute, rounded to the nearest one.
  int minutes = static_cast<int>((offset_s >= 0 ? offset_s + 30 : offset_s - 30) / 60);
  if (minutes == 0) return zero == ZeroOffset::Z ? "Z" : "+00:00";
  char sign = minutes < 0 ? '-' : '+';
  int m = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

}  // namespace

std::string format_rfc3339(const DateTime& t, ZeroOffset zero) {
  auto local = t.local();
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<Nanos> tod{local - day};
  auto ns = tod.subseconds().count();
  std::string fraction;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      fraction = fmt::format(".{:06}", ns / 1'000);
    } else {
      fraction = fmt::format(".{:09}", ns);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), fraction,
                     format_offset(t.offset_s, zero));
}

Result<DateTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return failf("invalid RFC 3339 time: \"{}\"", s); };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return bad();
  }
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return bad();
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  std::int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // sys_time<nanoseconds> spans the years 1678 to 2261.
  if (y < 1678 || y > 2261) return bad();
  auto local = local_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  SysTime instant{local.time_since_epoch() - seconds{offset} + Nanos{nanos}};
  return DateTime{instant, offset};
}

year_month_day local_date(const DateTime& t) { return year_month_day{floor<days>(t.local())}; }

std::string format_date(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

Result<year_month_day> parse_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return failf("invalid date: \"{}\"", s);
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return failf("invalid date: \"{}\"", s);
  return ymd;
}

std::int32_t system_offset_at(SysTime instant) {
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(instant).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

DateTime to_system_local(SysTime instant) { return DateTime{instant, system_offset_at(instant)}; }

}  // namespace quorvel
