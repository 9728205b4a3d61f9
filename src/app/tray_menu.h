#pragma once
// What the tray menu shows: its texts in the interface language, the pause choices, and which
// entry takes the menu's first place for a capture state (the pause submenu, or one item that
// stops, resumes or starts recording).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_state.h"
#include "common/clock.h"

namespace quorvel {

struct TrayTexts {
  std::string show_window;
  std::string hide_dock_icon;
  std::string quit;
  std::string pause;
  std::string resume;
  std::string record_now;
  std::string stop_recording;
  std::string for_15_minutes;
  std::string for_30_minutes;
  std::string for_an_hour;
  std::string until_next_meeting;
  std::string until_tomorrow;
  std::string until_resumed;
  std::string meeting_start;
  std::string meeting_save;
};

TrayTexts tray_texts(std::string_view language);

struct PauseChoice {
  enum class Kind { Minutes, NextMeeting, Tomorrow, UntilResumed };
  Kind kind = Kind::UntilResumed;
  int minutes = 0;
  bool operator==(const PauseChoice&) const = default;
};

// The six choices of the pause submenu, in order.
inline constexpr std::array<PauseChoice, 6> kPauseChoices{{{PauseChoice::Kind::Minutes, 15},
                                                           {PauseChoice::Kind::Minutes, 30},
                                                           {PauseChoice::Kind::Minutes, 60},
                                                           {PauseChoice::Kind::NextMeeting, 0},
                                                           {PauseChoice::Kind::Tomorrow, 0},
                                                           {PauseChoice::Kind::UntilResumed, 0}}};

// "pause:15", "pause:next", "pause:tomorrow", "pause:resume".
std::string pause_choice_id(const PauseChoice& choice);
// Exactly the six ids of the submenu.
std::optional<PauseChoice> parse_pause_choice(std::string_view id);
const std::string& pause_choice_text(const PauseChoice& choice, const TrayTexts& texts);

enum class RecordingControl { ShowPauseMenu, ShowStopRecording, ShowResume, ShowRecordNow };

struct ControlView {
  RecordingControl control = RecordingControl::ShowPauseMenu;
  bool enabled = true;
  bool operator==(const ControlView&) const = default;
};

// The menu's first place for a capture state; `skip_in_progress`: a skipped meeting is on.
ControlView recording_control(const capture::CaptureStatus& status, bool skip_in_progress);
// The text of that place's item (the submenu keeps its own).
const std::string& control_text(RecordingControl control, const TrayTexts& texts);

enum class MeetingState { Start, Save, Unavailable };
std::optional<MeetingState> parse_meeting_state(std::string_view text);

// The first moment of the next local calendar day after `now`, in the clock's zone: the earlier
// instant when that local time occurs twice; none when it does not occur.
std::optional<DateTime> next_local_midnight(const DateTime& now, const Clock& clock);

}  // namespace quorvel
