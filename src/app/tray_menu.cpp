#include "app/tray_menu.h"

#include <fmt/format.h>

#include "app/texts.h"
#include "common/wall_time.h"

namespace quorvel {

using capture::Suspension;

TrayTexts tray_texts(std::string_view language) {
  TrayTexts t;
  t.show_window = tr(language, "tray.showWindow");
  t.hide_dock_icon = tr(language, "tray.hideDockIcon");
  t.quit = tr(language, "tray.quit");
  t.pause = tr(language, "tray.pause");
  t.resume = tr(language, "tray.resume");
  t.record_now = tr(language, "tray.recordNow");
  t.stop_recording = tr(language, "tray.stopRecording");
  t.for_15_minutes = tr_args(language, "transcript.pause.forMinutes", {{"min", "15"}});
  t.for_30_minutes = tr_args(language, "transcript.pause.forMinutes", {{"min", "30"}});
  t.for_an_hour = tr(language, "transcript.pause.forHour");
  t.until_next_meeting = tr(language, "transcript.pause.untilNextMeetingUnknown");
  t.until_tomorrow = tr(language, "transcript.pause.untilTomorrow");
  t.until_resumed = tr(language, "transcript.pause.untilResume");
  t.meeting_start = tr(language, "tray.meetingStart");
  t.meeting_save = tr(language, "tray.meetingSave");
  return t;
}

std::string pause_choice_id(const PauseChoice& choice) {
  switch (choice.kind) {
    case PauseChoice::Kind::Minutes:
      return fmt::format("pause:{}", choice.minutes);
    case PauseChoice::Kind::NextMeeting:
      return "pause:next";
    case PauseChoice::Kind::Tomorrow:
      return "pause:tomorrow";
    case PauseChoice::Kind::UntilResumed:
      break;
  }
  return "pause:resume";
}

std::optional<PauseChoice> parse_pause_choice(std::string_view id) {
  for (const auto& choice : kPauseChoices) {
    if (pause_choice_id(choice) == id) return choice;
  }
  return std::nullopt;
}

const std::string& pause_choice_text(const PauseChoice& choice, const TrayTexts& texts) {
  switch (choice.kind) {
    case PauseChoice::Kind::Minutes:
      if (choice.minutes == 15) return texts.for_15_minutes;
      if (choice.minutes == 30) return texts.for_30_minutes;
      return texts.for_an_hour;
    case PauseChoice::Kind::NextMeeting:
      return texts.until_next_meeting;
    case PauseChoice::Kind::Tomorrow:
      return texts.until_tomorrow;
    case PauseChoice::Kind::UntilResumed:
      break;
  }
  return texts.until_resumed;
}

ControlView recording_control(const capture::CaptureStatus& status, bool skip_in_progress) {
  if (!status.suspended) {
    if (status.ad_hoc_started && !status.meeting) return {RecordingControl::ShowStopRecording, true};
    return {RecordingControl::ShowPauseMenu, true};
  }
  switch (status.suspended->kind) {
    case Suspension::Kind::Manual:
      return {RecordingControl::ShowResume, !skip_in_progress};
    case Suspension::Kind::Event:
      return {RecordingControl::ShowResume, false};
    case Suspension::Kind::Between:
      break;
  }
  return {RecordingControl::ShowRecordNow, true};
}

const std::string& control_text(RecordingControl control, const TrayTexts& texts) {
  switch (control) {
    case RecordingControl::ShowStopRecording:
      return texts.stop_recording;
    case RecordingControl::ShowResume:
      return texts.resume;
    case RecordingControl::ShowRecordNow:
      return texts.record_now;
    case RecordingControl::ShowPauseMenu:
      break;
  }
  return texts.pause;
}

std::optional<MeetingState> parse_meeting_state(std::string_view text) {
  if (text == "start") return MeetingState::Start;
  if (text == "save") return MeetingState::Save;
  if (text == "unavailable") return MeetingState::Unavailable;
  return std::nullopt;
}

std::optional<DateTime> next_local_midnight(const DateTime& now, const Clock& clock) {
  using namespace std::chrono;
  const local_seconds midnight{floor<days>(now.local()) + days{1}};
  const LocalResolution r = resolve_local_time(midnight, [&clock](SysTime t) { return clock.local_offset(t); });
  if (r.kind == LocalResolution::Kind::Nonexistent) return std::nullopt;
  return DateTime{r.earlier, clock.local_offset(r.earlier)};
}

}  // namespace quorvel
