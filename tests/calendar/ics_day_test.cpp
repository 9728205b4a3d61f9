// One day of a feed: small feeds, each expanded for a local day. CTest runs this binary under
// TZ=Europe/Berlin and under TZ=America/New_York, so floating times, all-day events and the
// occurrence ids (which carry the machine's offset) move with the machine's zone while times
// written in UTC or with a TZID stay put. Expected times are either absolute ("...Z", "+01:00") or
// the machine's own wall-clock time ("L2025-03-04T09:30:00").

#include <gtest/gtest.h>

#include "calendar/ics.h"
#include "calendar_fakes.h"
#include "support/log_capture.h"

namespace quorvel::calendar {
namespace {

using test::date;

DateTime when(std::string_view spec) {
  if (spec.starts_with("L")) {
    const DateTime wall = test::at(std::string(spec.substr(1)) + "Z");
    return Zone::machine().earliest(LocalSeconds{std::chrono::floor<std::chrono::seconds>(wall.instant).time_since_epoch()}).value();
  }
  return test::at(spec);
}

// "uid" or "uid/<time spec>", the time written as the machine writes ids.
std::string id_of(std::string_view spec) {
  const auto slash = spec.find('/');
  if (slash == std::string_view::npos) return std::string(spec);
  return std::string(spec.substr(0, slash + 1)) +
         format_rfc3339(to_system_local(when(spec.substr(slash + 1)).instant), ZeroOffset::Numeric);
}

std::string feed(std::string_view events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + std::string(events) + "END:VCALENDAR\r\n";
}

struct Want {
  std::string id;
  std::string start;
  std::string end;
  std::string title = "";
  bool all_day = false;
  bool cancelled = false;
};

struct Case {
  const char* name;
  const char* events;
  const char* day;
  std::vector<Want> want;
  std::vector<std::string> warnings = {};
  int count = -1;  // in place of `want` for long lists: only the number of events
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"exdate_list_removes_three", R"(BEGIN:VEVENT
UID:ex
DTSTART:20250304T090000Z
DTEND:20250304T093000Z
RRULE:FREQ=HOURLY;COUNT=5
EXDATE:20250304T100000Z,20250304T110000Z,20250304T130000Z
END:VEVENT
)",
       "2025-03-04",
       {{"ex/2025-03-04T09:00:00Z", "2025-03-04T09:00:00Z", "2025-03-04T09:30:00Z"},
        {"ex/2025-03-04T12:00:00Z", "2025-03-04T12:00:00Z", "2025-03-04T12:30:00Z"}}},
      {"exdate_with_trailing_comma_drops_the_event", R"(BEGIN:VEVENT
UID:trail
DTSTART:20250304T090000Z
RRULE:FREQ=DAILY
EXDATE:20250305T090000Z,
END:VEVENT
)",
       "2025-03-04", {}, {"ICS event trail: bad recurrence rule: parse EXDATE"}},
      {"exdate_date_excludes_nothing_at_nine", R"(BEGIN:VEVENT
UID:exd
DTSTART:20250303T090000
RRULE:FREQ=DAILY
EXDATE;VALUE=DATE:20250304
END:VEVENT
)",
       "2025-03-04", {{"exd/L2025-03-04T09:00:00", "L2025-03-04T09:00:00", "L2025-03-04T09:00:00"}}},
      {"exdate_with_tzid_matches_by_instant", R"(BEGIN:VEVENT
UID:extz
DTSTART;TZID=Europe/Prague:20250303T150000
RRULE:FREQ=DAILY
EXDATE;TZID=Europe/Prague:20250304T150000
END:VEVENT
)",
       "2025-03-04", {}},
      {"rdate_adds_to_the_rule", R"(BEGIN:VEVENT
UID:rd
DTSTART:20250225T100000Z
DTEND:20250225T110000Z
RRULE:FREQ=WEEKLY
RDATE:20250304T150000Z
END:VEVENT
)",
       "2025-03-04",
       {{"rd/2025-03-04T10:00:00Z", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z"},
        {"rd/2025-03-04T15:00:00Z", "2025-03-04T15:00:00Z", "2025-03-04T16:00:00Z"}}},
      {"rdate_without_rrule_adds_nothing", R"(BEGIN:VEVENT
UID:lone
DTSTART:20250303T100000Z
RDATE:20250304T100000Z
END:VEVENT
)",
       "2025-03-04", {}},
      {"rdate_period_drops_the_event", R"(BEGIN:VEVENT
UID:per
DTSTART:20250303T100000Z
RRULE:FREQ=DAILY
RDATE;VALUE=PERIOD:20250304T150000Z/PT1H
END:VEVENT
)",
       "2025-03-04", {}, {"ICS event per: bad recurrence rule: parse RDATE"}},
      {"override_moves_the_third_occurrence", R"(BEGIN:VEVENT
UID:mv
SUMMARY:Standup
DTSTART:20250302T140000Z
DTEND:20250302T141500Z
RRULE:FREQ=DAILY
END:VEVENT
BEGIN:VEVENT
UID:mv
RECURRENCE-ID:20250304T140000Z
SUMMARY:Standup moved
DTSTART:20250304T160000Z
DTEND:20250304T161500Z
END:VEVENT
)",
       "2025-03-04",
       {{"mv/2025-03-04T14:00:00Z", "2025-03-04T16:00:00Z", "2025-03-04T16:15:00Z", "Standup moved"}}},
      {"override_moved_to_another_day_leaves_its_own_day", R"(BEGIN:VEVENT
UID:mv2
DTSTART:20250302T140000Z
RRULE:FREQ=DAILY
END:VEVENT
BEGIN:VEVENT
UID:mv2
RECURRENCE-ID:20250304T140000Z
DTSTART:20250305T120000Z
END:VEVENT
)",
       "2025-03-05",
       {{"mv2/2025-03-04T14:00:00Z", "2025-03-05T12:00:00Z", "2025-03-05T12:00:00Z"},
        {"mv2/2025-03-05T14:00:00Z", "2025-03-05T14:00:00Z", "2025-03-05T14:00:00Z"}}},
      {"cancelled_override_is_listed_cancelled_in_place_of_the_occurrence", R"(BEGIN:VEVENT
UID:cx
SUMMARY:Weekly
DTSTART;TZID=Europe/Berlin:20250225T110000
RRULE:FREQ=WEEKLY
END:VEVENT
BEGIN:VEVENT
UID:cx
RECURRENCE-ID;TZID=Europe/Berlin:20250304T110000
DTSTART;TZID=Europe/Berlin:20250304T110000
STATUS:cancelled
SUMMARY:Weekly
END:VEVENT
)",
       "2025-03-04", {{"cx/2025-03-04T10:00:00Z", "2025-03-04T10:00:00Z", "2025-03-04T10:00:00Z", "Weekly", false, true}}},
      {"override_with_bad_dtstart_hides_the_occurrence", R"(BEGIN:VEVENT
UID:bad-ov
DTSTART:20250302T140000Z
RRULE:FREQ=DAILY
END:VEVENT
BEGIN:VEVENT
UID:bad-ov
RECURRENCE-ID:20250304T140000Z
DTSTART:2025-03-04T16:00
END:VEVENT
)",
       "2025-03-04", {}, {"ICS event bad-ov: unparseable override; skipping"}},
      {"override_of_a_dropped_master_is_still_listed", R"(BEGIN:VEVENT
UID:orph
DTSTART:20250302T140000Z
RRULE:FREQ=DAIL
END:VEVENT
BEGIN:VEVENT
UID:orph
RECURRENCE-ID:20250304T140000Z
DTSTART:20250304T150000Z
END:VEVENT
)",
       "2025-03-04", {{"orph/2025-03-04T14:00:00Z", "2025-03-04T15:00:00Z", "2025-03-04T15:00:00Z"}},
       {"ICS event orph: bad recurrence rule: parse RRULE"}},
      {"tzid_iana", R"(BEGIN:VEVENT
UID:prg
DTSTART;TZID=Europe/Prague:20250304T093000
DTEND;TZID=Europe/Prague:20250304T103000
END:VEVENT
)",
       "2025-03-04", {{"prg", "2025-03-04T08:30:00Z", "2025-03-04T09:30:00Z"}}},
      {"tzid_windows_name", R"(BEGIN:VEVENT
UID:win
DTSTART;TZID="W. Europe Standard Time":20250304T093000
DTEND;TZID=Eastern Standard Time:20250304T043000
END:VEVENT
)",
       "2025-03-04", {{"win", "2025-03-04T08:30:00Z", "2025-03-04T09:30:00Z"}}},
      {"tzid_unknown_is_local_time", R"(BEGIN:VEVENT
UID:unk
DTSTART;TZID=Europe/prague:20250304T093000
END:VEVENT
)",
       "2025-03-04", {{"unk", "L2025-03-04T09:30:00", "L2025-03-04T09:30:00"}},
       {"unknown ICS TZID Europe/prague; treating 20250304T093000 as local time"}},
      {"tzid_with_z_is_utc", R"(BEGIN:VEVENT
UID:tzz
DTSTART;TZID=Asia/Tokyo:20250304T093000Z
END:VEVENT
)",
       "2025-03-04", {{"tzz", "2025-03-04T09:30:00Z", "2025-03-04T09:30:00Z"}}},
      {"all_day_by_value_and_by_shape", R"(BEGIN:VEVENT
UID:ad1
DTSTART;VALUE=DATE:20250304
END:VEVENT
BEGIN:VEVENT
UID:ad2
DTSTART:20250304
END:VEVENT
)",
       "2025-03-04",
       {{"ad1", "L2025-03-04T00:00:00", "L2025-03-05T00:00:00", "", true},
        {"ad2", "L2025-03-04T00:00:00", "L2025-03-05T00:00:00", "", true}}},
      {"all_day_recurring", R"(BEGIN:VEVENT
UID:adr
DTSTART;VALUE=DATE:20250225
DTEND;VALUE=DATE:20250227
RRULE:FREQ=WEEKLY;UNTIL=20250304
END:VEVENT
)",
       "2025-03-05", {{"adr/L2025-03-04T00:00:00", "L2025-03-04T00:00:00", "L2025-03-06T00:00:00", "", true}}},
      {"floating_time_is_the_machines", R"(BEGIN:VEVENT
UID:fl
DTSTART:20250304T093000
DTEND:20250304T100000
END:VEVENT
)",
       "2025-03-04", {{"fl", "L2025-03-04T09:30:00", "L2025-03-04T10:00:00"}}},
      {"dst_gap_start_is_skipped", R"(BEGIN:VEVENT
UID:gap
DTSTART;TZID=America/New_York:20250309T023000
END:VEVENT
)",
       "2025-03-09", {}, {"ICS event gap: bad DTSTART: nonexistent local time 20250309T023000 in America/New_York"}},
      {"dst_repeat_takes_the_earlier", R"(BEGIN:VEVENT
UID:rep
DTSTART;TZID=America/New_York:20251102T013000
END:VEVENT
)",
       "2025-11-02", {{"rep", "2025-11-02T05:30:00Z", "2025-11-02T05:30:00Z"}}},
      // RFC 5545 (and dateutil) would move the 02:30 of the day the clock skips to 03:30 EDT; a
      // wall-clock time that does not exist is no occurrence here, as a DTSTART there is none.
      {"recurrence_in_a_dst_gap_has_no_occurrence", R"(BEGIN:VEVENT
UID:rgap
DTSTART;TZID=America/New_York:20250306T023000
RRULE:FREQ=DAILY
END:VEVENT
)",
       "2025-03-09", {}},
      {"recurrence_after_a_dst_gap_keeps_the_wall_time", R"(BEGIN:VEVENT
UID:rgap2
DTSTART;TZID=America/New_York:20250306T110000
RRULE:FREQ=DAILY
END:VEVENT
)",
       "2025-03-10", {{"rgap2/2025-03-10T15:00:00Z", "2025-03-10T15:00:00Z", "2025-03-10T15:00:00Z"}}},
      {"recurrence_in_a_repeated_hour_takes_the_earlier", R"(BEGIN:VEVENT
UID:rrep
DTSTART;TZID=America/New_York:20251030T013000
DTEND;TZID=America/New_York:20251030T020000
RRULE:FREQ=DAILY
END:VEVENT
)",
       "2025-11-02", {{"rrep/2025-11-02T05:30:00Z", "2025-11-02T05:30:00Z", "2025-11-02T06:00:00Z"}}},
      {"weekly_in_berlin_before_the_change", R"(BEGIN:VEVENT
UID:wk
DTSTART;TZID=Europe/Berlin:20250303T090000
RRULE:FREQ=WEEKLY;BYDAY=MO
END:VEVENT
)",
       "2025-03-24", {{"wk/2025-03-24T08:00:00Z", "2025-03-24T08:00:00Z", "2025-03-24T08:00:00Z"}}},
      {"weekly_in_berlin_after_the_change", R"(BEGIN:VEVENT
UID:wk
DTSTART;TZID=Europe/Berlin:20250303T090000
RRULE:FREQ=WEEKLY;BYDAY=MO
END:VEVENT
)",
       "2025-04-07", {{"wk/2025-04-07T07:00:00Z", "2025-04-07T07:00:00Z", "2025-04-07T07:00:00Z"}}},
      // 09:00 in New York is 13:00Z after the clock change: an UNTIL at that instant still has the
      // day, one second earlier has not, whatever 13:00 would mean as a wall-clock time there.
      {"utc_until_equal_to_a_zoned_occurrence_keeps_it", R"(BEGIN:VEVENT
UID:un1
DTSTART;TZID=America/New_York:20250301T090000
RRULE:FREQ=DAILY;UNTIL=20250310T130000Z
END:VEVENT
)",
       "2025-03-10", {{"un1/2025-03-10T13:00:00Z", "2025-03-10T13:00:00Z", "2025-03-10T13:00:00Z"}}},
      {"utc_until_before_a_zoned_occurrence_ends_it", R"(BEGIN:VEVENT
UID:un2
DTSTART;TZID=America/New_York:20250301T090000
RRULE:FREQ=DAILY;UNTIL=20250310T125959Z
END:VEVENT
)",
       "2025-03-10", {}},
      {"utc_until_against_a_zone_east_of_utc", R"(BEGIN:VEVENT
UID:un3
DTSTART;TZID=Asia/Tokyo:20250301T200000
RRULE:FREQ=DAILY;UNTIL=20250304T110000Z
END:VEVENT
)",
       "2025-03-04", {{"un3/2025-03-04T11:00:00Z", "2025-03-04T11:00:00Z", "2025-03-04T11:00:00Z"}}},
      {"count_limits_the_occurrences", R"(BEGIN:VEVENT
UID:cnt
DTSTART:20250302T120000Z
RRULE:FREQ=DAILY;COUNT=3
END:VEVENT
BEGIN:VEVENT
UID:cnt-over
DTSTART:20250301T120000Z
RRULE:FREQ=DAILY;COUNT=3
END:VEVENT
)",
       "2025-03-04", {{"cnt/2025-03-04T12:00:00Z", "2025-03-04T12:00:00Z", "2025-03-04T12:00:00Z"}}},
      {"a_rule_begun_years_ago_still_reaches_the_day", R"(BEGIN:VEVENT
UID:old
DTSTART:20050101T120000Z
DTEND:20050101T123000Z
RRULE:FREQ=DAILY
END:VEVENT
)",
       "2025-03-04", {{"old/2025-03-04T12:00:00Z", "2025-03-04T12:00:00Z", "2025-03-04T12:30:00Z"}}},
      {"more_than_a_hundred_occurrences_are_capped", R"(BEGIN:VEVENT
UID:cap
DTSTART:20250301T000000
DTEND:20250301T000100
RRULE:FREQ=MINUTELY;INTERVAL=5
END:VEVENT
)",
       "2025-03-04", {}, {"ICS event cap: occurrence expansion hit the 100 cap"}, 100},
      {"an_occurrence_from_the_evening_before_reaches_into_the_day", R"(BEGIN:VEVENT
UID:late
DTSTART:20250301T230000
DTEND:20250302T010000
RRULE:FREQ=DAILY
END:VEVENT
)",
       "2025-03-04",
       {{"late/L2025-03-03T23:00:00", "L2025-03-03T23:00:00", "L2025-03-04T01:00:00"},
        {"late/L2025-03-04T23:00:00", "L2025-03-04T23:00:00", "L2025-03-05T01:00:00"}}},
      // Rules that can never occur, or that libical would grind through one second at a time, are
      // refused before they can stall the calendar.
      {"bad_rules_drop_their_event", R"(BEGIN:VEVENT
UID:r1
DTSTART:20250301T120000Z
RRULE:FREQ=DAIL
END:VEVENT
BEGIN:VEVENT
UID:r2
DTSTART:20250301T120000Z
RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30
END:VEVENT
BEGIN:VEVENT
UID:r3
DTSTART:20250301T120000Z
RRULE:FREQ=DAILY;INTERVAL=0
END:VEVENT
BEGIN:VEVENT
UID:r4
DTSTART:20240101T000000Z
RRULE:FREQ=SECONDLY;COUNT=2000000000
END:VEVENT
BEGIN:VEVENT
UID:r5
DTSTART:20250301T120000Z
RRULE:FREQ=HOURLY;BYMONTH=2,4;BYMONTHDAY=31,-31
END:VEVENT
BEGIN:VEVENT
UID:r8
DTSTART:20250301T120000Z
RRULE:FREQ=WEEKLY;BYDAY=2TU
END:VEVENT
BEGIN:VEVENT
UID:r9
DTSTART:20250301T120000Z
RRULE:FREQ=HOURLY;INTERVAL=2;BYHOUR=9
END:VEVENT
)",
       "2025-03-04", {},
       {"ICS event r1: bad recurrence rule: parse RRULE", "ICS event r2: bad recurrence rule: validate RRULE against DTSTART",
        "ICS event r3: bad recurrence rule: parse RRULE", "ICS event r4: bad recurrence rule: expand RRULE",
        "ICS event r5: bad recurrence rule: validate RRULE against DTSTART",
        "ICS event r8: bad recurrence rule: validate RRULE against DTSTART",
        "ICS event r9: bad recurrence rule: validate RRULE against DTSTART"}},
      // Fine-grained rules held to days are expanded day by day, not second by second.
      {"sub_daily_rules_held_to_days", R"(BEGIN:VEVENT
UID:s1
DTSTART:20240301T120000Z
RRULE:FREQ=SECONDLY;BYMONTH=2
END:VEVENT
BEGIN:VEVENT
UID:s2
DTSTART:20250101T090000Z
RRULE:FREQ=MINUTELY;INTERVAL=15;BYMONTHDAY=4;BYDAY=TU;BYHOUR=9
END:VEVENT
)",
       "2025-03-04",
       {{"s2/2025-03-04T09:00:00Z", "2025-03-04T09:00:00Z", "2025-03-04T09:00:00Z"},
        {"s2/2025-03-04T09:15:00Z", "2025-03-04T09:15:00Z", "2025-03-04T09:15:00Z"},
        {"s2/2025-03-04T09:30:00Z", "2025-03-04T09:30:00Z", "2025-03-04T09:30:00Z"},
        {"s2/2025-03-04T09:45:00Z", "2025-03-04T09:45:00Z", "2025-03-04T09:45:00Z"}}},
      // BYSETPOS picks from each period of every frequency: the last weekday of each week, the
      // last of three times of each day.
      {"setpos_in_weekly_and_daily_rules", R"(BEGIN:VEVENT
UID:lastwd
DTSTART:20250203T170000Z
RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1
END:VEVENT
BEGIN:VEVENT
UID:late3
DTSTART:20250203T090000Z
RRULE:FREQ=DAILY;BYHOUR=9,12,15;BYSETPOS=-1
END:VEVENT
)",
       "2025-03-07",
       {{"late3/2025-03-07T15:00:00Z", "2025-03-07T15:00:00Z", "2025-03-07T15:00:00Z"},
        {"lastwd/2025-03-07T17:00:00Z", "2025-03-07T17:00:00Z", "2025-03-07T17:00:00Z"}}},
      {"setpos_leaves_the_other_weekdays", R"(BEGIN:VEVENT
UID:lastwd
DTSTART:20250203T170000Z
RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1
END:VEVENT
)",
       "2025-03-04", {}},
      // ISO week 1 of 2027 begins on Monday 4 January; the Tuesday before is in week 53 of 2026.
      {"week_number_one_is_the_iso_week", R"(BEGIN:VEVENT
UID:wn1
DTSTART:20250106T090000Z
RRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO
END:VEVENT
)",
       "2026-12-29", {}},
      {"week_number_one_of_the_next_year", R"(BEGIN:VEVENT
UID:wn1
DTSTART:20250106T090000Z
RRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO
END:VEVENT
)",
       "2027-01-04", {{"wn1/2027-01-04T09:00:00Z", "2027-01-04T09:00:00Z", "2027-01-04T09:00:00Z"}}},
      // Years beyond what an instant holds are read as its ends, never wrapped around.
      {"far_years_are_held_not_wrapped", R"(BEGIN:VEVENT
UID:forever
DTSTART:20250101T080000Z
DTEND:20250101T083000Z
RRULE:FREQ=DAILY;UNTIL=99991231T235959Z
END:VEVENT
BEGIN:VEVENT
UID:long
DTSTART:20250304T100000Z
DTEND:99991231T000000Z
END:VEVENT
BEGIN:VEVENT
UID:old-weekly
DTSTART:16000104T110000Z
DTEND:16000104T113000Z
RRULE:FREQ=WEEKLY
END:VEVENT
BEGIN:VEVENT
UID:old-yearly
DTSTART;VALUE=DATE:15000304
RRULE:FREQ=YEARLY
END:VEVENT
)",
       "2025-03-04",
       {{"old-yearly/L2025-03-04T00:00:00", "L2025-03-04T00:00:00", "L2025-03-05T00:00:00", "", true},
        {"forever/2025-03-04T08:00:00Z", "2025-03-04T08:00:00Z", "2025-03-04T08:30:00Z"},
        {"long", "2025-03-04T10:00:00Z", "2150-01-01T00:00:00Z"},
        {"old-weekly/2025-03-04T11:00:00Z", "2025-03-04T11:00:00Z", "2025-03-04T11:30:00Z"}}},
      // An end is written with the offset in force when it comes, not the start's.
      {"end_after_the_autumn_change_in_europe", R"(BEGIN:VEVENT
UID:eu
DTSTART:20251026T003000Z
DTEND:20251026T050000Z
END:VEVENT
)",
       "2025-10-26", {{"eu", "2025-10-26T00:30:00Z", "2025-10-26T05:00:00Z"}}},
      {"end_after_the_autumn_change_in_america", R"(BEGIN:VEVENT
UID:us
DTSTART:20251102T050000Z
DTEND:20251102T070000Z
RRULE:FREQ=DAILY;COUNT=1
END:VEVENT
)",
       "2025-11-02", {{"us/2025-11-02T05:00:00Z", "2025-11-02T05:00:00Z", "2025-11-02T07:00:00Z"}}},
      {"missing_dtstart_warns_and_missing_uid_is_silent", R"(BEGIN:VEVENT
UID:nostart
SUMMARY:x
END:VEVENT
BEGIN:VEVENT
DTSTART:20250304T120000Z
END:VEVENT
BEGIN:VEVENT
UID
DTSTART:20250304T120000Z
END:VEVENT
BEGIN:VEVENT
UID:bad-start
DTSTART:20250304T1200
END:VEVENT
)",
       "2025-03-04", {},
       {"ICS event nostart has no DTSTART; skipping", "ICS event bad-start: bad DTSTART: parse ICS time 20250304T1200"}},
      // Times hold nanoseconds since 1970 in 64 bits: later years would wrap around. They are
      // held to the year 2150 instead, and so never reach this day.
      {"years_past_2261_leave_the_day_alone", R"(BEGIN:VEVENT
UID:far
DTSTART:40500624T100000Z
END:VEVENT
BEGIN:VEVENT
UID:far-zoned
DTSTART;TZID=Europe/Zurich:27250304T090000
END:VEVENT
BEGIN:VEVENT
UID:far-day
DTSTART;VALUE=DATE:99990304
END:VEVENT
BEGIN:VEVENT
UID:moved
DTSTART:20250303T090000Z
RRULE:FREQ=DAILY;COUNT=3
END:VEVENT
BEGIN:VEVENT
UID:moved
RECURRENCE-ID:20250304T090000Z
DTSTART:40500624T100000Z
END:VEVENT
)",
       "2025-03-06", {}},
      {"window_edges_are_strict", R"(BEGIN:VEVENT
UID:before
DTSTART:20250303T230000
DTEND:20250304T000000
END:VEVENT
BEGIN:VEVENT
UID:across
DTSTART:20250303T230000
DTEND:20250304T003000
END:VEVENT
BEGIN:VEVENT
UID:zero-at-midnight
DTSTART:20250304T000000
END:VEVENT
BEGIN:VEVENT
UID:zero-at-ten
DTSTART:20250304T100000
END:VEVENT
)",
       "2025-03-04",
       {{"across", "L2025-03-03T23:00:00", "L2025-03-04T00:30:00"},
        {"zero-at-ten", "L2025-03-04T10:00:00", "L2025-03-04T10:00:00"}}},
      {"duration_when_there_is_no_dtend", R"(BEGIN:VEVENT
UID:two-hours
DTSTART:20250304T160000Z
DURATION:PT2H
END:VEVENT
BEGIN:VEVENT
UID:minutes
DTSTART:20250304T090000Z
DURATION:PT1H30M15S
END:VEVENT
BEGIN:VEVENT
UID:week
DTSTART;VALUE=DATE:20250303
DURATION:P1W
END:VEVENT
BEGIN:VEVENT
UID:dtend-wins
DTSTART:20250304T120000Z
DTEND:20250304T123000Z
DURATION:PT5H
END:VEVENT
BEGIN:VEVENT
UID:unreadable
DTSTART:20250304T130000Z
DURATION:2H
END:VEVENT
BEGIN:VEVENT
UID:lower-case
DTSTART:20250304T140000Z
DURATION:pt15m
END:VEVENT
)",
       "2025-03-04",
       {{"week", "L2025-03-03T00:00:00", "L2025-03-10T00:00:00", "", true},
        {"minutes", "2025-03-04T09:00:00Z", "2025-03-04T10:30:15Z"},
        {"dtend-wins", "2025-03-04T12:00:00Z", "2025-03-04T12:30:00Z"},
        {"unreadable", "2025-03-04T13:00:00Z", "2025-03-04T13:00:00Z"},
        {"lower-case", "2025-03-04T14:00:00Z", "2025-03-04T14:15:00Z"},
        {"two-hours", "2025-03-04T16:00:00Z", "2025-03-04T18:00:00Z"}}},
      {"a_duration_in_days_is_nominal_across_a_clock_change", R"(BEGIN:VEVENT
UID:retreat
DTSTART;TZID=Europe/Berlin:20250329T100000
DURATION:P1DT2H
END:VEVENT
BEGIN:VEVENT
UID:daily
DTSTART;TZID=Europe/Berlin:20250328T100000
DURATION:PT30M
RRULE:FREQ=DAILY;COUNT=3
END:VEVENT
)",
       "2025-03-30",
       {{"retreat", "2025-03-29T09:00:00Z", "2025-03-30T10:00:00Z"},
        {"daily/2025-03-30T08:00:00Z", "2025-03-30T08:00:00Z", "2025-03-30T08:30:00Z"}}},
  };
  return table;
}

class IcsDay : public testing::TestWithParam<Case> {};

TEST_P(IcsDay, ExpandsToTheDaysOccurrences) {
  const Case& c = GetParam();
  quorvel::test::LogCapture log("quorvel_lib::calendar::ics=warn");
  auto events = ics_vevent(feed(c.events), date(c.day));
  const std::string logged = log.text();
  ASSERT_TRUE(events.has_value()) << events.error().what();
  if (c.count >= 0) {
    EXPECT_EQ(events->size(), static_cast<std::size_t>(c.count));
  } else {
    ASSERT_EQ(events->size(), c.want.size()) << testing::PrintToString(to_json(*events).dump());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Want& w = c.want[i];
      const CalendarEvent& e = (*events)[i];
      EXPECT_EQ(e.id, id_of(w.id)) << i;
      EXPECT_EQ(e.start, when(w.start)) << i << " " << format_rfc3339(e.start);
      EXPECT_EQ(e.end, when(w.end)) << i << " " << format_rfc3339(e.end);
      EXPECT_EQ(e.start.offset_s, system_offset_at(e.start.instant)) << "times carry the machine's offset";
      EXPECT_EQ(e.end.offset_s, system_offset_at(e.end.instant)) << "an end carries the offset in force at its instant";
      EXPECT_EQ(e.title, w.title) << i;
      EXPECT_EQ(e.all_day, w.all_day) << i;
      EXPECT_EQ(e.cancelled, w.cancelled) << i;
      EXPECT_EQ(e.provider, ProviderKind::Ics);
      EXPECT_FALSE(e.declined);
    }
  }
  for (const auto& warning : c.warnings) EXPECT_EQ(quorvel::test::LogCapture::count(logged, warning), 1) << warning << "\n" << logged;
  if (c.warnings.empty()) {
    EXPECT_EQ(logged, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Feeds, IcsDay, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::calendar
