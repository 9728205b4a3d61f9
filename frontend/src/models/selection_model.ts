// The line selection of the transcript pane: which lines a span in the making covers, and how a
// click on a line or on the live edge changes that. Selection is by pointer only.

import { action, computed, makeObservable, observable } from "mobx";
import type { Span, Time, TranscriptLine } from "../backend/types";
import { localIso, startOfDay, timeMs } from "../core/helpers";

/** Reads TranscriptModel's lines and span map afresh on each access. */
export interface SelectionSource {
  readonly lines: readonly TranscriptLine[];
  readonly spanMap: readonly (Span | null)[];
}

export interface PickedEvent {
  id: string;
  title: string;
}

export type LineHint =
  | "clickToStart" | "endHere" | "extendToHere" | "startFromHere" | "shrinkToHere"
  | "followLive" | "startOpenEnded";

const DAY_MS = 86_400_000;

export class SelectionModel {
  static inject = ["SelectionSource"] as const;

  selStart: number | null = null;
  selEnd: number | null = null;
  unending = false;
  selLiveStartIso: Time | null = null;
  pickedEvent: PickedEvent | null = null;

  constructor(private readonly source: SelectionSource) {
    makeObservable(this, {
      selStart: observable,
      selEnd: observable,
      unending: observable,
      selLiveStartIso: observable,
      pickedEvent: observable.ref,
      hasSelection: computed,
      hiEff: computed,
      isEmpty: computed,
      count: computed,
      canFollowLive: computed,
      spanPrefix: computed,
      clickLine: action,
      clickListening: action,
      startLive: action,
      toggleUnending: action,
      endNow: action,
      adoptFrom: action,
      adoptLiveFrom: action,
      toggleEvent: action,
      clear: action,
    });
  }

  private get n(): number {
    return this.source.lines.length;
  }

  get hasSelection(): boolean {
    return this.selStart !== null && this.selEnd !== null;
  }

  /** The last selected line: the last line while open-ended; -1 without a selection. */
  get hiEff(): number {
    if (!this.hasSelection) return -1;
    return this.unending ? this.n - 1 : this.selEnd!;
  }

  /** A live selection that has no line yet. */
  get isEmpty(): boolean {
    return this.selStart !== null && this.selStart > this.hiEff;
  }

  get count(): number {
    if (!this.hasSelection || this.isEmpty) return 0;
    return this.hiEff - this.selStart! + 1;
  }

  get startIso(): Time {
    const line = this.selStart === null ? undefined : this.source.lines[this.selStart];
    return line?.t ?? this.selLiveStartIso ?? localIso(Date.now());
  }

  get endIso(): Time {
    if (this.isEmpty) return this.startIso;
    return this.source.lines[this.hiEff]?.t ?? this.startIso;
  }

  /** Start and end as fractions of the day that begins at the local midnight of the start. */
  get dayFractions(): { start: number; end: number } | null {
    if (!this.hasSelection) return null;
    const start = timeMs(this.startIso);
    const midnight = startOfDay(start);
    return { start: (start - midnight) / DAY_MS, end: (timeMs(this.endIso) - midnight) / DAY_MS };
  }

  get canFollowLive(): boolean {
    if (!this.hasSelection || this.unending) return false;
    return !this.extendCrossesSpan(this.hiEff + 1, this.n - 1);
  }

  /** Slot i: how many of the lines before i belong to a span, so any stretch is checked at once. */
  get spanPrefix(): Int32Array {
    const map = this.source.spanMap;
    const prefix = new Int32Array(map.length + 1);
    for (let i = 0; i < map.length; i++) prefix[i + 1] = prefix[i]! + (map[i] ? 1 : 0);
    return prefix;
  }

  /** Whether a line a..b (inclusive) belongs to a span. */
  extendCrossesSpan(a: number, b: number): boolean {
    const prefix = this.spanPrefix;
    const from = Math.max(0, a);
    const to = Math.min(b, prefix.length - 2);
    return to >= from && prefix[to + 1]! - prefix[from]! > 0;
  }

  clickLine(i: number): void {
    if (!Number.isInteger(i) || i < 0 || i >= this.n) return;
    if (this.hasSelection && this.unending) {
      if (this.isEmpty) return;
      this.unending = false;
      this.selEnd = Math.max(i, this.selStart!);
      return;
    }
    if (!this.hasSelection) {
      this.selStart = i;
      this.selEnd = i;
      this.unending = false;
      return;
    }
    const start = this.selStart!;
    const end = this.selEnd!;
    if (i > end) {
      if (!this.extendCrossesSpan(end + 1, i)) this.selEnd = i;
    } else if (i < start) {
      if (!this.extendCrossesSpan(i, start - 1)) this.selStart = i;
    } else {
      this.selEnd = i;
    }
  }

  clickListening(now: number = Date.now()): "extended" | "started" | null {
    if (this.hasSelection && !this.unending) {
      if (!this.canFollowLive) return null;
      this.unending = true;
      return "extended";
    }
    if (!this.hasSelection && this.n > 0) {
      this.startLive(now);
      return "started";
    }
    return null;
  }

  /** An open-ended selection that begins now, after the last line. */
  startLive(now: number = Date.now()): void {
    this.selStart = this.n;
    this.selEnd = this.n;
    this.unending = true;
    this.selLiveStartIso = localIso(now);
    this.pickedEvent = null;
  }

  toggleUnending(): void {
    if (this.hasSelection && !this.canFollowLive) return;
    if (this.hasSelection) this.unending = true;
  }

  endNow(): void {
    if (this.hasSelection && this.isEmpty) {
      this.clear();
      return;
    }
    this.unending = false;
    if (this.selStart !== null) this.selEnd = this.n - 1;
  }

  private firstAtOrAfter(iso: Time): number {
    const at = timeMs(iso);
    return this.source.lines.findIndex((l) => timeMs(l.t) >= at);
  }

  adoptFrom(iso: Time, event: PickedEvent | null): void {
    const first = this.firstAtOrAfter(iso);
    if (first < 0) return;
    this.selStart = first;
    this.selEnd = this.n - 1;
    this.unending = false;
    this.selLiveStartIso = null;
    this.pickedEvent = event;
  }

  adoptLiveFrom(iso: Time, event: PickedEvent | null): void {
    const first = this.firstAtOrAfter(iso);
    this.selStart = first < 0 ? this.n : first;
    this.selEnd = this.selStart;
    this.unending = true;
    this.selLiveStartIso = first < 0 ? iso : null;
    this.pickedEvent = event;
  }

  toggleEvent(id: string, title: string): void {
    this.pickedEvent = this.pickedEvent?.id === id ? null : { id, title };
  }

  hintForLine(i: number): LineHint | null {
    if (!this.hasSelection) return "clickToStart";
    if (this.unending) return this.isEmpty ? null : "endHere";
    const start = this.selStart!;
    const end = this.hiEff;
    if (i > end) return this.extendCrossesSpan(end + 1, i) ? null : "extendToHere";
    if (i < start) return this.extendCrossesSpan(i, start - 1) ? null : "startFromHere";
    if (i === end) return null;
    return "shrinkToHere";
  }

  hintForListening(): LineHint | null {
    if (this.hasSelection && !this.unending) return this.canFollowLive ? "followLive" : null;
    if (!this.hasSelection && this.n > 0) return "startOpenEnded";
    return null;
  }

  get savePayload(): { start: Time; end: Time } | null {
    if (!this.hasSelection) return null;
    const start = this.startIso;
    return { start, end: this.isEmpty ? start : this.source.lines[this.hiEff]?.t ?? start };
  }

  clear(): void {
    this.selStart = null;
    this.selEnd = null;
    this.unending = false;
    this.selLiveStartIso = null;
    this.pickedEvent = null;
  }
}
