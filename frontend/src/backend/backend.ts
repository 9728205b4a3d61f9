// The page's command client: one method a backend command, each sending exactly the keys the
// command reads and returning the command's promise unchanged. Callers decide what a rejection
// (the backend's one-line text) means for them.

import { PLUGIN } from "./commands";
import type { Transport } from "./transport";
import { UpdateClient, type DownloadProgress, type UpdateInfo } from "./updates";
import type {
  AccountStatus, AgentCatalog, AgentEntry, AppStatus, CalendarEvent, CaptureStatus, CommandAnswers,
  CommandName, Config, ConfigPatch, Day, DocContent, DocWriteOutcome, FrontendEvent, GitOverview,
  HubLookup, MeetingState, Model, OnboardingBusy, OnboardingStep, PendingMeeting, PermissionReport,
  SessionBrief, SessionSummary, Span, SpanWithLines, SpeedResult, StorageInfo, Time, TranscriptLine,
} from "./types";

export type ModelSource = "settings" | "onboarding";

export interface Backend {
  // application and status
  getStatus(): Promise<AppStatus>;
  permissionsCheck(): Promise<PermissionReport>;
  pickDirectory(): Promise<string | null>;
  uiPainted(): Promise<null>;
  getConfig(): Promise<Config>;
  setConfig(patch: ConfigPatch): Promise<Config>;
  listMicDevices(): Promise<string[]>;
  // transcript, spans and storage
  listDays(): Promise<Day[]>;
  loadTranscript(date: Day): Promise<TranscriptLine[]>;
  loadMinimap(date: Day, bucketCount: number): Promise<number[]>;
  purgeRange(start: Time, end: Time): Promise<number>;
  saveSpan(start: Time, end: Time, title: string, notes: string, eventId?: string | null): Promise<Span>;
  editSpan(id: string, title: string, notes: string | null): Promise<Span>;
  appendToSpan(id: string, end: Time): Promise<Span>;
  prependToSpan(id: string, start: Time): Promise<Span>;
  listSpans(): Promise<Span[]>;
  getSpan(id: string): Promise<SpanWithLines | null>;
  deleteSpan(id: string): Promise<null>;
  getStorageInfo(): Promise<StorageInfo>;
  moveStorageDir(dir: string): Promise<StorageInfo>;
  // git
  gitInfo(): Promise<GitOverview>;
  gitInit(): Promise<GitOverview>;
  gitRemoteAdd(name: string, url: string): Promise<GitOverview>;
  gitRemoteSetUrl(name: string, url: string): Promise<GitOverview>;
  gitRemoteRemove(name: string): Promise<GitOverview>;
  // global shortcut
  setShortcut(accelerator: string | null): Promise<Config>;
  shortcutsSuspend(suspended: boolean): Promise<null>;
  shortcutSpanStarted(): Promise<"listening" | "blocked">;
  shortcutSpanEnded(saved: boolean): Promise<null>;
  shortcutMeetingState(state: MeetingState): Promise<null>;
  // speech models
  listModels(): Promise<Model[]>;
  modelDownloaded(name: string): Promise<boolean>;
  /** Answers the installed model's main file or folder. */
  downloadModel(name: string, source?: ModelSource): Promise<string>;
  deleteModel(name: string): Promise<null>;
  benchmarkModel(name: string): Promise<SpeedResult>;
  transcriptionSpeed(): Promise<SpeedResult | null>;
  hfLookup(input: string): Promise<HubLookup>;
  addHfModel(repo: string, revision: string, file: string): Promise<Model>;
  addHfConversion(repo: string, revision: string): Promise<Model>;
  importModelFile(): Promise<Model | null>;
  // calendars
  calendarListAccounts(): Promise<AccountStatus[]>;
  calendarConnect(provider: string): Promise<AccountStatus[]>;
  calendarConnectIcs(url: string): Promise<AccountStatus[]>;
  calendarConnectCancel(): Promise<null>;
  calendarDisconnect(provider: string): Promise<AccountStatus[]>;
  calendarSyncNow(): Promise<null>;
  calendarListEvents(date: Day): Promise<CalendarEvent[]>;
  calendarPending(): Promise<PendingMeeting[]>;
  calendarNextEvent(): Promise<CalendarEvent | null>;
  calendarDiscardPending(eventId: string): Promise<null>;
  calendarSavePending(eventId: string): Promise<Span | null>;
  // capture
  captureState(): Promise<CaptureStatus>;
  capturePause(untilMs: number | null): Promise<CaptureStatus>;
  captureResume(): Promise<CaptureStatus>;
  capturePauseUntilNextMeeting(): Promise<CaptureStatus>;
  captureRecordNow(): Promise<CaptureStatus>;
  captureStopRecording(): Promise<CaptureStatus>;
  captureSetEventSkipped(eventId: string, skipped: boolean): Promise<CaptureStatus>;
  // coding agents
  listAgents(): Promise<AgentEntry[]>;
  agentsCatalog(refresh: boolean): Promise<AgentCatalog>;
  agentSessions(spanId: string): Promise<SessionBrief[]>;
  agentStart(spanId: string, name: string, agentId: string, cwd: string, prompt: string, templateId: string | null): Promise<string>;
  agentPrompt(spanId: string, sessionId: string, text: string): Promise<null>;
  agentCancel(spanId: string, sessionId: string): Promise<null>;
  agentStop(spanId: string, sessionId: string): Promise<null>;
  agentRestart(spanId: string, sessionId: string): Promise<null>;
  agentRename(spanId: string, sessionId: string, name: string): Promise<null>;
  agentDelete(spanId: string, sessionId: string): Promise<null>;
  /** The latest page of the session's history, or with `before` the page before that one. */
  agentSession(spanId: string, sessionId: string, before?: number): Promise<SessionSummary>;
  agentSpanSummaries(spanIds: string[]): Promise<Record<string, { sessions: SessionBrief[] }>>;
  agentOpenOutput(path: string): Promise<null>;
  agentRevealOutput(path: string): Promise<null>;
  // documents
  docOpen(path: string): Promise<string>;
  docClose(handle: string): Promise<null>;
  docRead(handle: string): Promise<DocContent>;
  docStat(handle: string): Promise<{ hash: string }>;
  docWrite(handle: string, text: string, expectedHash: string, crlf: boolean): Promise<DocWriteOutcome>;
  docReveal(handle: string): Promise<null>;
  // usage statistics
  usageEvent(event: FrontendEvent): Promise<null>;
  usageCount(counter: "doc_opened"): Promise<null>;
  usageOnboardingState(step: OnboardingStep, busy: OnboardingBusy): Promise<null>;
  // application version and updates (shell plugins)
  getAppVersion(): Promise<string>;
  checkForUpdate(): Promise<UpdateInfo | null>;
  downloadAndInstallUpdate(onProgress: (progress: DownloadProgress) => void): Promise<void>;
  relaunchApp(): Promise<void>;
}

export function createBackend(transport: Transport): Backend {
  // Every answer is typed by the contract (CommandAnswers), so a method that promises another
  // type does not compile.
  const call = <C extends CommandName>(cmd: C, args: Record<string, unknown> = {}) =>
    transport.invoke(cmd, args) as Promise<CommandAnswers[C]>;
  const updates = new UpdateClient(transport);
  return {
    getStatus: () => call("get_status"),
    permissionsCheck: () => call("permissions_check"),
    pickDirectory: () => call("pick_directory"),
    uiPainted: () => call("ui_painted"),
    getConfig: () => call("get_config"),
    setConfig: (patch) => call("set_config", { patch }),
    listMicDevices: () => call("list_mic_devices"),

    listDays: () => call("list_days"),
    loadTranscript: (date) => call("load_transcript", { date }),
    loadMinimap: (date, bucketCount) => call("load_minimap", { date, bucketCount: Math.trunc(bucketCount) }),
    purgeRange: (start, end) => call("purge_range", { start, end }),
    saveSpan: (start, end, title, notes, eventId) =>
      call("save_span", { start, end, title, notes, eventId }),
    editSpan: (id, title, notes) => call("edit_span", { id, title, notes }),
    appendToSpan: (id, end) => call("append_to_span", { id, end }),
    prependToSpan: (id, start) => call("prepend_to_span", { id, start }),
    listSpans: () => call("list_spans"),
    getSpan: (id) => call("get_span", { id }),
    deleteSpan: (id) => call("delete_span", { id }),
    getStorageInfo: () => call("get_storage_info"),
    moveStorageDir: (dir) => call("move_storage_dir", { dir }),

    gitInfo: () => call("git_info"),
    gitInit: () => call("git_init"),
    gitRemoteAdd: (name, url) => call("git_remote_add", { name, url }),
    gitRemoteSetUrl: (name, url) => call("git_remote_set_url", { name, url }),
    gitRemoteRemove: (name) => call("git_remote_remove", { name }),

    setShortcut: (accelerator) => call("set_shortcut", { accelerator }),
    shortcutsSuspend: (suspended) => call("shortcuts_suspend", { suspended }),
    shortcutSpanStarted: () => call("shortcut_span_started"),
    shortcutSpanEnded: (saved) => call("shortcut_span_ended", { saved }),
    shortcutMeetingState: (state) => call("shortcut_meeting_state", { state }),

    listModels: () => call("list_models"),
    modelDownloaded: (name) => call("model_downloaded", { name }),
    downloadModel: (name, source = "settings") => call("download_model", { name, source }),
    deleteModel: (name) => call("delete_model", { name }),
    benchmarkModel: (name) => call("benchmark_model", { name }),
    transcriptionSpeed: () => call("transcription_speed"),
    hfLookup: (input) => call("hf_lookup", { input }),
    addHfModel: (repo, revision, file) => call("add_hf_model", { repo, revision, file }),
    addHfConversion: (repo, revision) => call("add_hf_conversion", { repo, revision }),
    importModelFile: () => call("import_model_file"),

    calendarListAccounts: () => call("calendar_list_accounts"),
    calendarConnect: (provider) => call("calendar_connect", { provider }),
    calendarConnectIcs: (url) => call("calendar_connect_ics", { url }),
    calendarConnectCancel: () => call("calendar_connect_cancel"),
    calendarDisconnect: (provider) => call("calendar_disconnect", { provider }),
    calendarSyncNow: () => call("calendar_sync_now"),
    calendarListEvents: (date) => call("calendar_list_events", { date }),
    calendarPending: () => call("calendar_pending"),
    calendarNextEvent: () => call("calendar_next_event"),
    calendarDiscardPending: (eventId) => call("calendar_discard_pending", { eventId }),
    calendarSavePending: (eventId) => call("calendar_save_pending", { eventId }),

    captureState: () => call("capture_state"),
    capturePause: (untilMs) => call("capture_pause", { untilMs }),
    captureResume: () => call("capture_resume"),
    capturePauseUntilNextMeeting: () => call("capture_pause_until_next_meeting"),
    captureRecordNow: () => call("capture_record_now"),
    captureStopRecording: () => call("capture_stop_recording"),
    captureSetEventSkipped: (eventId, skipped) => call("capture_set_event_skipped", { eventId, skipped }),

    listAgents: () => call("list_agents"),
    agentsCatalog: (refresh) => call("agents_catalog", { refresh }),
    agentSessions: (spanId) => call("agent_sessions", { spanId }),
    agentStart: (spanId, name, agentId, cwd, prompt, templateId) =>
      call("agent_start", { spanId, name, agentId, cwd, prompt, templateId }),
    agentPrompt: (spanId, sessionId, text) => call("agent_prompt", { spanId, sessionId, text }),
    agentCancel: (spanId, sessionId) => call("agent_cancel", { spanId, sessionId }),
    agentStop: (spanId, sessionId) => call("agent_stop", { spanId, sessionId }),
    agentRestart: (spanId, sessionId) => call("agent_restart", { spanId, sessionId }),
    agentRename: (spanId, sessionId, name) => call("agent_rename", { spanId, sessionId, name }),
    agentDelete: (spanId, sessionId) => call("agent_delete", { spanId, sessionId }),
    agentSession: (spanId, sessionId, before) => call("agent_session", { spanId, sessionId, before: before ?? null }),
    agentSpanSummaries: (spanIds) => call("agent_span_summaries", { spanIds }),
    agentOpenOutput: (path) => call("agent_open_output", { path }),
    agentRevealOutput: (path) => call("agent_reveal_output", { path }),

    docOpen: (path) => call("doc_open", { path }),
    docClose: (handle) => call("doc_close", { handle }),
    docRead: (handle) => call("doc_read", { handle }),
    docStat: (handle) => call("doc_stat", { handle }),
    docWrite: (handle, text, expectedHash, crlf) => call("doc_write", { handle, text, expectedHash, crlf }),
    docReveal: (handle) => call("doc_reveal", { handle }),

    usageEvent: (event) => call("usage_event", { event }),
    usageCount: (counter) => call("usage_count", { counter }),
    usageOnboardingState: (step, busy) => call("usage_onboarding_state", { step, busy }),

    getAppVersion: () => call(PLUGIN.appVersion),
    checkForUpdate: () => updates.check(),
    downloadAndInstallUpdate: (onProgress) => updates.downloadAndInstall(onProgress),
    relaunchApp: () => call(PLUGIN.restart).then(() => undefined),
  };
}
