// The coding agents as the main window sees them: which agents and templates exist, the agent
// sessions of every listed span, and the one session the span panel views. This holds what the
// transcript pane and the span panel read; the agent stream and composer build on it.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type {
  AgentCatalog, AgentEntry, AgentTemplate, AgentUpdate, SessionStatus, SessionSummary,
} from "../backend/types";
import { isMarkdownPath } from "../core/helpers";
import { OperationRunner } from "../elements/operation_runner";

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

export interface SessionView {
  spanId: string;
  sessionId: string;
  status: SessionStatus;
  agentId: string | null;
  name: string;
  canResume: boolean;
  cwd: string | null;
  plan: PlanEntry[] | null;
}

/** Opens a Markdown output for review; the document dialog provides it once it is loaded. */
export interface OutputViewer {
  open(path: string): unknown;
}

export class AgentsModel {
  static inject = ["Backend", "BackendEvents"] as const;

  agents: AgentEntry[] = [];
  catalog: AgentCatalog | null = null;
  templates: AgentTemplate[] = [];
  session: SessionView | null = null;
  viewSpanId: string | null = null;
  viewSessionId: string | null = null;
  readonly triggerOp = new OperationRunner();
  readonly outputOp = new OperationRunner();
  readonly summaries = observable.map<string, { sessions: SessionSummaryEntry[] }>({}, { deep: false });
  private readonly deletedSessions = new Set<string>();
  /** Set by the document dialog when it is there; Markdown outputs open in it. */
  viewer: OutputViewer | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
  ) {
    makeObservable(this, {
      agents: observable.ref,
      catalog: observable.ref,
      templates: observable.ref,
      session: observable.ref,
      viewSpanId: observable,
      viewSessionId: observable,
      availableAgents: computed,
      enabledTemplates: computed,
      activeSessionEnded: computed,
      currentPlan: computed,
      handleUpdate: action,
      newSession: action,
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
    const [agents, catalog, config] = await Promise.all([
      this.backend.listAgents().catch((e) => (console.error("list_agents failed", e), null)),
      this.backend.agentsCatalog(false).catch((e) => (console.error("agents_catalog failed", e), null)),
      this.backend.getConfig().catch((e) => (console.error("get_config failed", e), null)),
    ]);
    runInAction(() => {
      if (agents) this.agents = agents;
      if (catalog) this.catalog = catalog;
      if (config) this.templates = config.agent_templates ?? [];
    });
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

  get activeSessionEnded(): boolean {
    return this.session !== null && this.session.status === "dead" && !this.session.canResume;
  }

  get currentPlan(): PlanEntry[] | null {
    return this.session?.plan ?? null;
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
    let plan: PlanEntry[] | null = null;
    let name = s.name;
    for (const e of s.events) {
      if (e.type === "plan") plan = e.entries;
      if (e.type === "session_info") name = e.name;
    }
    return { spanId, sessionId, status: s.status, agentId: s.agent_id, name, canResume: s.can_resume, cwd: s.cwd, plan };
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

  handleUpdate(u: AgentUpdate): void {
    if (this.deletedSessions.has(u.session_id)) return;
    const e = u.event;
    if (e.type === "status") this.patchEntry(u.span_id, u.session_id, { status: e.state as SessionStatus });
    else if (e.type === "session_info") this.patchEntry(u.span_id, u.session_id, { name: e.name });
    else if (e.type === "write_file") {
      const outputs = this.entry(u.span_id, u.session_id).outputs;
      if (!outputs.includes(e.path)) this.patchEntry(u.span_id, u.session_id, { outputs: [...outputs, e.path] });
    }
    if (u.span_id !== this.viewSpanId) return;
    if ((this.session && this.session.sessionId !== u.session_id) || (this.viewSessionId && this.viewSessionId !== u.session_id)) return;
    const s: SessionView = this.session ?? {
      spanId: u.span_id, sessionId: u.session_id, status: "starting", agentId: null,
      name: this.entry(u.span_id, u.session_id).name, canResume: false, cwd: null, plan: null,
    };
    this.viewSessionId = u.session_id;
    if (e.type === "status") this.session = { ...s, status: e.state as SessionStatus };
    else if (e.type === "plan") this.session = { ...s, plan: e.entries };
    else if (e.type === "session_info") this.session = { ...s, name: e.name };
    else this.session = s;
  }

  async startFromTemplate(template: AgentTemplate): Promise<boolean> {
    const spanId = this.viewSpanId;
    if (!spanId) return false;
    const id = await this.triggerOp.run("agent_start", () =>
      this.backend.agentStart(spanId, template.name, template.agent_id, template.cwd, template.instructions, template.id),
    );
    if (id === undefined) return false;
    runInAction(() => {
      this.patchEntry(spanId, id, { name: template.name });
      if (this.viewSpanId === spanId) {
        this.viewSessionId = id;
        this.session = {
          spanId, sessionId: id, status: "starting", agentId: template.agent_id, name: template.name,
          canResume: false, cwd: template.cwd || null, plan: null,
        };
      }
    });
    return true;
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
