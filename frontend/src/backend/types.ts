// Records exchanged with the backend. Keys of records are the backend's own (snake_case);
// argument keys of commands are camelCase and live in commands.ts.

/** RFC 3339 text in local time with offset. */
export type Time = string;
/** Local date, "%Y-%m-%d". */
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
  ts_end: Time | null;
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
  | { kind: "install_node"; need: string | null }
  | { kind: "upgrade_node"; need: string; have: string }
  | { kind: "install_npx" }
  | { kind: "sign_in" };

export interface CatalogEntry {
  id: string;
  name: string;
  logo: string | null;
  command: string;
  args: string[];
  detect_command?: string | null;
  auth_command?: string | null;
  needs_npx?: boolean;
  min_node?: string | null;
  installed?: boolean;
  version?: string | null;
  authenticated?: boolean | null;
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
  agent_id: string;
  name: string;
  events: LoggedAgentEvent[];
  queue: string[];
  can_resume: boolean;
  cwd: string;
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

export interface GitLogEntry {
  at: Time;
  kind: "committed" | "pushed" | "push_failed" | "commit_failed" | "wrong_branch";
  days: Day[];
  branch: string | null;
  pushed: string[];
  pulled: string[];
  push_failures: { remote: string; problem: PushProblem; detail: string }[];
  detail: string | null;
  resolved_by: string | null;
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
