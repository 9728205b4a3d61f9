// Records exchanged with the backend. Keys of records are the backend's own (snake_case);
// argument keys of commands are camelCase and live in commands.ts.

/**
 * RFC 3339 text in local time with offset.
 * @pattern ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$
 */
export type Time = string;
/**
 * Local date, "%Y-%m-%d".
 * @pattern ^\d{4}-\d{2}-\d{2}$
 */
export type Day = string;

export type CaptureMode = "always_on" | "calendar_driven";
export type Appearance = "system" | "light" | "dark";

export interface AgentDef {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: [string, string][];
}

export interface AgentTemplate {
  id: string;
  name: string;
  description: string;
  agent_id: string;
  cwd: string;
  instructions: string;
  enabled: boolean;
}

export interface CalendarAccount {
  provider: string;
  label: string;
  enabled: boolean;
}

export interface GitSettings {
  commit_day_end: boolean;
  commit_span_changes: boolean;
  branches: { kind: "main" | "any" | "specific"; name?: string };
  push: { kind: "off" | "all" | "selected"; remotes?: string[] };
  conflicts: { enabled?: boolean | null; agent_id?: string | null; prompt?: string | null };
  messages: {
    day_end?: string | null;
    meeting_ended?: string | null;
    meeting_changed?: string | null;
    meeting_deleted?: string | null;
    transcript_trimmed?: string | null;
  };
  /** The top level of an enclosing repository the user chose for git sync (GitOverview's `top_level`). */
  enclosing_repo?: string | null;
}

export interface CustomModelInfo {
  repo: string;
  revision: string;
  label: string;
  architecture: string;
  quantization: string;
  license: string | null;
  non_commercial: boolean;
  converted_from: string | null;
  languages: string[];
  convert_on_device: boolean;
}

export interface Model {
  name: string;
  engine: "whisper" | "parakeet";
  repo: string;
  files: string[];
  size_mb: number;
  multilingual: boolean;
  custom?: CustomModelInfo;
}

export interface Config {
  transcripts_dir: string | null;
  mic_device: string;
  system_audio_enabled: boolean;
  whisper_model: string;
  whisper_language: string;
  start_at_login: boolean;
  mcp_port: number;
  capture_mode: CaptureMode;
  calendar_accounts: CalendarAccount[];
  agents: AgentDef[];
  agent_templates: AgentTemplate[];
  last_agent_id: string | null;
  last_cwd: string | null;
  recent_cwds: string[];
  skipped_events: string[];
  consent_ack: boolean;
  onboarding_done: boolean;
  git: GitSettings;
  feature_flags: string[];
  custom_models: Model[];
  usage_sharing: boolean;
  hide_dock_icon: boolean;
  shortcut: string | null;
  ui_language: string;
  appearance: Appearance;
}

/** Any subset of Config except the keys only their own commands change. */
export type ConfigPatch = Partial<
  Omit<Config, "transcripts_dir" | "shortcut" | "skipped_events" | "custom_models">
>;

export interface AppStatus {
  recording: boolean;
  mic_device: string;
  system_audio: boolean;
  model: string;
  whisper_language: string;
  model_multilingual: boolean;
  mcp_url: string;
  mcp_command: string;
  mcp_args: string[];
  store_install: boolean;
  login_blocked: null | "user" | "policy";
  /** Why no line can be written while the selected speech model cannot be downloaded or loaded. */
  model_error: string | null;
  /** Why transcript lines wait in memory: the transcripts folder cannot be written. */
  save_error: string | null;
  /** Whether this build has an update feed to check; without one nothing is ever checked. */
  update_feed: boolean;
  /** Why the stored global shortcut does nothing: no global shortcuts here, or another program has it. */
  shortcut_problem: "unavailable" | "taken" | null;
}

export type PermissionState = "ok" | "denied" | "unknown";
export interface PermissionReport {
  mic: PermissionState;
  system_audio: PermissionState;
}

export interface StorageInfo {
  dir: string;
  display: string;
}

export interface TranscriptLine {
  t: Time;
  d: number;
  text: string;
  lang?: string | null;
}

export interface Span {
  id: string;
  title: string;
  ts_start: Time;
  /** The end of the closing line; for an open span, of the day's last line. */
  ts_end: Time;
  created_at: Time;
  notes?: string | null;
  open?: boolean;
  source?: string | null;
  event_id?: string | null;
}

export interface SpanWithLines {
  span: Span;
  lines: TranscriptLine[];
}

export type Suspension =
  | { kind: "manual"; until: Time | null }
  | { kind: "event"; until: Time; event_id: string; title: string }
  | { kind: "between" };

export interface CaptureStatus {
  suspended: Suspension | null;
  skipped_events: string[];
  mode: CaptureMode;
  meeting: { event_id: string; title: string; scheduled_end: Time } | null;
  ad_hoc: { started_at: Time } | null;
  fallback: null | "no_calendar" | "no_agenda";
  agenda_stale: boolean;
  next_meeting: { event_id: string; title: string; start: Time; capture_at: Time } | null;
}

export type MeetingState = "start" | "save" | "unavailable";

export interface AccountStatus {
  provider: "google" | "microsoft" | "ics" | "apple";
  connected: boolean;
  label: string | null;
  enabled: boolean;
  /** Why this build cannot connect the provider: "no_client" (it carries no OAuth client id). */
  unavailable?: "no_client";
  /** The calendar held more events on a day than are kept. */
  truncated: boolean;
}

export interface CalendarEvent {
  provider: string;
  id: string;
  title: string;
  start: Time;
  end: Time;
  all_day: boolean;
  declined: boolean;
  cancelled: boolean;
  evidence: "meeting" | "hold" | "unknown";
}

export interface PendingMeeting {
  event_id: string;
  title: string;
  ts_start: Time;
  scheduled_end: Time;
}

export interface SpeedResult {
  real_time_factor: number;
  audio_secs: number;
  timed_out: boolean;
}

export interface HubFile {
  path: string;
  size_mb: number;
  architecture: string;
  quantization: string;
  multilingual: boolean;
}

export interface HubRepo {
  id: string;
  revision: string;
  license: string | null;
  non_commercial: boolean;
  base_model: string | null;
  languages: string[];
  files: HubFile[];
}

export interface ConvertPlan {
  architecture: string;
  quantization: string;
  multilingual: boolean;
  download_mb: number;
  size_mb: number;
}

export type HubLookup =
  | { kind: "ready"; repo: HubRepo }
  | { kind: "needs_conversion"; repo: HubRepo; conversions: HubRepo[]; convert: ConvertPlan | null }
  | { kind: "unsupported"; repo: HubRepo; reason: "not_whisper" | "no_conversion" };

export interface AgentEntry extends AgentDef {
  builtin: boolean;
  logo: string | null;
}

export type Requirement =
  | { kind: "install_agent" }
  /** `need`: the oldest Node.js major version the agent runs on. */
  | { kind: "install_node"; need: number | null }
  | { kind: "upgrade_node"; need: number; have: string }
  | { kind: "install_npx" }
  | { kind: "sign_in" };

export interface CatalogEntry {
  id: string;
  name: string;
  logo: string;
  command: string;
  args: string[];
  /** The version probe: the program, then its arguments. */
  detect_command: string[];
  /** The sign-in probe, in the same form; null when the agent has none. */
  auth_command: string[] | null;
  needs_npx: boolean;
  /** The oldest Node.js major version the agent runs on. */
  min_node: number | null;
  installed: boolean;
  version: string | null;
  authenticated: boolean | null;
  readiness: { level: "ready" | "needs_setup" | "missing"; requirements: Requirement[] };
}

export interface AgentCatalog {
  entries: CatalogEntry[];
  npx_ok: boolean;
  node_version: string | null;
}

export type SessionStatus = "starting" | "running" | "idle" | "error" | "dead";

export interface SessionBrief {
  id: string;
  name: string;
  status: SessionStatus;
  outputs: string[];
}

export interface ToolCallFields {
  title?: string;
  kind?: string;
  status?: string;
  locations?: unknown[];
  shell_writes?: unknown[];
  raw_input?: unknown;
  raw_output?: unknown;
}

export type AgentEvent =
  | { type: "status"; state: string; error?: string | null }
  | { type: "user_message"; text: string }
  | { type: "message_chunk"; text: string }
  | { type: "thought_chunk"; text: string }
  | ({ type: "tool_call"; id: string } & ToolCallFields)
  | ({ type: "tool_call_update"; id: string } & ToolCallFields)
  | { type: "plan"; entries: { content: string; status: string }[] }
  | { type: "write_file"; path: string }
  | { type: "queue_cleared"; prompts: string[] }
  | { type: "prompts"; [key: string]: unknown }
  | { type: "session_info"; name: string };

export type LoggedAgentEvent = AgentEvent & { at: Time };

export interface SessionSummary {
  status: SessionStatus;
  /** Null when the log lost its meta line and the session is not live. */
  agent_id: string | null;
  name: string;
  events: LoggedAgentEvent[];
  queue: string[];
  can_resume: boolean;
  cwd: string | null;
  /**
   * `events` is the latest page of the log (or the page before `before`); this is where the page
   * before it ends, to be passed as `before`, or null when no event lies before it.
   */
  earlier: number | null;
}

export interface AgentUpdate {
  span_id: string;
  session_id: string;
  at: Time;
  event: AgentEvent;
}

export type PushProblem =
  | "diverged" | "conflict" | "needs_you" | "stash_conflict" | "busy"
  | "auth" | "not_found" | "network" | "timeout" | "other";

/** A rebase that stopped on conflicts and a coding agent resolved. */
export interface GitResolution {
  remote: string;
  agent: string;
  agent_id: string;
  /** What the agent said it merged; "" when it said nothing. */
  summary: string;
}

export interface GitLogEntry {
  at: Time;
  kind: "committed" | "pushed" | "push_failed" | "commit_failed" | "wrong_branch";
  days: Day[];
  branch: string | null;
  pushed: string[];
  pulled: string[];
  push_failures: { remote: string; problem: PushProblem; detail: string }[];
  detail: string | null;
  resolved_by: GitResolution | null;
}

export interface GitOverview {
  repo: {
    root: string;
    branch: string | null;
    main_branch: "main" | "master" | null;
    remotes: { name: string; url: string }[];
    /** The top level as git names it. */
    top_level: string;
    /** The top level lies above the transcripts folder: the folder is only inside this repository. */
    enclosing: boolean;
    /** Git sync works in this repository: its top level is the transcripts folder, or the user chose it. */
    sync_on: boolean;
    /** The most commits of the branch a push target lacks, as far as the repository knows; null without a branch or a push target. */
    unpushed: number | null;
  } | null;
  last: GitLogEntry | null;
  defaults: { conflict_prompt: string; messages: Record<string, string> };
  agents: { id: string; name: string }[];
  auto_agent: string | null;
}

export interface DocContent {
  path: string;
  name: string;
  text: string;
  hash: string;
  crlf: boolean;
}

export type DocWriteOutcome =
  | { kind: "written"; hash: string }
  | { kind: "conflict"; text: string; hash: string };

export type SettingsSection =
  | "general" | "storage" | "recording" | "transcription" | "agents" | "templates" | "mcp" | "flags";

/** Usage events the page reports, tagged by `name`. */
export type FrontendEvent =
  | { name: "onboarding_started"; restart: boolean }
  | { name: "onboarding_step_viewed"; step: string }
  | { name: "onboarding_back_pressed"; from: string }
  | {
      name: "onboarding_model_continued";
      model: string;
      default_model: boolean;
      languages: string | null;
      suggested_languages: boolean;
      downloaded: boolean;
      models_shown: "suggested" | "all";
      outcome: "next" | "test";
    }
  | { name: "onboarding_speed_tested"; model: string; speed: number | null; verdict: string }
  | { name: "onboarding_permissions_checked"; trigger: string; mic: string; system_audio: string }
  | { name: "onboarding_settings_opened"; permission: string }
  | { name: "onboarding_consent_help_opened" }
  | { name: "onboarding_completed"; model: string }
  | { name: "settings_section_viewed"; section: SettingsSection; opened: boolean }
  | { name: "doc_mode_changed"; mode: "view" | "suggest" | "edit" }
  | { name: "update_offered"; version: string }
  | { name: "update_started"; version: string };

export type OnboardingStep = "welcome" | "permissions" | "consent" | "model";
export type OnboardingBusy = "none" | "downloading" | "testing";

/** What status:changed says; the page only takes it as a cue to read get_status again. */
export interface StatusChange {
  /** The audio devices opened (true) or closed or failed to open (false). */
  recording?: boolean;
  /** Why the devices or the speech model failed. */
  error?: string;
}

export interface ModelProgress {
  name: string;
  downloaded: number;
  total: number | null;
}

export interface BenchmarkStarted {
  name: string;
  cap_secs: number;
}

export interface AudioLevel {
  level: number;
}

/** What the updater plugin's check answers when an update is offered. */
export interface UpdateMetadata {
  rid: number;
  version: string;
  current_version?: string;
  date?: string | null;
  body?: string | null;
  raw_json?: Record<string, unknown> | null;
}

/** The messages of the update download's progress channel. */
export type UpdaterEvent =
  | { event: "Started"; data?: { content_length?: number | null } }
  | { event: "Progress"; data: { chunk_length: number } }
  | { event: "Finished" };

/**
 * What every command answers: the backend's command table and the shell plugin commands the page
 * calls. Together with EventPayloads this is the contract the tests of both sides check every
 * answer and event against (scripts/contract.mjs turns it into a schema).
 */
export interface CommandAnswers {
  // application and status
  get_config: Config;
  set_config: Config;
  get_status: AppStatus;
  ui_painted: null;
  permissions_check: PermissionReport;
  pick_directory: string | null;
  // global shortcut
  set_shortcut: Config;
  shortcuts_suspend: null;
  shortcut_span_started: "listening" | "blocked";
  shortcut_span_ended: null;
  shortcut_meeting_state: null;
  // usage statistics
  usage_event: null;
  usage_count: null;
  usage_onboarding_state: null;
  // spans
  open_span: Span;
  save_span: Span;
  close_span: Span;
  delete_span: null;
  get_span: SpanWithLines | null;
  edit_span: Span;
  prepend_to_span: Span;
  append_to_span: Span;
  /** How many lines were removed. */
  purge_range: number;
  list_spans: Span[];
  // transcript and storage
  load_transcript: TranscriptLine[];
  load_minimap: number[];
  list_days: Day[];
  get_storage_info: StorageInfo;
  move_storage_dir: StorageInfo;
  // capture
  capture_state: CaptureStatus;
  capture_pause: CaptureStatus;
  capture_pause_until_next_meeting: CaptureStatus;
  capture_resume: CaptureStatus;
  capture_record_now: CaptureStatus;
  capture_stop_recording: CaptureStatus;
  capture_set_event_skipped: CaptureStatus;
  list_mic_devices: string[];
  // speech models
  list_models: Model[];
  model_downloaded: boolean;
  /** The installed model's main file or folder. */
  download_model: string;
  delete_model: null;
  benchmark_model: SpeedResult;
  transcription_speed: SpeedResult | null;
  hf_lookup: HubLookup;
  add_hf_model: Model;
  add_hf_conversion: Model;
  import_model_file: Model | null;
  // documents
  /** The handle the other document commands take. */
  doc_open: string;
  doc_read: DocContent;
  doc_write: DocWriteOutcome;
  doc_stat: { hash: string };
  doc_close: null;
  doc_reveal: null;
  // calendars
  calendar_connect: AccountStatus[];
  calendar_connect_ics: AccountStatus[];
  calendar_connect_cancel: null;
  calendar_disconnect: AccountStatus[];
  calendar_list_accounts: AccountStatus[];
  calendar_list_events: CalendarEvent[];
  calendar_next_event: CalendarEvent | null;
  calendar_pending: PendingMeeting[];
  calendar_save_pending: Span | null;
  calendar_discard_pending: null;
  calendar_sync_now: null;
  // coding agents
  /** The new session's id. */
  agent_start: string;
  agent_prompt: null;
  agent_cancel: null;
  agent_stop: null;
  agent_restart: null;
  agent_rename: null;
  agent_delete: null;
  agent_session: SessionSummary;
  agent_sessions: SessionBrief[];
  agent_span_summaries: Record<string, { sessions: SessionBrief[] }>;
  agent_open_output: null;
  agent_reveal_output: null;
  list_agents: AgentEntry[];
  agents_catalog: AgentCatalog;
  // git
  git_info: GitOverview;
  git_init: GitOverview;
  git_remote_add: GitOverview;
  git_remote_set_url: GitOverview;
  git_remote_remove: GitOverview;
  // shell plugins
  "plugin:app|version": string;
  "plugin:process|restart": null;
  "plugin:updater|check": UpdateMetadata | null;
  "plugin:updater|download_and_install": null;
  "plugin:opener|open_url": null;
  "plugin:clipboard-manager|write_text": null;
  "plugin:resources|close": null;
}

/** What every event the page hears carries. */
export interface EventPayloads {
  "capture:changed": CaptureStatus;
  "status:changed": StatusChange;
  "audio:level": AudioLevel;
  "transcript:line": TranscriptLine;
  "transcript:line_updated": TranscriptLine;
  "transcription:speed": SpeedResult;
  "model:progress": ModelProgress;
  "model:benchmark_started": BenchmarkStarted;
  "spans:changed": null;
  "calendar:pending": PendingMeeting[];
  /** The date text calendar_list_events was called with: that day's events changed. */
  "calendar:events": Day;
  "calendar:status": AccountStatus[];
  "shortcut:span": null;
  "agents:catalog": AgentCatalog;
  "agent:update": AgentUpdate;
  "git:changed": GitLogEntry;
  /** The new hide_dock_icon setting. */
  "config:hide_dock_icon": boolean;
  /** The menu's undo or redo item; nothing in the backend sends it. */
  "menu:history": "undo" | "redo";
}

export type CommandName = keyof CommandAnswers;
export type EventName = keyof EventPayloads;
