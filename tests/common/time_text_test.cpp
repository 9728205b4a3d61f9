#include "common/time_text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono;

DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns, int offset_s) {
  auto local = local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return DateTime{SysTime{local.time_since_epoch() - seconds{offset_s} + nanoseconds{ns}}, offset_s};
}

TEST(TimeText, Formats) {
  struct Case {
    DateTime t;
    ZeroOffset zero;
    const char* text;
  };
  const Case cases[] = {
      {at(2025, 3, 7, 9, 15, 0, 0, 3600), ZeroOffset::Z, "2025-03-07T09:15:00+01:00"},
      {at(2025, 3, 7, 9, 15, 0, 250'000'000, 3600), ZeroOffset::Z, "2025-03-07T09:15:00.250+01:00"},
      {at(2025, 3, 7, 9, 15, 0, 250'000, 3600), ZeroOffset::Z, "2025-03-07T09:15:00.000250+01:00"},
      {at(2025, 1, 10, 12, 0, 0, 5, 0), ZeroOffset::Z, "2025-01-10T12:00:00.000000005Z"},
      {at(2025, 1, 10, 12, 0, 0, 500'000'000, 0), ZeroOffset::Z, "2025-01-10T12:00:00.500Z"},
      {at(2025, 1, 10, 8, 0, 0, 0, 0), ZeroOffset::Z, "2025-01-10T08:00:00Z"},
      {at(2025, 1, 10, 8, 0, 0, 0, 0), ZeroOffset::Numeric, "2025-01-10T08:00:00+00:00"},
      {at(2025, 1, 10, 8, 0, 0, 0, -19800), ZeroOffset::Z, "2025-01-10T08:00:00-05:30"},
      // Offsets are written to the nearest minute.
      {at(1937, 6, 1, 0, 0, 0, 0, 1172), ZeroOffset::Z, "1937-06-01T00:00:00+00:20"},
      {at(2025, 1, 10, 8, 0, 0, 0, 29), ZeroOffset::Z, "2025-01-10T08:00:00Z"},
      // A time just before midnight at one offset is on the previous date.
      {at(2024, 12, 31, 23, 59, 59, 999'999'999, -3600), ZeroOffset::Z,
       "2024-12-31T23:59:59.999999999-01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.zero), c.text);
}

TEST(TimeText, ParsesAndKeepsOffset) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
  };
  const Case cases[] = {
      {"2025-03-07T09:15:00+01:00", "2025-03-07T09:15:00+01:00"},
      {"2025-03-07t09:15:00z", "2025-03-07T09:15:00Z"},
      {"2025-03-07 09:15:00+00:00", "2025-03-07T09:15:00Z"},
      {"2025-03-07T09:15:00.1234567891234-02:30", "2025-03-07T09:15:00.123456789-02:30"},
      {"2025-03-07T09:15:00.5Z", "2025-03-07T09:15:00.500Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-03-07T09:15:00", nullptr},
      {"2025-03-07T09:15:00.Z", nullptr},
      {"2025-03-07T24:00:00Z", nullptr},
      {"2025-03-07T09:15:00+0100", nullptr},
      {"2025-03-07T09:15:00Z ", nullptr},
      {"2025-3-07T09:15:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(format_rfc3339(*r), c.canonical) << c.text;
    }
  }
}

TEST(TimeText, EqualityIsByInstantAndDateByOffset) {
  auto a = parse_rfc3339("2025-01-10T00:30:00+01:00");
  auto b = parse_rfc3339("2025-01-09T23:30:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(format_date(local_date(*a)), "2025-01-10");
  EXPECT_EQ(format_date(local_date(*b)), "2025-01-09");
}

TEST(TimeText, Dates) {
  EXPECT_EQ(format_date(year{2025} / March / day{7}), "2025-03-07");
  EXPECT_TRUE(parse_date("2025-03-07"));
  for (const char* bad : {"2025-3-07", "2025-02-30", "2025-03-07x", "20250307"}) {
    EXPECT_FALSE(parse_date(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel
