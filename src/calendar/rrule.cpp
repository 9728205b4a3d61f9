#include "calendar/rrule.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "calendar/ics_reader.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

constexpr int kLastYear = 9999;
constexpr std::array<std::string_view, 7> kWeekdays = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// ---- reading ---------------------------------------------------------------------------------

Result<std::int64_t> read_number(std::string_view text, bool signed_allowed) {
  std::string_view digits = text;
  bool negative = false;
  if (signed_allowed && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return failf("{} is not a number", text);
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return negative ? -value : value;
}

template <typename F>
Result<void> each_item(std::string_view list, F&& f) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = list.find(',', pos);
    TRY_VOID(f(list.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
    if (comma == std::string_view::npos) return {};
    pos = comma + 1;
  }
}

// A list of whole numbers from `low` to `high`, zero left out when `nonzero`.
Result<std::vector<int>> read_list(std::string_view name, std::string_view list, int low, int high, bool nonzero) {
  std::vector<int> out;
  TRY_VOID(each_item(list, [&](std::string_view item) -> Result<void> {
    TRY(std::int64_t n, read_number(item, low < 0));
    if (n < low || n > high || (nonzero && n == 0)) return failf("{} value {} is out of range", name, item);
    out.push_back(static_cast<int>(n));
    return {};
  }));
  return out;
}

std::optional<int> weekday_code(std::string_view text) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
    if (ascii_iequal(text, kWeekdays[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

Result<LocalSeconds> read_wall(std::string_view text) {
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto number = [](std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  };
  if (text.size() < 8 || !digits(text.substr(0, 8))) return fail("UNTIL is not a date or date-time");
  const year_month_day date{year{number(text.substr(0, 4))}, month{static_cast<unsigned>(number(text.substr(4, 2)))},
                            day{static_cast<unsigned>(number(text.substr(6, 2)))}};
  if (!date.ok()) return fail("UNTIL is not a real date");
  LocalSeconds wall = local_days{date};
  if (text.size() == 8) return wall;
  if (text.size() != 15 || text[8] != 'T' || !digits(text.substr(9))) return fail("UNTIL is not a date or date-time");
  const int h = number(text.substr(9, 2)), m = number(text.substr(11, 2)), s = number(text.substr(13, 2));
  if (h > 23 || m > 59 || s > 59) return fail("UNTIL is not a real time of day");
  return wall + hours{h} + minutes{m} + seconds{s};
}

Result<RRule::Until> read_until(std::string_view text) {
  RRule::Until until;
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    until.kind = RRule::Until::Kind::Utc;
    text.remove_suffix(1);
    if (text.size() != 15) return fail("UNTIL is not a date or date-time");
  } else {
    until.kind = text.size() == 8 ? RRule::Until::Kind::Date : RRule::Until::Kind::Floating;
  }
  TRY(until.wall, read_wall(text));
  return until;
}

Result<void> read_part(RRule& rule, std::string_view name, std::string_view value, bool& has_freq) {
  auto is = [&](std::string_view wanted) { return ascii_iequal(name, wanted); };
  if (is("FREQ")) {
    constexpr std::array<std::string_view, 7> kNames = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY",
                                                         "HOURLY", "MINUTELY", "SECONDLY"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (ascii_iequal(value, kNames[i])) {
        rule.freq = static_cast<Frequency>(i);
        has_freq = true;
        return {};
      }
    }
    return failf("unknown FREQ {}", value);
  }
  if (is("INTERVAL")) {
    TRY(std::int64_t n, read_number(value, false));
    if (n < 1 || n > 1'000'000) return failf("INTERVAL value {} is out of range", value);
    rule.interval = static_cast<int>(n);
    return {};
  }
  if (is("COUNT")) {
    TRY(std::int64_t n, read_number(value, false));
    if (n < 1) return fail("COUNT must be at least 1");
    rule.count = static_cast<std::uint64_t>(n);
    return {};
  }
  if (is("UNTIL")) {
    TRY(rule.until, read_until(value));
    return {};
  }
  if (is("WKST")) {
    auto day = weekday_code(value);
    if (!day) return failf("unknown WKST {}", value);
    rule.week_start = *day;
    return {};
  }
  if (is("BYDAY")) {
    return each_item(value, [&](std::string_view item) -> Result<void> {
      if (item.size() < 2) return failf("BYDAY value {} is not a weekday", item);
      auto day = weekday_code(item.substr(item.size() - 2));
      if (!day) return failf("BYDAY value {} is not a weekday", item);
      int n = 0;
      if (item.size() > 2) {
        TRY(std::int64_t ordinal, read_number(item.substr(0, item.size() - 2), true));
        if (ordinal == 0 || ordinal < -53 || ordinal > 53) return failf("BYDAY value {} is out of range", item);
        n = static_cast<int>(ordinal);
      }
      rule.by_day.push_back(RRule::Weekday{*day, n});
      return {};
    });
  }
  struct List {
    std::string_view name;
    std::vector<int> RRule::*member;
    int low, high;
    bool nonzero;
  };
  static constexpr List kLists[] = {
      {"BYSECOND", &RRule::by_second, 0, 59, false},       {"BYMINUTE", &RRule::by_minute, 0, 59, false},
      {"BYHOUR", &RRule::by_hour, 0, 23, false},           {"BYMONTHDAY", &RRule::by_month_day, -31, 31, true},
      {"BYYEARDAY", &RRule::by_year_day, -366, 366, true}, {"BYWEEKNO", &RRule::by_week_no, -53, 53, true},
      {"BYMONTH", &RRule::by_month, 1, 12, false},         {"BYSETPOS", &RRule::by_set_pos, -366, 366, true},
  };
  for (const auto& list : kLists) {
    if (is(list.name)) {
      TRY(rule.*list.member, read_list(list.name, value, list.low, list.high, list.nonzero));
      return {};
    }
  }
  return failf("unknown rule part {}", name);
}

// ---- expanding -------------------------------------------------------------------------------

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

std::int64_t day_number(int y, int m, int d) {
  return sys_days{year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}}
      .time_since_epoch()
      .count();
}
year_month_day civil(std::int64_t day_no) { return year_month_day{sys_days{days{day_no}}}; }
int weekday_of(std::int64_t day_no) { return static_cast<int>(weekday{sys_days{days{day_no}}}.iso_encoding()) - 1; }
bool is_leap(int y) { return year{y}.is_leap(); }
int month_length(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A set of small numbers from `low` to `low` + 732, kept both as flags and as the sorted values.
struct NumberSet {
  std::vector<int> values;
  std::bitset<733> flags;
  int low = 0;

  NumberSet() = default;
  NumberSet(const std::vector<int>& items, int low_, int high) : low(low_) {
    if (items.empty()) return;
    for (int v : items) flags.set(static_cast<std::size_t>(v - low));
    for (int v = low; v <= high; ++v) {
      if (flags.test(static_cast<std::size_t>(v - low))) values.push_back(v);
    }
  }
  bool empty() const { return values.empty(); }
  bool has(int v) const {
    const int i = v - low;
    return i >= 0 && i < static_cast<int>(flags.size()) && flags.test(static_cast<std::size_t>(i));
  }
};

// The rule's parts as the expansion uses them, with what DTSTART fills in.
struct Parts {
  Frequency freq;
  std::int64_t interval;
  int wkst;
  NumberSet month, week_no, year_day, month_day, nmonth_day, weekday, hour, minute, second;
  std::vector<std::pair<int, int>> nweekday;
  std::vector<int> set_pos;
  std::vector<int> timeset;  // seconds of the day, for rules coarser than HOURLY
};

// Keeps the values of a sub-daily rule's own unit that its INTERVAL reaches from DTSTART's.
std::vector<int> reachable(const std::vector<int>& values, int start, std::int64_t interval, int base) {
  const std::int64_t step = std::gcd(interval, static_cast<std::int64_t>(base));
  std::vector<int> out;
  for (int v : values) {
    if (step == 1 || floor_mod(v - start, step) == 0) out.push_back(v);
  }
  return out;
}

Parts make_parts(const RRule& rule, LocalSeconds start) {
  const std::int64_t start_day = floor<days>(start).time_since_epoch().count();
  const year_month_day ymd = civil(start_day);
  const hh_mm_ss time{start - floor<days>(start)};
  const int m0 = static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int d0 = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int h0 = static_cast<int>(time.hours().count());
  const int mi0 = static_cast<int>(time.minutes().count());
  const int s0 = static_cast<int>(time.seconds().count());

  Parts p;
  p.freq = rule.freq;
  p.interval = rule.interval;
  p.wkst = rule.week_start;
  std::vector<int> by_month = rule.by_month, by_month_day = rule.by_month_day;
  std::vector<int> plain_days;
  for (const auto& d : rule.by_day) {
    if (d.n == 0 || rule.freq > Frequency::Monthly) {
      plain_days.push_back(d.day);
    } else {
      p.nweekday.emplace_back(d.day, d.n);
    }
  }
  const bool no_day_parts =
      rule.by_week_no.empty() && rule.by_year_day.empty() && rule.by_month_day.empty() && rule.by_day.empty();
  if (no_day_parts) {
    if (rule.freq == Frequency::Yearly) {
      if (by_month.empty()) by_month = {m0};
      by_month_day = {d0};
    } else if (rule.freq == Frequency::Monthly) {
      by_month_day = {d0};
    } else if (rule.freq == Frequency::Weekly) {
      plain_days = {static_cast<int>(weekday_of(start_day))};
    }
  } else if (rule.freq == Frequency::Yearly && rule.by_week_no.empty() && rule.by_year_day.empty()) {
    // RFC 5545 takes what a rule leaves out from DTSTART: month days alone fall in its month.
    if (!rule.by_month_day.empty() && by_month.empty()) by_month = {m0};
  } else if (rule.freq == Frequency::Yearly && !rule.by_week_no.empty() && rule.by_day.empty() &&
             rule.by_year_day.empty() && rule.by_month_day.empty()) {
    // ... and week numbers alone keep its weekday.
    plain_days = {static_cast<int>(weekday_of(start_day))};
  }
  std::vector<int> positive_days, negative_days;
  for (int d : by_month_day) (d > 0 ? positive_days : negative_days).push_back(d > 0 ? d : -d);

  p.month = NumberSet(by_month, 1, 12);
  p.week_no = NumberSet(rule.by_week_no, -53, 53);
  p.year_day = NumberSet(rule.by_year_day, -366, 366);
  p.month_day = NumberSet(positive_days, 1, 31);
  p.nmonth_day = NumberSet(negative_days, 1, 31);
  p.weekday = NumberSet(plain_days, 0, 6);
  p.set_pos = rule.by_set_pos;

  auto unit = [&](const std::vector<int>& given, Frequency own, int from_start, int base) {
    if (given.empty()) return rule.freq < own ? std::vector<int>{from_start} : std::vector<int>{};
    if (rule.freq == own) return reachable(given, from_start, rule.interval, base);
    return given;
  };
  p.hour = NumberSet(unit(rule.by_hour, Frequency::Hourly, h0, 24), 0, 23);
  p.minute = NumberSet(unit(rule.by_minute, Frequency::Minutely, mi0, 60), 0, 59);
  p.second = NumberSet(unit(rule.by_second, Frequency::Secondly, s0, 60), 0, 59);
  if (rule.freq < Frequency::Hourly) {
    for (int h : p.hour.values) {
      for (int m : p.minute.values) {
        for (int s : p.second.values) p.timeset.push_back(h * 3600 + m * 60 + s);
      }
    }
  }
  return p;
}

// What one year looks like to the filters: for each day index from 1 January (and 7 days into
// the next year, for weeks that cross it) its month, day of the month from either end, weekday,
// and whether the rule's week numbers and numbered weekdays hold it.
class YearInfo {
 public:
  explicit YearInfo(const Parts& parts) : p_(parts) {}

  void rebuild(int year, int month) {
    if (year != year_) {
      year_len_ = is_leap(year) ? 366 : 365;
      next_year_len_ = is_leap(year + 1) ? 366 : 365;
      year_day_no_ = day_number(year, 1, 1);
      year_weekday_ = weekday_of(year_day_no_);
      int i = 0;
      month_start_[0] = 0;
      for (int m = 1; m <= 12; ++m) {
        const int len = month_length(year, m);
        for (int d = 1; d <= len; ++d, ++i) {
          month_of_[i] = static_cast<std::int8_t>(m);
          month_day_[i] = static_cast<std::int8_t>(d);
          nmonth_day_[i] = static_cast<std::int8_t>(d - len - 1);
        }
        month_start_[m] = i;
      }
      for (int d = 1; i < year_len_ + 7; ++d, ++i) {
        month_of_[i] = 1;
        month_day_[i] = static_cast<std::int8_t>(d);
        nmonth_day_[i] = static_cast<std::int8_t>(d - 32);
      }
      build_week_numbers(year);
    }
    if (!p_.nweekday.empty() && (month != month_ || year != year_)) build_numbered_weekdays(month);
    year_ = year;
    month_ = month;
  }

  int year_len() const { return year_len_; }
  int next_year_len() const { return next_year_len_; }
  std::int64_t year_day_no() const { return year_day_no_; }
  int weekday(int i) const { return (year_weekday_ + i) % 7; }
  int month_start(int m) const { return month_start_[m - 1]; }
  int month_end(int m) const { return month_start_[m]; }

  // Whether day index `i` of the period survives the rule's day filters.
  bool kept(int i) const {
    const auto u = static_cast<std::size_t>(i);
    if (!p_.month.empty() && !p_.month.has(month_of_[u])) return false;
    if (!week_numbers_.empty() && !week_numbers_[u]) return false;
    if (!p_.weekday.empty() && !p_.weekday.has(weekday(i))) return false;
    if (!numbered_weekdays_.empty() && (u >= numbered_weekdays_.size() || !numbered_weekdays_[u])) return false;
    if ((!p_.month_day.empty() || !p_.nmonth_day.empty()) && !p_.month_day.has(month_day_[u]) &&
        !p_.nmonth_day.has(-nmonth_day_[u])) {
      return false;
    }
    if (!p_.year_day.empty()) {
      if (i < year_len_) return p_.year_day.has(i + 1) || p_.year_day.has(i - year_len_);
      return p_.year_day.has(i + 1 - year_len_) || p_.year_day.has(i - year_len_ - next_year_len_);
    }
    return true;
  }

 private:
  // ISO 8601 week numbers counted with the rule's WKST; week 1 is the first with four days of
  // the year.
  void build_week_numbers(int year) {
    week_numbers_.clear();
    if (p_.week_no.empty()) return;
    week_numbers_.assign(static_cast<std::size_t>(year_len_ + 7), false);
    const int wkst = p_.wkst;
    int no1wkst = (7 - year_weekday_ + wkst) % 7;
    const int first_wkst = no1wkst;
    int week_year_len;
    if (no1wkst >= 4) {
      no1wkst = 0;
      week_year_len = year_len_ + (year_weekday_ - wkst + 7) % 7;
    } else {
      week_year_len = year_len_ - no1wkst;
    }
    const int weeks = week_year_len / 7 + (week_year_len % 7) / 4;
    auto mark_week = [&](int i) {
      for (int j = 0; j < 7; ++j) {
        week_numbers_[static_cast<std::size_t>(i)] = true;
        ++i;
        if (weekday(i) == wkst) break;
      }
    };
    for (int n : p_.week_no.values) {
      if (n < 0) n += weeks + 1;
      if (n <= 0 || n > weeks) continue;
      int i;
      if (n > 1) {
        i = no1wkst + (n - 1) * 7;
        if (no1wkst != first_wkst) i -= 7 - first_wkst;
      } else {
        i = no1wkst;
      }
      mark_week(i);
    }
    if (p_.week_no.has(1)) {
      // Week 1 of the next year may begin in this one.
      int i = no1wkst + weeks * 7;
      if (no1wkst != first_wkst) i -= 7 - first_wkst;
      if (i < year_len_) mark_week(i);
    }
    if (no1wkst != 0) {
      // The days before week 1 belong to the last week of the year before.
      int last_weeks;
      if (!p_.week_no.has(-1)) {
        const int last_weekday = weekday_of(day_number(year - 1, 1, 1));
        int last_no1wkst = (7 - last_weekday + wkst) % 7;
        const int last_len = is_leap(year - 1) ? 366 : 365;
        if (last_no1wkst >= 4) {
          last_no1wkst = 0;
          last_weeks = 52 + (last_len + (last_weekday - wkst + 7) % 7) % 7 / 4;
        } else {
          last_weeks = 52 + (year_len_ - no1wkst) % 7 / 4;
        }
      } else {
        last_weeks = -1;
      }
      if (p_.week_no.has(last_weeks)) {
        for (int i = 0; i < no1wkst; ++i) week_numbers_[static_cast<std::size_t>(i)] = true;
      }
    }
  }

  // The days that numbered BYDAY entries name ("2TU", "-1FR") in the month or the year.
  void build_numbered_weekdays(int month) {
    numbered_weekdays_.clear();
    std::vector<std::pair<int, int>> ranges;
    if (p_.freq == Frequency::Yearly) {
      if (!p_.month.empty()) {
        for (int m : p_.month.values) ranges.emplace_back(month_start(m), month_end(m));
      } else {
        ranges.emplace_back(0, year_len_);
      }
    } else if (p_.freq == Frequency::Monthly) {
      ranges.emplace_back(month_start(month), month_end(month));
    }
    if (ranges.empty()) return;
    numbered_weekdays_.assign(static_cast<std::size_t>(year_len_), false);
    for (auto [first, last] : ranges) {
      --last;
      for (auto [wday, n] : p_.nweekday) {
        int i;
        if (n < 0) {
          i = last + (n + 1) * 7;
          i -= (weekday(i) - wday + 7) % 7;
        } else {
          i = first + (n - 1) * 7;
          i += (7 - weekday(i) + wday) % 7;
        }
        if (first <= i && i <= last) numbered_weekdays_[static_cast<std::size_t>(i)] = true;
      }
    }
  }

  const Parts& p_;
  int year_ = std::numeric_limits<int>::min();
  int month_ = 0;
  int year_len_ = 365, next_year_len_ = 365;
  std::int64_t year_day_no_ = 0;
  int year_weekday_ = 0;
  // 366 days and a week into the next year.
  std::array<std::int8_t, 373> month_of_{}, month_day_{}, nmonth_day_{};
  std::array<int, 13> month_start_{};
  std::vector<bool> week_numbers_, numbered_weekdays_;
};

// The walk through the rule's periods, as dateutil walks them.
class Walk {
 public:
  Walk(const Parts& parts, LocalSeconds start, std::uint64_t& steps) : p_(parts), info_(parts), steps_(steps) {
    start_ = start;
    const std::int64_t day_no = floor<days>(start).time_since_epoch().count();
    set_day(day_no);
    const hh_mm_ss time{start - floor<days>(start)};
    hour_ = static_cast<int>(time.hours().count());
    minute_ = static_cast<int>(time.minutes().count());
    second_ = static_cast<int>(time.seconds().count());
    weekday_ = weekday_of(day_no);
    info_.rebuild(year_, month_);
  }

  // Moves to the period that holds `from`, keeping the rule's phase; earlier periods are
  // skipped. Only for rules without COUNT.
  void skip_to(LocalSeconds from) {
    if (from <= start_) return;
    const std::int64_t from_day = floor<days>(from).time_since_epoch().count();
    const std::int64_t start_day = floor<days>(start_).time_since_epoch().count();
    const std::int64_t n = p_.interval;
    switch (p_.freq) {
      case Frequency::Yearly: {
        const int target = static_cast<int>(civil(from_day).year());
        const std::int64_t k = (target - year_) / n;
        if (k > 0) {
          year_ += static_cast<int>(k * n);
          info_.rebuild(year_, month_);
        }
        return;
      }
      case Frequency::Monthly: {
        const year_month_day t = civil(from_day);
        const std::int64_t target = static_cast<int>(t.year()) * 12LL + static_cast<unsigned>(t.month()) - 1;
        const std::int64_t here = year_ * 12LL + month_ - 1;
        const std::int64_t k = (target - here) / n;
        if (k > 0) {
          const std::int64_t index = here + k * n;
          year_ = static_cast<int>(index / 12);
          month_ = static_cast<int>(index % 12) + 1;
          day_ = 1;
          info_.rebuild(year_, month_);
        }
        return;
      }
      case Frequency::Weekly: {
        const std::int64_t first = start_day - (weekday_of(start_day) - p_.wkst + 7) % 7;
        const std::int64_t target = from_day - (weekday_of(from_day) - p_.wkst + 7) % 7;
        const std::int64_t k = (target - first) / 7 / n;
        if (k > 0) {
          move_to_day(first + k * n * 7);
          weekday_ = p_.wkst;
        }
        return;
      }
      case Frequency::Daily: {
        const std::int64_t k = (from_day - start_day) / n;
        if (k > 0) move_to_day(start_day + k * n);
        return;
      }
      case Frequency::Hourly:
      case Frequency::Minutely:
      case Frequency::Secondly: {
        const std::int64_t unit = p_.freq == Frequency::Hourly ? 3600 : p_.freq == Frequency::Minutely ? 60 : 1;
        const std::int64_t at = floor_div(start_.time_since_epoch().count(), unit);
        const std::int64_t k = (floor_div(from.time_since_epoch().count(), unit) - at) / n;
        if (k <= 0) return;
        const std::int64_t s = (at + k * n) * unit;
        move_to_day(floor_div(s, 86400));
        const std::int64_t in_day = floor_mod(s, 86400);
        hour_ = static_cast<int>(in_day / 3600);
        if (p_.freq != Frequency::Hourly) minute_ = static_cast<int>(in_day / 60 % 60);
        if (p_.freq == Frequency::Secondly) second_ = static_cast<int>(in_day % 60);
        return;
      }
    }
  }

  Expansion run(std::optional<std::uint64_t> count, LocalSeconds last, const std::function<bool(LocalSeconds)>& emit) {
    std::vector<int> times = first_times();
    std::vector<int> kept;
    std::vector<LocalSeconds> found;
    while (true) {
      if (!spend(1)) return Expansion::OutOfSteps;
      if (period_start() > last) return Expansion::Ended;
      // The days of the period and the filters.
      int begin, end;
      day_range(begin, end);
      if (!spend(static_cast<std::uint64_t>(end - begin))) return Expansion::OutOfSteps;
      kept.clear();
      for (int i = begin; i < end; ++i) {
        if (info_.kept(i)) kept.push_back(i);
      }
      const bool filtered = static_cast<int>(kept.size()) != end - begin;

      // Each time of the period, in order, until the caller has enough or the rule ends.
      enum class Given { Next, RuleEnded, CallerStopped };
      auto give = [&](LocalSeconds at) {
        if (at > last) return Given::RuleEnded;
        if (at < start_) return Given::Next;
        if (count) {
          if (*count == 0) return Given::RuleEnded;
          --*count;
        }
        return emit(at) ? Given::Next : Given::CallerStopped;
      };
      auto ended = [](Given g) { return g == Given::RuleEnded ? Expansion::Ended : Expansion::Stopped; };
      if (!p_.set_pos.empty() && !times.empty()) {
        found.clear();
        const auto n_times = static_cast<std::int64_t>(times.size());
        const auto n_days = static_cast<std::int64_t>(kept.size());
        for (int pos : p_.set_pos) {
          const std::int64_t p = pos < 0 ? pos : pos - 1;
          const std::int64_t day_pos = floor_div(p, n_times);
          const std::int64_t index = day_pos < 0 ? n_days + day_pos : day_pos;
          if (index < 0 || index >= n_days) continue;
          const LocalSeconds at =
              wall_of(kept[static_cast<std::size_t>(index)], times[static_cast<std::size_t>(floor_mod(p, n_times))]);
          if (std::find(found.begin(), found.end(), at) == found.end()) found.push_back(at);
        }
        std::sort(found.begin(), found.end());
        for (LocalSeconds at : found) {
          if (const Given g = give(at); g != Given::Next) return ended(g);
        }
      } else {
        for (int i : kept) {
          if (!spend(times.size())) return Expansion::OutOfSteps;
          for (int t : times) {
            if (const Given g = give(wall_of(i, t)); g != Given::Next) return ended(g);
          }
        }
      }
      if (count && *count == 0) return Expansion::Ended;

      switch (advance(filtered, times)) {
        case Advance::Next: break;
        case Advance::End: return Expansion::Ended;
        case Advance::OutOfSteps: return Expansion::OutOfSteps;
      }
    }
  }

 private:
  enum class Advance { Next, End, OutOfSteps };

  bool spend(std::uint64_t n) {
    if (steps_ < n) {
      steps_ = 0;
      return false;
    }
    steps_ -= n;
    return true;
  }

  void set_day(std::int64_t day_no) {
    const year_month_day ymd = civil(day_no);
    year_ = static_cast<int>(ymd.year());
    month_ = static_cast<int>(static_cast<unsigned>(ymd.month()));
    day_ = static_cast<int>(static_cast<unsigned>(ymd.day()));
  }
  void move_to_day(std::int64_t day_no) {
    const int y = year_, m = month_;
    set_day(day_no);
    if (y != year_ || m != month_) info_.rebuild(year_, month_);
  }
  std::int64_t day_no() const { return day_number(year_, month_, day_); }

  LocalSeconds wall_of(int index, int second_of_day) const {
    return LocalSeconds{seconds{(info_.year_day_no() + index) * 86400 + second_of_day}};
  }

  // The earliest time the current period can hold.
  LocalSeconds period_start() const {
    switch (p_.freq) {
      case Frequency::Yearly: return LocalSeconds{seconds{day_number(year_, 1, 1) * 86400}};
      case Frequency::Monthly: return LocalSeconds{seconds{day_number(year_, month_, 1) * 86400}};
      case Frequency::Weekly:
      case Frequency::Daily: return LocalSeconds{seconds{day_no() * 86400}};
      case Frequency::Hourly: return LocalSeconds{seconds{day_no() * 86400 + hour_ * 3600}};
      case Frequency::Minutely: return LocalSeconds{seconds{day_no() * 86400 + hour_ * 3600 + minute_ * 60}};
      case Frequency::Secondly: break;
    }
    return LocalSeconds{seconds{day_no() * 86400 + hour_ * 3600 + minute_ * 60 + second_}};
  }

  void day_range(int& begin, int& end) const {
    switch (p_.freq) {
      case Frequency::Yearly:
        begin = 0;
        end = info_.year_len();
        return;
      case Frequency::Monthly:
        begin = info_.month_start(month_);
        end = info_.month_end(month_);
        return;
      case Frequency::Weekly: {
        int i = static_cast<int>(day_no() - info_.year_day_no());
        begin = i;
        for (int j = 0; j < 7; ++j) {
          ++i;
          if (info_.weekday(i) == p_.wkst) break;
        }
        end = i;
        return;
      }
      default:
        begin = static_cast<int>(day_no() - info_.year_day_no());
        end = begin + 1;
        return;
    }
  }

  std::vector<int> times_of(int hour, int minute, int second) const {
    std::vector<int> out;
    if (p_.freq == Frequency::Hourly) {
      for (int m : p_.minute.values) {
        for (int s : p_.second.values) out.push_back(hour * 3600 + m * 60 + s);
      }
    } else if (p_.freq == Frequency::Minutely) {
      for (int s : p_.second.values) out.push_back(hour * 3600 + minute * 60 + s);
    } else {
      out.push_back(hour * 3600 + minute * 60 + second);
    }
    return out;
  }

  std::vector<int> first_times() const {
    if (p_.freq < Frequency::Hourly) return p_.timeset;
    if ((!p_.hour.empty() && !p_.hour.has(hour_)) ||
        (p_.freq >= Frequency::Minutely && !p_.minute.empty() && !p_.minute.has(minute_)) ||
        (p_.freq >= Frequency::Secondly && !p_.second.empty() && !p_.second.has(second_))) {
      return {};
    }
    return times_of(hour_, minute_, second_);
  }

  // The next value of the rule's own unit after `value` (within `base`): the interval added, and
  // again until a value of `set` comes when the rule names some. The carry into the next unit
  // goes to `carry`; nothing when the steps run out, or when `set` is never reached (check_rrule
  // keeps such rules out).
  enum class Step { Done, OutOfSteps, Never };
  Step step_unit(int& value, const NumberSet& set, int base, std::int64_t& carry) {
    carry = 0;
    for (int i = 0; i < base; ++i) {
      if (!spend(1)) return Step::OutOfSteps;
      const std::int64_t next = value + p_.interval;
      carry += floor_div(next, base);
      value = static_cast<int>(floor_mod(next, base));
      if (set.empty() || set.has(value)) return Step::Done;
    }
    return Step::Never;
  }

  // Carries whole hours, or minutes, into the time of day and on into the day.
  void carry_hours(std::int64_t n, bool& fix_day) {
    const std::int64_t h = hour_ + n;
    hour_ = static_cast<int>(floor_mod(h, 24));
    if (floor_div(h, 24) != 0) {
      day_ += static_cast<int>(floor_div(h, 24));
      fix_day = true;
    }
  }
  void carry_minutes(std::int64_t n, bool& fix_day) {
    const std::int64_t m = minute_ + n;
    minute_ = static_cast<int>(floor_mod(m, 60));
    carry_hours(floor_div(m, 60), fix_day);
  }

  // Steps a MINUTELY or SECONDLY rule (its own unit in `value`) until the time of day is one the
  // rule allows, at most a day's worth of steps.
  Advance step_time(int& value, const NumberSet& set, std::int64_t units_a_day, bool& fix_day) {
    const std::int64_t rounds = units_a_day / std::gcd(p_.interval, units_a_day);
    for (std::int64_t j = 0; j < rounds; ++j) {
      std::int64_t carry;
      switch (step_unit(value, set, 60, carry)) {
        case Step::Done: break;
        case Step::OutOfSteps: return Advance::OutOfSteps;
        case Step::Never: return Advance::End;
      }
      if (p_.freq == Frequency::Minutely) {
        carry_hours(carry, fix_day);
      } else {
        carry_minutes(carry, fix_day);
      }
      // A MINUTELY rule's seconds come from its times of day, not from here.
      const bool time_kept = p_.freq == Frequency::Minutely || ((p_.minute.empty() || p_.minute.has(minute_)) &&
                                                                (p_.second.empty() || p_.second.has(second_)));
      if ((p_.hour.empty() || p_.hour.has(hour_)) && time_kept) return Advance::Next;
    }
    return Advance::End;
  }

  Advance advance(bool filtered, std::vector<int>& times) {
    bool fix_day = false;
    const std::int64_t n = p_.interval;
    switch (p_.freq) {
      case Frequency::Yearly:
        if (year_ + n > kLastYear) return Advance::End;
        year_ += static_cast<int>(n);
        info_.rebuild(year_, month_);
        return Advance::Next;
      case Frequency::Monthly: {
        const std::int64_t index = year_ * 12LL + month_ - 1 + n;
        if (index / 12 > kLastYear) return Advance::End;
        year_ = static_cast<int>(index / 12);
        month_ = static_cast<int>(index % 12) + 1;
        info_.rebuild(year_, month_);
        return Advance::Next;
      }
      case Frequency::Weekly:
        day_ += static_cast<int>(-((weekday_ - p_.wkst + 7) % 7) + n * 7);
        weekday_ = p_.wkst;
        fix_day = true;
        break;
      case Frequency::Daily:
        day_ += static_cast<int>(n);
        fix_day = true;
        break;
      case Frequency::Hourly: {
        if (filtered) hour_ += static_cast<int>((23 - hour_) / n * n);
        std::int64_t days_carry;
        switch (step_unit(hour_, p_.hour, 24, days_carry)) {
          case Step::Done: break;
          case Step::OutOfSteps: return Advance::OutOfSteps;
          case Step::Never: return Advance::End;
        }
        if (days_carry != 0) {
          day_ += static_cast<int>(days_carry);
          fix_day = true;
        }
        times = times_of(hour_, minute_, second_);
        break;
      }
      case Frequency::Minutely: {
        if (filtered) minute_ += static_cast<int>((1439 - (hour_ * 60 + minute_)) / n * n);
        if (const Advance a = step_time(minute_, p_.minute, 1440, fix_day); a != Advance::Next) return a;
        times = times_of(hour_, minute_, second_);
        break;
      }
      case Frequency::Secondly: {
        if (filtered) second_ += static_cast<int>((86399 - (hour_ * 3600 + minute_ * 60 + second_)) / n * n);
        if (const Advance a = step_time(second_, p_.second, 86400, fix_day); a != Advance::Next) return a;
        times = times_of(hour_, minute_, second_);
        break;
      }
    }
    if (fix_day && day_ > 28) {
      const std::int64_t day_no = day_number(year_, month_, 1) + day_ - 1;
      if (civil(day_no).year() > year{kLastYear}) return Advance::End;
      move_to_day(day_no);
    }
    return Advance::Next;
  }

  const Parts& p_;
  YearInfo info_;
  std::uint64_t& steps_;
  LocalSeconds start_{};
  int year_ = 0, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0, weekday_ = 0;
};

}  // namespace

Result<RRule> parse_rrule(std::string_view text) {
  RRule rule;
  bool has_freq = false;
  std::vector<std::string_view> seen;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t semi = text.find(';', pos);
    const std::string_view part = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    pos = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    // A ';' at the very end is written by some calendar programs.
    if (part.empty() && pos > text.size()) break;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == part.size()) {
      return failf("rule part {} is not of the form NAME=VALUE", part);
    }
    const std::string_view name = part.substr(0, eq);
    for (std::string_view earlier : seen) {
      if (ascii_iequal(earlier, name)) return failf("rule part {} is given twice", name);
    }
    seen.push_back(name);
    TRY_VOID(read_part(rule, name, part.substr(eq + 1), has_freq));
  }
  if (!has_freq) return fail("the rule has no FREQ");
  if (rule.count && rule.until) return fail("COUNT and UNTIL may not be given together");
  return rule;
}

Result<void> check_rrule(const RRule& rule, LocalSeconds start) {
  const bool numbered = std::any_of(rule.by_day.begin(), rule.by_day.end(), [](const auto& d) { return d.n != 0; });
  if (numbered && (rule.freq > Frequency::Monthly || !rule.by_week_no.empty())) {
    return fail("a numbered BYDAY needs a MONTHLY or YEARLY rule without BYWEEKNO");
  }
  const Parts parts = make_parts(rule, start);
  if (!rule.by_month_day.empty()) {
    // A day no allowed month has would be searched for until the year 9999.
    int longest = 0;
    for (int m = 1; m <= 12; ++m) {
      if (parts.month.empty() || parts.month.has(m)) longest = std::max(longest, m == 2 ? 29 : month_length(2001, m));
    }
    const bool reachable = std::any_of(rule.by_month_day.begin(), rule.by_month_day.end(),
                                       [&](int d) { return std::abs(d) <= longest; });
    if (!reachable) return fail("no month the rule allows has the days it asks for");
  }
  const auto unreached = [](const std::vector<int>& given, const NumberSet& kept) { return !given.empty() && kept.empty(); };
  if ((rule.freq == Frequency::Hourly && unreached(rule.by_hour, parts.hour)) ||
      (rule.freq == Frequency::Minutely && unreached(rule.by_minute, parts.minute)) ||
      (rule.freq == Frequency::Secondly && unreached(rule.by_second, parts.second))) {
    return fail("the INTERVAL never reaches the times of day the rule asks for");
  }
  return {};
}

Expansion expand_rrule(const RRule& rule, LocalSeconds start, LocalSeconds from, LocalSeconds last,
                       std::uint64_t& steps, const std::function<bool(LocalSeconds)>& emit) {
  const Parts parts = make_parts(rule, start);
  Walk walk(parts, start, steps);
  if (!rule.count) walk.skip_to(from);
  return walk.run(rule.count, last, emit);
}

}  // namespace quorvel::calendar
