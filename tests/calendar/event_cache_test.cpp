#include "calendar/event_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "calendar_fakes.h"
#include "common/files.h"

namespace quorvel::calendar {
namespace {

using test::at;
using test::date;
using test::event;
namespace fs = std::filesystem;

OffsetAt utc() {
  return [](SysTime) { return 0; };
}

struct CacheTest : ::testing::Test {
  quorvel::test::TempDir dir;
  fs::path path = dir.path() / "data" / "calendar-cache.json";
  EventCache cache{path, utc()};
  CachedDay day(std::string id) { return CachedDay{at("2025-03-04T08:00:00Z"), {event(std::move(id), "09:00", "10:00")}}; }
  std::string text() { return read_file(path).value_or("<missing>"); }
  void write(std::string_view bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, bytes).has_value());
  }
};

TEST_F(CacheTest, WritesTheFileInItsExactLayout) {
  EXPECT_EQ(cache.get(date("2025-03-04")), std::nullopt);
  ASSERT_TRUE(cache.prune(date("2025-03-04")).has_value());
  EXPECT_FALSE(fs::exists(path));  // prune of nothing writes nothing

  ASSERT_TRUE(cache.put(date("2025-03-05"), day("b"), date("2025-03-04")).has_value());
  ASSERT_TRUE(cache.put(date("2025-03-04"), CachedDay{at("2025-03-04T08:00:00Z"), {}}, date("2025-03-04")).has_value());
  EXPECT_EQ(text(), R"({
  "days": {
    "2025-03-04": {
      "fetched_at": "2025-03-04T08:00:00Z",
      "events": []
    },
    "2025-03-05": {
      "fetched_at": "2025-03-04T08:00:00Z",
      "events": [
        {
          "provider": "google",
          "id": "b",
          "title": "Meeting b",
          "start": "2025-03-04T09:00:00Z",
          "end": "2025-03-04T10:00:00Z",
          "all_day": false,
          "declined": false,
          "cancelled": false,
          "evidence": "meeting"
        }
      ]
    }
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(cache.get(date("2025-03-05")), day("b"));
}

TEST_F(CacheTest, KeepsSevenDaysEitherSideOfToday) {
  const LocalDate today = date("2025-03-10");
  ASSERT_TRUE(cache.put(date("2025-03-18"), day("far"), today).has_value());
  EXPECT_FALSE(fs::exists(path));  // eight days ahead: nothing is written
  for (const char* d : {"2025-03-03", "2025-03-17", "2025-03-10"}) {
    ASSERT_TRUE(cache.put(date(d), day(d), today).has_value()) << d;
    EXPECT_TRUE(cache.get(date(d)).has_value()) << d;
  }
  // A put replaces the day whole.
  ASSERT_TRUE(cache.put(date("2025-03-10"), day("other"), today).has_value());
  EXPECT_EQ(cache.get(date("2025-03-10")), day("other"));

  const std::string before = text();
  ASSERT_TRUE(cache.prune(today).has_value());
  EXPECT_EQ(text(), before);  // nothing out of range: untouched
  ASSERT_TRUE(cache.prune(date("2025-03-11")).has_value());
  EXPECT_FALSE(cache.get(date("2025-03-03")).has_value());
  EXPECT_TRUE(cache.get(date("2025-03-17")).has_value());
  // A put drops what lies out of range as well.
  ASSERT_TRUE(cache.put(date("2025-03-26"), day("x"), date("2025-03-25")).has_value());
  EXPECT_FALSE(cache.get(date("2025-03-17")).has_value());
}

TEST_F(CacheTest, ReadsDamagedFilesAsEmptyAndKeepsThemAside) {
  struct Case {
    const char* name;
    const char* bytes;
    bool readable;
  } cases[] = {
      {"not json", "{\"days\": ", false},
      {"thirteenth month", R"({"days":{"2025-13-01":{"fetched_at":"2025-03-04T08:00:00Z","events":[]}}})", false},
      {"repeated key", R"({"days":{},"days":{}})", false},
      {"missing fetched_at", R"({"days":{"2025-03-04":{"events":[]}}})", false},
      {"no days", R"({"version":2})", true},
  };
  for (const auto& c : cases) {
    fs::remove(path.string() + ".bad");
    write(c.bytes);
    EXPECT_EQ(cache.get(date("2025-03-04")), std::nullopt) << c.name;
    ASSERT_TRUE(cache.put(date("2025-03-05"), day("new"), date("2025-03-04")).has_value()) << c.name;
    EXPECT_TRUE(cache.get(date("2025-03-05")).has_value()) << c.name;
    if (c.readable) {
      EXPECT_FALSE(fs::exists(path.string() + ".bad")) << c.name;
    } else {
      EXPECT_EQ(read_file(path.string() + ".bad").value_or(""), c.bytes) << c.name;
    }
  }
}

TEST_F(CacheTest, ReadsTimesWrittenInAnotherZone) {
  write(R"({"days":{"2025-03-04":{"fetched_at":"2025-03-04T09:00:00+01:00","events":[{"provider":"ics","id":"x",)"
        R"("title":"","start":"2025-03-04T10:00:00+01:00","end":"2025-03-04T11:00:00+01:00","all_day":false,)"
        R"("declined":false,"cancelled":false}]}}})");
  auto got = cache.get(date("2025-03-04"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(format_rfc3339(got->fetched_at), "2025-03-04T08:00:00Z");
  EXPECT_EQ(got->events.at(0).evidence, Evidence::Unknown);
}

TEST_F(CacheTest, AFailedSaveLeavesTheOldFileAndNoTemporaryOne) {
  ASSERT_TRUE(cache.put(date("2025-03-04"), day("a"), date("2025-03-04")).has_value());
  const std::string before = text();
  // A folder in the cache's place makes the rename fail.
  quorvel::test::TempDir other;
  const fs::path blocked = other.path() / "calendar-cache.json";
  fs::create_directories(blocked / "inside");
  EventCache failing(blocked, utc());
  auto put = failing.put(date("2025-03-04"), day("b"), date("2025-03-04"));
  EXPECT_FALSE(put.has_value());
  EXPECT_FALSE(fs::exists(other.path() / "calendar-cache.json.tmp"));
  EXPECT_EQ(text(), before);
}

}  // namespace
}  // namespace quorvel::calendar
