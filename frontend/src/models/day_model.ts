// Loads the shown day (lines, the days that have transcripts, pending meetings, spans, minimap),
// again whenever the shown day changes, and keeps "today" current across local midnight.

import { reaction, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { Day, PendingMeeting } from "../backend/types";
import type { AppOptions } from "../core/app_container";
import { dayKey, startOfNextDay } from "../core/helpers";
import type { CalendarModel } from "./calendar_model";
import type { SpansModel } from "./spans_model";
import type { TranscriptModel } from "./transcript_model";
import type { UiModel } from "./ui_model";

/** What the day needs of the agents model: the session summaries of the listed spans. */
export interface DayAgents {
  loadSummaries(spanIds: string[]): unknown;
}

/** The watch re-arms at least this often, so a clock change or a suspended machine is caught. */
export const DAY_WATCH_MAX_MS = 60_000;
const AFTER_MIDNIGHT_MS = 250;

/** Moves UiModel.today at local midnight; answers the function that stops the watch. */
export function startDayWatch(ui: UiModel, now: () => number = Date.now): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const arm = () => {
    const at = now();
    const wait = Math.min(startOfNextDay(at) - at + AFTER_MIDNIGHT_MS, DAY_WATCH_MAX_MS);
    timer = setTimeout(() => {
      ui.setToday(dayKey(now()));
      arm();
    }, wait);
  };
  arm();
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

export class DayModel {
  static inject = [
    "Backend", "BackendEvents", "UiModel", "TranscriptModel", "CalendarModel", "SpansModel", "AgentsModel", "AppOptions",
  ] as const;

  private stopWatch: (() => void) | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly ui: UiModel,
    private readonly transcript: TranscriptModel,
    private readonly calendar: CalendarModel,
    private readonly spans: SpansModel,
    private readonly agents: DayAgents,
    private readonly options: Required<AppOptions>,
  ) {}

  subscribe(): Promise<unknown> {
    reaction(
      () => this.ui.date,
      () => {
        this.loadDay().catch((e) => console.error("load day failed", e));
        void this.calendar.loadDayEvents();
      },
    );
    return this.events.onSpansChanged(() => {
      this.spans
        .refresh()
        .then(() => this.refreshAgentSummaries())
        .catch((e) => console.error("list_spans failed", e));
    });
  }

  start(): Promise<void> {
    if (this.options.dayWatch && !this.stopWatch) this.stopWatch = startDayWatch(this.ui);
    return this.loadDay();
  }

  /** Answers that arrive after the shown day changed are dropped: a later load owns the view. */
  async loadDay(): Promise<void> {
    const date: Day = this.ui.date;
    const [lines, days, pending] = await Promise.all([
      this.backend.loadTranscript(date),
      this.backend.listDays().catch((): Day[] => []),
      this.backend.calendarPending().catch((): PendingMeeting[] => []),
      this.spans.refresh(),
      this.transcript.refreshMinimap(),
    ]);
    if (this.ui.date !== date) return;
    runInAction(() => {
      this.transcript.setLines(lines, date === this.ui.today);
      this.ui.setActiveDays(days);
      this.calendar.setPending(pending);
    });
    this.refreshAgentSummaries();
  }

  refreshAgentSummaries(): void {
    this.agents.loadSummaries(this.spans.spans.map((s) => s.id));
  }
}
