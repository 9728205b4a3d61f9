// A whole day through the engine's loop: capture windows, pending meetings, calendar spans, the
// events the page receives and the meeting-due notices, step by step on a manual clock.

#include <functional>

#include <gtest/gtest.h>

#include "calendar_fakes.h"
#include "support/log_capture.h"

namespace quorvel::calendar {
namespace {

using namespace test;
using Strings = std::vector<std::string>;

struct Line {
  DateTime t;
  std::size_t words;
};

std::vector<Line> lines_every(std::string_view from, std::string_view to, int step_s, std::size_t words) {
  std::vector<Line> lines;
  for (DateTime t = hm(from); t < hm(to); t = t + std::chrono::seconds(step_s)) lines.push_back({t, words});
  return lines;
}

struct DayFixture : EngineFixture {
  std::vector<Line> script;  // lines spoken during the day, in time order
  std::size_t spoken = 0;
  std::size_t edits_seen = 0;

  // Appends the lines whose time has come, as the transcriber would.
  void speak_until(const DateTime& t) {
    for (; spoken < script.size() && script[spoken].t <= t; ++spoken) {
      ASSERT_TRUE(real->append_line(script[spoken].t, 1000, words(script[spoken].words), std::nullopt).has_value());
    }
  }
  Strings new_edits() {
    auto all = store.edits();
    Strings fresh(all.begin() + static_cast<std::ptrdiff_t>(edits_seen), all.end());
    edits_seen = all.size();
    return fresh;
  }
};

struct Step {
  const char* from;
  const char* to;  // passes every 15 s from `from` to `to`; empty: one pass
  std::string plan;
  Strings pending;
  Strings edits;
  Strings events;
  Strings notices;
  std::function<void(DayFixture&)> before = {};
};

TEST(SyncPass, ADayOfMeetingsBecomesWindowsPendingMeetingsAndSpans) {
  DayFixture f;
  f.google->answer(date("2025-03-04"),
                   {event("a", "10:00", "10:30"), event("b", "10:35", "11:00"), event("e", "12:00", "12:30"),
                    event("f", "13:00", "13:30"), event("d", "14:00", "14:30"),
                    event("u", "16:00", "16:30", Evidence::Unknown)});
  for (auto part : {lines_every("10:01", "10:42", 30, 25), lines_every("13:00", "13:25", 30, 25),
                    lines_every("14:00", "14:40", 30, 25), lines_every("14:42", "14:51", 120, 10)}) {
    f.script.insert(f.script.end(), part.begin(), part.end());
  }
  auto loop = f.loop();
  const Strings none;
  const Strings pending_event = {"calendar:pending"};
  const Strings both = {"spans:changed", "calendar:pending"};

  const Step steps[] = {
      {"09:54", "", "next google:a 09:55:00", none, none, none, none},
      {"09:55", "", "in google:a", none, none, none, none},  // the lead opens the window
      {"10:05", "", "in google:a", {"google:a"}, none, pending_event, none},
      // a's window is cut for b (10:35 - 300 s) and b's has opened; a is still talked in.
      {"10:30:10", "", "in google:b", {"google:a"}, none, none, {"google:a"}},
      // b begins: a is saved up to its last line before b.
      {"10:35", "", "in google:b", {"google:b"}, {"save_span google:a 2025-03-04T10:01:00Z 2025-03-04T10:34:30Z"}, both,
       none},
      // b ends after talk died at 10:41:30: saved up to the last line whose 300 s were dense.
      {"11:00", "", "next google:e 11:55:00", none, {"save_span google:b 2025-03-04T10:35:00Z 2025-03-04T10:41:30Z"},
       both, {"google:b"}},
      {"12:00", "", "in google:e", {"google:e"}, none, pending_event, none},
      // Nobody spoke in e: forgotten 300 s after its end, without a span; no pass came in time for
      // its notice.
      {"12:35", "", "next google:f 12:55:00", none, none, pending_event, none},
      // A span the user made over part of f dismisses f.
      {"13:10", "", "in google:f", none, none, none, none,
       [](DayFixture& f) {
         ASSERT_TRUE(f.real->save_span(hm("13:02"), hm("13:08"), "Mine", "", SpanSource::User, std::nullopt, false));
       }},
      {"13:30", "", "next google:d 13:55:00", none, none, none, {"google:f"}},
      {"14:05", "", "in google:d", {"google:d"}, none, pending_event, none},
      // Talk runs past d's end: the overrun is renewed on every pass and d stays pending.
      {"14:30", "14:41:45", "in google:d", {"google:d"}, none, none, {"google:d"}},
      // The talk thins out: d is saved up to its last dense line, not to its last line.
      {"14:42", "", "next google:u 15:55:00", none, {"save_span google:d 2025-03-04T14:00:00Z 2025-03-04T14:39:30Z"},
       both, none},
      // An event that may not be a meeting gets a window but is never pending.
      {"16:00", "", "in google:u", none, none, none, none},
      // No lines since it opened: it runs over its end until the grace is over.
      {"16:30", "16:34:45", "in google:u", none, none, none, {"google:u"}},
      {"16:35", "", "clear", none, none, none, none},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.from);
    f.speak_until(hm(step.from));
    if (step.before) step.before(f);
    f.events->clear();
    f.notices.clear();
    DateTime t = hm(step.from);
    const DateTime last = std::string_view(step.to).empty() ? t : hm(step.to);
    for (; t <= last; t = t + std::chrono::seconds(15)) {
      f.clock.set(t.instant);
      f.speak_until(t);
      loop.pass();
    }
    EXPECT_EQ(describe(f.engine->windows_for_capture(f.now(), f.skipped)), step.plan);
    EXPECT_EQ(pending_keys(f.engine->pending()), step.pending);
    EXPECT_EQ(f.new_edits(), step.edits);
    EXPECT_EQ(f.events->names(), step.events);
    Strings noticed;
    for (const auto& n : f.notices) noticed.push_back(n.key);
    EXPECT_EQ(noticed, step.notices);
  }
  // The spans are in the day file, with the meetings' titles and keys.
  auto spans = f.real->day_spans(date("2025-03-04")).value();
  Strings saved;
  for (const auto& s : spans) {
    if (s.source == SpanSource::Calendar) saved.push_back(s.event_id.value_or("") + " " + s.title);
  }
  EXPECT_EQ(saved, (Strings{"google:a Meeting a", "google:b Meeting b", "google:d Meeting d"}));
}

// Talk that runs on from one meeting into the next (half an hour apart, not back to back): each
// meeting keeps its own lines, every pass succeeds and every meeting is noticed at its end.
TEST(SyncPass, TalkRunningOnIntoTheNextMeetingsKeepsEachMeetingApart) {
  quorvel::test::LogCapture log("quorvel_lib::calendar::engine=warn");
  DayFixture f;
  f.google->answer(date("2025-03-04"), {event("plan", "09:00", "09:30"), event("review", "10:00", "10:30"),
                                         event("standup", "11:00", "11:30")});
  f.script = lines_every("09:00", "11:45", 30, 25);
  auto loop = f.loop();
  Strings noticed;
  for (DateTime t = hm("08:50"); t <= hm("12:00"); t = t + std::chrono::seconds(15)) {
    f.clock.set(t.instant);
    f.speak_until(t);
    loop.pass();
    for (const auto& n : f.notices) noticed.push_back(n.key);
    f.notices.clear();
  }
  // Each ends before the next one's window opens (its start less 300 s); the last when talk died.
  EXPECT_EQ(f.new_edits(), (Strings{"save_span google:plan 2025-03-04T09:00:00Z 2025-03-04T09:54:30Z",
                                    "save_span google:review 2025-03-04T10:00:00Z 2025-03-04T10:54:30Z",
                                    "save_span google:standup 2025-03-04T11:00:00Z 2025-03-04T11:44:30Z"}));
  EXPECT_EQ(noticed, (Strings{"google:plan", "google:review", "google:standup"}));
  EXPECT_TRUE(f.engine->pending().empty());
  EXPECT_EQ(log.text(), "");
}

// The user saves the chat after a meeting as a span of their own while the meeting's talk is
// still dense: the meeting's span stops before it instead of being refused pass after pass.
TEST(SyncPass, AMeetingsSpanStopsBeforeASpanSavedAfterIt) {
  quorvel::test::LogCapture log("quorvel_lib::calendar::engine=warn");
  DayFixture f;
  f.google->answer(date("2025-03-04"), {event("plan", "09:00", "09:30"), event("review", "10:00", "10:30")});
  f.script = lines_every("09:00", "09:45:30", 30, 25);
  for (const auto& part : {lines_every("10:00", "10:20", 30, 25)}) f.script.insert(f.script.end(), part.begin(), part.end());
  auto loop = f.loop();
  for (DateTime t = hm("09:00"); t <= hm("10:40"); t = t + std::chrono::seconds(15)) {
    f.clock.set(t.instant);
    f.speak_until(t);
    if (t == hm("09:46")) {
      ASSERT_TRUE(f.real->save_span(hm("09:35"), hm("09:45"), "Chat", "", SpanSource::User, std::nullopt, false));
    }
    loop.pass();
  }
  EXPECT_EQ(f.new_edits(), (Strings{"save_span google:plan 2025-03-04T09:00:00Z 2025-03-04T09:34:30Z",
                                    "save_span google:review 2025-03-04T10:00:00Z 2025-03-04T10:19:30Z"}));
  EXPECT_EQ(log.text(), "");
}

// A save the store refuses for good settles that meeting (with a warning) and leaves the others
// be; the hold of a git pull (AStoreErrorEndsThePassAndKeepsThePreviousState) is tried again.
TEST(SyncPass, ARefusedSaveSettlesOnlyItsMeeting) {
  quorvel::test::LogCapture log("quorvel_lib::calendar::engine=warn");
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "10:00", "10:30"), event("b", "10:35", "11:00")});
  f.talk("10:00", "10:50", 30, 25);
  f.to("10:05");
  f.tick();
  f.store.fail_on("save_span", "another span already ends on that line");
  f.to("10:35");
  auto outcome = f.tick();
  EXPECT_FALSE(outcome.spans_changed);
  EXPECT_EQ(pending_keys(f.engine->pending()), (Strings{"google:b"}));
  EXPECT_EQ(quorvel::test::LogCapture::count(
                log.text(), "calendar span for google:a is not saved: another span already ends on that line"),
            1)
      << log.text();
  f.store.fail_on("");
  f.to("11:10");
  outcome = f.tick();
  EXPECT_TRUE(outcome.spans_changed);
  // The refused save was asked once; b's is the only other.
  EXPECT_EQ(f.store.edits(), (Strings{"save_span google:a 2025-03-04T10:00:00Z 2025-03-04T10:34:30Z",
                                      "save_span google:b 2025-03-04T10:35:00Z 2025-03-04T10:49:30Z"}));
  EXPECT_TRUE(f.engine->pending().empty());
}

TEST(SyncPass, PendingPayloadCarriesTheMeeting) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "10:00", "10:30")});
  f.say("10:02", 5);
  f.to("10:05");
  auto loop = f.loop();
  loop.pass();
  const auto payloads = f.events->named("calendar:pending");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(json::compact(payloads[0]),
            R"([{"event_id":"google:a","title":"Meeting a","ts_start":"2025-03-04T10:02:00Z","scheduled_end":"2025-03-04T10:30:00Z"}])");
  // A refused emit changes nothing else; the next change sends the state again.
  f.events->refuse(true);
  f.to("10:36");
  loop.pass();
  EXPECT_TRUE(f.engine->pending().empty());
}

TEST(SyncPass, SkippedMeetingsAreSavedAtOnceOrNeverFollowed) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "10:00", "10:30"), event("b", "11:00", "11:30")});
  f.talk("10:00", "10:10", 30, 25);
  f.to("10:05");
  f.tick();
  EXPECT_EQ(pending_keys(f.engine->pending()), (Strings{"google:a"}));
  // Skipped while it runs: saved on the next pass with the lines since its start.
  f.skipped = {"google:a", "google:b"};
  f.to("10:10");
  auto outcome = f.tick();
  EXPECT_TRUE(outcome.spans_changed);
  EXPECT_EQ(f.store.edits(), (Strings{"save_span google:a 2025-03-04T10:00:00Z 2025-03-04T10:09:30Z"}));
  // Skipped before it starts: never tracked, never current, never notified.
  f.talk("11:00", "11:20", 30, 25);
  for (auto t : {"11:05", "11:30", "11:31"}) {
    f.to(t);
    outcome = f.tick();
    EXPECT_TRUE(outcome.notices.empty()) << t;
    EXPECT_TRUE(f.engine->pending().empty()) << t;
    EXPECT_NE(describe(f.engine->windows_for_capture(f.now(), f.skipped)), "in google:b") << t;
  }
  EXPECT_EQ(f.store.edits().size(), 1u);
}

TEST(SyncPass, ExistingSpansAndOpenCalendarSpans) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "10:00", "10:30")});
  f.talk("10:00", "10:40", 30, 25);
  // The user already saved the meeting with its key: dropped each pass, no second span.
  ASSERT_TRUE(f.real->save_span(hm("10:00"), hm("10:20"), "Saved", "", SpanSource::Calendar, "google:a", false));
  for (auto t : {"10:21", "10:45", "10:50"}) {
    f.to(t);
    f.tick();
    EXPECT_TRUE(f.engine->pending().empty()) << t;
  }
  EXPECT_TRUE(f.store.edits().empty());

  // An open calendar span of today is closed once talk dies down; one of an earlier day at its
  // day's last line; one of an earlier day without lines stays open.
  ASSERT_TRUE(f.real->append_line(at("2025-03-03T15:00:00Z"), 1000, "late", std::nullopt));
  ASSERT_TRUE(f.real->append_line(at("2025-03-03T15:10:00Z"), 1000, "later", std::nullopt));
  ASSERT_TRUE(f.real->open_span(at("2025-03-03T15:00:00Z"), "Yesterday", "", SpanSource::Calendar, std::nullopt));
  ASSERT_TRUE(f.real->open_span(hm("10:30"), "Today", "", SpanSource::Calendar, std::nullopt));
  f.to("10:51");
  auto outcome = f.tick();
  EXPECT_TRUE(outcome.spans_changed);
  EXPECT_EQ(f.store.edits(), (Strings{"close_span 2025-03-04T10:39:30Z", "close_span 2025-03-03T15:10:00Z"}));
}

TEST(SyncPass, AMeetingRunningPastMidnightIsSavedOnTheNewDay) {
  EngineFixture f;
  CalendarEvent late = event("late", "23:00", "23:59");
  late.end = at("2025-03-05T01:00:00Z");
  f.google->answer(date("2025-03-04"), {late});
  f.talk("23:00", "23:50", 30, 25);
  f.to("23:55");
  f.tick();
  EXPECT_EQ(pending_keys(f.engine->pending()), (Strings{"google:late"}));
  f.clock.set(at("2025-03-05T00:10:00Z").instant);
  auto outcome = f.tick();
  EXPECT_TRUE(outcome.spans_changed);
  EXPECT_TRUE(outcome.pending_changed);
  EXPECT_EQ(f.store.edits(), (Strings{"save_span google:late 2025-03-04T23:00:00Z 2025-03-04T23:49:30Z"}));
}

TEST(SyncPass, AStoreErrorEndsThePassAndKeepsThePreviousState) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "10:00", "10:30"), event("b", "10:35", "11:00")});
  f.talk("10:00", "10:40", 30, 25);
  f.to("10:05");
  f.tick();
  const WindowState before = f.engine->window_state();
  f.store.fail_on("save_span");
  f.to("10:35");
  auto failed = f.engine->sync_tick(f.store, f.enabled, f.now(), f.skipped);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), kPullingMessage);
  EXPECT_EQ(pending_keys(f.engine->pending()), (Strings{"google:a"}));
  EXPECT_EQ(f.engine->window_state().windows.size(), before.windows.size());
  // The next pass, with the store back, saves what the failed one could not.
  f.store.fail_on("");
  f.to("10:35:15");
  auto outcome = f.tick();
  EXPECT_TRUE(outcome.spans_changed);
  EXPECT_EQ(f.store.edits().back(), "save_span google:a 2025-03-04T10:00:00Z 2025-03-04T10:34:30Z");
}

TEST(SyncPass, SavingAndDiscardingPendingMeetings) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "10:00", "10:30"), event("b", "10:00", "10:30"),
                                         event("c", "15:00", "15:30")});
  f.talk("10:00", "10:20", 30, 25);
  f.to("10:10");
  f.tick();
  // Two meetings with the same first line come in no particular order.
  Strings both = pending_keys(f.engine->pending());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Strings{"google:a", "google:b"}));

  // Not tracked: nothing happens.
  EXPECT_EQ(f.engine->save_pending(f.store, "google:zzz", f.now()).value(), std::nullopt);
  EXPECT_TRUE(f.store.edits().empty());

  auto saved = f.engine->save_pending(f.store, "google:a", f.now());
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  // From its first line to the last one up to now, not beyond.
  EXPECT_EQ(f.store.edits(), (Strings{"save_span google:a 2025-03-04T10:00:00Z 2025-03-04T10:10:00Z"}));
  EXPECT_EQ(pending_keys(f.engine->pending()), (Strings{"google:b"}));
  // Its window had opened, so capture treats it as skipped from now on.
  EXPECT_EQ(describe(f.engine->windows_for_capture(f.now(), {})), "in google:b");

  f.engine->discard_pending("google:b");
  EXPECT_TRUE(f.engine->pending().empty());
  f.to("10:40");
  auto outcome = f.tick();
  EXPECT_FALSE(outcome.spans_changed);  // neither is followed again
  EXPECT_EQ(f.store.edits().size(), 1u);

  EXPECT_FALSE(f.engine->is_event_span_open("google:c", f.now()));  // opens at 14:55
  EXPECT_FALSE(f.engine->is_event_span_open("google:none", f.now()));
  EXPECT_EQ(describe(f.engine->windows_for_capture(f.now(), {})), "next google:c 14:55:00");
}

TEST(SyncPass, NoticesComeOncePerMeetingEnd) {
  EngineFixture f;
  f.google->answer(date("2025-03-04"), {event("a", "09:00", "10:00"), event("b", "10:00", "10:30")});
  struct Case {
    const char* at;
    Strings notices;
  } cases[] = {{"09:59:59", {}}, {"10:00", {"google:a"}}, {"10:01:59", {}}, {"10:30:30", {"google:b"}},
               {"10:31", {}}};
  for (const auto& c : cases) {
    f.to(c.at);
    Strings got;
    for (const auto& n : f.tick().notices) got.push_back(n.key + " " + n.title);
    Strings want;
    for (const auto& k : c.notices) want.push_back(k + " Meeting " + k.substr(7));
    EXPECT_EQ(got, want) << c.at;
  }
  // The same key later in the run is not notified again.
  f.google->answer(date("2025-03-04"), {event("a", "11:00", "11:30")});
  f.engine->request_refresh();
  f.to("11:30");
  EXPECT_TRUE(f.tick().notices.empty());
}

}  // namespace
}  // namespace quorvel::calendar
