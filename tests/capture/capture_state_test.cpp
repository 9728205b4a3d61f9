// The capture state: precedence, the status record, the plan, the commands' steps and the
// shell's pause and resume.

#include <filesystem>

#include <gtest/gtest.h>

#include "capture/capture_commands.h"
#include "capture/capture_plan.h"
#include "capture/capture_state.h"
#include "capture/shell_capture.h"
#include "capture_fakes.h"
#include "support/temp_dir.h"

namespace quorvel::capture {
namespace {

DateTime at(const char* text) { return *parse_rfc3339(text); }

using Kind = Suspension::Kind;

TEST(CaptureStatus, SuspensionPrecedence) {
  const InMeeting meeting{"google:m", "Standup", at("2024-05-02T10:30:00+02:00"), false};
  const BetweenMeetings between{};
  const SkippedMeeting skip{"ics:s", "Review", at("2024-05-02T11:00:00+02:00")};
  const struct {
    const char* name;
    bool paused;
    bool skipped;
    bool ad_hoc;
    PlanState plan;
    std::optional<Kind> suspended;
  } cases[] = {
      {"nothing, always on", false, false, false, Unplanned{}, std::nullopt},
      {"in a meeting", false, false, false, meeting, std::nullopt},
      {"between meetings", false, false, false, between, Kind::Between},
      {"ad hoc between meetings", false, false, true, between, std::nullopt},
      {"skipped meeting", false, true, false, Unplanned{}, Kind::Event},
      {"skipped outranks ad hoc", false, true, true, between, Kind::Event},
      {"pause outranks skipped", true, true, true, between, Kind::Manual},
      {"pause in a meeting", true, false, false, meeting, Kind::Manual},
  };
  for (const auto& c : cases) {
    CaptureState state;
    state.plan_state = c.plan;
    if (c.paused) state.manual_pause = ManualPause{};
    if (c.skipped) state.current_skip = skip;
    if (c.ad_hoc) state.ad_hoc = at("2024-05-02T09:00:00+02:00");
    const auto status = capture_status_snapshot(state);
    ASSERT_EQ(status.suspended.has_value(), c.suspended.has_value()) << c.name;
    if (c.suspended) {
      EXPECT_EQ(status.suspended->kind, *c.suspended) << c.name;
    }
    EXPECT_EQ(status.recording(), !c.suspended) << c.name;
  }
}

TEST(CaptureStatus, JsonKeysInOrder) {
  CaptureState state;
  EXPECT_EQ(json::compact(to_json(capture_status_snapshot(state))),
            R"({"suspended":null,"skipped_events":[],"mode":"always_on","meeting":null,)"
            R"("ad_hoc":null,"fallback":null,"agenda_stale":false,"next_meeting":null})");

  state.skipped = {"ics:b", "google:a"};
  state.calendar_driven = true;
  state.current_skip = SkippedMeeting{"ics:b", "Review", at("2024-05-02T11:00:00Z")};
  state.ad_hoc = at("2024-05-02T09:00:00.5+02:00");
  state.plan_state = BetweenMeetings{NextMeeting{"google:a", "Plan", at("2024-05-02T12:00:00+02:00"),
                                                 at("2024-05-02T11:58:00+02:00")},
                                     true};
  EXPECT_EQ(json::compact(to_json(capture_status_snapshot(state))),
            R"({"suspended":{"kind":"event","until":"2024-05-02T11:00:00Z","event_id":"ics:b",)"
            R"("title":"Review"},"skipped_events":["google:a","ics:b"],"mode":"calendar_driven",)"
            R"("meeting":null,"ad_hoc":{"started_at":"2024-05-02T09:00:00.500+02:00"},)"
            R"("fallback":null,"agenda_stale":true,"next_meeting":{"event_id":"google:a",)"
            R"("title":"Plan","start":"2024-05-02T12:00:00+02:00",)"
            R"("capture_at":"2024-05-02T11:58:00+02:00"}})");

  state.current_skip.reset();
  state.manual_pause = ManualPause{};
  state.plan_state = InMeeting{"google:m", "Standup", at("2024-05-02T10:30:00+02:00"), false};
  EXPECT_EQ(json::compact(to_json(capture_status_snapshot(state))),
            R"({"suspended":{"kind":"manual","until":null},"skipped_events":["google:a","ics:b"],)"
            R"("mode":"calendar_driven","meeting":{"event_id":"google:m","title":"Standup",)"
            R"("scheduled_end":"2024-05-02T10:30:00+02:00"},)"
            R"("ad_hoc":{"started_at":"2024-05-02T09:00:00.500+02:00"},"fallback":null,)"
            R"("agenda_stale":false,"next_meeting":null})");

  state.manual_pause.reset();
  state.ad_hoc.reset();
  state.plan_state = BetweenMeetings{};
  EXPECT_EQ(to_json(capture_status_snapshot(state))["suspended"].dump(), R"({"kind":"between"})");
  state.plan_state = Unplanned{false, FallbackReason::NoAgenda};
  EXPECT_EQ(to_json(capture_status_snapshot(state))["fallback"], "no_agenda");
}

TEST(CaptureStatus, OtherStatusValues) {
  EXPECT_EQ(permission_state_name(PermissionState::Ok), "ok");
  EXPECT_EQ(permission_state_name(PermissionState::Denied), "denied");
  EXPECT_EQ(permission_state_name(PermissionState::Unknown), "unknown");
  EXPECT_EQ(login_blocked_json(std::nullopt).dump(), "null");
  EXPECT_EQ(login_blocked_json(LoginBlock::User), "user");
  EXPECT_EQ(login_blocked_json(LoginBlock::Policy), "policy");
}

TEST(CaptureController, StoresOnlyChangesAndComparesTimesAsInstants) {
  CaptureController c;
  const SkippedMeeting skip{"ics:s", "Review", at("2024-05-02T11:00:00+02:00")};
  EXPECT_FALSE(c.store_plan_meeting(std::nullopt));
  EXPECT_TRUE(c.store_plan_meeting(skip));
  SkippedMeeting same_instant = skip;
  same_instant.until = at("2024-05-02T09:00:00Z");
  EXPECT_FALSE(c.store_plan_meeting(same_instant));
  SkippedMeeting renamed = skip;
  renamed.title = "Review!";
  EXPECT_TRUE(c.store_plan_meeting(renamed));

  EXPECT_FALSE(c.store_plan_capture(Unplanned{}, false));
  EXPECT_TRUE(c.store_plan_capture(Unplanned{}, true));
  EXPECT_TRUE(c.store_plan_capture(Unplanned{false, FallbackReason::NoCalendar}, true));
  const NextMeeting next{"google:a", "Plan", at("2024-05-02T12:00:00+02:00"),
                         at("2024-05-02T11:58:00+02:00")};
  EXPECT_TRUE(c.store_plan_capture(BetweenMeetings{next, false}, true));
  NextMeeting shifted = next;
  shifted.capture_at = at("2024-05-02T09:58:00Z");
  EXPECT_FALSE(c.store_plan_capture(BetweenMeetings{shifted, false}, true));
  EXPECT_TRUE(c.store_plan_capture(BetweenMeetings{std::nullopt, false}, true));
  EXPECT_TRUE(c.store_plan_capture(BetweenMeetings{std::nullopt, true}, true));
}

TEST(CaptureController, SkippedKeysStaySortedAndUnskippingEndsTheSkip) {
  CaptureController c({"ics:z"});
  c.mark_event_skipped("google:b", true);
  c.mark_event_skipped("apple:a", true);
  c.mark_event_skipped("google:b", true);
  EXPECT_EQ(c.skipped_event_ids(), (std::vector<std::string>{"apple:a", "google:b", "ics:z"}));
  c.store_plan_meeting(SkippedMeeting{"google:b", "B", at("2024-05-02T11:00:00Z")});
  EXPECT_EQ(c.snapshot().suspended->kind, Kind::Event);
  c.mark_event_skipped("apple:a", false);
  EXPECT_TRUE(c.current_skip()) << "another key leaves the skip in progress";
  auto status = c.mark_event_skipped("google:b", false);
  EXPECT_FALSE(status.suspended);
  EXPECT_EQ(status.skipped_events, std::vector<std::string>{"ics:z"});
}

TEST(CaptureController, ManualPauseExpiresAtItsTime) {
  CaptureController c;
  c.set_manual_pause(at("2024-05-02T10:00:00Z"));
  EXPECT_FALSE(c.expire_manual_pause(at("2024-05-02T09:59:59Z")));
  EXPECT_TRUE(c.expire_manual_pause(at("2024-05-02T12:00:00+02:00")));
  EXPECT_FALSE(c.snapshot().suspended);
  c.set_manual_pause(std::nullopt);
  EXPECT_FALSE(c.expire_manual_pause(at("2100-01-01T00:00:00Z")));
}

// --- plan --------------------------------------------------------------------------------------

CalendarEventView event(const char* provider, const char* id, const char* start, const char* end,
                        bool all_day = false) {
  return {provider, id, std::string("Meeting ") + id, at(start), at(end), all_day};
}

TEST(CapturePlan, SkippedMeetingInProgress) {
  const DateTime now = at("2024-05-02T10:00:00+02:00");
  const struct {
    const char* name;
    std::vector<CalendarEventView> events;
    std::vector<std::string> skipped;
    std::optional<std::string> skip;
  } cases[] = {
      {"in progress", {event("google", "a", "2024-05-02T09:30:00+02:00", "2024-05-02T10:30:00+02:00")},
       {"google:a"}, "google:a"},
      {"starts now", {event("ics", "a", "2024-05-02T08:00:00Z", "2024-05-02T08:30:00Z")},
       {"ics:a"}, "ics:a"},
      {"all day", {event("google", "a", "2024-05-02T00:00:00+02:00", "2024-05-03T00:00:00+02:00", true)},
       {"google:a"}, std::nullopt},
      {"not started", {event("google", "a", "2024-05-02T10:00:01+02:00", "2024-05-02T11:00:00+02:00")},
       {"google:a"}, std::nullopt},
      {"ends now", {event("google", "a", "2024-05-02T09:00:00+02:00", "2024-05-02T10:00:00+02:00")},
       {"google:a"}, std::nullopt},
      {"not skipped", {event("google", "a", "2024-05-02T09:30:00+02:00", "2024-05-02T10:30:00+02:00")},
       {"google:b"}, std::nullopt},
      {"provider is part of the key",
       {event("microsoft", "a", "2024-05-02T09:30:00+02:00", "2024-05-02T10:30:00+02:00")},
       {"google:a"}, std::nullopt},
      {"first match wins",
       {event("google", "a", "2024-05-02T09:30:00+02:00", "2024-05-02T10:30:00+02:00"),
        event("google", "b", "2024-05-02T09:00:00+02:00", "2024-05-02T11:30:00+02:00")},
       {"google:a", "google:b"}, "google:a"},
      {"nothing skipped", {event("google", "a", "2024-05-02T09:30:00+02:00", "2024-05-02T10:30:00+02:00")},
       {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto calendar = std::make_shared<test::FakeCalendar>();
    calendar->events = c.events;
    CapturePlanner planner(calendar, [] { return PlanSettings{}; });
    const auto plan = planner.compute(now, c.skipped);
    ASSERT_EQ(plan.current_skip.has_value(), c.skip.has_value()) << c.name;
    if (c.skip) {
      EXPECT_EQ(plan.current_skip->event_id, *c.skip);
      EXPECT_EQ(plan.current_skip->title, "Meeting " + c.skip->substr(c.skip->find(':') + 1));
      EXPECT_EQ(plan.current_skip->until, c.events.front().end);
    }
  }
}

TEST(CapturePlan, CalendarWindowsOnlyInCalendarDrivenMode) {
  auto calendar = std::make_shared<test::FakeCalendar>();
  calendar->plan = BetweenMeetings{std::nullopt, true};
  PlanSettings settings;
  CapturePlanner planner(calendar, [&] { return settings; });
  auto plan = planner.compute(at("2024-05-02T10:00:00Z"), {"ics:a"});
  EXPECT_FALSE(plan.calendar_driven);
  EXPECT_EQ(plan.plan_state, PlanState(Unplanned{}));
  settings.calendar_driven = true;
  plan = planner.compute(at("2024-05-02T10:00:00Z"), {"ics:a"});
  EXPECT_TRUE(plan.calendar_driven);
  EXPECT_EQ(plan.plan_state, PlanState(BetweenMeetings{std::nullopt, true}));
  EXPECT_EQ(calendar->last_skipped, std::vector<std::string>{"ics:a"});

  // Without a calendar engine, calendar-driven capture falls back to recording.
  CapturePlanner bare(nullptr, [&] { return settings; });
  plan = bare.compute(at("2024-05-02T10:00:00Z"), {});
  EXPECT_EQ(plan.plan_state, PlanState(Unplanned{false, FallbackReason::NoCalendar}));
}

// --- commands ----------------------------------------------------------------------------------

struct CommandFixture {
  CommandFixture() {
    links.controller = controller;
    links.calendar = calendar;
    links.read_plan_settings = [this] { return settings; };
    links.events = events;
    links.persist_skipped_events = [this](const std::vector<std::string>& list) -> Result<void> {
      if (persist_error) return fail(*persist_error);
      persisted.push_back(list);
      return {};
    };
    links.count_pause = [this] { ++pauses; };
    links.reset_transcriber = [this] { ++resets; };
    links.clock = &clock;
  }
  // A meeting in progress at the fixture's time.
  void meeting_in_progress(const char* id = "a") {
    calendar->events = std::vector<CalendarEventView>{
        event("google", id, "2024-05-02T09:30:00+02:00", "2024-05-02T10:30:00+02:00")};
  }
  int published() const { return static_cast<int>(events->named("capture:changed").size()); }

  ManualClock clock{at("2024-05-02T08:00:00Z").instant, 7200};
  std::shared_ptr<CaptureController> controller = std::make_shared<CaptureController>();
  std::shared_ptr<test::FakeCalendar> calendar = std::make_shared<test::FakeCalendar>();
  std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
  PlanSettings settings;
  std::optional<Error> persist_error;
  std::vector<std::vector<std::string>> persisted;
  int pauses = 0;
  int resets = 0;
  CaptureCommandLinks links;
};

TEST(CaptureCommands, PauseForAWhileOrUntilResumed) {
  CommandFixture fx;
  CaptureCommands commands(fx.links);
  auto status = *commands.pause(std::nullopt);
  EXPECT_EQ(to_json(status)["suspended"].dump(), R"({"kind":"manual","until":null})");
  status = *commands.pause(900000);
  EXPECT_EQ(format_rfc3339(*status.suspended->until), "2024-05-02T10:15:00+02:00");
  status = *commands.pause(-1000);
  EXPECT_EQ(format_rfc3339(*status.suspended->until), "2024-05-02T09:59:59+02:00");
  EXPECT_EQ(fx.pauses, 3);
  EXPECT_EQ(fx.published(), 3);
  EXPECT_EQ(fx.events->named("capture:changed").back(), to_json(status));

  for (std::int64_t wild : {std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::min(), std::int64_t(9'300'000'000'000'000)}) {
    auto refused = commands.pause(wild);
    ASSERT_FALSE(refused) << wild;
    EXPECT_EQ(refused.error().what(), fmt::format("untilMs is out of range: {}", wild));
  }
  EXPECT_EQ(fx.pauses, 3);
}

TEST(CaptureCommands, PauseUntilNextMeetingLeavesThePlanAlone) {
  CommandFixture fx;
  CaptureCommands commands(fx.links);
  fx.settings.calendar_driven = true;  // a refresh would show this mode
  auto status = commands.pause_until_next_meeting();
  EXPECT_FALSE(status.suspended->until);
  EXPECT_FALSE(status.calendar_driven);
  fx.calendar->next = event("ics", "n", "2024-05-02T13:00:00+02:00", "2024-05-02T14:00:00+02:00");
  status = commands.pause_until_next_meeting();
  EXPECT_EQ(status.suspended->until, at("2024-05-02T11:00:00Z"));
  EXPECT_EQ(fx.pauses, 2);
  EXPECT_EQ(fx.published(), 2);
}

TEST(CaptureCommands, RecordNowAndStop) {
  CommandFixture fx;
  CaptureCommands commands(fx.links);
  commands.pause(std::nullopt);
  auto status = commands.record_now();
  EXPECT_FALSE(status.suspended) << "recording now clears the pause";
  EXPECT_EQ(format_rfc3339(*status.ad_hoc_started), "2024-05-02T10:00:00+02:00");
  EXPECT_EQ(fx.resets, 1);

  // During a skipped meeting the skip still wins.
  fx.meeting_in_progress();
  commands.set_event_skipped("google:a", true);
  status = commands.record_now();
  EXPECT_EQ(status.suspended->kind, Kind::Event);

  status = commands.stop_recording();
  EXPECT_FALSE(status.ad_hoc_started);
  status = commands.stop_recording();  // nothing to stop: still recomputed and published
  EXPECT_EQ(fx.published(), 6);
}

TEST(CaptureCommands, ResumeLiftsPauseAndSkipButNotBetween) {
  CommandFixture fx;
  fx.settings.calendar_driven = true;
  fx.calendar->plan = BetweenMeetings{};
  CaptureCommands commands(fx.links);
  commands.pause(std::nullopt);
  auto status = *commands.resume();
  EXPECT_EQ(status.suspended->kind, Kind::Between);
  EXPECT_EQ(fx.resets, 1);

  fx.meeting_in_progress();
  commands.set_event_skipped("google:a", true);
  commands.pause(std::nullopt);
  status = *commands.resume();
  EXPECT_EQ(status.skipped_events, std::vector<std::string>{});
  EXPECT_EQ(fx.persisted.back(), std::vector<std::string>{});
}

TEST(CaptureCommands, SkippingTheMeetingInProgressSuspendsAtOnce) {
  CommandFixture fx;
  fx.meeting_in_progress();
  CaptureCommands commands(fx.links);
  auto status = *commands.set_event_skipped("google:a", true);
  EXPECT_EQ(json::compact(to_json(status)["suspended"]),
            R"({"kind":"event","until":"2024-05-02T10:30:00+02:00","event_id":"google:a",)"
            R"("title":"Meeting a"})");
  EXPECT_EQ(fx.persisted.back(), std::vector<std::string>{"google:a"});
  status = *commands.set_event_skipped("google:a", false);
  EXPECT_FALSE(status.suspended);
  EXPECT_EQ(fx.persisted.back(), std::vector<std::string>{});
  EXPECT_EQ(fx.published(), 2);
}

TEST(CaptureCommands, FailedSaveAnswersTheErrorKeepsTheChangeAndPublishesNothing) {
  CommandFixture fx;
  CaptureCommands commands(fx.links);
  fx.persist_error = Error("disk full");
  auto skipped = commands.set_event_skipped("ics:x", true);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().what(), "disk full");
  EXPECT_EQ(commands.state().skipped_events, std::vector<std::string>{"ics:x"});
  commands.controller().set_manual_pause(std::nullopt);
  ASSERT_FALSE(commands.resume());
  EXPECT_FALSE(commands.state().suspended);
  EXPECT_EQ(fx.published(), 0);
  EXPECT_EQ(fx.resets, 0);
  EXPECT_FALSE(commands.resume_quietly());
}

TEST(CaptureCommands, FailedEmitDoesNotFailTheCommand) {
  CommandFixture fx;
  CaptureCommands commands(fx.links);
  fx.events->refuse(true);
  EXPECT_TRUE(commands.pause(std::nullopt));
  EXPECT_TRUE(commands.resume());
}

TEST(CaptureCommands, EmitCaptureChangedRecomputesAndPublishes) {
  CommandFixture fx;
  CaptureCommands commands(fx.links);
  fx.settings.calendar_driven = true;
  commands.emit_capture_changed();
  EXPECT_TRUE(commands.state().calendar_driven);
  EXPECT_EQ(fx.published(), 1);
}

TEST(SkippedEventsSetting, SavedOnlyWhenTheListChanged) {
  test::TempDir dir;
  Config config;
  ASSERT_TRUE(store_skipped_events(config, dir.path(), {}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
  ASSERT_TRUE(store_skipped_events(config, dir.path(), {"google:a"}));
  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->skipped_events, std::vector<std::string>{"google:a"});
}

// --- pause and resume from the shell -----------------------------------------------------------

TEST(ShellCapture, PauseOutcomes) {
  using O = CaptureOutcome::Kind;
  {
    // An ad-hoc recording outside a meeting is stopped, whatever the resume time.
    CommandFixture fx;
    CaptureCommands commands(fx.links);
    commands.record_now();
    EXPECT_EQ(pause_capture(commands, at("2024-05-02T12:00:00Z")).kind, O::Paused);
    EXPECT_FALSE(commands.state().suspended);
    EXPECT_FALSE(commands.state().ad_hoc_started);
    EXPECT_EQ(fx.pauses, 0);
  }
  {
    // Pausing twice moves the resume time and says Unchanged the second time.
    CommandFixture fx;
    CaptureCommands commands(fx.links);
    EXPECT_EQ(pause_capture(commands, std::nullopt).kind, O::Paused);
    EXPECT_EQ(pause_capture(commands, at("2024-05-02T12:00:00Z")).kind, O::Unchanged);
    EXPECT_EQ(commands.state().suspended->until, at("2024-05-02T12:00:00Z"));
  }
  {
    // In a calendar meeting an ad-hoc start does not stop: the pause is taken.
    CommandFixture fx;
    fx.settings.calendar_driven = true;
    fx.calendar->plan = InMeeting{"google:m", "Standup", at("2024-05-02T10:30:00+02:00"), false};
    CaptureCommands commands(fx.links);
    commands.record_now();
    EXPECT_EQ(pause_capture(commands, std::nullopt).kind, O::Paused);
    EXPECT_EQ(commands.state().suspended->kind, Kind::Manual);
  }
  for (bool skipped_meeting : {true, false}) {
    // Suspended by a skipped meeting or between meetings: nothing changes.
    CommandFixture fx;
    CaptureCommands commands(fx.links);
    if (skipped_meeting) {
      fx.meeting_in_progress();
      commands.set_event_skipped("google:a", true);
    } else {
      fx.settings.calendar_driven = true;
      fx.calendar->plan = BetweenMeetings{};
      commands.emit_capture_changed();
    }
    const int before = fx.published();
    EXPECT_EQ(pause_capture(commands, std::nullopt).kind, O::Unchanged);
    EXPECT_NE(commands.state().suspended->kind, Kind::Manual);
    EXPECT_EQ(fx.published(), before);
  }
}

TEST(ShellCapture, ResumeOutcomes) {
  using O = CaptureOutcome::Kind;
  {
    // A skipped meeting in progress blocks, and a pause set as well stays.
    CommandFixture fx;
    fx.meeting_in_progress();
    CaptureCommands commands(fx.links);
    commands.set_event_skipped("google:a", true);
    commands.pause(std::nullopt);
    EXPECT_EQ(resume_capture(commands), (CaptureOutcome{O::Blocked, "Meeting a"}));
    EXPECT_EQ(commands.state().suspended->kind, Kind::Manual);
  }
  {
    // A pause in calendar-driven capture between meetings: ends the pause and records at once.
    CommandFixture fx;
    fx.settings.calendar_driven = true;
    fx.calendar->plan = BetweenMeetings{};
    CaptureCommands commands(fx.links);
    commands.pause(std::nullopt);
    EXPECT_EQ(resume_capture(commands).kind, O::Resumed);
    EXPECT_FALSE(commands.state().suspended);
    EXPECT_TRUE(commands.state().ad_hoc_started);
  }
  {
    CommandFixture fx;
    CaptureCommands commands(fx.links);
    commands.pause(std::nullopt);
    EXPECT_EQ(resume_capture(commands).kind, O::Resumed);
    EXPECT_EQ(resume_capture(commands).kind, O::Unchanged);
  }
  {
    // A resume that cannot save still counts as not resumed.
    CommandFixture fx;
    CaptureCommands commands(fx.links);
    commands.pause(std::nullopt);
    fx.persist_error = Error("disk full");
    EXPECT_EQ(resume_capture(commands).kind, O::Unchanged);
  }
}

}  // namespace
}  // namespace quorvel::capture
