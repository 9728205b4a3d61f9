// The span in the making: the selected lines, or, with nothing selected, the first calendar
// meeting that the backend offers as pending while today is shown live.

import { computed, makeObservable } from "mobx";
import type { PendingMeeting, Span, Time } from "../backend/types";
import { recordMs, timeMs } from "../core/helpers";
import { defaultSpanTitle } from "../i18n/format";
import type { CalendarModel } from "./calendar_model";
import type { PickedEvent } from "./selection_model";
import type { SpansModel } from "./spans_model";
import type { StatusModel } from "./status_model";
import type { TranscriptModel } from "./transcript_model";

export interface ActiveSpan {
  source: "selection" | "calendar";
  unending: boolean;
  count: number;
  startIso: Time;
  endIso: Time;
  title: string;
  event: PickedEvent | null;
  canFollowLive: boolean;
}

export class ActiveSpanModel {
  static inject = ["TranscriptModel", "CalendarModel", "SpansModel", "StatusModel"] as const;

  constructor(
    private readonly transcript: TranscriptModel,
    private readonly calendar: CalendarModel,
    private readonly spans: SpansModel,
    private readonly status: StatusModel,
  ) {
    makeObservable(this, { pending: computed, active: computed });
  }

  /** The pending meetings by start, while today is shown live and the recorder records. */
  get pending(): PendingMeeting[] {
    if (!this.transcript.live || !this.status.recording) return [];
    return [...this.calendar.pending].sort((a, b) => (a.ts_start < b.ts_start ? -1 : a.ts_start > b.ts_start ? 1 : 0));
  }

  get active(): ActiveSpan | null {
    const sel = this.transcript.selection;
    if (sel.hasSelection) {
      const startIso = sel.startIso;
      const endIso = sel.endIso;
      return {
        source: "selection",
        unending: sel.unending,
        count: sel.count,
        startIso,
        endIso,
        title: sel.pickedEvent?.title ?? defaultSpanTitle(startIso, endIso),
        event: sel.pickedEvent,
        canFollowLive: sel.canFollowLive,
      };
    }
    const meeting = this.pending[0];
    if (!meeting) return null;
    const start = timeMs(meeting.ts_start);
    const covered = this.transcript.lines.filter((l) => recordMs(l) >= start);
    return {
      source: "calendar",
      unending: true,
      count: covered.length,
      startIso: meeting.ts_start,
      endIso: covered.length > 0 ? covered[covered.length - 1]!.t : meeting.ts_start,
      title: meeting.title,
      event: { id: meeting.event_id, title: meeting.title },
      canFollowLive: false,
    };
  }

  pickEvent(eventId: string, title: string): void {
    const sel = this.transcript.selection;
    const pending = this.pending;
    if (!sel.hasSelection && pending.length > 0) {
      for (const m of pending) void this.calendar.discardPending(m.event_id);
      const isPending = pending.some((m) => m.event_id === eventId);
      sel.adoptLiveFrom(pending[0]!.ts_start, isPending ? null : { id: eventId, title });
      return;
    }
    sel.toggleEvent(eventId, title);
  }

  async save(): Promise<Span | null> {
    const sel = this.transcript.selection;
    if (sel.hasSelection) {
      const payload = sel.savePayload;
      if (!payload) return null;
      const event = sel.pickedEvent;
      const title = event?.title ?? defaultSpanTitle(payload.start, payload.end);
      const saving = this.spans.saveSelection(payload.start, payload.end, title, event?.id ?? null);
      sel.clear();
      return saving;
    }
    const meeting = this.pending[0];
    if (!meeting) return null;
    return this.calendar.savePending(meeting.event_id);
  }

  discard(): void {
    const sel = this.transcript.selection;
    if (sel.hasSelection) {
      sel.clear();
      return;
    }
    const meeting = this.pending[0];
    if (meeting) void this.calendar.discardPending(meeting.event_id);
  }

  endNow(): void {
    const sel = this.transcript.selection;
    if (sel.hasSelection) {
      sel.endNow();
      return;
    }
    const meeting = this.pending[0];
    if (!meeting) return;
    void this.calendar.discardPending(meeting.event_id);
    sel.adoptFrom(meeting.ts_start, { id: meeting.event_id, title: meeting.title });
  }

  followLive(): void {
    this.transcript.selection.toggleUnending();
  }
}
