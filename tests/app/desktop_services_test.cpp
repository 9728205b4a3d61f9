// The desktop services over in-memory desktop pieces, with the real capture commands: the tray menu
// follows capture and acts on it, links pause and resume with their notifications, the shortcut
// and the tray's meeting item reach the page, and start at login follows the setting.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_state.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/headless_shell.h"
#include "support/desktop_fakes.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_context.h"

namespace quorvel {
namespace {

using json::Json;
using platform::StartupState;
namespace fs = std::filesystem;

const std::vector<std::string> kRecording = {"Pause recording", "Start a meeting", "-", "Show window", "-", "Quit"};

class FakeCalendar final : public capture::CaptureCalendar {
 public:
  capture::PlanState windows_for_capture(const DateTime&, const std::vector<std::string>&) override {
    std::lock_guard lock(mutex);
    return plan;
  }
  std::optional<std::vector<capture::CalendarEventView>> events_for_day(const std::vector<CalendarAccount>&,
                                                                        std::chrono::year_month_day,
                                                                        const DateTime&) override {
    std::lock_guard lock(mutex);
    return today;
  }
  std::optional<capture::CalendarEventView> next_event(const DateTime&) override {
    std::lock_guard lock(mutex);
    return next;
  }
  std::mutex mutex;
  capture::PlanState plan = capture::Unplanned{};
  std::vector<capture::CalendarEventView> today;
  std::optional<capture::CalendarEventView> next;
};

class DesktopServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HeadlessOptions options;
    options.on_event = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(fmt::format("{} {}", name, payload));
    };
    shell_ = std::make_shared<platform::HeadlessShell>(std::move(options));
    ASSERT_TRUE(shell_->build(test::test_context("1.0.0")));
    state_ = std::make_shared<AppState>();
    state_->data_dir = tmp_.path();
    state_->config = default_config();
    state_->capture = std::make_shared<capture::CaptureController>();
    state_->calendar_view = calendar_;
    capture::CaptureCommandLinks links;
    links.controller = state_->capture;
    links.calendar = calendar_;
    links.read_plan_settings = [s = state_.get()] { return capture::plan_settings(s->config_copy()); };
    links.events = shell_;
    links.clock = &clock_;
    state_->capture_commands = std::make_shared<capture::CaptureCommands>(std::move(links));
    DesktopPlatform pieces;
    pieces.tray = tray_;
    pieces.shortcuts = shortcuts_;
    pieces.notifier = notifier_;
    pieces.startup = startup_;
    pieces.clock = &clock_;
    // A system language without a catalogue: the texts are English unless a test chooses another.
    pieces.system_language = [] { return std::optional<std::string>("ja_JP.UTF-8"); };
    services_ = std::make_shared<DesktopServices>(std::move(pieces));
    state_->desktop = services_;
    services_->attach(shell_, state_);
    loop_ = std::thread([this] { shell_->run(nullptr); });
  }

  void TearDown() override {
    shell_->exit(0);
    loop_.join();
  }

  // Runs `step` on the UI thread and waits for it, and for what it posted there.
  void on_ui(const std::function<void()>& step) {
    std::promise<void> done;
    shell_->post([&] {
      step();
      shell_->post([&] { done.set_value(); });
    });
    done.get_future().wait();
  }

  void install() {
    on_ui([&] { ASSERT_TRUE(services_->install_tray(false)); });
  }

  void set_mode(CaptureMode mode) {
    std::lock_guard lock(state_->config_mutex);
    state_->config.capture_mode = mode;
  }

  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  test::TempDir tmp_;
  ManualClock clock_{SysTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}} + std::chrono::hours(9), 3600};
  std::shared_ptr<FakeCalendar> calendar_ = std::make_shared<FakeCalendar>();
  std::shared_ptr<test::MemoryTray> tray_ = std::make_shared<test::MemoryTray>();
  std::shared_ptr<test::FakeShortcuts> shortcuts_ = std::make_shared<test::FakeShortcuts>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<test::FakeStartupTask> startup_ = std::make_shared<test::FakeStartupTask>();
  std::shared_ptr<platform::HeadlessShell> shell_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<DesktopServices> services_;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(DesktopServicesTest, TheFirstEntryFollowsCaptureAndActsOnTheStateOfTheMoment) {
  install();
  EXPECT_EQ(tray_->shown(), kRecording);
  // In always-on capture, a recording started by hand shows "Stop recording".
  on_ui([&] { state_->capture_commands->record_now(); });
  EXPECT_EQ(tray_->shown()[0], "Stop recording");
  on_ui([&] { tray_->choose("capture"); });
  EXPECT_EQ(tray_->shown(), kRecording);

  // Calendar-driven capture between meetings offers to record now, and then to stop.
  set_mode(CaptureMode::CalendarDriven);
  calendar_->plan = capture::BetweenMeetings{};
  on_ui([&] { state_->capture_commands->emit_capture_changed(); });
  EXPECT_EQ(tray_->shown()[0], "Record now");
  on_ui([&] { tray_->choose("capture"); });
  EXPECT_EQ(tray_->shown()[0], "Stop recording");
  on_ui([&] { tray_->choose("capture"); });
  EXPECT_EQ(tray_->shown()[0], "Record now");

  // A manual pause offers to resume, except while a skipped meeting is on.
  set_mode(CaptureMode::AlwaysOn);
  calendar_->plan = capture::Unplanned{};
  on_ui([&] { state_->capture_commands->emit_capture_changed(); });
  EXPECT_EQ(tray_->shown(), kRecording);
  on_ui([&] { tray_->choose("pause:resume"); });
  EXPECT_EQ(tray_->shown()[0], "Resume recording");
  const DateTime now = clock_.local_now();
  calendar_->today = {{"ics", "board", "Board", now - std::chrono::minutes(5), now + std::chrono::hours(1)}};
  on_ui([&] { ASSERT_TRUE(state_->capture_commands->set_event_skipped("ics:board", true)); });
  EXPECT_EQ(tray_->shown()[0], "Resume recording (off)");
  // A click that raced the change acts on the state of this moment: nothing is resumed.
  on_ui([&] { tray_->choose("capture"); });
  EXPECT_TRUE(state_->capture->snapshot().suspended);
}

TEST_F(DesktopServicesTest, PauseChoicesEndAtTheirTimes) {
  install();
  const DateTime now = clock_.local_now();
  auto paused_until = [&] { return state_->capture->snapshot().suspended->until; };
  on_ui([&] { tray_->choose("pause:30"); });
  EXPECT_EQ(paused_until(), now + std::chrono::minutes(30));
  on_ui([&] { tray_->choose("pause:60"); });
  EXPECT_EQ(paused_until(), now + std::chrono::minutes(60));
  on_ui([&] { tray_->choose("pause:resume"); });
  EXPECT_EQ(paused_until(), std::nullopt);
  // "Until tomorrow" at 23:59 pauses until 00:00, one minute later.
  clock_.set(parse_rfc3339("2025-03-01T22:59:00Z")->instant);
  on_ui([&] { tray_->choose("pause:tomorrow"); });
  EXPECT_EQ(paused_until(), parse_rfc3339("2025-03-02T00:00:00+01:00"));
  // Without a next meeting that entry is off, and choosing it changes nothing.
  EXPECT_FALSE(tray_->enabled("pause:next"));
  on_ui([&] { tray_->choose("pause:next"); });
  EXPECT_EQ(paused_until(), parse_rfc3339("2025-03-02T00:00:00+01:00"));
  const DateTime start = clock_.local_now() + std::chrono::hours(2);
  calendar_->next = capture::CalendarEventView{"ics", "m", "Standup", start, start + std::chrono::minutes(15)};
  on_ui([&] { ASSERT_TRUE(shell_->emit("calendar:events", Json::array())); });
  EXPECT_TRUE(tray_->enabled("pause:next"));
  on_ui([&] { tray_->choose("pause:next"); });
  EXPECT_EQ(paused_until(), start);
}

TEST(NextLocalMidnight, TakesTheEarlierOfTwoAndNoneWhereMidnightIsSkipped) {
  // A zone that moves its clocks around local midnight: back from 01:00 to 00:00 on 2025-10-26
  // (midnight occurs twice), forward from 00:00 to 01:00 on 2025-03-30 (midnight does not occur).
  class MidnightShifts final : public Clock {
   public:
    SysTime now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic() const override { return {}; }
    std::int32_t local_offset(SysTime t) const override {
      const auto back = parse_rfc3339("2025-10-26T01:00:00+02:00")->instant;
      const auto forward = parse_rfc3339("2025-03-30T00:00:00+01:00")->instant;
      return (t >= forward && t < back) ? 7200 : 3600;
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::steady_clock::time_point,
                    const std::function<bool()>&) const override {
      return false;
    }
  } zone;
  EXPECT_EQ(next_local_midnight(*parse_rfc3339("2025-10-25T23:59:00+02:00"), zone),
            parse_rfc3339("2025-10-26T00:00:00+02:00"));
  EXPECT_EQ(next_local_midnight(*parse_rfc3339("2025-03-29T23:59:00+01:00"), zone), std::nullopt);
  EXPECT_EQ(next_local_midnight(*parse_rfc3339("2025-06-01T12:00:00+02:00"), zone),
            parse_rfc3339("2025-06-02T00:00:00+02:00"));
}

TEST_F(DesktopServicesTest, MeetingItemTextsAndTheDockItem) {
  install();
  on_ui([&] { services_->set_tray_meeting_state(MeetingState::Save); });
  EXPECT_EQ(tray_->shown()[1], "Save the meeting");
  on_ui([&] { services_->set_tray_meeting_state(MeetingState::Unavailable); });
  EXPECT_EQ(tray_->shown()[1], "Start a meeting (off)");
  // The system's language has no catalogue, so the texts stay English after a refresh.
  on_ui([&] {
    services_->set_ui_language("system");
    services_->refresh_tray_menu();
  });
  EXPECT_EQ(tray_->shown(), (std::vector<std::string>{"Pause recording", "Start a meeting (off)", "-", "Show window",
                                                      "-", "Quit"}));
  // The meeting item sends the same event as the shortcut.
  take_events();
  on_ui([&] { tray_->choose("meeting"); });
  EXPECT_EQ(take_events(), (std::vector<std::string>{"shortcut:span null"}));
  // The dock item saves the setting, checks the item and tells the page.
  ASSERT_TRUE(tray_->set_checked("hide-dock-icon", true));
  on_ui([&] { tray_->choose("hide-dock-icon"); });
  EXPECT_TRUE(state_->config_copy().hide_dock_icon);
  EXPECT_EQ(load_config(tmp_.path()).value_or(default_config()).hide_dock_icon, true);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"config:hide_dock_icon true"}));
}

TEST_F(DesktopServicesTest, LinksActOnCaptureAndSayWhatTheyDid) {
  const DateTime now = clock_.local_now();
  auto link = [&](const char* url) { on_ui([&] { services_->handle_link(url); }); };
  link("quorvel://pause?minutes=15");
  EXPECT_EQ(state_->capture->snapshot().suspended->until, now + std::chrono::minutes(15));
  EXPECT_EQ(notifier_->take(),
            (std::vector<std::string>{"Recording paused | An quorvel:// link paused recording. The microphone is off."}));
  // Pausing again moves the end and shows nothing.
  link("quorvel://pause?minutes=10&minutes=20");
  EXPECT_EQ(state_->capture->snapshot().suspended->until, now + std::chrono::minutes(10));
  EXPECT_EQ(notifier_->take(), std::vector<std::string>{});
  link("quorvel:resume");
  EXPECT_FALSE(state_->capture->snapshot().suspended);
  EXPECT_EQ(notifier_->take(),
            (std::vector<std::string>{"Recording resumed | An quorvel:// link turned the microphone back on."}));
  link("quorvel://resume");
  EXPECT_EQ(notifier_->take(), std::vector<std::string>{});
  // A skipped meeting in progress keeps a link from resuming; the title reaches the text as written.
  calendar_->today = {{"ics", "b", "<b>Board</b> & co", now - std::chrono::minutes(5), now + std::chrono::hours(1)}};
  on_ui([&] { ASSERT_TRUE(state_->capture_commands->set_event_skipped("ics:b", true)); });
  link("quorvel://resume");
  EXPECT_EQ(notifier_->take(), (std::vector<std::string>{
                                   "Not recording | <b>Board</b> & co is marked never-record, so the link didn't "
                                   "start recording."}));
  take_events();
  link("quorvel://toggle");
  EXPECT_EQ(take_events(), (std::vector<std::string>{"shortcut:span null"}));
  EXPECT_EQ(notifier_->take(), std::vector<std::string>{});
}

TEST_F(DesktopServicesTest, TheTrayAndTheLinkNotificationsSpeakTheChosenLanguage) {
  install();
  const DateTime now = clock_.local_now();
  for (const char* code : {"de", "pl", "cy"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(has_catalog_file(code));
    // The page's own file, as the page reads it.
    auto file = read_file(test::source_dir() / "frontend/src/i18n/locales" / fmt::format("{}.json", code));
    ASSERT_TRUE(file) << file.error().what();
    const Json texts = Json::parse(*file);
    auto text = [&](const char* key) { return texts.at(key).get<std::string>(); };
    auto body = [&](const char* key) {
      std::string out = text(key);
      out.replace(out.find("{title}"), 7, "Board");
      return out;
    };
    ASSERT_NE(text("tray.quit"), "Quit");

    on_ui([&] {
      services_->set_ui_language(code);
      services_->refresh_tray_menu();
    });
    EXPECT_EQ(tray_->shown(), (std::vector<std::string>{text("tray.pause"), text("tray.meetingStart"), "-",
                                                        text("tray.showWindow"), "-", text("tray.quit")}));
    auto link = [&](const char* url) { on_ui([&] { services_->handle_link(url); }); };
    link("quorvel://pause");
    link("quorvel://resume");
    // A skipped meeting in progress keeps the next link from resuming.
    link("quorvel://pause");
    {
      std::lock_guard lock(calendar_->mutex);
      calendar_->today = {{"ics", "b", "Board", now - std::chrono::minutes(5), now + std::chrono::hours(1)}};
    }
    on_ui([&] { ASSERT_TRUE(state_->capture_commands->set_event_skipped("ics:b", true)); });
    link("quorvel://resume");
    on_ui([&] { ASSERT_TRUE(state_->capture_commands->set_event_skipped("ics:b", false)); });
    {
      std::lock_guard lock(calendar_->mutex);
      calendar_->today = {};
    }
    link("quorvel://resume");
    EXPECT_EQ(notifier_->take(), (std::vector<std::string>{
                                     text("notification.linkPaused.title") + " | " + text("notification.linkPaused.body"),
                                     text("notification.linkResumed.title") + " | " + text("notification.linkResumed.body"),
                                     text("notification.linkPaused.title") + " | " + text("notification.linkPaused.body"),
                                     text("notification.linkBlocked.title") + " | " + body("notification.linkBlocked.body"),
                                     text("notification.linkResumed.title") + " | " + text("notification.linkResumed.body"),
                                 }));
  }
  // "system" follows the system's language, which has no catalogue here: English again.
  on_ui([&] {
    services_->set_ui_language("system");
    services_->refresh_tray_menu();
  });
  EXPECT_EQ(tray_->shown(), kRecording);
}

TEST_F(DesktopServicesTest, AFailedNotificationIsOneWarning) {
  notifier_->failing = true;
  log::install_with(log::Filter::parse("", log::Level::Warn), log::Style::Never);
  testing::internal::CaptureStderr();
  on_ui([&] { services_->notify_meeting_due("Standup"); });
  on_ui([&] { services_->handle_link("quorvel://pause"); });
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("could not post the meeting-due notification: org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("could not post a notification: org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(state_->capture->snapshot().suspended);
}

TEST_F(DesktopServicesTest, TheShortcutRegistersOneAcceleratorAndPressesReachThePage) {
  EXPECT_TRUE(services_->apply_global_shortcut("Control+Alt+Shift+KeyM"));
  EXPECT_EQ(shortcuts_->registered(), "Control+Alt+Shift+KeyM");
  EXPECT_TRUE(services_->apply_global_shortcut(std::nullopt));
  EXPECT_EQ(shortcuts_->registered(), std::nullopt);
  take_events();
  on_ui([&] {
    services_->on_global_shortcut(true);
    services_->on_global_shortcut(false);
  });
  EXPECT_EQ(take_events(), (std::vector<std::string>{"shortcut:span null"}));
  // Without a desktop the rule is still checked first, then the missing desktop is named.
  DesktopServices headless;
  EXPECT_EQ(headless.apply_global_shortcut("Shift+KeyM").error().what(), "Shift+KeyM needs Control, Alt or Super");
  EXPECT_TRUE(headless.apply_global_shortcut("Control+KeyM").error().what().starts_with("global shortcuts need a"));
}

TEST_F(DesktopServicesTest, TheShortcutsProblemIsKeptForTheSettingsAndItsChangesAreTold) {
  using Problem = DesktopServices::ShortcutProblem;
  shortcuts_->taken = "Control+Alt+KeyT";
  on_ui([] {});  // the loop runs: the page's window is there to hear
  take_events();
  EXPECT_FALSE(services_->apply_global_shortcut("Control+Alt+KeyT"));
  EXPECT_EQ(services_->shortcut_problem(), Problem::Taken);
  // A refused text is no new registration: the problem stays as it was, and nothing is told.
  EXPECT_FALSE(services_->apply_global_shortcut("Shift+KeyM"));
  EXPECT_EQ(services_->shortcut_problem(), Problem::Taken);
  EXPECT_TRUE(services_->apply_global_shortcut("Control+Alt+KeyM"));
  EXPECT_EQ(services_->shortcut_problem(), std::nullopt);
  EXPECT_TRUE(services_->apply_global_shortcut("Control+Alt+KeyN"));
  // The first registration's problem the page reads with the status; only the change after it is told.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"status:changed {}"}));

  // Under Wayland no combination can be had.
  DesktopPlatform wayland;
  wayland.shortcuts = platform::unavailable_shortcuts("global shortcuts are not available under Wayland");
  DesktopServices services(std::move(wayland));
  EXPECT_FALSE(services.apply_global_shortcut("Control+Alt+KeyM"));
  EXPECT_EQ(services.shortcut_problem(), Problem::Unavailable);
  EXPECT_TRUE(services.apply_global_shortcut(std::nullopt));
  EXPECT_EQ(services.shortcut_problem(), std::nullopt);
}

TEST_F(DesktopServicesTest, StartAtLoginFollowsTheSettingAndReportsTheUsersSwitch) {
  struct Case {
    StartupState state;
    bool enable;
    StartupState enable_gives;
    std::vector<std::string> calls;
    std::optional<capture::LoginBlock> blocked;
  };
  using LB = capture::LoginBlock;
  const Case cases[] = {
      {StartupState::Disabled, true, StartupState::Enabled, {"request_enable"}, std::nullopt},
      {StartupState::Disabled, true, StartupState::DisabledByUser, {"request_enable"}, LB::User},
      {StartupState::DisabledByUser, true, StartupState::Enabled, {}, LB::User},
      {StartupState::DisabledByPolicy, true, StartupState::Enabled, {}, LB::Policy},
      {StartupState::Enabled, true, StartupState::Enabled, {}, std::nullopt},
      {StartupState::Enabled, false, StartupState::Enabled, {"disable"}, std::nullopt},
      {StartupState::EnabledByPolicy, false, StartupState::Enabled, {}, LB::Policy},
      {StartupState::DisabledByUser, false, StartupState::Enabled, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    startup_->set(c.state);
    startup_->enable_gives = c.enable_gives;
    {
      std::lock_guard lock(state_->config_mutex);
      state_->config.start_at_login = c.enable;
    }
    take_events();
    on_ui([&] { services_->spawn_startup_task_sync(); });
    EXPECT_EQ(startup_->take(), c.calls) << static_cast<int>(c.state) << " " << c.enable;
    EXPECT_EQ(state_->login_blocked.get(), c.blocked) << static_cast<int>(c.state) << " " << c.enable;
    EXPECT_EQ(take_events(), (std::vector<std::string>{"status:changed {}"}));
  }
}

}  // namespace
}  // namespace quorvel
