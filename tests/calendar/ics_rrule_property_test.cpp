// Random recurrence rules over random zoned starts, expanded here and by python3-dateutil's
// rrule on zone-aware starts (tests/calendar/rrule_reference.py), compared case by case: every
// BY* part in every frequency, with INTERVAL, WKST, COUNT, UNTIL, EXDATE and RDATE. One Python
// run writes every case with dateutil's answer; this binary expands them all.
//
// Where RFC 5545 and dateutil agree with each other but not with this program, this program's
// rule decides, and the comparison says so: a wall-clock time that the clock skips (the hour
// lost when daylight saving begins) is no occurrence here, as a DTSTART there is refused, while
// RFC 5545 and dateutil move it forward by the gap. A repeated wall-clock time is the earlier
// instant on all three sides.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "calendar/ics_recurrence.h"
#include "calendar/ics_time.h"
#include "support/run_process.h"
#include "support/test_paths.h"

namespace quorvel::calendar {
namespace {

constexpr int kCases = 10000;

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = text.find(sep, pos);
    out.emplace_back(text.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

SysTime epoch(const std::string& seconds) { return SysTime{std::chrono::seconds{std::stoll(seconds)}}; }

TEST(IcsRecurrence, AgreesWithDateutil) {
  const char* tz = std::getenv("TZ");
  ASSERT_NE(tz, nullptr) << "run by CTest with TZ set";
  if (std::system("/usr/bin/python3 -c 'import dateutil' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-dateutil is not installed (scripts/setup installs it)";
  }
  // Another seed explores other rules: QUORVEL_TEST_SEED=n.
  const char* seed = std::getenv("QUORVEL_TEST_SEED");
  test::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const auto run = test::run_process("/usr/bin/python3",
                                     {(test::source_dir() / "tests/calendar/rrule_reference.py").string(),
                                      std::to_string(kCases), seed != nullptr ? seed : "20250304", tz},
                                     options);
  ASSERT_EQ(run.status, 0) << run.err;

  int compared = 0, gaps = 0, repeats = 0, capped = 0, refused = 0;
  // Cases with occurrences, per frequency and BY* part of their rule.
  std::map<std::string, int> tried;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto f = split(line, '\t');
    ASSERT_EQ(f.size(), 9u) << line;
    const std::string& zone = f[0];
    std::string text = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:c\nDTSTART";
    if (zone != "-" && zone != "UTC") text += ";TZID=" + zone;
    text += ":" + f[1] + "\nRRULE:" + f[2] + "\n";
    if (f[3] != "-") text += "EXDATE:" + f[3] + "\n";
    if (f[4] != "-") text += "RDATE:" + f[4] + "\n";
    text += "END:VEVENT\nEND:VCALENDAR\n";
    auto doc = parse_ics(text);
    ASSERT_TRUE(doc.has_value()) << line;
    const IcsComponent& event = doc->calendar.children.at(0);
    auto start = ics_datetime(*event.property("DTSTART"), *event.value("DTSTART"));
    ASSERT_TRUE(start.has_value()) << line;

    std::vector<SysTime> want;
    if (f[7] != "-") {
      for (const auto& item : split(f[7], ',')) {
        const auto colon = item.find(':');
        const char kind = item[colon + 1];
        if (kind == 'g') {
          ++gaps;  // dateutil moved it past the gap; here there is none
          continue;
        }
        if (kind == 'a') ++repeats;
        want.push_back(epoch(item.substr(0, colon)));
      }
    }
    const bool more = f[8] == "1" || want.size() > kMaxIcsOccurrences;
    if (want.size() > kMaxIcsOccurrences) want.resize(kMaxIcsOccurrences);

    std::uint64_t steps = kMaxRuleSteps;
    auto got = ics_recurrence_starts(event, *start, epoch(f[5]), epoch(f[6]), steps);
    if (!got) {
      // Some rules can never occur, where dateutil's rule yields nothing; the refused event is
      // dropped whole, its RDATEs with it.
      std::vector<SysTime> extra;
      if (f[4] != "-") {
        for (const auto& piece : split(f[4], ',')) extra.push_back(ics_datetime(*event.property("RDATE"), piece)->at.instant);
      }
      for (SysTime t : want) ASSERT_NE(std::find(extra.begin(), extra.end(), t), extra.end()) << line << "\n" << got.error().what();
      // Refused at once, or given up on after its steps (a rule that never occurs).
      ASSERT_TRUE(got.error().message() == "validate RRULE against DTSTART" || got.error().message() == "expand RRULE")
          << line << "\n" << got.error().what();
      ++refused;
      continue;
    }
    std::vector<SysTime> have;
    for (const auto& t : got->starts) have.push_back(t.instant);
    ASSERT_EQ(have.size(), want.size()) << line;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(have[i], want[i]) << line << "\nat " << i << ": " << format_rfc3339(to_system_local(have[i]))
                                  << " against " << format_rfc3339(to_system_local(want[i]));
    }
    ASSERT_EQ(got->capped, more) << line;
    capped += more;
    ++compared;
    if (!want.empty()) {
      const auto parts = split(f[2], ';');
      for (const auto& part : parts) {
        if (part.starts_with("BY")) ++tried[parts[0].substr(5) + " " + part.substr(0, part.find('='))];
      }
    }
  }
  EXPECT_EQ(compared + refused, kCases);
  // The differences the header names must have come up, or the comparison proves nothing there.
  EXPECT_GT(gaps, 0);
  EXPECT_GT(repeats, 0);
  EXPECT_GT(capped, 0);
  for (const char* freq : {"YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"}) {
    for (const char* part : {"BYMONTH", "BYWEEKNO", "BYYEARDAY", "BYMONTHDAY", "BYDAY", "BYHOUR", "BYMINUTE",
                             "BYSECOND", "BYSETPOS"}) {
      EXPECT_GT(tried[std::string(freq) + " " + part], 0) << freq << " " << part << " never had an occurrence";
    }
  }
  std::printf("%d cases agree; %d refused by both; %d skipped times dropped (dateutil moves them); %d repeated times "
              "at the earlier instant; %d capped at %zu\n",
              compared, refused, gaps, repeats, capped, kMaxIcsOccurrences);
}

}  // namespace
}  // namespace quorvel::calendar
