#include "commands/time_args.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/unicode_text.h"

namespace quorvel::commands {

namespace {

using namespace std::chrono;

enum class Fault { TooShort, Invalid, OutOfRange, TooLong };

std::unexpected<Error> refuse(Fault fault) {
  switch (fault) {
    case Fault::TooShort: return fail("premature end of input");
    case Fault::Invalid: return fail("input contains invalid characters");
    case Fault::OutOfRange: return fail("input is out of range");
    case Fault::TooLong: break;
  }
  return fail("trailing input");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the text from left to right; each step answers the fault at the first place it finds one.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // From `min` to `max` digits.
  std::expected<std::int64_t, Fault> number(std::size_t min, std::size_t max) {
    if (s_.size() < min) return std::unexpected(Fault::TooShort);
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s_.size() && i < max; ++i) {
      if (!is_digit(s_[i])) {
        if (i < min) return std::unexpected(Fault::Invalid);
        break;
      }
      if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::unexpected(Fault::OutOfRange);
      n = n * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(i);
    return n;
  }

  std::expected<void, Fault> literal(char c) {
    if (s_.empty()) return std::unexpected(Fault::TooShort);
    if (s_.front() != c) return std::unexpected(Fault::Invalid);
    s_.remove_prefix(1);
    return {};
  }

  void skip_white_space() {
    while (auto cp = first_code_point(s_)) {
      if (!is_white_space(cp->value)) break;
      s_.remove_prefix(cp->size);
    }
  }

  bool starts_with(std::string_view p) const { return s_.starts_with(p); }
  void skip(std::size_t n) { s_.remove_prefix(n); }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }
  char at(std::size_t i) const { return s_[i]; }

 private:
  std::string_view s_;
};

#define SCAN(decl, expr)              \
  auto QUORVEL_CONCAT(scan_, __LINE__) = (expr); \
  if (!QUORVEL_CONCAT(scan_, __LINE__)) return refuse(QUORVEL_CONCAT(scan_, __LINE__).error()); \
  decl = *QUORVEL_CONCAT(scan_, __LINE__)
#define SCAN_VOID(expr)                                   \
  do {                                                    \
    auto scan_void_ = (expr);                             \
    if (!scan_void_) return refuse(scan_void_.error());   \
  } while (0)

// "+hh:mm", "-hh:mm" (also with U+2212 MINUS SIGN), "Z" or "z"; the minutes field checks its
// range while it is read.
std::expected<std::int32_t, Fault> scan_offset(Scanner& s) {
  if (s.starts_with("Z") || s.starts_with("z")) {
    s.skip(1);
    return 0;
  }
  bool negative = false;
  if (s.empty()) return std::unexpected(Fault::TooShort);
  if (s.starts_with("+")) {
    s.skip(1);
  } else if (s.starts_with("-")) {
    negative = true;
    s.skip(1);
  } else if (s.starts_with("\xE2\x88\x92")) {
    negative = true;
    s.skip(3);
  } else {
    return std::unexpected(Fault::Invalid);
  }
  if (s.size() < 2) return std::unexpected(Fault::TooShort);
  if (!is_digit(s.at(0)) || !is_digit(s.at(1))) return std::unexpected(Fault::Invalid);
  const int hours = (s.at(0) - '0') * 10 + (s.at(1) - '0');
  s.skip(2);
  if (auto colon = s.literal(':'); !colon) return std::unexpected(colon.error());
  if (s.size() < 2) return std::unexpected(Fault::TooShort);
  const char m1 = s.at(0);
  const char m2 = s.at(1);
  if (!is_digit(m2) || !is_digit(m1)) return std::unexpected(Fault::Invalid);
  if (m1 > '5') return std::unexpected(Fault::OutOfRange);
  const int minutes = (m1 - '0') * 10 + (m2 - '0');
  s.skip(2);
  const std::int32_t seconds = hours * 3600 + minutes * 60;
  return negative ? -seconds : seconds;
}

bool valid_day(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  return year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

}  // namespace

Result<DateTime> parse_time_arg(std::string_view text) {
  // Date, separator and time with seconds take 19 characters before the offset; a shorter text is
  // premature whatever it holds, so a time without seconds reads as cut short.
  if (text.size() < 19) return refuse(Fault::TooShort);
  Scanner s(text);
  SCAN(const std::int64_t y, s.number(4, 4));
  SCAN_VOID(s.literal('-'));
  SCAN(const std::int64_t mo, s.number(2, 2));
  SCAN_VOID(s.literal('-'));
  SCAN(const std::int64_t d, s.number(2, 2));
  if (s.empty()) return refuse(Fault::TooShort);
  if (s.starts_with("T") || s.starts_with("t") || s.starts_with(" ")) {
    s.skip(1);
  } else {
    return refuse(Fault::Invalid);
  }
  SCAN(const std::int64_t h, s.number(2, 2));
  SCAN_VOID(s.literal(':'));
  SCAN(const std::int64_t mi, s.number(2, 2));
  SCAN_VOID(s.literal(':'));
  SCAN(const std::int64_t se, s.number(2, 2));
  std::int64_t nanos = 0;
  if (s.starts_with(".")) {
    s.skip(1);
    const std::size_t before = s.size();
    SCAN(const std::int64_t fraction, s.number(1, 9));
    static constexpr std::int64_t kScale[] = {0, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                              10'000, 1'000, 100, 10, 1};
    nanos = fraction * kScale[before - s.size()];
    // Digits past the ninth are read and dropped.
    while (!s.empty() && is_digit(s.at(0))) s.skip(1);
  }
  SCAN(const std::int32_t offset, scan_offset(s));
  if (!s.empty()) return refuse(Fault::TooLong);

  constexpr std::int32_t kMaxOffset = (23 * 60 + 59) * 60;
  if (!valid_day(y, mo, d) || h > 23 || mi > 59 || se > 60 || offset > kMaxOffset || offset < -kMaxOffset) {
    return refuse(Fault::OutOfRange);
  }
  // The instants this program can hold run from 1678 to 2261.
  if (y < 1678 || y > 2261) return refuse(Fault::OutOfRange);
  const local_days date{year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                                       day{static_cast<unsigned>(d)}}};
  // A leap second (:60) is the last second of its minute, one second long.
  const auto local = date + hours{h} + minutes{mi} + seconds{se} + Nanos{nanos};
  const SysTime instant{local.time_since_epoch() - seconds{offset}};
  return to_system_local(instant);
}

Result<LocalDate> parse_day_arg(std::string_view text) {
  Scanner s(text);
  s.skip_white_space();
  std::int64_t y = 0;
  if (s.starts_with("-") || s.starts_with("+")) {
    const bool negative = s.starts_with("-");
    s.skip(1);
    SCAN(const std::int64_t magnitude, s.number(1, std::numeric_limits<std::size_t>::max()));
    y = negative ? -magnitude : magnitude;
  } else {
    SCAN(y, s.number(1, 4));
  }
  SCAN_VOID(s.literal('-'));
  s.skip_white_space();
  SCAN(const std::int64_t mo, s.number(1, 2));
  SCAN_VOID(s.literal('-'));
  s.skip_white_space();
  SCAN(const std::int64_t d, s.number(1, 2));
  if (!s.empty()) return refuse(Fault::TooLong);
  if (y < -32767 || y > 32767 || !valid_day(y, mo, d)) return refuse(Fault::OutOfRange);
  return LocalDate{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
}

}  // namespace quorvel::commands
