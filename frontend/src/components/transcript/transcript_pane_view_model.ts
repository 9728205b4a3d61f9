// The transcript pane's view model: it forwards to the models and holds no state.

import type { BackendEvents } from "../../backend/events";
import { openExternalUrl } from "../../backend/shell_helpers";
import type { Time } from "../../backend/types";
import { recordingConsentUrl } from "../../core/helpers";
import type { ActiveSpanModel } from "../../models/active_span_model";
import type { AgentsModel } from "../../models/agents_model";
import type { CalendarModel } from "../../models/calendar_model";
import type { CaptureModel } from "../../models/capture_model";
import type { DayModel } from "../../models/day_model";
import type { SpansModel } from "../../models/spans_model";
import type { StatusModel } from "../../models/status_model";
import type { TranscriptModel } from "../../models/transcript_model";
import type { UiModel } from "../../models/ui_model";

export class TranscriptPaneViewModel {
  static inject = [
    "TranscriptModel", "ActiveSpanModel", "SpansModel", "AgentsModel", "CaptureModel", "CalendarModel", "StatusModel",
    "UiModel", "BackendEvents", "DayModel",
  ] as const;

  constructor(
    private readonly transcript: TranscriptModel,
    private readonly activeSpan: ActiveSpanModel,
    private readonly spans: SpansModel,
    private readonly agents: AgentsModel,
    readonly capture: CaptureModel,
    private readonly calendar: CalendarModel,
    private readonly status: StatusModel,
    private readonly ui: UiModel,
    private readonly events: BackendEvents,
    private readonly day: DayModel,
  ) {}

  get lines() {
    return this.transcript.lines;
  }
  get live() {
    return this.transcript.live;
  }
  get spanMap() {
    return this.transcript.spanMap;
  }
  get joinTargets() {
    return this.transcript.joinTargets;
  }
  get selection() {
    return this.transcript.selection;
  }
  get linesChanged() {
    return this.transcript.linesChanged;
  }
  get active() {
    return this.activeSpan.active;
  }
  get pending() {
    return this.activeSpan.pending;
  }
  get openSpanId() {
    return this.ui.openSpanId;
  }
  get focusSpan() {
    return this.ui.focusSpan;
  }
  get scrollToTime() {
    return this.ui.scrollToTime;
  }
  get recording(): boolean {
    return this.status.recording;
  }
  get suspended() {
    return this.capture.suspended;
  }
  get captureMode() {
    return this.capture.mode;
  }
  get isAdHoc() {
    return this.capture.isAdHoc;
  }
  get meeting() {
    return this.capture.meeting;
  }
  get nextMeeting() {
    return this.capture.nextMeeting;
  }
  get nextEventStart(): Time | null {
    return this.calendar.nextEvent?.start ?? null;
  }
  get onAudioLevel() {
    return this.events.onAudioLevel;
  }
  sessionsFor(spanId: string) {
    return this.agents.sessionsFor(spanId);
  }
  setViewport(top: number, bottom: number): void {
    this.transcript.setViewport(top, bottom);
  }
  pauseFor(minutes: number | null) {
    return this.capture.pauseFor(minutes);
  }
  pauseUntilNextMeeting() {
    return this.capture.pauseUntilNextMeeting();
  }
  pauseUntilTomorrow() {
    return this.capture.pauseUntilTomorrow();
  }
  recordNow() {
    return this.capture.recordNow();
  }
  stopRecording() {
    return this.capture.stopRecording();
  }
  resume() {
    return this.capture.resume();
  }
  purgeRange(start: Time, end: Time) {
    return this.capture.purgeRange(start, end);
  }
  loadNextEvent() {
    return this.calendar.loadNextEvent();
  }
  /** Opens the span in the panel, which takes the keyboard: the span's own buttons go away. */
  openSpan(id: string, sessionId?: string): void {
    this.spans.openDetail(id, "panel", sessionId);
  }
  appendToSpan(id: string, end: Time) {
    return this.spans.appendToSpan(id, end);
  }
  prependToSpan(id: string, start: Time) {
    return this.spans.prependToSpan(id, start);
  }
  viewOutput(path: string) {
    return this.agents.viewOutput(path);
  }
  revealOutput(path: string) {
    return this.agents.revealOutput(path);
  }
  saveActive() {
    return this.activeSpan.save();
  }
  discardActive() {
    this.activeSpan.discard();
  }
  endActiveNow() {
    this.activeSpan.endNow();
  }
  followLive() {
    this.activeSpan.followLive();
  }
  loadDay() {
    return this.day.loadDay();
  }
  openConsentHelp(): Promise<void> {
    return openExternalUrl(recordingConsentUrl());
  }
}
