// The shortcut commands: changing the accelerator (checked, registered, the old one restored when
// the new one is taken), suspending it, and what a span started by the shortcut does to capture
// and undoes when it ends.

#include <future>
#include <thread>

#include "commands/command_fixture.h"
#include "common/files.h"

namespace quorvel::test {
namespace {

using json::Json;

class ShortcutCommands : public CommandFixture {
 protected:
  std::optional<DateTime> paused_until() {
    auto s = state_->capture->snapshot().suspended;
    return s ? s->until : std::nullopt;
  }
  bool paused() { return state_->capture->snapshot().suspended.has_value(); }
};

TEST_F(ShortcutCommands, SetShortcutChecksRegistersAndRestores) {
  auto refused = call("set_shortcut", {{"accelerator", "Shift+KeyM"}});
  EXPECT_EQ(refused.error, "Shift+KeyM needs Control, Alt or Super");
  EXPECT_EQ(call("set_shortcut", {{"accelerator", "Control+Nope"}}).error, "Control+Nope: Nope is not a key");
  EXPECT_EQ(shortcuts_->registered(), std::nullopt);

  auto set = call("set_shortcut", {{"accelerator", "F5"}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.value["shortcut"], "F5");
  EXPECT_EQ(saved_config()["shortcut"], "F5");
  EXPECT_EQ(shortcuts_->registered(), "F5");

  // Another program holds the new one: the old one is registered again and nothing is saved.
  shortcuts_->taken = "Control+KeyT";
  EXPECT_EQ(call("set_shortcut", {{"accelerator", "Control+KeyT"}}).error,
            "Control+KeyT is already taken by another program");
  EXPECT_EQ(shortcuts_->registered(), "F5");
  EXPECT_EQ(saved_config()["shortcut"], "F5");

  // Suspending holds none, and lifting it registers the stored one again.
  ASSERT_TRUE(call("shortcuts_suspend", {{"suspended", true}}).ok);
  EXPECT_EQ(shortcuts_->registered(), std::nullopt);
  ASSERT_TRUE(call("shortcuts_suspend", {{"suspended", false}}).ok);
  EXPECT_EQ(shortcuts_->registered(), "F5");

  // No accelerator: none is registered and the setting is saved as null.
  ASSERT_TRUE(call("set_shortcut", {{"accelerator", nullptr}}).ok);
  EXPECT_EQ(shortcuts_->registered(), std::nullopt);
  EXPECT_EQ(saved_config()["shortcut"], nullptr);
}

TEST_F(ShortcutCommands, ASpanStartedInAPauseResumesAndItsEndPutsThePauseBack) {
  const DateTime until = system_clock().local_now() + std::chrono::minutes(15);
  state_->capture_commands->pause_capture(until);
  auto started = call("shortcut_span_started");
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value, "listening");
  EXPECT_FALSE(paused());
  EXPECT_EQ(notifier_->take(),
            (std::vector<std::string>{"Recording a new meeting | Press Ctrl+Alt+Shift+M again to save it."}));
  // A second start changes nothing more and keeps what the first one found.
  ASSERT_TRUE(call("shortcut_span_started").ok);
  ASSERT_TRUE(call("shortcut_span_ended", {{"saved", false}}).ok);
  EXPECT_EQ(paused_until(), until);

  // A pause without an end comes back without one.
  state_->capture_commands->pause_capture(std::nullopt);
  ASSERT_TRUE(call("shortcut_span_started").ok);
  EXPECT_FALSE(paused());
  ASSERT_TRUE(call("shortcut_span_ended", {{"saved", false}}).ok);
  EXPECT_TRUE(paused());
  EXPECT_EQ(paused_until(), std::nullopt);

  // A pause whose end has passed by the time the span ends stays over.
  state_->capture_commands->pause_capture(system_clock().local_now() + std::chrono::milliseconds(200));
  ASSERT_TRUE(call("shortcut_span_started").ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(call("shortcut_span_ended", {{"saved", false}}).ok);
  EXPECT_FALSE(paused());
}

TEST_F(ShortcutCommands, ASkippedMeetingBlocksTheSpan) {
  const DateTime now = system_clock().local_now();
  state_->capture_commands->pause_capture(std::nullopt);
  state_->capture->store_plan_meeting(capture::SkippedMeeting{"ics:b", "Board <1:1>", now + std::chrono::hours(1)});
  auto started = call("shortcut_span_started");
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value, "blocked");
  EXPECT_EQ(notifier_->take(), (std::vector<std::string>{
                                   "Not recording | Board <1:1> is marked never-record, so the shortcut didn't start a "
                                   "meeting."}));
  EXPECT_TRUE(paused());
  // Nothing was changed, so the end puts nothing back.
  state_->capture->store_plan_meeting(std::nullopt);
  ASSERT_TRUE(call("shortcut_span_ended", {{"saved", false}}).ok);
  EXPECT_EQ(paused_until(), std::nullopt);
}

TEST_F(ShortcutCommands, ASavedSpanBringsTheWindowBackAndTheLabelFollowsTheSetting) {
  auto window = shell_->window("main");
  window->hide();
  ASSERT_TRUE(call("shortcut_span_ended", {{"saved", false}}).ok);
  EXPECT_FALSE(window->visible());
  ASSERT_TRUE(call("shortcut_span_ended", {{"saved", true}}).ok);
  EXPECT_TRUE(window->visible());
  ASSERT_TRUE(call("set_shortcut", {{"accelerator", nullptr}}).ok);
  ASSERT_TRUE(call("shortcut_span_started").ok);
  EXPECT_EQ(notifier_->take(), (std::vector<std::string>{"Recording a new meeting | Press  again to save it."}));
}

TEST_F(ShortcutCommands, MeetingStateSetsTheTraysMeetingItem) {
  std::promise<void> installed;
  shell_->post([&] {
    EXPECT_TRUE(state_->desktop->install_tray(false));
    installed.set_value();
  });
  installed.get_future().wait();
  ASSERT_TRUE(call("shortcut_meeting_state", {{"state", "save"}}).ok);
  EXPECT_EQ(tray_->text("meeting"), "Save the meeting");
  ASSERT_TRUE(call("shortcut_meeting_state", {{"state", "unavailable"}}).ok);
  EXPECT_EQ(tray_->text("meeting"), "Start a meeting");
  EXPECT_FALSE(tray_->enabled("meeting"));
  EXPECT_EQ(call("shortcut_meeting_state", {{"state", "later"}}).error,
            "invalid args `state` for command `shortcut_meeting_state`: unknown variant `later`, expected one of "
            "`start`, `save`, `unavailable`");
}

}  // namespace
}  // namespace quorvel::test
