// The events of one day from a 5,000-event ICS feed, against parsing the same feed alone (the
// part every requested day pays before any event is looked at).
//
// The feed is shaped like an exported work calendar of a few years: most events are single
// meetings spread over three years, a fifth recur (weekly, daily, monthly; many begun years ago,
// some with EXDATEs, COUNT or UNTIL), some of those have overridden occurrences, and the times
// mix UTC, IANA and Windows zone names and floating values. Every event has a description,
// attendees and an organizer. Planted among them, events whose answer for the measured day is
// known (a weekly and a monthly rule that land on it, a single meeting on it, and rules that miss it
// by an EXDATE, a COUNT and an UNTIL); the bench fails (exit status 1) when the day's events lack
// one that lands or hold one that misses, when any of them lies outside the day, or when the day's
// events take more than three times the parse.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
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

// Events in UTC around Tuesday 2025-03-04, each with whether it falls on that day.
struct Planted {
  const char* uid;
  const char* lines;
  bool on_day;
};
const Planted kPlanted[] = {
    {"weekly-tuesday", "DTSTART:20190101T100000Z\r\nDTEND:20190101T110000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n", true},
    {"first-tuesday", "DTSTART:20190205T140000Z\r\nDTEND:20190205T143000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=1TU\r\n", true},
    {"single", "DTSTART:20250304T160000Z\r\nDTEND:20250304T170000Z\r\n", true},
    {"excluded", "DTSTART:20190101T120000Z\r\nDTEND:20190101T130000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"
                 "EXDATE:20250304T120000Z\r\n", false},
    {"counted-out", "DTSTART:20190101T080000Z\r\nDTEND:20190101T083000Z\r\nRRULE:FREQ=WEEKLY;COUNT=40\r\n", false},
    {"ended", "DTSTART:20240101T090000Z\r\nDTEND:20240101T091500Z\r\nRRULE:FREQ=DAILY;UNTIL=20250303T235959Z\r\n",
     false},
};

std::string with_planted(std::string text) {
  std::string planted;
  for (const Planted& p : kPlanted) {
    planted += fmt::format("BEGIN:VEVENT\r\nUID:{}@planted\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:{}\r\n{}END:VEVENT\r\n",
                           p.uid, p.uid, p.lines);
  }
  // Among the feed's own events, a third of the way in.
  auto at = text.find("BEGIN:VEVENT", text.size() / 3);
  text.insert(at, planted);
  return text;
}

// What is wrong with the day's events, one line a fault.
std::vector<std::string> check_day(const std::vector<CalendarEvent>& events) {
  using namespace std::chrono;
  const SysTime day_start = sys_days{year{2025} / 3 / 4};
  const SysTime day_end = day_start + days{1};
  std::vector<std::string> faults;
  for (const Planted& p : kPlanted) {
    const std::string uid = std::string(p.uid) + "@planted";
    const bool found = std::any_of(events.begin(), events.end(), [&](const CalendarEvent& e) {
      return e.id.find(uid) != std::string::npos;
    });
    if (found != p.on_day) faults.push_back(fmt::format("{} is {} the day's events", uid, found ? "among" : "missing from"));
  }
  for (const CalendarEvent& e : events) {
    if (e.start.instant >= day_end || e.end.instant <= day_start) {
      faults.push_back(fmt::format("{} ({}) lies outside the day", e.id, e.title));
    }
  }
  return faults;
}

}  // namespace

int main() {
  // The day is a day of UTC, as the planted events are written.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string text = with_planted(feed(5000));
  const LocalDate day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{4}};
  std::size_t found = 0;
  std::vector<std::string> faults;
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
    faults = check_day(*events);
  }
  fmt::print("feed: 5000 events and {} planted, {:.1f} MiB; events on 2025-03-04: {}\n\n", std::size(kPlanted),
             text.size() / 1048576.0, found);
  for (const auto& fault : faults) fmt::print("WRONG: {}\n", fault);
  const double ratio = median(expand) / median(parse);
  const bool met = ratio <= 3.0;
  fmt::print("{:<44}{:>10}  {}\n", "measure (median of 15)", "ms", "ratio");
  fmt::print("{:<44}{:>10.2f}  1 (baseline)\n", "parse the feed (parse_ics)", median(parse));
  fmt::print("{:<44}{:>10.2f}  {:.2f}x (goal: at most 3x) {}\n", "events of one day (ics_vevent)", median(expand),
             ratio, met ? "met" : "MISSED");
  return faults.empty() && met ? 0 : 1;
}
