#pragma once
// The command families. Each registers the handlers of its commands in the dispatch; start-up
// builds the dispatch from all of them.

#include "commands/dispatch.h"
#include "common/clock.h"
#include "common/event_sink.h"

namespace quorvel {
struct AppState;
}

namespace quorvel::commands {

// get_config, set_config, get_status, ui_painted, permissions_check, pick_directory.
void register_app_commands(Dispatch& dispatch);
// open_span, save_span, close_span, delete_span, get_span, edit_span, prepend_to_span,
// append_to_span, purge_range, list_spans.
void register_span_commands(Dispatch& dispatch);
// load_transcript, load_minimap, list_days.
void register_transcript_commands(Dispatch& dispatch);
// get_storage_info, move_storage_dir.
void register_storage_commands(Dispatch& dispatch);
// capture_state, capture_pause, capture_pause_until_next_meeting, capture_resume,
// capture_record_now, capture_stop_recording, capture_set_event_skipped, list_mic_devices.
void register_capture_commands(Dispatch& dispatch);

// set_shortcut, shortcuts_suspend, shortcut_span_started, shortcut_span_ended,
// shortcut_meeting_state.
void register_shortcut_commands(Dispatch& dispatch);

// list_models, model_downloaded, delete_model, download_model, benchmark_model,
// transcription_speed, hf_lookup, add_hf_model, add_hf_conversion, import_model_file.
void register_model_commands(Dispatch& dispatch);

// doc_open, doc_read, doc_stat, doc_write, doc_close, doc_reveal.
void register_doc_commands(Dispatch& dispatch);

// calendar_connect, calendar_connect_ics, calendar_connect_cancel, calendar_disconnect,
// calendar_list_accounts, calendar_list_events, calendar_next_event, calendar_pending, calendar_save_pending,
// calendar_discard_pending, calendar_sync_now.
void register_calendar_commands(Dispatch& dispatch);
// The immediate calendar sync: refreshes the week from the providers, runs one sync tick and
// sends `spans:changed` and `calendar:pending` for what it changed. Fails with the tick's error.
Result<void> apply_calendar_changes(AppState& state, EventSink& events, const Clock& clock);
// git_info, git_init, git_remote_add, git_remote_set_url, git_remote_remove.
void register_git_commands(Dispatch& dispatch);
// agent_start, agent_prompt, agent_cancel, agent_stop, agent_restart, agent_rename, agent_delete,
// agent_session, agent_sessions, agent_span_summaries, agent_open_output, agent_reveal_output,
// list_agents, agents_catalog.
void register_agent_commands(Dispatch& dispatch);
// usage_event, usage_count, usage_onboarding_state.
void register_usage_commands(Dispatch& dispatch);

// Every family built into the program.
Dispatch build_dispatch();

}  // namespace quorvel::commands
