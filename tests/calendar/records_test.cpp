#include "calendar/records.h"

#include <gtest/gtest.h>

#include "calendar/evidence.h"
#include "calendar_fakes.h"

namespace quorvel::calendar {
namespace {

using test::at;
using test::event;

OffsetAt fixed(std::int32_t offset) {
  return [offset](SysTime) { return offset; };
}

TEST(CalendarRecords, WritesEveryKeyInOrder) {
  auto e = event("abc", "09:30", "10:00");
  e.title = "";
  e.start = at("2025-03-04T09:30:00.250-05:00");
  e.end = at("2025-07-01T08:00:00Z");
  EXPECT_EQ(json::compact(to_json(e)),
            R"({"provider":"google","id":"abc","title":"","start":"2025-03-04T09:30:00.250-05:00",)"
            R"("end":"2025-07-01T08:00:00Z","all_day":false,"declined":false,"cancelled":false,"evidence":"meeting"})");
  const AccountStatus status{ProviderKind::Ics, true, std::nullopt, true};
  EXPECT_EQ(json::compact(to_json(status)), R"({"provider":"ics","connected":true,"label":null,"enabled":true,"truncated":false})");
}

TEST(CalendarRecords, ReadsEventsIntoTheLocalOffset) {
  const std::string base = R"("provider":"google","id":"a","title":"T","all_day":false,"declined":false,"cancelled":false)";
  // Written at UTC, read on a machine at +01:00: the same instant, shown in the local offset.
  auto e = read_event(json::parse_strict("{" + base + R"(,"start":"2025-03-04T08:30:00Z","end":"2025-03-04T09:00:00+00:00"})").value(),
                      fixed(3600));
  ASSERT_TRUE(e.has_value()) << e.error().what();
  EXPECT_EQ(format_rfc3339(e->start), "2025-03-04T09:30:00+01:00");
  EXPECT_EQ(e->start, at("2025-03-04T08:30:00Z"));
  EXPECT_EQ(e->evidence, Evidence::Unknown);  // no key: unknown

  struct Case {
    const char* name;
    std::string json;
    const char* error;  // empty: reads
  } cases[] = {
      {"extra key skipped", "{" + base + R"(,"start":"2025-03-04T08:30:00Z","end":"2025-03-04T09:00:00Z","later":[1]})", ""},
      {"evidence in capitals", "{" + base + R"(,"start":"2025-03-04T08:30:00Z","end":"2025-03-04T09:00:00Z","evidence":"Meeting"})",
       "unknown variant `Meeting`"},
      {"missing end", "{" + base + R"(,"start":"2025-03-04T08:30:00Z"})", "missing field `end`"},
      {"time without offset", "{" + base + R"(,"start":"2025-03-04T08:30:00","end":"2025-03-04T09:00:00Z"})", "invalid RFC 3339"},
      {"unknown provider", R"({"provider":"Google","id":"a","title":"T","start":"2025-03-04T08:30:00Z","end":"2025-03-04T09:00:00Z","all_day":false,"declined":false,"cancelled":false})",
       "unknown variant `Google`"},
  };
  for (const auto& c : cases) {
    auto read = read_event(json::parse_strict(c.json).value(), fixed(0));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(read.has_value()) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_NE(read.error().what().find(c.error), std::string::npos) << c.name << ": " << read.error().what();
    }
  }
}

TEST(CalendarRecords, ComparesTimesAsInstantsAndListsInOrder) {
  auto a = event("a", "09:00", "10:00");
  auto shifted = a;
  shifted.start = DateTime{a.start.instant, 3600};
  EXPECT_EQ(a, shifted);
  auto b = event("b", "11:00", "12:00");
  EXPECT_NE((std::vector{a, b}), (std::vector{b, a}));
}

TEST(CalendarRecords, ProviderKindTextIsExact) {
  EXPECT_EQ(parse_provider_kind("microsoft"), ProviderKind::Microsoft);
  EXPECT_EQ(parse_provider_kind("apple"), ProviderKind::Apple);
  for (const char* text : {"microsoft ", "Google", "", " ics"}) EXPECT_EQ(parse_provider_kind(text), std::nullopt) << text;
}

TEST(MeetingEvidence, TellsMeetingsFromHolds) {
  using Participants = std::optional<std::vector<std::string>>;
  const Participants absent;
  struct Case {
    const char* name;
    Participants participants;
    const char* text;
    const char* title;
    Evidence want;
  } cases[] = {
      {"meeting link in capitals", Participants{std::vector<std::string>{}}, "Join: https://EXAMPLE.ZOOM.US/j/123", "Focus", Evidence::Meeting},
      {"app link scheme", absent, "msteams:/l/meetup-join/x", "", Evidence::Meeting},
      {"one address twice", Participants{{"Eva@Example.com", "  eva@example.com "}}, "", "Team sync", Evidence::Hold},
      {"two addresses", Participants{{"eva@example.com", "", "jan@example.com"}}, "", "Focus", Evidence::Meeting},
      {"empty list", Participants{std::vector<std::string>{}}, "", "Team sync", Evidence::Hold},
      {"absent list, plain title", absent, "", "Team sync", Evidence::Unknown},
      {"whole hold title", absent, "", "Focus", Evidence::Hold},
      {"hold phrase", absent, "", "Focus time with Eva", Evidence::Hold},
      {"hold word", absent, "", "Doktor – kontrola", Evidence::Hold},
      {"folded word", absent, "", "Dovolená", Evidence::Hold},
      {"folded phrase", absent, "", "Bitte nicht stören", Evidence::Hold},
      {"accented phrase", absent, "", "Día libre", Evidence::Hold},
      {"cyrillic word", absent, "", "Обед", Evidence::Hold},
      {"no such word", absent, "", "Blocked", Evidence::Unknown},
      {"word inside a word", absent, "", "Lunchbreak", Evidence::Unknown},
      {"blanks only", absent, "", "   ", Evidence::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_link_evidence(c.participants, c.text, c.title), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::calendar
