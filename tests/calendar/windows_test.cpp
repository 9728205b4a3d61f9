#include "calendar/windows.h"

#include <gtest/gtest.h>

#include "calendar_fakes.h"

namespace quorvel::calendar {
namespace {

using test::event;
using test::hm;

std::vector<std::string> keys(const std::vector<CaptureWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.key);
  return out;
}

TEST(BuildWindows, KeepsEventsThatCanBeMeetings) {
  auto all_day = event("allday", "00:00", "23:59");
  all_day.all_day = true;
  auto declined = event("declined", "09:00", "09:30");
  declined.declined = true;
  auto cancelled = event("cancelled", "09:00", "09:30");
  cancelled.cancelled = true;
  const std::vector<CalendarEvent> events = {
      event("late", "15:00", "16:00", Evidence::Unknown), event("hold", "08:00", "09:00", Evidence::Hold),
      all_day, declined, cancelled, event("empty", "11:00", "11:00"), event("early", "13:00", "14:00"),
  };
  const auto windows = build_windows(events);
  EXPECT_EQ(keys(windows), (std::vector<std::string>{"google:early", "google:late"}));
  EXPECT_EQ(windows[0].open_at, hm("12:55"));
  EXPECT_EQ(windows[0].start, hm("13:00"));
  EXPECT_EQ(windows[0].end, hm("14:00"));
  EXPECT_EQ(windows[0].title, "Meeting early");
}

TEST(BuildWindows, CutsBackToBackMeetings) {
  struct Case {
    const char* name;
    std::vector<CalendarEvent> events;
    std::vector<std::optional<DateTime>> cuts;
  } cases[] = {
      {"five minutes apart", {event("a", "09:00", "09:30"), event("b", "09:35", "10:00")}, {hm("09:30"), {}}},
      {"exactly ten minutes apart", {event("a", "09:00", "09:30"), event("b", "09:40", "10:00")}, {{}, {}}},
      {"overlapping", {event("a", "09:00", "10:00"), event("b", "09:30", "10:30")}, {hm("09:25"), {}}},
      {"same start: neither is the other's successor",
       {event("a", "09:00", "09:30"), event("b", "09:00", "09:45")},
       {{}, {}}},
      // Only the first later-starting event is looked at, even when a closer one ends sooner.
      {"first later start decides",
       {event("a", "09:00", "09:30"), event("b", "09:00", "09:20"), event("c", "09:50", "10:00")},
       {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto windows = build_windows(c.events);
    ASSERT_EQ(windows.size(), c.cuts.size()) << c.name;
    for (std::size_t i = 0; i < windows.size(); ++i) EXPECT_EQ(windows[i].cut, c.cuts[i]) << c.name << " " << i;
  }
}

TEST(PickCaptureWindow, AnswersFromTheWindowState) {
  const WindowState day{build_windows({event("a", "09:00", "10:00"), event("b", "09:30", "10:30"),
                                       event("c", "14:00", "15:00")}),
                        std::nullopt, AgendaState::Fresh};
  WindowState overrunning = day;
  overrunning.overrun = WindowOverrun{"google:c", hm("15:00:40")};
  WindowState stale = day;
  stale.agenda = AgendaState::Stale;

  struct Case {
    const char* name;
    const WindowState& state;
    DateTime now;
    std::vector<std::string> skipped;
    std::string want;  // "in google:a", "next google:c", "clear", "unavailable <n>"
  } cases[] = {
      {"lead opens the window", day, hm("08:55"), {}, "in google:a"},
      {"before the lead", day, hm("08:54:59"), {}, "next google:a 08:55:00"},
      {"first window stays current past its cut", day, hm("09:40"), {}, "in google:a"},
      {"second becomes current when the first ends", day, hm("10:00"), {}, "in google:b"},
      {"between meetings", day, hm("11:00"), {}, "next google:c 13:55:00"},
      {"skipped is never current", day, hm("09:10"), {"google:a"}, "next google:b 09:25:00"},
      {"skipped passes to the next current", day, hm("09:40"), {"google:a"}, "in google:b"},
      {"skipped is never upcoming", day, hm("11:00"), {"google:c"}, "clear"},
      {"no grace without an overrun", day, hm("15:00:10"), {}, "clear"},
      {"overrun keeps it current", overrunning, hm("15:00:10"), {}, "in google:c"},
      {"overrun lapses", overrunning, hm("15:00:40"), {}, "clear"},
      {"skipped even while overrunning", overrunning, hm("15:00:10"), {"google:c"}, "clear"},
  };
  for (const auto& c : cases) {
    const auto answer = pick_capture_window(c.state, c.now, c.skipped);
    std::string got;
    if (auto* m = std::get_if<WindowInMeeting>(&answer.answer)) {
      got = "in " + m->event_id;
    } else if (auto* u = std::get_if<WindowUpcoming>(&answer.answer)) {
      got = "next " + u->event_id + " " + format_rfc3339(u->capture_at).substr(11, 8);
    } else if (std::holds_alternative<WindowClear>(answer.answer)) {
      got = "clear";
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(answer.agenda_stale) << c.name;
  }
  EXPECT_TRUE(pick_capture_window(stale, hm("11:00"), {}).agenda_stale);
  EXPECT_TRUE(pick_capture_window(WindowState{{}, {}, AgendaState::Stale}, hm("11:00"), {}).agenda_stale);
}

TEST(PickCaptureWindow, TellsWhyTheCalendarCannotAnswer) {
  struct Case {
    AgendaState agenda;
    UnavailableReason reason;
  } cases[] = {{AgendaState::Unknown, UnavailableReason::None},
               {AgendaState::NoCalendar, UnavailableReason::NoCalendar},
               {AgendaState::NoAgenda, UnavailableReason::NoAgenda}};
  for (const auto& c : cases) {
    const WindowState state{build_windows({event("a", "09:00", "10:00")}), std::nullopt, c.agenda};
    const auto answer = pick_capture_window(state, hm("09:30"), {});
    ASSERT_TRUE(std::holds_alternative<WindowUnavailable>(answer.answer));
    EXPECT_EQ(std::get<WindowUnavailable>(answer.answer).reason, c.reason);
    EXPECT_FALSE(answer.agenda_stale);
  }
}

TEST(CurrentWindow, FindsTheFinishedWindowThatStillRuns) {
  const auto windows = build_windows({event("a", "09:00", "10:00"), event("b", "09:30", "10:30"),
                                      event("c", "11:00", "11:30"), event("d", "11:00", "11:30")});
  const std::optional<WindowOverrun> none;
  struct Case {
    const char* name;
    DateTime now;
    std::optional<WindowOverrun> overrun;
    std::optional<std::string> want;
  } cases[] = {
      {"before any end", hm("09:59"), none, {}},
      // a's cut (09:25) has passed, so only b can run over.
      {"a cut window cannot run over", hm("10:01"), none, {}},
      {"within the grace", hm("10:34"), none, "google:b"},
      {"grace over", hm("10:35"), none, {}},
      {"an overrun extends it", hm("10:40"), WindowOverrun{"google:b", hm("10:40:30")}, "google:b"},
      {"another key's overrun does not", hm("10:40"), WindowOverrun{"google:a", hm("10:40:30")}, {}},
      {"same end: the last in the list", hm("11:31"), none, "google:d"},
  };
  for (const auto& c : cases) {
    auto got = current_window(windows, c.now, c.overrun);
    EXPECT_EQ(got ? std::optional(got->key) : std::nullopt, c.want) << c.name;
  }
}

TEST(WindowCheck, KeepsAWindowWhilePeopleTalk) {
  const CaptureWindow w = build_windows({event("a", "10:00", "10:30")})[0];
  CaptureWindow cut = w;
  cut.cut = hm("10:40");
  std::vector<TalkSample> dense;
  for (DateTime t = hm("09:56"); t <= hm("10:45"); t = t + std::chrono::seconds(60)) dense.push_back({t, 40});
  struct Case {
    const char* name;
    const CaptureWindow& window;
    DateTime now;
    std::vector<TalkSample> samples;
    bool keep;
  } cases[] = {
      {"before the end", w, hm("10:29"), {}, true},
      {"dense talk after the end", w, hm("10:35"), dense, true},
      {"the cut ends it whatever the talk", cut, hm("10:40"), dense, false},
      {"quiet after the end", w, hm("10:35"), {{hm("10:01"), 10}}, false},
      {"no lines: within the grace", w, hm("10:34:59"), {}, true},
      {"no lines: grace over", w, hm("10:35"), {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_check(c.now, c.window, c.samples), c.keep) << c.name;
}

TEST(NextBoundary, IsTheNextWindowEdge) {
  const WindowState state{build_windows({event("a", "09:00", "10:00"), event("b", "10:05", "11:00")}),
                          std::nullopt, AgendaState::Fresh};
  EXPECT_EQ(next_boundary(state, hm("08:00")), hm("08:55"));
  EXPECT_EQ(next_boundary(state, hm("08:55")), hm("09:00"));
  // b opens at 10:00, when a ends; a's cut (10:00 as well) is no edge of its own.
  EXPECT_EQ(next_boundary(state, hm("09:30")), hm("10:00"));
  EXPECT_EQ(next_boundary(state, hm("10:00")), hm("10:05"));
  EXPECT_EQ(next_boundary(state, hm("11:00")), std::nullopt);
  EXPECT_EQ(next_boundary(WindowState{}, hm("08:00")), std::nullopt);
}

}  // namespace
}  // namespace quorvel::calendar
