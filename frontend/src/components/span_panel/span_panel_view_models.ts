// The span panel's and the panel hero's view models.

import type { AgentTemplate } from "../../backend/types";
import type { AgentsModel, PlanEntry, SessionSummaryEntry } from "../../models/agents_model";
import type { CaptureModel } from "../../models/capture_model";
import type { DayModel } from "../../models/day_model";
import type { SettingsModel } from "../../models/settings_model";
import type { SpansModel } from "../../models/spans_model";
import type { UiModel } from "../../models/ui_model";

export class SpanPanelViewModel {
  static inject = ["SpansModel", "AgentsModel", "UiModel", "CaptureModel", "DayModel"] as const;

  constructor(
    private readonly spans: SpansModel,
    private readonly agents: AgentsModel,
    private readonly ui: UiModel,
    private readonly capture: CaptureModel,
    private readonly day: DayModel,
  ) {}

  /** The opened span while the panel names it; the panel renders only this. */
  get shownDetail() {
    const detail = this.spans.detail;
    const id = this.ui.panelSpanId;
    return id !== null && detail?.span.id === id ? detail : null;
  }
  get detail() {
    return this.spans.detail;
  }
  get focusTitle() {
    return this.spans.focusTitle;
  }
  get focusPanel() {
    return this.spans.focusPanel;
  }
  get plan(): PlanEntry[] {
    return this.agents.currentPlan ?? [];
  }
  get hasSession(): boolean {
    return this.agents.session !== null;
  }
  get sessionEnded(): boolean {
    return this.agents.activeSessionEnded;
  }
  get sessions(): SessionSummaryEntry[] {
    const detail = this.spans.detail;
    return detail ? this.agents.sessionsFor(detail.span.id) : [];
  }
  get viewSessionId(): string | null {
    return this.agents.viewSessionId;
  }

  close(): void {
    this.ui.closePanel();
  }
  /** Escape: the panel closes and the keyboard goes back to the span in the transcript. */
  closeToSpan(): void {
    const id = this.ui.openSpanId;
    this.ui.closePanel();
    if (id) this.ui.focusSpan.emit(id);
  }
  private withSpan(fn: (spanId: string) => unknown): void {
    const detail = this.spans.detail;
    if (detail) void fn(detail.span.id);
  }
  newSession(): void {
    this.withSpan(() => this.agents.newSession());
  }
  openSession(sessionId: string): void {
    this.withSpan((id) => this.agents.openSession(id, sessionId));
  }
  renameSession(sessionId: string, name: string): void {
    this.withSpan((id) => this.agents.renameSession(id, sessionId, name));
  }
  deleteSession(sessionId: string): void {
    this.withSpan((id) => this.agents.deleteSession(id, sessionId));
  }
  commitTitle(title: string, notes: string | null): Promise<void> {
    return this.spans.commitDetail(title, notes);
  }
  deleteSpan(): Promise<void> {
    return this.spans.deleteDetail();
  }
  /** The span goes first, then the lines between its start and end, then the day reloads. */
  async deleteSpanWithTranscript(): Promise<void> {
    const detail = this.spans.detail;
    if (!detail) return;
    const { ts_start, ts_end } = detail.span;
    await this.spans.deleteDetail();
    await this.capture.purgeRange(ts_start, ts_end ?? ts_start);
    await this.day.loadDay();
  }
}

export class PanelHeroViewModel {
  static inject = ["AgentsModel", "SettingsModel"] as const;

  constructor(
    private readonly agents: AgentsModel,
    private readonly settings: SettingsModel,
  ) {}

  get hasAgents(): boolean {
    return this.agents.availableAgents.length > 0;
  }
  get templates(): AgentTemplate[] {
    return this.agents.enabledTemplates;
  }
  startTemplate(template: AgentTemplate): Promise<boolean> {
    return this.agents.startFromTemplate(template);
  }
  editTemplates(): void {
    this.settings.openDialog("templates");
  }
}
