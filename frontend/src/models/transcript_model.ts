// The lines of the shown day: loaded whole, grown by live lines, single lines rewritten when the
// recorder merges a segment into them; and for each line the span it belongs to.

import { action, computed, makeObservable, observable } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { Span, TranscriptLine } from "../backend/types";
import { dayKey, recordMs, timeMs } from "../core/helpers";
import { Signal } from "../elements/signal";
import type { SelectionModel } from "./selection_model";
import type { SpansModel } from "./spans_model";
import type { UiModel } from "./ui_model";

export const MINIMAP_BUCKETS = 240;

export type LinesChange = "load" | "append" | "update";

export interface JoinTargets {
  prev: Span | null;
  next: Span | null;
}

/** Slot i holds the first span (by start) that holds line i, both ends inclusive; spans sorted by start. */
export function computeSpanMap(lines: readonly TranscriptLine[], daySpans: readonly Span[]): (Span | null)[] {
  const out = new Array<Span | null>(lines.length).fill(null);
  if (daySpans.length === 0) return out;
  // An open span runs on with the live lines: its end is only the day's last line when it was read.
  const bounds = daySpans.map((s) => [timeMs(s.ts_start), s.open ? Infinity : timeMs(s.ts_end)] as const);
  for (let i = 0; i < lines.length; i++) {
    const t = recordMs(lines[i]!);
    for (let k = 0; k < bounds.length; k++) {
      const [from, to] = bounds[k]!;
      if (from > t) break; // the rest start later still
      if (t <= to) {
        out[i] = daySpans[k]!;
        break;
      }
    }
  }
  return out;
}

export class TranscriptModel {
  static inject = ["Backend", "BackendEvents", "UiModel", "SpansModel", "SelectionModel"] as const;

  lines: TranscriptLine[] = [];
  live = true;
  minimapBuckets: number[] = [];
  viewport = { top: 0, bottom: 0 };
  readonly linesChanged = new Signal<LinesChange>();
  private spanMemo: { spans: Span[]; first: TranscriptLine | undefined; map: (Span | null)[] } | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly ui: UiModel,
    private readonly spans: SpansModel,
    readonly selection: SelectionModel,
  ) {
    makeObservable(this, {
      lines: observable.shallow,
      live: observable,
      minimapBuckets: observable.ref,
      viewport: observable.ref,
      spanMap: computed,
      joinTargets: computed,
      setLines: action,
      appendLine: action,
      updateLine: action,
      setMinimapBuckets: action,
      setViewport: action,
    });
  }

  subscribe(): Promise<unknown> {
    return Promise.all([
      this.events.onTranscriptLine((line) => {
        if (dayKey(line.t) !== this.ui.date) return;
        this.appendLine(line);
        void this.refreshMinimap();
      }),
      this.events.onTranscriptLineUpdated((line) => {
        if (dayKey(line.t) === this.ui.date) this.updateLine(line);
      }),
    ]);
  }

  get spanMap(): (Span | null)[] {
    const lines = this.lines.slice();
    const spans = this.spans.daySpans;
    // A live line adds one slot: the slots before it depend only on line starts, which neither
    // appends nor rewrites change, so they are kept while the spans are the same.
    const memo = this.spanMemo;
    if (memo && memo.spans === spans && memo.first === lines[0] && memo.map.length <= lines.length) {
      const added = computeSpanMap(lines.slice(memo.map.length), spans);
      memo.map = memo.map.concat(added);
      return memo.map;
    }
    this.spanMemo = { spans, first: lines[0], map: computeSpanMap(lines, spans) };
    return this.spanMemo.map;
  }

  get joinTargets(): JoinTargets {
    const none = { prev: null, next: null };
    const sel = this.selection;
    if (!sel.hasSelection || sel.unending || sel.selStart! > sel.selEnd!) return none;
    const map = this.spanMap;
    const lo = sel.selStart!;
    const hi = sel.selEnd!;
    for (let i = lo; i <= hi; i++) if (map[i]) return none;
    let prev: Span | null = null;
    for (let i = lo - 1; i >= 0; i--) {
      const s = map[i];
      if (s) {
        prev = s.open ? null : s;
        break;
      }
    }
    let next: Span | null = null;
    for (let i = hi + 1; i < map.length; i++) {
      const s = map[i];
      if (s) {
        next = s;
        break;
      }
    }
    return { prev, next };
  }

  setLines(lines: TranscriptLine[], live: boolean): void {
    this.lines = lines;
    this.live = live;
    this.selection.clear();
    this.linesChanged.emit("load");
  }

  appendLine(line: TranscriptLine): void {
    this.lines.push(line);
    this.linesChanged.emit("append");
  }

  /** The latest line that starts at the same instant takes the new text and duration. */
  updateLine(line: TranscriptLine): void {
    const at = timeMs(line.t);
    for (let i = this.lines.length - 1; i >= 0; i--) {
      const old = this.lines[i]!;
      if (recordMs(old) !== at) continue;
      this.lines[i] = { t: old.t, d: line.d, text: line.text, lang: old.lang };
      this.linesChanged.emit("update");
      return;
    }
  }

  async refreshMinimap(): Promise<void> {
    const date = this.ui.date;
    try {
      const buckets = await this.backend.loadMinimap(date, MINIMAP_BUCKETS);
      if (this.ui.date === date) this.setMinimapBuckets(buckets);
    } catch {
      // The previous buckets stay.
    }
  }

  setMinimapBuckets(buckets: number[]): void {
    this.minimapBuckets = buckets;
  }

  setViewport(top: number, bottom: number): void {
    const clamp = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
    this.viewport = { top: clamp(top), bottom: clamp(bottom) };
  }
}
