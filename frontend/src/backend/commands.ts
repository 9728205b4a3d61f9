// The backend's command surface: every command with the camelCase keys of its argument record
// and the JSON form each key takes. The fake backend checks calls against it the way the
// backend's dispatch does, so a call the real backend would refuse fails in tests too.

export type ArgType =
  | "string"
  | "bool"
  | "u64"
  | "i64"
  | "string[]"
  | "ConfigPatch"
  | "FrontendEvent"
  | "MeetingState"
  | "UsageCounter"
  | "OnboardingStep"
  | "OnboardingBusy"
  | "ModelSource";

export interface ArgSpec {
  key: string;
  type: ArgType;
  /** Optional arguments may be left out or sent as null. */
  optional?: boolean;
}

const s = (key: string, optional = false): ArgSpec => ({ key, type: "string", optional });
const b = (key: string): ArgSpec => ({ key, type: "bool" });
const t = (key: string, type: ArgType, optional = false): ArgSpec => ({ key, type, optional });

export const COMMANDS: Readonly<Record<string, readonly ArgSpec[]>> = {
  // application and status
  get_status: [],
  permissions_check: [],
  pick_directory: [],
  ui_painted: [],
  get_config: [],
  set_config: [t("patch", "ConfigPatch")],
  list_mic_devices: [],
  // transcript, spans and storage
  list_days: [],
  load_transcript: [s("date")],
  load_minimap: [s("date"), t("bucketCount", "u64")],
  purge_range: [s("start"), s("end")],
  // The page never opens or closes a span by itself; these two serve other callers of the table.
  open_span: [s("start"), s("title"), s("notes", true)],
  close_span: [s("id"), s("end")],
  save_span: [s("start"), s("end"), s("title"), s("notes", true), s("eventId", true)],
  edit_span: [s("id"), s("title"), s("notes", true)],
  append_to_span: [s("id"), s("end")],
  prepend_to_span: [s("id"), s("start")],
  list_spans: [],
  get_span: [s("id")],
  delete_span: [s("id")],
  get_storage_info: [],
  move_storage_dir: [s("dir")],
  // git
  git_info: [],
  git_init: [],
  git_remote_add: [s("name"), s("url")],
  git_remote_set_url: [s("name"), s("url")],
  git_remote_remove: [s("name")],
  // global shortcut
  set_shortcut: [s("accelerator", true)],
  shortcuts_suspend: [b("suspended")],
  shortcut_span_started: [],
  shortcut_span_ended: [b("saved")],
  shortcut_meeting_state: [t("state", "MeetingState")],
  // speech models
  list_models: [],
  model_downloaded: [s("name")],
  download_model: [s("name"), t("source", "ModelSource", true)],
  delete_model: [s("name")],
  benchmark_model: [s("name")],
  transcription_speed: [],
  hf_lookup: [s("input")],
  add_hf_model: [s("repo"), s("revision"), s("file")],
  add_hf_conversion: [s("repo"), s("revision")],
  import_model_file: [],
  // calendars
  calendar_list_accounts: [],
  calendar_connect: [s("provider")],
  calendar_connect_ics: [s("url")],
  calendar_connect_cancel: [],
  calendar_disconnect: [s("provider")],
  calendar_sync_now: [],
  calendar_list_events: [s("date")],
  calendar_pending: [],
  calendar_next_event: [],
  calendar_discard_pending: [s("eventId")],
  calendar_save_pending: [s("eventId")],
  // capture
  capture_state: [],
  capture_pause: [t("untilMs", "i64", true)],
  capture_resume: [],
  capture_pause_until_next_meeting: [],
  capture_record_now: [],
  capture_stop_recording: [],
  capture_set_event_skipped: [s("eventId"), b("skipped")],
  // coding agents
  list_agents: [],
  agents_catalog: [b("refresh")],
  agent_sessions: [s("spanId")],
  agent_start: [s("spanId"), s("name"), s("agentId"), s("cwd"), s("prompt"), s("templateId", true)],
  agent_prompt: [s("spanId"), s("sessionId"), s("text")],
  agent_cancel: [s("spanId"), s("sessionId")],
  agent_stop: [s("spanId"), s("sessionId")],
  agent_restart: [s("spanId"), s("sessionId")],
  agent_rename: [s("spanId"), s("sessionId"), s("name")],
  agent_delete: [s("spanId"), s("sessionId")],
  agent_session: [s("spanId"), s("sessionId"), t("before", "u64", true)],
  agent_span_summaries: [t("spanIds", "string[]")],
  agent_open_output: [s("path")],
  agent_reveal_output: [s("path")],
  // documents
  doc_open: [s("path")],
  doc_close: [s("handle")],
  doc_read: [s("handle")],
  doc_stat: [s("handle")],
  doc_write: [s("handle"), s("text"), s("expectedHash"), b("crlf")],
  doc_reveal: [s("handle")],
  // usage statistics
  usage_event: [t("event", "FrontendEvent")],
  usage_count: [t("counter", "UsageCounter")],
  usage_onboarding_state: [t("step", "OnboardingStep"), t("busy", "OnboardingBusy")],
};

/** Events the page listens to, with what their payload is. */
export const EVENTS = [
  "status:changed",
  "transcript:line",
  "transcript:line_updated",
  "spans:changed",
  "model:progress",
  "transcription:speed",
  "model:benchmark_started",
  "audio:level",
  "calendar:pending",
  "calendar:status",
  "calendar:events",
  "capture:changed",
  "agent:update",
  "agents:catalog",
  "git:changed",
  "config:hide_dock_icon",
  "shortcut:span",
  "menu:history",
] as const;

export type EventName = (typeof EVENTS)[number];

/** Shell plugin commands the page calls. */
export const PLUGIN = {
  appVersion: "plugin:app|version",
  restart: "plugin:process|restart",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  openUrl: "plugin:opener|open_url",
  writeText: "plugin:clipboard-manager|write_text",
  closeResource: "plugin:resources|close",
} as const;
