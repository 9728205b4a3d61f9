// The view models of the agent stream and the composer. They live apart from their elements so
// that the container, built with the entry group, registers them without the elements' Markdown
// code, which arrives with the deferred group.

import type { AgentEntry } from "../../backend/types";
import type { AgentsModel, SessionView } from "../../models/agents_model";
import type { SettingsModel } from "../../models/settings_model";
import type { SpansModel } from "../../models/spans_model";

export class AgentStreamViewModel {
  static inject = ["AgentsModel", "SpansModel"] as const;

  constructor(
    private readonly agents: AgentsModel,
    private readonly spans: SpansModel,
  ) {}

  get session(): SessionView | null {
    const detail = this.spans.detail;
    return detail && detail.span.id === this.agents.viewSpanId ? this.agents.session : null;
  }
  get lineCount(): number | null {
    return this.spans.detail?.lines.length ?? null;
  }
  loadEarlier(): Promise<void> {
    return this.agents.loadEarlier();
  }
  viewOutput(path: string): unknown {
    return this.agents.viewOutput(path);
  }
  openOutput(path: string): unknown {
    return this.agents.openOutput(path);
  }
  revealOutput(path: string): unknown {
    return this.agents.revealOutput(path);
  }
}

export class AgentComposerViewModel {
  static inject = ["AgentsModel", "SettingsModel"] as const;

  constructor(
    private readonly agents: AgentsModel,
    private readonly settings: SettingsModel,
  ) {}

  get session(): SessionView | null {
    return this.agents.session;
  }
  get draftAgent(): AgentEntry | null {
    return this.agents.draftAgent;
  }
  get draftAgentId(): string | null {
    return this.agents.draftAgentId;
  }
  get draftCwd(): string | null {
    return this.agents.draftCwd;
  }
  get availableAgents(): AgentEntry[] {
    return this.agents.availableAgents;
  }
  get recentCwds(): string[] {
    return this.agents.recentCwds;
  }
  get cancelRequested(): boolean {
    return this.agents.cancelRequested;
  }
  get submitKind() {
    return this.agents.submitKind;
  }
  get queueRestored() {
    return this.agents.queueRestored;
  }
  /** The session's agent, else the draft agent. */
  get agent(): AgentEntry | null {
    const s = this.agents.session;
    if (s) return this.agents.agents.find((a) => a.id === s.agentId) ?? this.agents.draftAgent;
    return this.agents.draftAgent;
  }
  startDraft(text: string): Promise<boolean> {
    return this.agents.startDraft(text);
  }
  resumeWith(text: string): Promise<boolean> {
    return this.agents.resumeWith(text);
  }
  prompt(text: string): Promise<void> {
    return this.agents.prompt(text);
  }
  setDraftAgent(id: string): void {
    this.agents.setDraftAgent(id);
  }
  setDraftCwd(dir: string): void {
    this.agents.setDraftCwd(dir);
  }
  revealOutput(path: string): unknown {
    return this.agents.revealOutput(path);
  }
  cancel(): void {
    this.agents.cancel();
  }
  forceStop(): void {
    this.agents.forceStop();
  }
  async pickDirectory(): Promise<void> {
    const dir = await this.agents.pickDirectory();
    if (dir) this.agents.setDraftCwd(dir);
  }
  configureAgents(): void {
    this.settings.openDialog("agents");
  }
}
