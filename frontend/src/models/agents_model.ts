// The coding agents as the main window sees them: which agents and templates exist, the
// composer's defaults, the agent sessions of every listed span (with what they wrote), and the
// one session the span panel views, kept up to date from the backend's agent events.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type {
  AgentCatalog, AgentEntry, AgentEvent, AgentTemplate, AgentUpdate, SessionStatus, SessionSummary,
} from "../backend/types";
import { isMarkdownPath } from "../core/helpers";
import { OperationRunner } from "../elements/operation_runner";
import { Signal } from "../elements/signal";
import { pickDirectory } from "./pick_directory";

export interface SessionSummaryEntry {
  id: string;
  name: string;
  status: SessionStatus;
  outputs: string[];
}

export interface PlanEntry {
  content: string;
  status: string;
}

/** A stored event of the viewed session, with the time it was logged. */
export type StoredEvent = AgentEvent & { at: string };

export interface SessionView {
  spanId: string;
  sessionId: string;
  status: SessionStatus;
  agentId: string | null;
  name: string;
  canResume: boolean;
  cwd: string | null;
  events: StoredEvent[];
  /** Where the page of history before the one shown ends, for agentSession; null when none is before it. */
  earlier: number | null;
}

/** A value worth showing: present, not an empty text, not an object without keys. */
export function meaningful(v: unknown): boolean {
  if (v === undefined || v === null || v === "") return false;
  if (typeof v === "object" && !Array.isArray(v) && Object.keys(v as object).length === 0) return false;
  return true;
}

/** The list with the strings of `more` it lacks added, in linear time. */
const addNew = (list: string[], more: readonly unknown[] | undefined): string[] => {
  const out = [...list];
  const seen = new Set(list);
  for (const p of more ?? []) {
    if (typeof p === "string" && !seen.has(p)) {
      seen.add(p);
      out.push(p);
    }
  }
  return out;
};

/**
 * Folds one event into a list of a session's events in place: chunks of one kind in a row make
 * one event, updates change their tool call, and only the latest plan stays. Answers whether the
 * list changed, and the session's new name when the event gives one.
 */
function foldEvent(events: StoredEvent[], at: string, event: AgentEvent): { changed: boolean; name?: string } {
  switch (event.type) {
    case "status":
      if (event.state !== "error" || !event.error) return { changed: false };
      events.push({ ...event, at });
      return { changed: true };
    case "message_chunk":
    case "thought_chunk": {
      const last = events[events.length - 1];
      if (last && last.type === event.type) events[events.length - 1] = { ...last, text: last.text + event.text };
      else events.push({ ...event, at });
      return { changed: true };
    }
    case "tool_call_update": {
      let i = events.length - 1;
      while (i >= 0 && !(events[i]!.type === "tool_call" && (events[i] as { id: string }).id === event.id)) i--;
      if (i < 0) return { changed: false };
      const call = { ...(events[i] as Extract<StoredEvent, { type: "tool_call" }>) };
      if (event.status !== undefined) call.status = event.status;
      if (event.title !== undefined) call.title = event.title;
      if (event.locations !== undefined) call.locations = event.locations;
      if (event.shell_writes) call.shell_writes = addNew((call.shell_writes ?? []) as string[], event.shell_writes);
      if (meaningful(event.raw_input)) call.raw_input = event.raw_input;
      if (meaningful(event.raw_output)) call.raw_output = event.raw_output;
      events[i] = call;
      return { changed: true };
    }
    case "plan": {
      const i = events.findLastIndex((e) => e.type === "plan");
      if (i < 0) events.push({ ...event, at });
      else events[i] = { ...event, at };
      return { changed: true };
    }
    case "queue_cleared":
      return { changed: false };
    case "session_info":
      return { changed: false, name: event.name };
    default:
      events.push({ ...event, at } as StoredEvent);
      return { changed: true };
  }
}

/** Folds events in order into a list (as foldEvent does); answers the last name one of them gave. */
function foldAll(into: StoredEvent[], events: readonly StoredEvent[]): string | undefined {
  let last: string | undefined;
  for (const { at, ...event } of events) {
    const { name } = foldEvent(into, at, event as AgentEvent);
    if (name !== undefined) last = name;
  }
  return last;
}

/**
 * Folds one event into a session's events (as foldEvent does). The view and its list are new
 * when they changed; events before the changed one are shared.
 */
export function applySessionEvent(view: SessionView, at: string, event: AgentEvent): SessionView {
  const events = [...view.events];
  const { changed, name } = foldEvent(events, at, event);
  if (name !== undefined) return { ...view, name };
  return changed ? { ...view, events } : view;
}

interface SeenCall {
  kind: string;
  locations: string[];
  writes: string[];
}

/** Opens a Markdown output for review; the document dialog provides it once it is loaded. */
export interface OutputViewer {
  open(path: string): unknown;
}

export class AgentsModel {
  static inject = ["Backend", "BackendEvents", "DocDialogModel"] as const;

  agents: AgentEntry[] = [];
  catalog: AgentCatalog | null = null;
  templates: AgentTemplate[] = [];
  session: SessionView | null = null;
  viewSpanId: string | null = null;
  viewSessionId: string | null = null;
  draftAgentId: string | null = null;
  draftCwd: string | null = null;
  recentCwds: string[] = [];
  cancelRequested = false;
  readonly promptOp = new OperationRunner();
  readonly triggerOp = new OperationRunner();
  readonly outputOp = new OperationRunner();
  /** Prompts the backend dropped from a session's queue, for the composer to take back. */
  readonly queueRestored = new Signal<string[]>();
  readonly summaries = observable.map<string, { sessions: SessionSummaryEntry[] }>({}, { deep: false });
  private readonly deletedSessions = new Set<string>();
  private readonly seenCalls = new Map<string, Map<string, SeenCall>>();
  /** The paths in each summary entry's outputs, for the list they were gathered from. */
  private readonly outputIndex = new WeakMap<string[], Set<string>>();
  /** The viewed session's events list, which handleUpdate changes in place. */
  private ownedEvents: StoredEvent[] = [];
  /**
   * The events the viewed session's list was folded from, as they came (its pages of history,
   * then its updates): an earlier page is folded in front of them again, as a tool call's update
   * may have come before the call was shown.
   */
  private history: { span: string; session: string; events: StoredEvent[] } = { span: "", session: "", events: [] };
  private loadingEarlier = false;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    /** The document dialog: Markdown outputs open in it for review. */
    private readonly viewer: OutputViewer | null = null,
  ) {
    makeObservable(this, {
      agents: observable.ref,
      catalog: observable.ref,
      templates: observable.ref,
      session: observable.ref,
      viewSpanId: observable,
      viewSessionId: observable,
      draftAgentId: observable,
      draftCwd: observable,
      recentCwds: observable.ref,
      cancelRequested: observable,
      availableAgents: computed,
      enabledTemplates: computed,
      draftAgent: computed,
      submitKind: computed,
      activeSessionEnded: computed,
      currentPlan: computed,
      handleUpdate: action,
      newSession: action,
      setDraftAgent: action,
      setDraftCwd: action,
      cancel: action,
      forceStop: action,
    });
  }

  subscribe(): Promise<unknown> {
    return Promise.all([
      this.events.onAgentUpdate((u) => this.handleUpdate(u)),
      this.events.onAgentsCatalog((c) => runInAction(() => (this.catalog = c))),
    ]);
  }

  start(): void {
    void this.loadDefaults();
  }

  async loadDefaults(): Promise<void> {
    await Promise.all([this.loadAgents(), this.loadCatalog()]);
    let config;
    try {
      config = await this.backend.getConfig();
    } catch (e) {
      console.error("get_config failed", e);
      return;
    }
    runInAction(() => {
      this.recentCwds = config.recent_cwds ?? [];
      this.draftCwd = config.last_cwd ?? null;
      this.templates = config.agent_templates ?? [];
      const available = this.availableAgents;
      const last = config.last_agent_id;
      this.draftAgentId = last && available.some((a) => a.id === last) ? last : (available[0]?.id ?? null);
    });
  }

  async loadAgents(): Promise<void> {
    try {
      const agents = await this.backend.listAgents();
      runInAction(() => (this.agents = agents));
    } catch (e) {
      console.error("list_agents failed", e);
    }
  }

  async loadCatalog(): Promise<void> {
    try {
      const catalog = await this.backend.agentsCatalog(false);
      runInAction(() => (this.catalog = catalog));
    } catch (e) {
      console.error("agents_catalog failed", e);
    }
  }

  /** Custom agents, and built-in ones the catalogue calls ready (all of them before it is known). */
  get availableAgents(): AgentEntry[] {
    const catalog = this.catalog;
    return this.agents.filter((a) => {
      if (!a.builtin || !catalog) return true;
      const entry = catalog.entries.find((e) => e.id === a.id);
      return !entry || entry.readiness.level === "ready";
    });
  }

  get enabledTemplates(): AgentTemplate[] {
    return this.templates.filter((t) => t.enabled);
  }

  get draftAgent(): AgentEntry | null {
    return this.agents.find((a) => a.id === this.draftAgentId) ?? null;
  }

  get submitKind(): "start" | "resume" | "prompt" {
    if (!this.session) return "start";
    return this.session.status === "dead" ? "resume" : "prompt";
  }

  get activeSessionEnded(): boolean {
    return this.session !== null && this.session.status === "dead" && !this.session.canResume;
  }

  get currentPlan(): PlanEntry[] | null {
    const events = this.session?.events ?? [];
    const plan = events.findLast((e) => e.type === "plan");
    return plan && plan.type === "plan" ? plan.entries : null;
  }

  sessionsFor(spanId: string): SessionSummaryEntry[] {
    return this.summaries.get(spanId)?.sessions ?? [];
  }

  async loadSummaries(spanIds: string[]): Promise<void> {
    if (spanIds.length === 0) {
      runInAction(() => this.summaries.clear());
      return;
    }
    try {
      const answer = await this.backend.agentSpanSummaries(spanIds);
      runInAction(() => this.summaries.replace(answer));
    } catch (e) {
      console.error("agent_span_summaries failed", e);
    }
  }

  private viewFrom(spanId: string, sessionId: string, s: SessionSummary): SessionView {
    const view: SessionView = {
      spanId, sessionId, status: s.status, agentId: s.agent_id, name: s.name, canResume: s.can_resume, cwd: s.cwd, events: [],
      earlier: s.earlier,
    };
    this.history = { span: spanId, session: sessionId, events: [...(s.events as StoredEvent[])] };
    const name = foldAll(view.events, this.history.events);
    if (name !== undefined) view.name = name;
    return view;
  }

  /** Puts the page of history before the one shown in front of the viewed session's events. */
  async loadEarlier(): Promise<void> {
    const s = this.session;
    if (!s || s.earlier === null || this.loadingEarlier) return;
    this.loadingEarlier = true;
    try {
      const page = await this.backend.agentSession(s.spanId, s.sessionId, s.earlier);
      runInAction(() => {
        const now = this.session;
        if (!now || now.spanId !== s.spanId || now.sessionId !== s.sessionId || now.earlier !== s.earlier) return;
        if (this.history.span !== s.spanId || this.history.session !== s.sessionId) return;
        this.history.events = [...(page.events as StoredEvent[]), ...this.history.events];
        const events: StoredEvent[] = [];
        foldAll(events, this.history.events);
        this.ownedEvents = events;
        this.session = { ...now, events, earlier: page.earlier };
      });
    } catch (e) {
      console.error("agent_session failed", e);
    } finally {
      this.loadingEarlier = false;
    }
  }

  async openForSpan(spanId: string): Promise<void> {
    runInAction(() => {
      this.viewSpanId = spanId;
      this.viewSessionId = null;
      this.session = null;
    });
    try {
      const list = await this.backend.agentSessions(spanId);
      const last = list[list.length - 1];
      if (this.viewSpanId !== spanId || !last) return;
      const summary = await this.backend.agentSession(spanId, last.id);
      if (this.viewSpanId !== spanId) return;
      runInAction(() => {
        this.viewSessionId = last.id;
        this.session = this.viewFrom(spanId, last.id, summary);
      });
    } catch (e) {
      console.error("agent_session failed", e);
    }
  }

  async openSession(spanId: string, sessionId: string): Promise<void> {
    runInAction(() => {
      this.viewSpanId = spanId;
      this.viewSessionId = sessionId;
      this.session = null;
      this.cancelRequested = false;
    });
    try {
      const summary = await this.backend.agentSession(spanId, sessionId);
      if (this.viewSpanId !== spanId || this.viewSessionId !== sessionId) return;
      runInAction(() => (this.session = this.viewFrom(spanId, sessionId, summary)));
    } catch (e) {
      console.error("agent_session failed", e);
    }
  }

  newSession(): void {
    this.session = null;
    this.viewSessionId = null;
    this.cancelRequested = false;
  }

  setDraftAgent(id: string): void {
    this.draftAgentId = id;
  }

  setDraftCwd(dir: string): void {
    this.draftCwd = dir;
    if (!this.recentCwds.includes(dir)) this.recentCwds = [dir, ...this.recentCwds];
  }

  pickDirectory(): Promise<string | null> {
    return pickDirectory(this.backend);
  }

  /** The summary entry of the session, created (empty, "starting") when the span has none yet. */
  private entry(spanId: string, sessionId: string): SessionSummaryEntry {
    const sessions = this.sessionsFor(spanId);
    const found = sessions.find((s) => s.id === sessionId);
    if (found) return found;
    const entry: SessionSummaryEntry = { id: sessionId, name: "", status: "starting", outputs: [] };
    this.summaries.set(spanId, { sessions: [...sessions, entry] });
    return entry;
  }

  /** Replaces one summary entry, so views that read the span's list see the change. */
  private patchEntry(spanId: string, sessionId: string, patch: Partial<SessionSummaryEntry>): void {
    const old = this.entry(spanId, sessionId);
    const sessions = this.sessionsFor(spanId).map((s) => (s.id === sessionId ? { ...old, ...patch } : s));
    this.summaries.set(spanId, { sessions });
  }

  private addOutputs(spanId: string, sessionId: string, paths: readonly string[]): void {
    const outputs = this.entry(spanId, sessionId).outputs;
    let seen = this.outputIndex.get(outputs);
    if (!seen) this.outputIndex.set(outputs, (seen = new Set(outputs)));
    const before = outputs.length;
    for (const p of paths) {
      if (seen.has(p)) continue;
      seen.add(p);
      outputs.push(p);
    }
    // The list grows in place (a session may write thousands of files); the entry is new, so
    // views that read the span's list see the change.
    if (outputs.length !== before) this.patchEntry(spanId, sessionId, { outputs });
  }

  /** What a finished call wrote: the places it edited, and what its shell commands wrote. */
  private finishCall(spanId: string, sessionId: string, callId: string, call: SeenCall): void {
    this.seenCalls.get(sessionId)?.delete(callId);
    this.addOutputs(spanId, sessionId, [...(call.kind === "edit" ? call.locations : []), ...call.writes]);
  }

  private foldSummary(spanId: string, sessionId: string, e: AgentEvent): void {
    switch (e.type) {
      case "status":
        this.patchEntry(spanId, sessionId, { status: e.state as SessionStatus });
        break;
      case "write_file":
        this.addOutputs(spanId, sessionId, [e.path]);
        break;
      case "session_info":
        this.patchEntry(spanId, sessionId, { name: e.name });
        break;
      case "tool_call": {
        const call: SeenCall = {
          kind: e.kind ?? "", locations: addNew([], e.locations), writes: addNew([], e.shell_writes),
        };
        let calls = this.seenCalls.get(sessionId);
        if (!calls) this.seenCalls.set(sessionId, (calls = new Map()));
        calls.set(e.id, call);
        this.entry(spanId, sessionId);
        if (e.status === "completed") this.finishCall(spanId, sessionId, e.id, call);
        break;
      }
      case "tool_call_update": {
        const call = this.seenCalls.get(sessionId)?.get(e.id);
        if (!call) break;
        if (e.locations !== undefined) call.locations = addNew([], e.locations);
        call.writes = addNew(call.writes, e.shell_writes);
        if (e.status === "completed") this.finishCall(spanId, sessionId, e.id, call);
        break;
      }
      default:
        break;
    }
  }

  handleUpdate(u: AgentUpdate): void {
    if (this.deletedSessions.has(u.session_id)) return;
    const e = u.event;
    this.foldSummary(u.span_id, u.session_id, e);
    if (u.span_id !== this.viewSpanId) return;
    if ((this.session && this.session.sessionId !== u.session_id) || (this.viewSessionId && this.viewSessionId !== u.session_id)) return;
    let s: SessionView = this.session ?? {
      spanId: u.span_id, sessionId: u.session_id, status: "starting", agentId: null,
      name: this.entry(u.span_id, u.session_id).name, canResume: false, cwd: null, events: [], earlier: null,
    };
    if (this.history.span !== u.span_id || this.history.session !== u.session_id) {
      this.history = { span: u.span_id, session: u.session_id, events: [] };
    }
    this.history.events.push({ ...e, at: u.at } as StoredEvent);
    this.viewSessionId = u.session_id;
    if (e.type === "status") {
      s = { ...s, status: e.state as SessionStatus };
      if (e.state !== "running") this.cancelRequested = false;
      if (e.state === "dead") void this.refreshCanResume(u.span_id, u.session_id);
    }
    if (e.type === "queue_cleared" && e.prompts.length > 0) this.queueRestored.emit([...e.prompts]);
    // The viewed session's list is the model's own: events go into it in place, so a session of
    // many thousand events takes each new one without copying the rest.
    if (s.events !== this.ownedEvents) this.ownedEvents = [...s.events];
    const { changed, name } = foldEvent(this.ownedEvents, u.at, e);
    if (changed || name !== undefined || s !== this.session) {
      this.session = { ...s, events: this.ownedEvents, name: name ?? s.name };
    }
  }

  async refreshCanResume(spanId: string, sessionId: string): Promise<void> {
    try {
      const answer = await this.backend.agentSession(spanId, sessionId);
      runInAction(() => {
        const s = this.session;
        if (s && s.spanId === spanId && s.sessionId === sessionId) this.session = { ...s, canResume: answer.can_resume };
      });
    } catch (e) {
      console.error("agent_session failed", e);
    }
  }

  private async startSession(
    spanId: string, name: string, agentId: string, cwd: string, prompt: string, templateId: string | null,
  ): Promise<boolean> {
    const id = await this.triggerOp.run("agent_start", () => this.backend.agentStart(spanId, name, agentId, cwd, prompt, templateId));
    if (id === undefined) return false;
    runInAction(() => {
      this.patchEntry(spanId, id, { name });
      if (this.viewSpanId === spanId) {
        this.viewSessionId = id;
        this.session = {
          spanId, sessionId: id, status: "starting", agentId, name, canResume: false, cwd: cwd || null, events: [],
          earlier: null,
        };
        this.history = { span: spanId, session: id, events: [] };
      }
    });
    return true;
  }

  startDraft(text: string): Promise<boolean> {
    const { viewSpanId: spanId, draftAgentId: agentId, draftCwd: cwd } = this;
    if (!spanId || !agentId || !cwd) return Promise.resolve(false);
    return this.startSession(spanId, "", agentId, cwd, text, null);
  }

  async startFromTemplate(template: AgentTemplate): Promise<boolean> {
    const spanId = this.viewSpanId;
    if (!spanId) return false;
    return this.startSession(spanId, template.name, template.agent_id, template.cwd, template.instructions, template.id);
  }

  private viewedIds(): { spanId: string; sessionId: string } | null {
    const spanId = this.session?.spanId ?? this.viewSpanId;
    const sessionId = this.session?.sessionId ?? this.viewSessionId;
    return spanId && sessionId ? { spanId, sessionId } : null;
  }

  async prompt(text: string): Promise<void> {
    const ids = this.viewedIds();
    if (!ids) return;
    runInAction(() => (this.cancelRequested = false));
    await this.promptOp.run("agent_prompt", () => this.backend.agentPrompt(ids.spanId, ids.sessionId, text));
  }

  async resumeWith(text: string): Promise<boolean> {
    const ids = this.viewedIds();
    if (!ids) return false;
    runInAction(() => (this.cancelRequested = false));
    const done = await this.promptOp.run("agent_resume", async () => {
      await this.backend.agentRestart(ids.spanId, ids.sessionId);
      await this.backend.agentPrompt(ids.spanId, ids.sessionId, text);
      return true;
    });
    return done === true;
  }

  cancel(): void {
    const ids = this.viewedIds();
    if (!ids) return;
    this.cancelRequested = true;
    this.backend.agentCancel(ids.spanId, ids.sessionId).catch((e) => console.error("agent_cancel failed", e));
  }

  forceStop(): void {
    const ids = this.viewedIds();
    if (!ids) return;
    this.cancelRequested = false;
    this.backend.agentStop(ids.spanId, ids.sessionId).catch((e) => console.error("agent_stop failed", e));
  }

  async renameSession(spanId: string, sessionId: string, name: string): Promise<void> {
    const trimmed = name.trim();
    if (trimmed === "") return;
    const before = this.sessionsFor(spanId).find((s) => s.id === sessionId)?.name ?? "";
    const viewedBefore = this.session?.sessionId === sessionId ? this.session.name : null;
    const rename = (to: string, viewed: string | null) =>
      runInAction(() => {
        this.patchEntry(spanId, sessionId, { name: to });
        if (viewed !== null && this.session?.sessionId === sessionId) this.session = { ...this.session, name: viewed };
      });
    rename(trimmed, trimmed);
    try {
      await this.backend.agentRename(spanId, sessionId, trimmed);
    } catch (e) {
      console.error("agent_rename failed", e);
      rename(before, viewedBefore);
    }
  }

  async deleteSession(spanId: string, sessionId: string): Promise<void> {
    try {
      await this.backend.agentDelete(spanId, sessionId);
    } catch (e) {
      console.error("agent_delete failed", e);
      return;
    }
    this.deletedSessions.add(sessionId);
    this.seenCalls.delete(sessionId);
    const left = this.sessionsFor(spanId).filter((s) => s.id !== sessionId);
    runInAction(() => {
      if (left.length > 0) this.summaries.set(spanId, { sessions: left });
      else this.summaries.delete(spanId);
    });
    if (this.viewSessionId !== sessionId) return;
    const newest = left[left.length - 1];
    if (newest) await this.openSession(spanId, newest.id);
    else this.newSession();
  }

  openOutput(path: string): Promise<unknown> {
    return this.outputOp.run("agent_open_output", () => this.backend.agentOpenOutput(path));
  }

  revealOutput(path: string): Promise<unknown> {
    return this.outputOp.run("agent_reveal_output", () => this.backend.agentRevealOutput(path));
  }

  viewOutput(path: string): unknown {
    if (isMarkdownPath(path) && this.viewer) return this.viewer.open(path);
    return this.openOutput(path);
  }
}
