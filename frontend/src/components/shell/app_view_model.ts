// The application shell's view model: one line over each model the rail and the frame read.

import type { CalendarEvent, CaptureMode, Model, SettingsSection, Span } from "../../backend/types";
import type { ActiveSpan, ActiveSpanModel } from "../../models/active_span_model";
import type { CalendarModel } from "../../models/calendar_model";
import type { CaptureModel } from "../../models/capture_model";
import type { ModelCatalogModel } from "../../models/model_catalog_model";
import type { OnboardingModel } from "../../models/onboarding_model";
import type { SettingsModel } from "../../models/settings_model";
import type { SpansModel } from "../../models/spans_model";
import type { StatusModel } from "../../models/status_model";
import type { UiModel } from "../../models/ui_model";

/** The events the agenda lists: no cancelled, declined, all-day or hold events, none that end before they start. */
export function agendaEvents(events: readonly CalendarEvent[]): CalendarEvent[] {
  return events.filter(
    (e) => !e.cancelled && !e.declined && !e.all_day && e.evidence !== "hold" && Date.parse(e.end) > Date.parse(e.start),
  );
}

export class AppViewModel {
  static inject = [
    "UiModel", "SpansModel", "CaptureModel", "CalendarModel", "StatusModel", "ModelCatalogModel", "SettingsModel",
    "ActiveSpanModel", "OnboardingModel",
  ] as const;

  constructor(
    private readonly ui: UiModel,
    private readonly spans: SpansModel,
    private readonly capture: CaptureModel,
    private readonly calendar: CalendarModel,
    private readonly status: StatusModel,
    private readonly catalog: ModelCatalogModel,
    private readonly settings: SettingsModel,
    private readonly activeSpan: ActiveSpanModel,
    private readonly onboarding: OnboardingModel,
  ) {}

  openOnboardingIfNeeded(): void {
    this.onboarding.openIfNeeded();
  }
  get openSpanId(): string | null {
    return this.ui.openSpanId;
  }
  get date(): string {
    return this.ui.date;
  }
  closePanel(): void {
    this.ui.closePanel();
  }
  releasePanel(): void {
    this.ui.releasePanel();
  }
  scrollToSpan(id: string): void {
    const span = this.spans.spans.find((s) => s.id === id);
    if (span) this.ui.scrollToTime.emit(span.ts_start);
  }
  get captureMode(): CaptureMode {
    return this.capture.mode;
  }
  get calendarConnected(): boolean | null {
    return this.calendar.connected;
  }
  get activeModel(): string | null {
    return this.status.model;
  }
  get models(): Model[] {
    return this.catalog.models;
  }
  isDownloaded(name: string): boolean {
    return this.catalog.downloaded.has(name);
  }
  get modelMultilingual(): boolean {
    return this.status.modelMultilingual;
  }
  get language(): string {
    return this.status.language;
  }
  setCaptureMode(mode: CaptureMode): Promise<void> {
    return this.settings.applyPatch({ capture_mode: mode });
  }
  setLanguage(code: string): Promise<void> {
    return this.settings.applyPatch({ whisper_language: code });
  }
  selectModel(name: string): Promise<void> {
    return this.catalog.select(name);
  }
  openSettings(page?: SettingsSection, section?: string): void {
    this.settings.openDialog(page ?? "general", section ?? null);
  }
  get active(): ActiveSpan | null {
    return this.activeSpan.active;
  }
  get agendaLoaded(): boolean {
    return this.calendar.dayEventsFor === this.ui.date;
  }
  get agenda(): CalendarEvent[] {
    return agendaEvents(this.calendar.dayEvents);
  }
  get syncing(): boolean {
    return this.calendar.sync.busy;
  }
  syncCalendars(): Promise<void> {
    return this.calendar.syncNow();
  }
  spanForEvent(key: string): Span | null {
    let found: Span | null = null;
    for (const s of this.spans.spans) if (s.event_id === key) found = s;
    return found;
  }
  isEventSkipped(key: string): boolean {
    return this.capture.isEventSkipped(key);
  }
  setEventSkipped(key: string, skipped: boolean): Promise<void> {
    return this.capture.setEventSkipped(key, skipped);
  }
  openSpan(id: string): void {
    this.spans.openDetail(id);
  }
  pickEvent(key: string, title: string): void {
    this.activeSpan.pickEvent(key, title);
  }
}
