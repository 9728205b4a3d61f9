// The saved spans as the backend lists them, the span open in the panel, and the edits of spans.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { Span, SpanWithLines, Time } from "../backend/types";
import { dayKey, timeMs } from "../core/helpers";
import { OperationRunner } from "../elements/operation_runner";
import { Signal } from "../elements/signal";
import type { UiModel } from "./ui_model";

/** What the spans need of the agents model when a span is opened. */
/** What takes the keyboard when a span opens: its title (a span just made), the panel, or nothing. */
export type PanelFocus = "title" | "panel" | "none";

export interface SpanAgents {
  openForSpan(spanId: string): unknown;
  openSession(spanId: string, sessionId: string): unknown;
}

export class SpansModel {
  static inject = ["Backend", "UiModel", "AgentsModel"] as const;

  spans: Span[] = [];
  detail: SpanWithLines | null = null;
  readonly focusTitle = new Signal<void>();
  /** Asks the span panel for the keyboard, once the span it opens for has arrived. */
  readonly focusPanel = new Signal<void>();
  readonly saveOp = new OperationRunner();
  /** The span asked for last; an older get_span answer is dropped. */
  private detailAsked: string | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly ui: UiModel,
    private readonly agents: SpanAgents,
  ) {
    makeObservable(this, {
      spans: observable.ref,
      detail: observable.ref,
      daySpans: computed,
      setSpans: action,
      setDetail: action,
    });
  }

  /** The spans that start on the shown day, by start. */
  get daySpans(): Span[] {
    const date = this.ui.date;
    return this.spans
      .filter((s) => dayKey(s.ts_start) === date)
      .sort((a, b) => timeMs(a.ts_start) - timeMs(b.ts_start));
  }

  setSpans(spans: Span[]): void {
    this.spans = spans;
  }

  setDetail(detail: SpanWithLines | null): void {
    this.detail = detail;
  }

  async refresh(): Promise<void> {
    this.setSpans(await this.backend.listSpans());
  }

  async save(start: Time, end: Time, title: string, eventId: string | null): Promise<Span> {
    const span = await this.backend.saveSpan(start, end, title, "", eventId ?? undefined);
    await this.refresh();
    return span;
  }

  /** A span tied to no calendar event opens in the panel with its title ready to type over. */
  async saveSelection(start: Time, end: Time, title: string, eventId: string | null): Promise<Span | null> {
    const span = await this.saveOp.run("save_span", () => this.save(start, end, title, eventId));
    if (!span) return null;
    if (!eventId) this.openDetail(span.id, "title");
    return span;
  }

  async appendToSpan(id: string, end: Time): Promise<void> {
    await this.saveOp.run("append_to_span", async () => {
      await this.backend.appendToSpan(id, end);
      await this.refresh();
    });
  }

  async prependToSpan(id: string, start: Time): Promise<void> {
    await this.saveOp.run("prepend_to_span", async () => {
      await this.backend.prependToSpan(id, start);
      await this.refresh();
    });
  }

  /** Opens the span in the panel; `focus` says what takes the keyboard once it is there. */
  openDetail(id: string, focus: PanelFocus = "none", sessionId?: string): void {
    this.loadDetail(id, focus).catch((e) => console.error("get_span failed", e));
    if (sessionId) this.agents.openSession(id, sessionId);
    else this.agents.openForSpan(id);
    this.ui.openPanel(id);
  }

  async loadDetail(id: string, focus: PanelFocus = "none"): Promise<void> {
    this.detailAsked = id;
    const detail = await this.backend.getSpan(id);
    if (this.detailAsked !== id || detail === null) return;
    this.setDetail(detail);
    if (focus === "title") this.focusTitle.emit();
    else if (focus === "panel") this.focusPanel.emit();
  }

  async commitDetail(title: string, notes: string | null): Promise<void> {
    const detail = this.detail;
    if (!detail) return;
    if (title === detail.span.title && (notes ?? "") === (detail.span.notes ?? "")) return;
    let span: Span;
    try {
      span = await this.backend.editSpan(detail.span.id, title, notes);
    } catch (e) {
      console.error("edit_span failed", e);
      return;
    }
    runInAction(() => {
      if (this.detail?.span.id === span.id) this.detail = { ...this.detail, span };
    });
    this.refresh().catch((e) => console.error("list_spans failed", e));
  }

  async deleteDetail(): Promise<void> {
    const detail = this.detail;
    if (!detail) return;
    await this.backend.deleteSpan(detail.span.id);
    this.ui.closePanel();
    this.setDetail(null);
    this.refresh().catch((e) => console.error("list_spans failed", e));
  }
}
