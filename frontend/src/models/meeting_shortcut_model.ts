// Ties the global span shortcut to the span in the making: the backend always knows whether the
// shortcut would start or save a span, and the shortcut starts or saves one.

import { computed, makeObservable, reaction, when } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { MeetingState } from "../backend/types";
import type { ActiveSpanModel } from "./active_span_model";
import type { SpansModel } from "./spans_model";
import type { TranscriptModel } from "./transcript_model";
import type { UiModel } from "./ui_model";

export const SHORTCUT_TODAY_WAIT_MS = 10_000;

export class MeetingShortcutModel {
  static inject = ["Backend", "BackendEvents", "ActiveSpanModel", "UiModel", "SpansModel", "TranscriptModel"] as const;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly active: ActiveSpanModel,
    private readonly ui: UiModel,
    private readonly spans: SpansModel,
    private readonly transcript: TranscriptModel,
  ) {
    makeObservable(this, { state: computed });
  }

  get state(): MeetingState {
    return this.active.active !== null ? "save" : "start";
  }

  subscribe(): Promise<unknown> {
    reaction(
      () => this.state,
      (state) => void this.backend.shortcutMeetingState(state).catch(() => {}),
      { fireImmediately: true },
    );
    return this.events.onShortcutSpan(() => void this.toggleSpan());
  }

  async toggleSpan(): Promise<void> {
    if (this.active.active !== null) {
      const span = await this.active.save();
      if (span && span.id !== this.ui.openSpanId) this.spans.openDetail(span.id, "title");
      await this.backend.shortcutSpanEnded(span !== null).catch(() => {});
      return;
    }
    if (this.ui.date !== this.ui.today || !this.transcript.live) {
      const today = this.ui.today;
      this.ui.gotoDate(today);
      try {
        await when(() => this.transcript.live && this.ui.date === today, { timeout: SHORTCUT_TODAY_WAIT_MS });
      } catch {
        return;
      }
    }
    this.transcript.selection.startLive();
    let answer: string;
    try {
      answer = await this.backend.shortcutSpanStarted();
    } catch {
      answer = "listening";
    }
    if (answer === "blocked") this.transcript.selection.clear();
  }
}
