// The capture commands: each changes the capture state through the capture side's commands,
// which publish the new status as `capture:changed` and answer it.

#include "app/app_state.h"
#include "capture/mic_capture.h"
#include "commands/commands.h"

namespace quorvel::commands {

namespace {

using json::Json;

Result<std::shared_ptr<capture::CaptureCommands>> capture_of(Call& call) {
  TRY(auto state, call.state<AppState>());
  if (!state->capture_commands) return fail("capture is not running");
  return state->capture_commands;
}

Result<Json> capture_state(Call& call) {
  TRY(auto capture, capture_of(call));
  return to_json(capture->state());
}

Result<Json> capture_pause(Call& call) {
  TRY(auto capture, capture_of(call));
  TRY(auto until_ms, call.arg<std::optional<std::int64_t>>("untilMs"));
  TRY(auto status, capture->pause(until_ms));
  return to_json(status);
}

Result<Json> capture_pause_until_next_meeting(Call& call) {
  TRY(auto capture, capture_of(call));
  return to_json(capture->pause_until_next_meeting());
}

Result<Json> capture_resume(Call& call) {
  TRY(auto capture, capture_of(call));
  TRY(auto status, capture->resume());
  return to_json(status);
}

Result<Json> capture_record_now(Call& call) {
  TRY(auto capture, capture_of(call));
  return to_json(capture->record_now());
}

Result<Json> capture_stop_recording(Call& call) {
  TRY(auto capture, capture_of(call));
  return to_json(capture->stop_recording());
}

Result<Json> capture_set_event_skipped(Call& call) {
  TRY(auto capture, capture_of(call));
  TRY(auto event_id, call.arg<std::string>("eventId"));
  TRY(auto skipped, call.arg<bool>("skipped"));
  TRY(auto status, capture->set_event_skipped(event_id, skipped));
  return to_json(status);
}

Result<Json> list_mic_devices(Call& call) {
  TRY(auto state, call.state<AppState>());
  if (!state->audio_host) return Json::array({capture::kDefaultMicDevice});
  TRY(auto names, capture::list_input_devices(*state->audio_host));
  return Json(names);
}

}  // namespace

void register_capture_commands(Dispatch& dispatch) {
  dispatch.add("capture_state", capture_state);
  dispatch.add("capture_pause", capture_pause);
  dispatch.add("capture_pause_until_next_meeting", capture_pause_until_next_meeting);
  dispatch.add("capture_resume", capture_resume);
  dispatch.add("capture_record_now", capture_record_now);
  dispatch.add("capture_stop_recording", capture_stop_recording);
  dispatch.add("capture_set_event_skipped", capture_set_event_skipped);
  dispatch.add("list_mic_devices", list_mic_devices);
}

}  // namespace quorvel::commands
