// Times and days in command arguments: what parses, and the one message for each fault.

#include <gtest/gtest.h>

#include "commands/time_args.h"
#include "support/temp_dir.h"

namespace quorvel::commands {
namespace {

constexpr const char* kShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

class TimeArgs : public ::testing::Test {
 protected:
  // Two hours east of Greenwich, without a zone database.
  void SetUp() override {
    env_.set("TZ", "XST-2");
    tzset();
  }
  void TearDown() override { tzset(); }
  test::ScopedEnv env_;
};

TEST_F(TimeArgs, ReadsRfc3339IntoLocalTime) {
  struct Case {
    const char* text;
    const char* local;  // as the store would write it
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T12:00:00+02:00"},
      {"2025-03-01t10:00:00z", "2025-03-01T12:00:00+02:00"},
      {"2025-03-01 12:00:00+02:00", "2025-03-01T12:00:00+02:00"},
      {"2025-03-01T05:30:00-05:00", "2025-03-01T12:30:00+02:00"},
      {"2025-03-01T05:30:00\xE2\x88\x92" "05:00", "2025-03-01T12:30:00+02:00"},
      {"2025-03-01T10:00:00.5Z", "2025-03-01T12:00:00.500+02:00"},
      {"2025-03-01T10:00:00.1234567891234Z", "2025-03-01T12:00:00.123456789+02:00"},
      {"2025-12-31T23:59:60Z", "2026-01-01T02:00:00+02:00"},
      {"2025-03-01T23:00:00-23:59", "2025-03-03T00:59:00+02:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_time_arg(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().what();
    EXPECT_EQ(t->offset_s, 7200) << c.text;
    EXPECT_EQ(format_rfc3339(*t), c.local) << c.text;
  }
}

TEST_F(TimeArgs, AnswersTheParsersMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", kShort},
      {"2025", kShort},
      {"2025-03-01", kShort},
      {"2025-03-01T10:00Z", kShort},  // no seconds: shorter than any complete form
      {"yesterday", kShort},
      {"2025-03-01T10:00:0Z", kInvalid},  // 19 characters: "Z" where a digit belongs
      {"2025-03-01T10:00", kShort},
      {"2025-03-01T10:00:00", kShort},  // no offset
      {"2025-03-01T10:00:00.", kShort},
      {"2025-03-01T10:00:00+02", kShort},
      {"2025-03-01T10:00:00+02:0", kShort},
      {"2025-3-01T10:00:00Z", kInvalid},
      {"2025/03/01T10:00:00Z", kInvalid},
      {"2025-03-01X10:00:00Z", kInvalid},
      {"2025-03-01T10:00:00.xZ", kInvalid},
      {"2025-03-01T10:00:00 Z", kInvalid},
      {"2025-03-01T10:00:00+0200", kInvalid},
      {"2025-03-01T10:00:00+02:60", kRange},
      {"2025-03-01T10:00:00+24:00", kRange},
      {"2025-13-01T10:00:00Z", kRange},
      {"2025-02-30T10:00:00Z", kRange},
      {"2025-03-32T10:00:00Z", kRange},
      {"2025-03-01T24:00:00Z", kRange},
      {"2025-03-01T10:60:00Z", kRange},
      {"2025-03-01T10:00:61Z", kRange},
      {"2025-03-01T10:00:00Z ", kTrailing},
      {"2025-03-01T10:00:00+02:00x", kTrailing},
      // The text is read to its end before ranges are checked.
      {"2025-13-01", kShort},
      {"2025-02-30T10:00:00Z ", kTrailing},
  };
  for (const auto& c : cases) {
    auto t = parse_time_arg(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().what(), c.message) << c.text;
  }
}

TEST(DayArgs, ReadsDaysTheFormatParsersWay) {
  struct Case {
    const char* text;
    const char* day;  // "" when it fails with `message`
    const char* message;
  };
  const Case cases[] = {
      {"2025-03-01", "2025-03-01", nullptr},
      {"2025-3-1", "2025-03-01", nullptr},
      {" 2025- 03- 01", "2025-03-01", nullptr},
      {"+2025-03-01", "2025-03-01", nullptr},
      {"2024-02-29", "2024-02-29", nullptr},
      {"", "", kShort},
      {"2025-03", "", kShort},
      {"2025-03-", "", kShort},
      {"2025/03/01", "", kInvalid},
      {"2025-xx-01", "", kInvalid},
      {"2025-03-01T", "", kTrailing},
      {"2025-03-011", "", kTrailing},
      {"2025-03-01 ", "", kTrailing},
      {"2025-02-30", "", kRange},
      {"2025-13-01", "", kRange},
      {"2025-00-10", "", kRange},
      {"2025-03-00", "", kRange},
      {"+99999999999999999999-01-01", "", kRange},
  };
  for (const auto& c : cases) {
    auto d = parse_day_arg(c.text);
    if (*c.day) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().what();
      EXPECT_EQ(format_date(*d), c.day) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().what(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::commands
