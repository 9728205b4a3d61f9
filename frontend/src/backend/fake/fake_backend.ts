// An in-memory backend for unit and browser tests. It answers the page's commands the way the
// real backend does, with the same rejection texts, and lets a test emit events, make a command
// fail and see every call the page made.

import { SUPPORTED_UI_LANGUAGES } from "../../i18n/languages";
import { COMMANDS, PLUGIN } from "../commands";
import { Channel, type EventHandler, type Transport } from "../transport";
import type {
  AccountStatus, AgentCatalog, AgentEntry, AppStatus, CalendarEvent, CaptureStatus, CatalogEntry, Config, Day, DocContent,
  GitOverview, HubLookup, HubRepo, Model, PendingMeeting, PermissionReport, Requirement, SessionBrief, Span, SpeedResult,
  StorageInfo, TranscriptLine, LoggedAgentEvent,
} from "../types";
import { FakeAgentDriver, type FakeSession } from "./fake_agent";
import { sha256Hex } from "../../core/sha256";
import { lineRuns, splitLines } from "../../core/line_diff";
import { checkArgs } from "./validate";
import { dayOf, displayTime, formatTime, machineOffset, msIntoDay, readDay, readTime, spanId, type Ms } from "./times";

/** The largest document the backend reads for review, in bytes. */
const MAX_REVIEW_BYTES = 2_097_152;

/** A document's text as a read gives it: CR LF and lone CR as LF, NUL as U+FFFD. */
const normaliseDocText = (raw: string): string => raw.replace(/\r\n?/g, "\n").replace(/\0/g, "\uFFFD");

/**
 * The bytes that store `text`, made on the file `raw`: a line the text keeps is written as the file
 * has it (its line end, a lone CR, a NUL); the lines it changes or adds end as `crlf` asks.
 */
function mergedDocBytes(raw: string, text: string, crlf: boolean): string {
  const old = raw.match(/[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$/g) ?? [];
  const oldText = old.map(normaliseDocText);
  const now = splitLines(text);
  let head = 0;
  while (head < old.length && head < now.length && oldText[head] === now[head]) head++;
  let tail = 0;
  while (tail < old.length - head && tail < now.length - head && oldText[old.length - 1 - tail] === now[now.length - 1 - tail]) tail++;
  const added = (line: string): string => (crlf && line.endsWith("\n") ? `${line.slice(0, -1)}\r\n` : line);
  const runs = lineRuns(oldText.slice(head, old.length - tail), now.slice(head, now.length - tail)) ??
    [[0, old.length - tail - head, 0, now.length - tail - head]];
  let out = old.slice(0, head).join("");
  let i = head;
  for (const [i1, i2, j1, j2] of runs) {
    out += old.slice(i, head + i1).join("") + now.slice(head + j1, head + j2).map(added).join("");
    i = head + i2;
  }
  return out + old.slice(i).join("");
}

/** The built-in instructions for an agent that resolves a stopped rebase. */
export const DEFAULT_CONFLICT_PROMPT =
  "A `git rebase` in this repository stopped on conflicts. Resolve all of them: for each conflicted file, keep what both sides meant, remove the conflict markers and `git add` it, then run `GIT_EDITOR=true git rebase --continue`, until the rebase is finished. Do not push, do not skip or abort the rebase, and change nothing that is not part of a conflict.\n\nEnd your reply with one line: `DONE: <what you merged>` once the rebase is finished, or `NEEDS HUMAN: <what has to be decided>` if a conflict needs a person's judgement, in which case stop without continuing the rebase.";

export const GIT_HOLD_TEXT = "Quorvel is pulling new commits into the transcripts folder; try again in a moment";

export interface FakeUpdate {
  version: string;
  body?: string;
  date?: string | null;
  raw_json?: Record<string, unknown>;
  /** The announced length; absent means the feed gave none. */
  content_length?: number;
  chunks?: number[];
}

export interface FakeOptions {
  config?: Partial<Config>;
  /** get_config rejects with this text. */
  getConfigRejects?: string;
  days?: Record<Day, TranscriptLine[]>;
  spans?: Span[];
  files?: Record<string, string>;
  update?: FakeUpdate | null;
  appVersion?: string;
  /** Milliseconds every answer waits; 0 answers on the next task. */
  latencyMs?: number;
  /** The machine's zone as minutes east of Greenwich; the zone this runs in by default. */
  utcOffsetMinutes?: number;
  /** Calendar events by local date, as the providers would give them. */
  calendarEvents?: Record<Day, CalendarEvent[]>;
  /** The build carries OAuth clients for Google and Microsoft (a build from the sources has none). */
  oauthClients?: boolean;
  /** Meetings in progress offered for saving. */
  pending?: PendingMeeting[];
  /** Where an account's state differs from its settings entry: not connected (its keyring entry
   * is gone), or cut to a day's share of events. */
  accountState?: Partial<Record<AccountStatus["provider"], { connected?: boolean; truncated?: boolean }>>;
  capture?: Partial<CaptureStatus>;
  /** Agent sessions by span id, oldest first, as their logs would give them (with their logged events). */
  sessions?: Record<string, (SessionBrief & { events?: LoggedAgentEvent[] })[]>;
  /** What agents_catalog finds on this machine; no entries by default. */
  catalog?: AgentCatalog;
  /** Milliseconds between two steps of the scripted agent's turn; 20 by default. */
  agentStepMs?: number;
  /** The microphones list_mic_devices names after "default"; null when no sound server runs. */
  microphones?: string[] | null;
  /** The models on disk at the start; large-v3-turbo by default. */
  downloaded?: string[];
  permissions?: PermissionReport;
  /** The transcripts folder; ~/Documents/Quorvel by default. */
  storage?: StorageInfo;
  /** The status fields the backend reports beside the settings. */
  /** Answers of get_status; `update_feed` is on when the options give the feed's answer (`update`). */
  status?: Partial<Pick<AppStatus, "store_install" | "login_blocked" | "update_feed" | "shortcut_problem">>;
  /** The transcripts folder's repository and last pass; no repository by default. */
  git?: Partial<GitOverview>;
  /** What hf_lookup answers, by the input as typed (trimmed) or by repository id. */
  hub?: Record<string, HubLookup>;
  /** The answers of the system dialogs (folder and file pickers), in order; a cancel once used up. */
  dialogs?: DialogAnswer[];
  /** What benchmark_model measures, by model; 0.2× real time by default. */
  speeds?: Record<string, SpeedResult>;
  /** How many download_model calls fail first, as they do with the hub out of reach. */
  hubFailures?: number;
}

/** Told of every answer and event of every fake backend; the tests check them against the contract. */
export interface WireWatcher {
  answer(cmd: string, value: unknown): void;
  event(name: string, payload: unknown): void;
}

let wireWatcher: WireWatcher | null = null;

export function watchWire(watcher: WireWatcher | null): void {
  wireWatcher = watcher;
}

/** A built-in agent as the catalogue probe reports it; `version` null when it is not installed. */
export function catalogEntry(
  id: string, name: string, level: CatalogEntry["readiness"]["level"], requirements: Requirement[] = [], version: string | null = null,
): CatalogEntry {
  return {
    id, name, logo: "", command: "npx", args: ["-y", `${id}-acp`], detect_command: [id, "--version"], auth_command: null,
    needs_npx: true, min_node: null, installed: version !== null, version, authenticated: null, readiness: { level, requirements },
  };
}

/** A path, null for a cancel, or a dialog that fails with the text. */
export type DialogAnswer = string | null | { error: string };

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export function defaultConfig(): Config {
  return {
    transcripts_dir: null,
    mic_device: "default",
    system_audio_enabled: true,
    whisper_model: "large-v3-turbo",
    whisper_language: "auto",
    start_at_login: true,
    mcp_port: 8730,
    capture_mode: "always_on",
    calendar_accounts: [],
    agents: [],
    agent_templates: [],
    last_agent_id: null,
    last_cwd: null,
    recent_cwds: [],
    skipped_events: [],
    consent_ack: false,
    onboarding_done: false,
    git: {
      commit_day_end: true,
      commit_span_changes: true,
      branches: { kind: "main" },
      push: { kind: "all" },
      conflicts: { enabled: null, agent_id: null, prompt: null },
      messages: { day_end: null, meeting_ended: null, meeting_changed: null, meeting_deleted: null, transcript_trimmed: null },
      enclosing_repo: null,
    },
    feature_flags: [],
    custom_models: [],
    usage_sharing: true,
    hide_dock_icon: false,
    shortcut: "Control+Alt+Shift+KeyM",
    ui_language: "system",
    appearance: "system",
  };
}

const CATALOGUE_MODELS: Model[] = [
  ["tiny", 75], ["base", 142], ["small", 466], ["medium", 1500], ["large-v3-turbo", 1620], ["large-v3", 3100],
].map(([name, size]) => ({
  name: name as string, engine: "whisper", repo: "tolvarind/whisper.cpp", files: [`ggml-${name}.bin`],
  size_mb: size as number, multilingual: true,
}));
CATALOGUE_MODELS.push({
  name: "parakeet-v3", engine: "parakeet", repo: "pemberlow/parakeet-tdt-0.6b-v3-onnx",
  files: ["encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"], size_mb: 670, multilingual: true,
});

// What download_model rejects with when nothing answers at the hub's address.
const HUB_UNREACHABLE = "HTTP request failed: Couldn't connect to server";

const MAX_MINIMAP_BUCKETS = 10_000;
/** Events in a page of an agent session's history (the real backend also stops at a mebibyte). */
const AGENT_PAGE_EVENTS = 200;
const HUB_REPO = /^[\w.-]+\/[\w.-]+$/;
const notAHubModel = (input: string) => `${input} isn't a Hugging Face model; paste it as owner/model`;

const UI_LANGUAGES = new Set<string>(SUPPORTED_UI_LANGUAGES);

type Handler = (args: Record<string, any>) => unknown;

// The built-in agents as the real backend lists them, in its order.
const BUILTIN_AGENTS = [
  { id: "claude", name: "Claude Code", command: "npx", args: ["-y", "@agentclientprotocol/claude-agent-acp"], logo: "\u2733" },
  { id: "codex", name: "Codex", command: "npx", args: ["-y", "@agentclientprotocol/codex-acp"], logo: "\u25C6" },
  { id: "cursor", name: "Cursor Agent", command: "agent", args: ["acp"], logo: "\u25B8" },
  { id: "gemini", name: "Gemini CLI", command: "npx", args: ["-y", "@google/gemini-cli", "--experimental-acp"], logo: "\u264A" },
  { id: "hermes", name: "Hermes", command: "hermes", args: ["acp"], logo: "\u263F" },
  { id: "kimi", name: "Kimi CLI", command: "kimi", args: ["acp"], logo: "\u{1F319}" },
  { id: "openclaw", name: "OpenClaw", command: "openclaw", args: ["acp"], logo: "\u{1F99E}" },
  { id: "opencode", name: "opencode", command: "opencode", args: ["acp"], logo: "\u232C" },
  { id: "pi", name: "Pi", command: "npx", args: ["-y", "pi-acp"], logo: "\u03C0" },
  { id: "qwen", name: "Qwen Code", command: "npx", args: ["-y", "@qwen-code/qwen-code", "--experimental-acp"], logo: "\u79BE" },
];

export class FakeBackend implements Transport {
  readonly calls: FakeCall[] = [];
  config: Config;
  days: Record<Day, TranscriptLine[]>;
  spans: Span[];
  files: Record<string, string>;
  holdWrites = false;
  capture: CaptureStatus;
  calendarEvents: Record<Day, CalendarEvent[]>;
  pending: PendingMeeting[];
  accountState: NonNullable<FakeOptions["accountState"]>;
  downloaded: Set<string>;
  permissions: PermissionReport;
  storage: StorageInfo;
  git: GitOverview;
  hub: Record<string, HubLookup>;
  dialogs: DialogAnswer[];
  speeds: Record<string, SpeedResult>;
  hubFailures: number;
  microphones: string[] | null;
  statusExtra: Partial<AppStatus>;
  update: FakeUpdate | null;
  /** Whether the build has an update feed: on when the options give its answer. */
  readonly hasFeed: boolean;
  readonly oauthClients: boolean;
  appVersion: string;
  latencyMs: number;
  getConfigRejects: string | null;
  /** The machine's zone, minutes east of Greenwich. */
  readonly offset: number;

  /** Whether the devices were open at the last capture change. */
  private recordingBefore = true;
  private readonly failures = new Map<string, { text: string; times: number }>();
  private readonly listeners = new Map<string, Map<number, EventHandler>>();
  private nextListener = 1;
  private nextResource = 1;
  private heldUpdate: { rid: number; update: FakeUpdate } | null = null;
  private readonly docs = new Map<string, string>();
  /** Files a write is refused for, as a file without write permission is. */
  readonly readOnly = new Set<string>();
  private readonly sessions = new Map<string, FakeSession>();
  private readonly catalog: AgentCatalog;
  /** What the last refresh of agents_catalog found, as JSON. */
  private probedCatalog: string | null = null;
  private readonly agentDriver: FakeAgentDriver;
  private readonly handlers: Record<string, Handler>;
  private readonly holds = new Map<string, { promise: Promise<void>; release: () => void }>();

  constructor(options: FakeOptions = {}) {
    this.config = { ...defaultConfig(), ...options.config };
    this.days = structuredClone(options.days ?? {});
    this.spans = structuredClone(options.spans ?? []);
    this.files = { ...(options.files ?? {}) };
    this.update = options.update ?? null;
    this.hasFeed = options.update !== undefined;
    this.oauthClients = options.oauthClients ?? false;
    this.appVersion = options.appVersion ?? "0.1.0";
    this.latencyMs = options.latencyMs ?? 0;
    this.getConfigRejects = options.getConfigRejects ?? null;
    this.offset = options.utcOffsetMinutes ?? machineOffset();
    this.capture = {
      suspended: null, skipped_events: [...this.config.skipped_events], mode: this.config.capture_mode, meeting: null,
      ad_hoc: null, fallback: null, agenda_stale: false, next_meeting: null, ...options.capture,
    };
    this.recordingBefore = this.capture.suspended === null;
    this.calendarEvents = structuredClone(options.calendarEvents ?? {});
    this.pending = structuredClone(options.pending ?? []);
    this.accountState = structuredClone(options.accountState ?? {});
    for (const [span, briefs] of Object.entries(options.sessions ?? {})) {
      for (const { events, ...brief } of briefs) {
        const s = newSession(span, structuredClone(brief), "", "");
        s.events = structuredClone(events ?? []);
        this.sessions.set(brief.id, s);
      }
    }
    this.downloaded = new Set(options.downloaded ?? ["large-v3-turbo"]);
    this.permissions = options.permissions ?? { mic: "ok", system_audio: "ok" };
    this.storage = options.storage ?? { dir: "/home/user/Documents/Quorvel", display: "~/Documents/Quorvel" };
    this.git = { ...emptyGitOverview(), ...structuredClone(options.git ?? {}) };
    this.hub = structuredClone(options.hub ?? {});
    this.dialogs = structuredClone(options.dialogs ?? []);
    this.speeds = structuredClone(options.speeds ?? {});
    this.hubFailures = options.hubFailures ?? 0;
    this.microphones = options.microphones === undefined ? ["Built-in Microphone"] : options.microphones;
    this.statusExtra = { ...options.status };
    this.catalog = options.catalog ?? { entries: [], npx_ok: true, node_version: "v20.0.0" };
    this.agentDriver = new FakeAgentDriver({
      emitUpdate: (span_id, session_id, at, event) => this.emit("agent:update", { span_id, session_id, at, event }),
      writeFile: (path, text) => void (this.files[path] = text),
      now: () => this.now(),
      stepMs: options.agentStepMs ?? 20,
    });
    this.handlers = this.makeHandlers();
  }

  // ---- test controls ----

  /** Delivers an event to every listener the page registered for it. */
  emit(event: string, payload: unknown = null): void {
    wireWatcher?.event(event, payload);
    for (const handler of [...(this.listeners.get(event)?.values() ?? [])]) handler(structuredClone(payload));
  }

  /** The recorder wrote a line: it joins the day file of its local date and transcript:line goes out. */
  appendLine(line: TranscriptLine): void {
    const day = this.day(readTime(line.t));
    (this.days[day] ??= []).push(structuredClone(line));
    this.emit("transcript:line", { lang: null, ...line });
  }

  /** The capture state changed by itself (a meeting began, a pause ended). */
  setCapture(patch: Partial<CaptureStatus>): void {
    const wasRecording = this.capture.suspended === null;
    this.capture = { ...this.capture, ...patch };
    this.publishCapture(wasRecording);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** The next `times` calls of the command reject with the text (every call when times is Infinity). */
  fail(cmd: string, text: string, times = 1): void {
    this.failures.set(cmd, { text, times });
  }

  clearFailures(): void {
    this.failures.clear();
  }

  /**
   * Holds every later call of the command until the returned function is called: the calls are
   * recorded at once and answered, in order, after the release.
   */
  hold(cmd: string): () => void {
    let release!: () => void;
    const promise = new Promise<void>((resolve) => (release = resolve));
    const gate = {
      promise,
      release: () => {
        if (this.holds.get(cmd) === gate) this.holds.delete(cmd);
        release();
      },
    };
    this.holds.set(cmd, gate);
    return gate.release;
  }

  /** The git-sync engine finished a pass. */
  gitPass(entry: GitOverview["last"]): void {
    this.git = { ...this.git, last: entry };
    if (entry) this.emit("git:changed", entry);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  // ---- the transport ----

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const copy: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(args)) copy[k] = v instanceof Channel ? v : structuredClone(v);
    this.calls.push({ cmd, args: copy, at: typeof performance !== "undefined" ? performance.now() : Date.now() });
    const gate = this.holds.get(cmd);
    if (gate) return gate.promise.then(() => this.later(() => this.answer(cmd, copy)));
    return this.later(() => this.answer(cmd, copy));
  }

  listen(event: string, handler: EventHandler): Promise<number> {
    const id = this.nextListener++;
    return this.later(() => {
      let map = this.listeners.get(event);
      if (!map) this.listeners.set(event, (map = new Map()));
      map.set(id, handler);
      return id;
    });
  }

  unlisten(event: string, id: number): Promise<void> {
    this.listeners.get(event)?.delete(id);
    return this.later(() => undefined);
  }

  channel<T>(onMessage: (message: T) => void): Channel<T> {
    return new Channel<T>(onMessage);
  }

  close(rid: number): Promise<void> {
    return this.invoke(PLUGIN.closeResource, { rid }).then(() => undefined);
  }

  private later<T>(fn: () => T): Promise<T> {
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          resolve(fn());
        } catch (e) {
          reject(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
        }
      }, this.latencyMs);
    });
  }

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    const failure = this.failures.get(cmd);
    if (failure && failure.times > 0) {
      failure.times -= 1;
      throw failure.text;
    }
    let result: unknown;
    if (cmd.startsWith("plugin:")) {
      result = this.plugin(cmd, args);
    } else {
      const specs = COMMANDS[cmd];
      const handler = this.handlers[cmd];
      if (!specs || !handler) throw `Command ${cmd} not found`;
      const bad = checkArgs(cmd, specs, args);
      if (bad) throw bad;
      const value = handler(args);
      result = value === undefined ? null : structuredClone(value);
    }
    wireWatcher?.answer(cmd, result);
    return result;
  }

  private plugin(cmd: string, args: Record<string, any>): unknown {
    switch (cmd) {
      case PLUGIN.appVersion:
        return this.appVersion;
      case PLUGIN.openUrl:
        if (!/^(https?:|mailto:|tel:)/.test(String(args.url))) throw `Not allowed to open url ${args.url}`;
        return null;
      case PLUGIN.writeText:
      case PLUGIN.restart:
        return null;
      case PLUGIN.closeResource:
        if (this.heldUpdate?.rid === args.rid) this.heldUpdate = null;
        return null;
      case PLUGIN.updaterCheck: {
        if (!this.update) return null;
        const rid = this.nextResource++;
        this.heldUpdate = { rid, update: this.update };
        const u = this.update;
        return { rid, version: u.version, current_version: this.appVersion, date: u.date ?? null, body: u.body ?? null, raw_json: u.raw_json ?? {} };
      }
      case PLUGIN.updaterDownloadAndInstall: {
        const held = this.heldUpdate;
        if (!held || held.rid !== args.rid) throw "resource id invalid";
        const channel = args.onEvent as Channel<unknown>;
        const messages: unknown[] = [
          { event: "Started", data: { content_length: held.update.content_length ?? null } },
          ...(held.update.chunks ?? [1000, 1000]).map((n) => ({ event: "Progress", data: { chunk_length: n } })),
          { event: "Finished" },
        ];
        // Delivered out of order on purpose: the channel must put them back in order.
        const order = messages.map((_, i) => i).reverse();
        for (const i of order) channel.deliver(i, messages[i]);
        channel.deliver(messages.length, undefined, true);
        return null;
      }
    }
    throw `Command ${cmd} not found`;
  }

  // ---- commands ----

  private guardWrites(): void {
    if (this.holdWrites) throw GIT_HOLD_TEXT;
  }

  private local(ms: Ms): string {
    return formatTime(ms, this.offset);
  }

  private now(): string {
    return this.local(Date.now());
  }

  private day(ms: Ms): string {
    return dayOf(ms, this.offset);
  }

  /** The end of the last line of the instant's local day, where an open span ends for now. */
  private dayEnd(ms: Ms): string {
    const last = (this.days[this.day(ms)] ?? []).at(-1)!;
    return this.local(readTime(last.t) + last.d);
  }

  /** The line whose time is that instant, in the day file of its local date. */
  private lineAt(ms: Ms): TranscriptLine {
    const line = (this.days[this.day(ms)] ?? []).find((l) => readTime(l.t) === ms);
    if (!line) throw `no transcript line at ${displayTime(ms, this.offset)}`;
    return line;
  }

  private validSpanId(id: string): boolean {
    try {
      readDay(id.slice(0, 10));
      return id.length >= 10;
    } catch {
      return false;
    }
  }

  private spanById(id: string): Span {
    if (!this.validSpanId(id)) throw `bad span id: ${id}`;
    const span = this.spans.find((s) => s.id === id);
    if (!span) throw `no span ${id}`;
    return span;
  }

  private status(): AppStatus {
    const model = this.models().find((m) => m.name === this.config.whisper_model);
    return {
      recording: this.capture.suspended === null,
      mic_device: this.config.mic_device,
      system_audio: this.config.system_audio_enabled,
      model: this.config.whisper_model,
      whisper_language: this.config.whisper_language,
      model_multilingual: model?.multilingual ?? true,
      mcp_url: `http://127.0.0.1:${this.config.mcp_port}/mcp`,
      mcp_command: "/usr/bin/quorvel-mcp",
      mcp_args: [],
      store_install: false,
      login_blocked: null,
      model_error: null,
      save_error: null,
      update_feed: this.hasFeed,
      shortcut_problem: null,
      ...this.statusExtra,
    };
  }

  /** After a capture command: the command changed `capture` in place while it was recording or not. */
  private captureChanged(wasRecording = this.recordingBefore): CaptureStatus {
    this.capture = { ...this.capture, skipped_events: [...this.config.skipped_events], mode: this.config.capture_mode };
    this.publishCapture(wasRecording);
    return this.capture;
  }

  /** The audio devices open or close with the capture state; the page hears that as status:changed. */
  private publishCapture(wasRecording: boolean): void {
    this.emit("capture:changed", this.capture);
    const recording = this.capture.suspended === null;
    this.recordingBefore = recording;
    if (recording !== wasRecording) this.emit("status:changed", { recording });
  }

  /** The earliest meeting that starts after now: not all-day, declined, cancelled or a hold, ending after it starts. */
  private nextEvent(): CalendarEvent | null {
    const now = Date.now();
    let best: CalendarEvent | null = null;
    for (const list of Object.values(this.calendarEvents)) {
      for (const e of list) {
        const start = readTime(e.start);
        if (start <= now || e.all_day || e.declined || e.cancelled || e.evidence === "hold" || readTime(e.end) <= start) continue;
        if (!best || start < readTime(best.start)) best = e;
      }
    }
    return best;
  }

  private models(): Model[] {
    return [...CATALOGUE_MODELS, ...this.config.custom_models];
  }

  private model(name: string): Model {
    const m = this.models().find((x) => x.name === name);
    if (!m) throw `unknown model: ${name}`;
    return m;
  }

  private accounts(): AccountStatus[] {
    return (["google", "microsoft", "ics"] as const).map((provider) => {
      const acc = this.config.calendar_accounts.find((a) => a.provider === provider);
      const state = acc ? this.accountState[provider] : undefined;
      const status: AccountStatus = {
        provider, connected: !!acc && (state?.connected ?? true), label: acc?.label ?? null,
        enabled: acc?.enabled ?? true, truncated: state?.truncated ?? false,
      };
      if (provider !== "ics" && !this.oauthClients) status.unavailable = "no_client";
      return status;
    });
  }

  private gitOverview(): GitOverview {
    const overview = structuredClone(this.git);
    const repo = overview.repo;
    if (repo) {
      repo.sync_on = !repo.enclosing || this.config.git.enclosing_repo === repo.top_level;
      // As the backend counts: only with a branch and a remote to push to.
      const push = this.config.git.push;
      const targets = repo.remotes.filter((r) => push.kind === "all" || (push.kind === "selected" && (push.remotes ?? []).includes(r.name)));
      repo.unpushed = repo.branch && targets.length > 0 ? repo.unpushed ?? 0 : null;
    }
    return overview;
  }

  private repo(): NonNullable<GitOverview["repo"]> {
    if (!this.git.repo) throw `${this.storage.dir} is not inside a git repository`;
    return this.git.repo;
  }

  /** The next answer of a system dialog; a cancel once the list is used up. */
  private dialog(): string | null {
    const next = this.dialogs.length > 0 ? this.dialogs.shift()! : null;
    if (next !== null && typeof next === "object") throw next.error;
    return next;
  }

  private hubModel(repo: HubRepo, name: string, files: string[], size_mb: number, arch: string, quant: string, convert: boolean): Model {
    return {
      name, engine: "whisper", repo: repo.id, files, size_mb, multilingual: true,
      custom: {
        repo: repo.id, revision: repo.revision, label: repo.id.slice(repo.id.indexOf("/") + 1), architecture: arch,
        quantization: quant, license: repo.license, non_commercial: repo.non_commercial,
        converted_from: repo.base_model && !repo.base_model.startsWith("openai/") ? repo.base_model : null,
        languages: repo.languages, convert_on_device: convert,
      },
    };
  }

  /** The repository of that id among every lookup answer the fake knows. */
  private hubRepo(id: string): HubRepo {
    if (!HUB_REPO.test(id)) throw notAHubModel(id);
    for (const lookup of Object.values(this.hub)) {
      const repos = [lookup.repo, ...(lookup.kind === "needs_conversion" ? lookup.conversions : [])];
      const found = repos.find((r) => r.id === id);
      if (found) return found;
    }
    throw `Hugging Face has no public model called ${id}`;
  }

  private addCustomModel(model: Model): Model {
    this.config.custom_models = this.config.custom_models.filter((m) => m.name !== model.name).concat(model);
    return model;
  }

  private docByHandle(handle: string): string {
    const path = this.docs.get(handle);
    if (!path) throw `no document open as ${handle}`;
    if (!(path in this.files)) throw `file no longer exists: ${path}`;
    return path;
  }

  private docContent(handle: string): DocContent {
    const path = this.docByHandle(handle);
    const raw = this.files[path]!;
    if (new TextEncoder().encode(raw).length > MAX_REVIEW_BYTES) throw `file too large to review: ${path}`;
    const text = normaliseDocText(raw);
    return { path, name: path.slice(path.lastIndexOf("/") + 1), text, hash: sha256Hex(text), crlf: raw.includes("\r\n") };
  }

  private makeHandlers(): Record<string, Handler> {
    const unchanged = () => null;
    const outputExists: Handler = ({ path }) => {
      const writers = [...this.sessions.values()].filter((s) => s.brief.outputs.includes(path));
      if (writers.length === 0) throw `not an output of an agent session: ${path}`;
      // An agent may name any path as its output; only those inside its folder open.
      if (!writers.some((s) => path.startsWith(`${s.cwd.replace(/\/+$/, "")}/`))) {
        throw `Quorvel won't open a file outside the agent's working folder: ${path}`;
      }
      if (!(path in this.files)) throw `file no longer exists: ${path}`;
      return null;
    };
    // Ids from the page name files in the real backend, which checks their form first.
    const checkIds = (span: string, session?: string) => {
      if (!/^[A-Za-z0-9_:-][A-Za-z0-9._:-]{0,199}$/.test(span)) throw `invalid span id: ${span}`;
      if (session !== undefined && !/^\d{8}T\d{9}$/.test(session)) throw `invalid session id: ${session}`;
    };
    const agentKnown = (id: string) =>
      BUILTIN_AGENTS.some((a) => a.id === (id === "claude-code" ? "claude" : id)) || this.config.agents.some((a) => a.id === id);
    return {
      get_status: () => this.status(),
      permissions_check: () => this.permissions,
      pick_directory: () => this.dialog(),
      ui_painted: unchanged,
      get_config: () => {
        if (this.getConfigRejects !== null) throw this.getConfigRejects;
        return this.config;
      },
      set_config: ({ patch }) => {
        const lang = patch.ui_language;
        if (typeof lang === "string" && lang !== "system" && !UI_LANGUAGES.has(lang)) throw `no catalog for language ${JSON.stringify(lang)}`;
        const { transcripts_dir: _a, shortcut: _b, skipped_events: _c, custom_models: _d, ...rest } = patch;
        // A git record replaces the stored one whole; its missing keys take their defaults.
        if (rest.git) rest.git = { ...defaultConfig().git, ...rest.git };
        this.config = { ...this.config, ...rest };
        if ("capture_mode" in rest) this.captureChanged();
        return this.config;
      },
      list_mic_devices: () => {
        if (!this.microphones) throw new Error("cannot connect to the sound server");
        return ["default", ...this.microphones];
      },

      list_days: () => Object.keys(this.days).filter((d) => (this.days[d] ?? []).length > 0).sort(),
      load_transcript: ({ date }) => this.days[readDay(date)] ?? [],
      load_minimap: ({ date, bucketCount }) => {
        const day = readDay(date);
        if (bucketCount > MAX_MINIMAP_BUCKETS) throw `too many minimap buckets: ${bucketCount} (at most ${MAX_MINIMAP_BUCKETS})`;
        const n = Math.max(bucketCount, 1);
        const counts = new Array<number>(n).fill(0);
        for (const line of this.days[day] ?? []) {
          const i = Math.min(n - 1, Math.floor((msIntoDay(readTime(line.t), this.offset) / 86_400_000) * n));
          counts[i] = Math.min(65535, counts[i]! + 1);
        }
        return counts;
      },
      purge_range: ({ start, end }) => {
        const from = readTime(start);
        const to = readTime(end);
        if (to < from) throw "purge range ends before it starts";
        this.guardWrites();
        let deleted = 0;
        for (const day of Object.keys(this.days)) {
          const keep = this.days[day]!.filter((l) => {
            const t = readTime(l.t);
            return t < from || t > to;
          });
          deleted += this.days[day]!.length - keep.length;
          this.days[day] = keep;
        }
        return deleted;
      },
      save_span: ({ start, end, title, notes, eventId }) => {
        const from = readTime(start);
        const to = readTime(end);
        if (to < from) throw "end before start";
        if (this.day(from) !== this.day(to)) throw "span must stay within one local day";
        this.guardWrites();
        this.lineAt(from);
        const last = this.lineAt(to);
        const span: Span = {
          id: spanId(from, this.offset), title, ts_start: this.local(from), ts_end: this.local(to + last.d),
          created_at: this.now(), notes: notes ?? "", open: false,
          ...(eventId != null ? { source: "calendar", event_id: eventId } : {}),
        };
        this.spans = this.spans.filter((s) => s.id !== span.id).concat(span);
        return span;
      },
      open_span: ({ start, title, notes }) => {
        const from = readTime(start);
        this.guardWrites();
        this.lineAt(from);
        const span: Span = {
          id: spanId(from, this.offset), title, ts_start: this.local(from), ts_end: this.dayEnd(from), created_at: this.now(),
          notes: notes ?? "", open: true,
        };
        this.spans = this.spans.filter((s) => s.id !== span.id).concat(span);
        return span;
      },
      close_span: ({ id, end }) => {
        const to = readTime(end);
        const span = this.spanById(id);
        if (to < readTime(span.ts_start)) throw "end before span start";
        this.guardWrites();
        span.ts_end = this.local(to + this.lineAt(to).d);
        span.open = false;
        return span;
      },
      edit_span: ({ id, title, notes }) => {
        const span = this.spanById(id);
        this.guardWrites();
        span.title = title;
        span.notes = notes ?? "";
        return span;
      },
      append_to_span: ({ id, end }) => {
        const to = readTime(end);
        const span = this.spanById(id);
        const from = readTime(span.ts_start);
        if (to < from) throw "end before span start";
        if (this.day(to) !== this.day(from)) throw "end must stay within the span's local day";
        this.guardWrites();
        span.ts_end = this.local(to + this.lineAt(to).d);
        span.open = false;
        return span;
      },
      prepend_to_span: ({ id, start }) => {
        const from = readTime(start);
        const span = this.spanById(id);
        if (span.ts_end && from > readTime(span.ts_end)) throw "start after span end";
        if (this.day(from) !== this.day(readTime(span.ts_start))) throw "start must stay within the span's local day";
        this.guardWrites();
        this.lineAt(from);
        span.ts_start = this.local(from);
        return span;
      },
      list_spans: () => [...this.spans].sort((a, b) => readTime(b.ts_start) - readTime(a.ts_start)),
      get_span: ({ id }) => {
        const span = this.spans.find((s) => s.id === id);
        if (!span) return null;
        const from = readTime(span.ts_start);
        const to = span.ts_end ? readTime(span.ts_end) : Infinity;
        const lines = (this.days[this.day(from)] ?? []).filter((l) => {
          const t = readTime(l.t);
          return t >= from && t < to;
        });
        return { span, lines };
      },
      // An id that names no span, or cannot name one, changes nothing.
      delete_span: ({ id }) => {
        if (!this.spans.some((s) => s.id === id)) return null;
        this.guardWrites();
        this.spans = this.spans.filter((s) => s.id !== id);
        return null;
      },
      get_storage_info: () => this.storage,
      move_storage_dir: ({ dir }) => {
        if (!dir.startsWith("/")) throw `not an absolute path: ${dir}`;
        if (dir === this.storage.dir) throw "that's already the transcripts folder";
        if (dir.startsWith(`${this.storage.dir}/`)) throw "can't move a folder into itself";
        this.guardWrites();
        this.config.transcripts_dir = dir;
        this.storage = { dir, display: homeDisplay(dir) };
        return this.storage;
      },

      git_info: () => this.gitOverview(),
      git_init: () => {
        // A repository of its own may be made inside one that only encloses the folder.
        if (this.git.repo && !this.git.repo.enclosing) throw `${this.storage.dir} is already inside a git repository`;
        this.git.repo = {
          root: this.storage.display, branch: "main", main_branch: "main", remotes: [], top_level: this.storage.dir,
          enclosing: false, sync_on: true, unpushed: null,
        };
        return this.gitOverview();
      },
      git_remote_add: ({ name, url }) => {
        const repo = this.repo();
        const trimmedName = (name as string).trim();
        const trimmedUrl = (url as string).trim();
        checkRemoteName(trimmedName);
        checkRemoteUrl(trimmedUrl);
        if (repo.remotes.some((r) => r.name === trimmedName)) throw `error: remote ${trimmedName} already exists.`;
        repo.remotes.push({ name: trimmedName, url: trimmedUrl });
        return this.gitOverview();
      },
      git_remote_set_url: ({ name, url }) => {
        const repo = this.repo();
        const trimmedUrl = (url as string).trim();
        checkRemoteName(name);
        checkRemoteUrl(trimmedUrl);
        const remote = repo.remotes.find((r) => r.name === name);
        if (!remote) throw `error: No such remote '${name}'`;
        remote.url = trimmedUrl;
        return this.gitOverview();
      },
      git_remote_remove: ({ name }) => {
        const repo = this.repo();
        checkRemoteName(name);
        if (!repo.remotes.some((r) => r.name === name)) throw `error: No such remote: '${name}'`;
        repo.remotes = repo.remotes.filter((r) => r.name !== name);
        return this.gitOverview();
      },

      set_shortcut: ({ accelerator }) => {
        if (accelerator !== null && accelerator !== undefined) {
          const parts = accelerator.split("+");
          const key = parts[parts.length - 1];
          const mods = parts.slice(0, -1);
          if (!mods.some((m: string) => ["Control", "Alt", "Super"].includes(m)) && !/^F([1-9]|1\d|2[0-4])$/.test(key)) {
            throw `${accelerator} needs Control, Alt or Super`;
          }
        }
        this.config.shortcut = accelerator ?? null;
        return this.config;
      },
      shortcuts_suspend: unchanged,
      shortcut_span_started: () => (this.capture.suspended?.kind === "event" ? "blocked" : "listening"),
      shortcut_span_ended: unchanged,
      shortcut_meeting_state: unchanged,

      list_models: () => this.models(),
      model_downloaded: ({ name }) => (this.model(name), this.downloaded.has(name)),
      download_model: ({ name }) => {
        const m = this.model(name);
        if (this.hubFailures > 0) {
          this.hubFailures -= 1;
          throw HUB_UNREACHABLE;
        }
        const total = m.size_mb * 1_000_000;
        this.emit("model:progress", { name, downloaded: total / 2, total });
        this.emit("model:progress", { name, downloaded: total, total });
        this.downloaded.add(name);
        return "installed";
      },
      delete_model: ({ name }) => {
        this.model(name);
        if (name === this.config.whisper_model) throw "can't delete the model in use; switch to another model first";
        this.downloaded.delete(name);
        this.config.custom_models = this.config.custom_models.filter((m) => m.name !== name);
        return null;
      },
      benchmark_model: ({ name }) => {
        this.model(name);
        if (!this.downloaded.has(name)) throw `${name} is not downloaded`;
        this.emit("model:benchmark_started", { name, cap_secs: 15 });
        return this.speeds[name] ?? { real_time_factor: 0.2, audio_secs: 10.42, timed_out: false };
      },
      transcription_speed: () => null,
      hf_lookup: ({ input }) => {
        const known = this.hub[input];
        if (known) return known;
        const id = input.replace(/^https:\/\/huggingface\.co\//, "").replace(/\/+$/, "");
        if (!HUB_REPO.test(id)) throw notAHubModel(input);
        const byId = this.hub[id];
        if (byId) return byId;
        throw `Hugging Face has no public model called ${id}`;
      },
      add_hf_model: ({ repo, file }) => {
        const found = this.hubRepo(repo);
        const f = found.files.find((x) => x.path === file);
        if (!f) throw `${repo} has no file ${file} at ${found.revision}`;
        return this.addCustomModel(this.hubModel(found, `hf:${repo}/${file}`, [file], f.size_mb, f.architecture, f.quantization, false));
      },
      add_hf_conversion: ({ repo }) => {
        const found = this.hubRepo(repo);
        const lookup = Object.values(this.hub).find((l) => l.kind === "needs_conversion" && l.repo.id === repo);
        const plan = lookup?.kind === "needs_conversion" ? lookup.convert : null;
        if (!plan) throw `${repo} isn't a checkpoint Quorvel can convert`;
        return this.addCustomModel(
          this.hubModel(found, `hf:${repo}/ggml-model-${plan.quantization}.bin`, ["model.safetensors", "config.json"], plan.size_mb,
            plan.architecture, plan.quantization, true),
        );
      },
      import_model_file: () => {
        const path = this.dialog();
        if (path === null) return null;
        const file = path.slice(path.lastIndexOf("/") + 1);
        if (!file.endsWith(".bin")) throw `${file} is not a whisper.cpp model`;
        const stem = file.slice(0, -4);
        let name = `file:${stem}`;
        for (let n = 2; this.models().some((m) => m.name === name); n++) name = `file:${stem}-${n}`;
        this.downloaded.add(name);
        return this.addCustomModel({
          name, engine: "whisper", repo: "", files: [file], size_mb: 142, multilingual: true,
          custom: {
            repo: "", revision: "", label: stem, architecture: "base", quantization: "q5_1", license: null,
            non_commercial: false, converted_from: null, languages: [], convert_on_device: false,
          },
        });
      },

      calendar_list_accounts: () => this.accounts(),
      calendar_connect: ({ provider }) => {
        if (calendarProvider(provider) === "apple") throw "Apple Calendar is only available on macOS";
        if (provider === "ics") throw "ICS connects via calendar_connect_ics";
        if (!this.oauthClients) throw "no OAuth client id configured for this provider (set QUORVEL_*_CLIENT_ID at build time)";
        // No browser here: the sign-in never completes.
        throw "connect cancelled";
      },
      calendar_connect_ics: ({ url }) => {
        const link = url.trim();
        if (!link.startsWith("https://") && !link.startsWith("webcal://")) {
          throw "the calendar link must start with https:// or webcal://";
        }
        if ([...link].some((ch) => ch <= " " || ch === "\u007f")) throw "the calendar link cannot contain spaces or control characters";
        const address = link.startsWith("webcal://") ? `https://${link.slice("webcal://".length)}` : link;
        this.config.calendar_accounts = this.config.calendar_accounts
          .filter((a) => a.provider !== "ics")
          .concat({ provider: "ics", label: new URL(address).host || "ICS", enabled: true });
        delete this.accountState.ics;
        const list = this.accounts();
        this.emit("calendar:status", list);
        return list;
      },
      calendar_connect_cancel: unchanged,
      calendar_disconnect: ({ provider }) => {
        calendarProvider(provider);
        this.config.calendar_accounts = this.config.calendar_accounts.filter((a) => a.provider !== provider);
        delete this.accountState[provider as AccountStatus["provider"]];
        const list = this.accounts();
        this.emit("calendar:status", list);
        return list;
      },
      calendar_sync_now: unchanged,
      calendar_list_events: ({ date }) => this.calendarEvents[readDay(date)] ?? [],
      calendar_pending: (): PendingMeeting[] => this.pending,
      calendar_next_event: () => this.nextEvent(),
      calendar_discard_pending: ({ eventId }) => {
        this.pending = this.pending.filter((m) => m.event_id !== eventId);
        this.emit("calendar:pending", this.pending);
        return null;
      },
      calendar_save_pending: ({ eventId }) => {
        const meeting = this.pending.find((m) => m.event_id === eventId);
        if (!meeting) {
          // Nothing to save: the list and the capture state are sent as they are.
          this.emit("calendar:pending", this.pending);
          this.captureChanged();
          return null;
        }
        const from = readTime(meeting.ts_start);
        const lines = (this.days[this.day(from)] ?? []).filter((l) => readTime(l.t) >= from);
        const first = lines[0];
        const last = lines[lines.length - 1];
        if (!first || !last) {
          // No line to save: the meeting is dismissed all the same.
          this.pending = this.pending.filter((m) => m.event_id !== eventId);
          this.emit("calendar:pending", this.pending);
          this.captureChanged();
          return null;
        }
        this.guardWrites();
        const start = readTime(first.t);
        const span: Span = {
          id: spanId(start, this.offset), title: meeting.title, ts_start: this.local(start),
          ts_end: this.local(readTime(last.t) + last.d), created_at: this.now(), notes: "", open: false,
          source: "calendar", event_id: eventId,
        };
        this.spans = this.spans.filter((x) => x.id !== span.id).concat(span);
        this.pending = this.pending.filter((m) => m.event_id !== eventId);
        this.emit("spans:changed", null);
        this.emit("calendar:pending", this.pending);
        this.captureChanged();
        return span;
      },

      capture_state: () => this.capture,
      capture_pause: ({ untilMs }) => {
        this.capture.suspended = { kind: "manual", until: untilMs == null ? null : this.local(Date.now() + untilMs) };
        return this.captureChanged();
      },
      capture_resume: () => {
        const s = this.capture.suspended;
        if (s?.kind === "manual") this.capture.suspended = null;
        if (s?.kind === "event") {
          // Recording the skipped meeting anyway takes it off the skip list.
          this.config.skipped_events = this.config.skipped_events.filter((e) => e !== s.event_id);
          this.capture.suspended = null;
        }
        return this.captureChanged();
      },
      capture_pause_until_next_meeting: () => {
        // With no meeting ahead, the pause has no end.
        const next = this.nextEvent();
        this.capture.suspended = { kind: "manual", until: next ? next.start : null };
        return this.captureChanged();
      },
      capture_record_now: () => {
        this.capture.ad_hoc = { started_at: this.now() };
        if (this.capture.suspended?.kind === "between") this.capture.suspended = null;
        return this.captureChanged();
      },
      capture_stop_recording: () => {
        this.capture.ad_hoc = null;
        return this.captureChanged();
      },
      capture_set_event_skipped: ({ eventId, skipped }) => {
        const list = this.config.skipped_events.filter((e) => e !== eventId);
        this.config.skipped_events = skipped ? list.concat(eventId) : list;
        const s = this.capture.suspended;
        if (!skipped && s?.kind === "event" && s.event_id === eventId) this.capture.suspended = null;
        return this.captureChanged();
      },

      list_agents: (): AgentEntry[] => [
        ...BUILTIN_AGENTS.map(({ logo, ...a }) => ({ ...a, env: [], builtin: true, logo })),
        ...this.config.agents.map((a) => ({ ...a, builtin: false, logo: "" })),
      ],
      agents_catalog: ({ refresh }): AgentCatalog => {
        const catalog: AgentCatalog = structuredClone(this.catalog);
        // A probe tells the page only of a catalogue other than the one it found before.
        if (refresh && JSON.stringify(catalog) !== this.probedCatalog) {
          this.probedCatalog = JSON.stringify(catalog);
          this.emit("agents:catalog", catalog);
        }
        return catalog;
      },
      agent_sessions: ({ spanId: span }) =>
        (checkIds(span), [...this.sessions.entries()].filter(([, s]) => s.span === span).sort(([a], [b]) => (a < b ? -1 : 1)).map(([, s]) => s.brief)),
      agent_session: ({ spanId, sessionId, before }) => {
        checkIds(spanId, sessionId);
        const s = this.sessions.get(sessionId);
        if (!s && before == null) throw "no such agent session";
        // A page of the history at a time, latest first; the cursor here counts events where the
        // real log counts bytes.
        const events = s?.events ?? [];
        const end: number = before ?? events.length;
        if (end > events.length) throw "the session's log changed; open it again";
        const start = Math.max(0, end - AGENT_PAGE_EVENTS);
        return {
          status: s?.brief.status ?? "dead", agent_id: s?.agent ?? null, name: s?.brief.name ?? "",
          events: structuredClone(events.slice(start, end)), queue: [...(s?.queue ?? [])],
          can_resume: s?.canResume ?? false, cwd: s?.cwd ?? null, earlier: start > 0 ? start : null,
        };
      },
      agent_span_summaries: ({ spanIds }) => {
        const out: Record<string, { sessions: SessionBrief[] }> = {};
        for (const id of spanIds as string[]) {
          checkIds(id);
          const list = [...this.sessions.values()].filter((s) => s.span === id).map((s) => s.brief);
          if (list.length > 0) out[id] = { sessions: list };
        }
        return out;
      },
      agent_start: ({ spanId: span, name, agentId, cwd, prompt }) => {
        checkIds(span);
        if (!cwd.startsWith("/")) throw `the working folder must be an absolute path: ${cwd}`;
        if (!Object.keys(this.files).some((f) => f.startsWith(`${cwd}/`))) throw `the working folder does not exist: ${cwd}`;
        if (!this.spans.some((s) => s.id === span)) throw `unknown span: ${span}`;
        if (!agentKnown(agentId)) throw `unknown agent: ${agentId}`;
        // The real backend names a session by its start to the millisecond: 20250301T090000000.
        let ms = Date.now();
        const idOf = (t: number) => this.local(t).slice(0, 19).replace(/[-:]/g, "") + String(t % 1000).padStart(3, "0");
        while (this.sessions.has(idOf(ms))) ms++;
        const id = idOf(ms);
        const s = newSession(span, { id, name, status: "starting", outputs: [] }, agentId, cwd);
        this.sessions.set(id, s);
        this.config = { ...this.config, last_agent_id: agentId, last_cwd: cwd, recent_cwds: [cwd, ...this.config.recent_cwds.filter((c) => c !== cwd)].slice(0, 8) };
        setTimeout(() => void this.agentDriver.begin(id, s, prompt), 0);
        return id;
      },
      agent_prompt: ({ spanId, sessionId, text }) => {
        checkIds(spanId, sessionId);
        const s = this.sessions.get(sessionId);
        if (!s || s.over || s.brief.status === "dead") throw "no live agent session";
        this.agentDriver.prompt(sessionId, s, text);
        return null;
      },
      agent_cancel: ({ spanId, sessionId }) => {
        checkIds(spanId, sessionId);
        const s = this.sessions.get(sessionId);
        if (s && !s.over) this.agentDriver.cancel(s);
        return null;
      },
      agent_stop: ({ spanId, sessionId }) => {
        checkIds(spanId, sessionId);
        const s = this.sessions.get(sessionId);
        if (s && !s.over && s.brief.status !== "dead") this.agentDriver.stop(sessionId, s);
        return null;
      },
      agent_restart: ({ spanId, sessionId }) => {
        checkIds(spanId, sessionId);
        const s = this.sessions.get(sessionId);
        if (s && !s.over && s.brief.status !== "dead") throw "the agent session is still running";
        if (!s || !s.agent) throw "no previous agent session";
        this.agentDriver.restart(sessionId, s);
        return null;
      },
      agent_rename: ({ spanId, sessionId, name }) => {
        checkIds(spanId, sessionId);
        if (name.trim() === "") throw "session name cannot be empty";
        const s = this.sessions.get(sessionId);
        if (!s) throw "no such agent session";
        s.brief.name = name.trim();
        return null;
      },
      agent_delete: ({ spanId, sessionId }) => {
        checkIds(spanId, sessionId);
        const s = this.sessions.get(sessionId);
        if (s) s.over = true;
        this.sessions.delete(sessionId);
        return null;
      },
      agent_open_output: outputExists,
      agent_reveal_output: outputExists,

      doc_open: ({ path }) => {
        if (path.includes("\0")) throw `a document path may not hold a NUL character: ${path.replace(/\0/g, "\uFFFD")}`;
        if (!/[^/]\.(md|markdown)$/i.test(path)) throw `not a markdown file: ${path}`;
        if (path.split("/").includes("..")) throw `a document path may not climb out of its folder with ..: ${path}`;
        if (!(path in this.files)) throw `file no longer exists: ${path}`;
        const handle = `doc-${sha256Hex(path).slice(0, 16)}`;
        this.docs.set(handle, path);
        return handle;
      },
      doc_close: ({ handle }) => {
        this.docs.delete(handle);
        return null;
      },
      doc_read: ({ handle }) => this.docContent(handle),
      doc_stat: ({ handle }) => ({ hash: this.docContent(handle).hash }),
      doc_write: ({ handle, text, expectedHash, crlf }) => {
        const current = this.docContent(handle);
        if (current.hash !== expectedHash) return { kind: "conflict", text: current.text, hash: current.hash };
        if (this.readOnly.has(current.path)) throw `the file is read-only, so Quorvel won't change it: ${current.path}`;
        const bytes = mergedDocBytes(this.files[current.path]!, text, crlf);
        this.files[current.path] = bytes;
        // The digest a read reports next: a lone CR or a NUL reads back changed.
        return { kind: "written", hash: sha256Hex(normaliseDocText(bytes)) };
      },
      doc_reveal: ({ handle }) => (this.docByHandle(handle), null),

      usage_event: unchanged,
      usage_count: unchanged,
      usage_onboarding_state: unchanged,
    };
  }
}

/** A provider text as the backend takes it: exactly one of the four names. */
function calendarProvider(provider: string): "apple" | "google" | "microsoft" | "ics" {
  if (provider === "apple" || provider === "google" || provider === "microsoft" || provider === "ics") return provider;
  throw `unknown provider: ${provider}`;
}

function checkRemoteName(name: string): void {
  if (name === "" || /[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/.test(name)) {
    throw "a remote name cannot be empty or contain spaces";
  }
  if (name.startsWith("-")) throw "a remote name cannot start with -";
}

/** The folder as the backend shows it: the home folder written "~". */
function homeDisplay(dir: string): string {
  if (dir === "/home/user") return "~";
  return dir.startsWith("/home/user/") ? `~/${dir.slice(11)}` : dir;
}

export function emptyGitOverview(): GitOverview {
  return {
    repo: null,
    last: null,
    defaults: {
      conflict_prompt: DEFAULT_CONFLICT_PROMPT,
      messages: {
        day_end: "Quorvel {date}: transcript of the day",
        meeting_ended: "Quorvel {date}: {meeting}",
        meeting_changed: "Quorvel {date}: update {meeting}",
        meeting_deleted: "Quorvel {date}: remove {meeting}",
        transcript_trimmed: "Quorvel {date}: remove part of the transcript",
      },
    },
    agents: [],
    auto_agent: null,
  };
}

function checkRemoteUrl(url: string): void {
  if (url.trim() === "") throw "a remote needs a URL";
  if (url.startsWith("-")) throw "a remote URL cannot start with -";
}

function newSession(span: string, brief: SessionBrief, agent: string, cwd: string): FakeSession {
  return { span, brief, agent, cwd, events: [], queue: [], turn: false, canResume: false, release: null, cancelled: false, over: false };
}
