// The events of one day from a 5,000-event ICS feed, against parsing the same feed alone (the
// part every requested day pays before any event is looked at).
//
// The feed is shaped like an exported work calendar of a few years: most events are single
// meetings spread over three years, a fifth recur (weekly, daily, monthly; many begun years ago,
// some with EXDATEs, COUNT or UNTIL), some of those have overridden occurrences, and the times
// mix UTC, IANA and Windows zone names and floating values. Every event has a description,
// attendees and an organizer.

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_timing.h"

#include "calendar/ics.h"
#include "calendar/ics_reader.h"

using namespace quorvel;
using namespace quorvel::calendar;

namespace {

using bench::ms_since;
using bench::median;
using bench::Stopwatch;

std::string feed(int events) {
  std::mt19937 rnd(7);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  const char* zones[] = {"", ";TZID=Europe/Berlin", ";TZID=America/New_York", ";TZID=\"W. Europe Standard Time\"",
                         ";TZID=Asia/Kolkata"};
  const char* rules[] = {"FREQ=WEEKLY;BYDAY=MO,WE", "FREQ=DAILY;INTERVAL=1", "FREQ=MONTHLY;BYDAY=2TU",
                         "FREQ=WEEKLY;COUNT=40", "FREQ=WEEKLY;UNTIL=20991231T000000Z", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"};
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Work\r\n";
  for (int i = 0; i < events; ++i) {
    const bool recurring = i % 5 == 0;
    const int year = recurring ? 2019 + pick(7) : 2023 + pick(3);
    const std::string start = fmt::format("{}{:02}{:02}T{:02}{:02}00", year, 1 + pick(12), 1 + pick(28), 7 + pick(11),
                                          pick(4) * 15);
    const std::string zone = zones[pick(5)];
    const std::string utc = pick(4) == 0 ? "Z" : "";
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:event-{}@bench\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Meeting number {} about the "
        "quarterly\\, plan\r\nDTSTART{}:{}{}\r\nDTEND{}:{}{}\r\n",
        i, i, utc.empty() ? zone : "", start, utc, utc.empty() ? zone : "", start.substr(0, 9) + "235900", utc);
    if (recurring) {
      text += fmt::format("RRULE:{}\r\n", rules[pick(6)]);
      if (pick(3) == 0) text += fmt::format("EXDATE{}:{}{}\r\n", utc.empty() ? zone : "", start, utc);
    }
    text += "DESCRIPTION:Join at https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc and bring the numbers\r\n"
            " for the review of the last quarter.\r\nLOCATION:Room 4.12\r\n"
            "ORGANIZER;CN=Boss:mailto:boss@example.com\r\n"
            "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=\"Doe, Jane\":mailto:jane@example.com\r\n"
            "ATTENDEE;CUTYPE=ROOM:mailto:room412@example.com\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
    if (recurring && pick(4) == 0) {
      text += fmt::format("BEGIN:VEVENT\r\nUID:event-{}@bench\r\nRECURRENCE-ID{}:{}{}\r\nDTSTART{}:{}{}\r\nSUMMARY:moved\r\n"
                          "END:VEVENT\r\n",
                          i, utc.empty() ? zone : "", start, utc, utc.empty() ? zone : "", start, utc);
    }
  }
  return text + "END:VCALENDAR\r\n";
}

}  // namespace

int main() {
  const std::string text = feed(5000);
  const LocalDate day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{4}};
  std::size_t found = 0;
  std::vector<double> parse, expand;
  for (int round = 0; round < 15; ++round) {
    auto start = Stopwatch::now();
    auto doc = parse_ics(text);
    parse.push_back(ms_since(start));
    if (!doc) return fmt::print(stderr, "{}\n", doc.error().what()), 1;
    start = Stopwatch::now();
    auto events = ics_vevent(text, day);
    expand.push_back(ms_since(start));
    if (!events) return fmt::print(stderr, "{}\n", events.error().what()), 1;
    found = events->size();
  }
  fmt::print("feed: 5000 events, {:.1f} MiB; events on 2025-03-04: {}\n\n", text.size() / 1048576.0, found);
  fmt::print("{:<44}{:>10}  {}\n", "measure (median of 15)", "ms", "ratio");
  fmt::print("{:<44}{:>10.2f}  1 (baseline)\n", "parse the feed (parse_ics)", median(parse));
  fmt::print("{:<44}{:>10.2f}  {:.2f}x (goal: at most 3x)\n", "events of one day (ics_vevent)", median(expand),
             median(expand) / median(parse));
  return 0;
}
