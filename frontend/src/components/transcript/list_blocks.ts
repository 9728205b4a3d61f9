// The transcript list as a flat run of blocks (fold rows, chunks of line rows, boxes), each with a
// key and its markup. The pane puts them into the list, keeping the nodes of blocks whose markup
// did not change, so a live line costs a chunk of rows, not a rebuild of the day.

import type { PendingMeeting, Span, TranscriptLine } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { recordMs, timeMs } from "../../core/helpers";
import { iconSvg } from "../../elements/icons";
import { formatTimeWithSeconds, translate, translatePlural } from "../../i18n/format";
import type { SessionSummaryEntry } from "../../models/agents_model";
import type { JoinTargets } from "../../models/transcript_model";
import { MAX_LISTED_PATHS } from "../agents/stream_items";
import { foldsByHour, hourFolds, runFold, type ChatterFold } from "./folds";

export interface Block {
  key: string;
  /** The block's markup with every chunk of rows in it empty (`qv-rows` with its line range). */
  html: string;
  /** The rows of each chunk in the block, in document order: the pane draws only those near the view. */
  rows: readonly string[];
}

const NO_ROWS: readonly string[] = [];

/** A block's markup with its chunks of rows filled in, as the list shows it once every chunk is drawn. */
export function blockHtml(block: Block): string {
  let k = 0;
  return block.html.replace(/(<div class="qv-rows"[^>]*>)(<\/div>)/g, (_, open: string, close: string) => open + block.rows[k++]! + close);
}

/** What the list reads of the selection. */
export interface ListSelection {
  readonly hasSelection: boolean;
  readonly selStart: number | null;
  readonly hiEff: number;
  readonly unending: boolean;
  readonly isEmpty: boolean;
  readonly startIso: string;
  readonly count: number;
  hintForLine(i: number): string | null;
}

export interface ListInput {
  lines: readonly TranscriptLine[];
  spanMap: readonly (Span | null)[];
  selection: ListSelection;
  /** The title the span in the making would get. */
  activeTitle: string;
  pending: readonly PendingMeeting[];
  openSpanId: string | null;
  expandedSpans: ReadonlySet<string>;
  expandedChatter: ReadonlySet<string>;
  joinTargets: JoinTargets;
  sessionsFor(spanId: string): readonly SessionSummaryEntry[];
  liveEdgeShown: boolean;
  /** The recorder records (the open-ended selection box then ends in the live edge row). */
  recording: boolean;
  /** The live edge row; in a box it has no Pause button and never the ad-hoc form. */
  liveEdge(inBox: boolean): string;
}

/** Lines rendered at the live edge of a run; the ones before fold into "earlier". */
export const LIVE_EDGE_LINES = 5;
/**
 * Line rows go into chunks (`qv-rows`) of at most this many, cut at multiples of it, so that the
 * pane draws only the chunks near the view of a long opened day, and a chunk's markup stays the
 * same while lines are added after it. Small, because the pane lays out one chunk drawn ahead
 * between two frames of a scroll: in WebKitGTK 64 rows took 10–16 ms of the 16.7 and made the
 * next frame late.
 */
export const ROWS_A_CHUNK = 16;
const QUIET_MS = 300_000;

interface LineMarkup {
  inner: string;
  index: number;
  inert: boolean;
  html: string;
}
const lineMarkup = new WeakMap<TranscriptLine, LineMarkup>();

/**
 * One line: a time chip, its text and its language; everything from outside escaped. The same
 * line at the same place gives the same string, so a render compares it with the last one at once.
 */
export function transcriptLineHtml(line: TranscriptLine, index: number, inert = false): string {
  let m = lineMarkup.get(line);
  if (m === undefined) {
    const lang = line.lang ? `<span class="qv-lang">${escapeHtml(line.lang)}</span>` : "";
    const inner =
      `<span class="qv-time-chip">${escapeHtml(formatTimeWithSeconds(line.t))}</span>` +
      `<span class="qv-text">${escapeHtml(line.text)}</span>${lang}`;
    m = { inner, index: -1, inert: false, html: "" };
    lineMarkup.set(line, m);
  }
  if (m.index !== index || m.inert !== inert || m.html === "") {
    m.index = index;
    m.inert = inert;
    m.html = `<div class="qv-line${inert ? " is-inert" : ""}" data-idx="${index}">${m.inner}</div>`;
  }
  return m.html;
}

/** "3 lines · 09:00:00 – 09:30:00": the count, the first time and, for several lines, the last. */
export function rangeMeta(lines: readonly TranscriptLine[], lo: number, hi: number): string {
  const count = hi - lo + 1;
  let text = `${translatePlural("transcript.lines", count)} · ${formatTimeWithSeconds(lines[lo]!.t)}`;
  if (count > 1) text += ` – ${formatTimeWithSeconds(lines[hi]!.t)}`;
  return text;
}

export function buildListBlocks(input: ListInput): Block[] {
  return new ListBuilder(input).build();
}

/** An empty chunk of the rows of lines lo..hi; the pane fills it when it comes near the view. */
const chunkHtml = (lo: number, hi: number, rows: number) => `<div class="qv-rows" data-rows="${rows}" data-lo="${lo}" data-hi="${hi}"></div>`;

class ListBuilder {
  private readonly out: Block[] = [];
  /** The chunk of rows being filled: its first and last line and its rows' markup. */
  private chunk: { first: number; last: number; html: string; rows: number } | null = null;
  private emitted = false;
  private readonly n: number;
  /** The selection's bounds, read once: the walk asks for them at every line. */
  private readonly lo: number;
  private readonly hi: number;

  constructor(private readonly input: ListInput) {
    this.n = input.lines.length;
    const sel = input.selection;
    this.lo = sel.hasSelection ? sel.selStart! : -1;
    this.hi = sel.hasSelection ? sel.hiEff : -2;
  }

  private selected(i: number): boolean {
    return i >= this.lo && i <= this.hi;
  }

  build(): Block[] {
    const { lines, spanMap, selection: sel, pending } = this.input;
    const n = this.n;
    if (n === 0) {
      if (sel.hasSelection && sel.unending) this.emitSelection();
      else if (pending.length > 0) this.pendingBox(pending[0]!, 0, -1);
      else if (this.input.liveEdgeShown) this.liveEdge();
      else this.push("empty", `<p class="qv-empty-day">${escapeHtml(translate("transcript.emptyDay"))}</p>`);
      return this.done();
    }
    let lastSpanLine = -1;
    for (let i = n - 1; i >= 0; i--) {
      if (spanMap[i]) {
        lastSpanLine = i;
        break;
      }
    }
    const pendingStarts = pending.map((m) => timeMs(m.ts_start));
    const earliestPending = pendingStarts.length > 0 ? Math.min(...pendingStarts) : Infinity;
    const isPending = (b: number) =>
      earliestPending !== Infinity && b > lastSpanLine && !this.selected(b) && earliestPending <= recordMs(lines[b]!);

    let f = 0;
    while (f < n) {
      const span = spanMap[f];
      if (!span && !isPending(f)) {
        let g = f;
        while (g + 1 < n && !spanMap[g + 1] && !isPending(g + 1)) g++;
        const before = this.emitted;
        this.run(f, g, g === n - 1 && this.input.liveEdgeShown);
        f = !before && this.emitted ? Math.max(g + 1, sel.hiEff + 1) : g + 1;
        continue;
      }
      if (this.selected(f) && !this.emitted) {
        this.emitSelection();
        f = sel.hiEff + 1;
        continue;
      }
      if (span) {
        let g = f;
        while (g + 1 < n && spanMap[g + 1] === span && !this.selected(g + 1)) g++;
        this.spanBox(span, f, g);
        f = g + 1;
        continue;
      }
      const at = recordMs(lines[f]!);
      const meeting = pending.find((_, k) => pendingStarts[k]! <= at)!;
      this.pendingBox(meeting, f, n - 1);
      return this.done();
    }
    if (pending.length > 0 && !sel.hasSelection && pendingStarts.every((s) => recordMs(lines[n - 1]!) < s)) {
      this.pendingBox(pending[0]!, 0, -1);
      return this.done();
    }
    if (this.input.liveEdgeShown && !(sel.hasSelection && sel.unending)) this.liveEdge();
    else if (sel.hasSelection && sel.unending && sel.isEmpty && !this.emitted) this.emitSelection();
    return this.done();
  }

  private done(): Block[] {
    this.closeChunk();
    return this.out;
  }

  private push(key: string, html: string, rows = NO_ROWS): void {
    this.closeChunk();
    this.out.push({ key, html, rows });
  }

  /** A row of line i (with what goes before it) into the open chunk, or a new one at a chunk's edge. */
  private row(i: number, html: string): void {
    if (this.chunk && i % ROWS_A_CHUNK === 0) this.closeChunk();
    this.chunk ??= { first: i, last: i, html: "", rows: 0 };
    this.chunk.html += html;
    this.chunk.last = i;
    this.chunk.rows += 1;
  }

  private closeChunk(): void {
    const chunk = this.chunk;
    if (!chunk) return;
    this.chunk = null;
    this.out.push({ key: `rows:${chunk.first}`, html: chunkHtml(chunk.first, chunk.last, chunk.rows), rows: [chunk.html] });
  }

  private liveEdge(): void {
    this.push("live", this.input.liveEdge(false));
  }

  private inert(i: number): boolean {
    return this.lo >= 0 && this.input.selection.hintForLine(i) === null;
  }

  /** The rows of a box, in chunks cut as the list's own: their empty chunks, their rows into `rows`. */
  private linesHtml(lo: number, hi: number, rows: string[]): string {
    let html = "";
    let chunk = "";
    let first = lo;
    for (let i = lo; i <= hi; i++) {
      chunk += transcriptLineHtml(this.input.lines[i]!, i, this.inert(i));
      if (i === hi || (i + 1) % ROWS_A_CHUNK === 0) {
        html += chunkHtml(first, i, i - first + 1);
        rows.push(chunk);
        chunk = "";
        first = i + 1;
      }
    }
    return html;
  }

  /** A chatter run; at the live edge its last lines stay in view and the rest folds as "earlier". */
  private run(lo: number, hi: number, atLiveEdge: boolean): void {
    const lines = this.input.lines;
    if (!atLiveEdge) {
      this.fold(runFold(lines, lo, hi), false);
      return;
    }
    const visible = Math.max(lo, hi - LIVE_EDGE_LINES + 1);
    if (visible > lo) this.fold(runFold(lines, lo, visible - 1), true);
    this.plainLines(visible, hi);
  }

  private fold(fold: ChatterFold, earlier: boolean): void {
    const sel = this.input.selection;
    const lo = sel.selStart ?? -1;
    const hiEff = sel.hiEff;
    if (sel.hasSelection && !this.emitted) {
      if (fold.lo >= lo && fold.hi <= hiEff) {
        this.emitSelection();
        return;
      }
      if (hiEff < fold.lo) this.emitSelection();
    }
    const open = this.input.expandedChatter.has(fold.key);
    const overlaps = sel.hasSelection && fold.lo <= hiEff && fold.hi >= lo;
    const count = fold.hi - fold.lo + 1;
    const label = earlier
      ? translatePlural("transcript.chatterEarlier", count)
      : rangeMeta(this.input.lines, fold.lo, fold.hi);
    const locked = open && overlaps ? ` disabled title="${escapeAttr(translate("transcript.chatterLocked"))}"` : "";
    this.push(
      `fold:${fold.key}`,
      `<button type="button" class="qv-chatter${open ? " is-expanded" : ""}" data-act="toggle-chatter"` +
        ` data-chatter-key="${escapeAttr(fold.key)}" data-lo="${fold.lo}" data-hi="${fold.hi}" data-depth="${fold.depth}"` +
        ` aria-expanded="${open}"${locked}><span class="qv-chatter-rule"></span>` +
        `<span class="qv-chatter-label">${escapeHtml(label)}${iconSvg("chevron-down", "qv-chatter-chevron")}</span>` +
        `<span class="qv-chatter-rule"></span></button>`,
    );
    if (!open) {
      if (sel.hasSelection && !this.emitted && fold.hi >= lo) this.emitSelection();
      return;
    }
    const lines = this.input.lines;
    if (fold.depth === 0 && foldsByHour(lines, fold.lo, fold.hi)) {
      for (const child of hourFolds(lines, fold.lo, fold.hi)) this.fold(child, false);
    } else {
      this.plainLines(fold.lo, fold.hi);
    }
  }

  /** Lines one by one; a selected line brings the selection box, a long gap a quiet row. */
  private plainLines(lo: number, hi: number): void {
    const lines = this.input.lines;
    let prev: number | null = null;
    for (let i = lo; i <= hi; i++) {
      if (this.selected(i)) {
        if (!this.emitted) this.emitSelection();
        prev = null;
        continue;
      }
      const at = recordMs(lines[i]!);
      let quiet = "";
      if (prev !== null && at - prev > QUIET_MS) {
        const min = Math.round((at - prev) / 60_000);
        quiet = `<div class="qv-quiet">${escapeHtml(translate("transcript.quiet", { min }))}</div>`;
      }
      prev = at;
      this.row(i, quiet + transcriptLineHtml(lines[i]!, i, this.inert(i)));
    }
  }

  private joinButton(act: "join-next" | "join-prev", span: Span): string {
    const next = act === "join-next";
    const label = translate(next ? "transcript.sel.startNext" : "transcript.sel.extendPrev", { name: span.title });
    return (
      `<button type="button" class="qv-join qv-join--${next ? "next" : "prev"}" data-act="${act}" title="${escapeAttr(label)}">` +
      `${iconSvg(next ? "arrow-down" : "arrow-up", "qv-join-ico")}<span class="qv-join-label">${escapeHtml(label)}</span></button>`
    );
  }

  private emitSelection(): void {
    this.emitted = true;
    const { selection: sel, joinTargets } = this.input;
    const meta = sel.unending
      ? translate("transcript.meta.openEnded", { time: formatTimeWithSeconds(sel.startIso) })
      : rangeMeta(this.input.lines, sel.selStart!, sel.hiEff);
    let html = `<div class="qv-sel-box${sel.unending ? " is-unending" : ""}">`;
    if (joinTargets.next) html += this.joinButton("join-next", joinTargets.next);
    html +=
      `<div class="qv-box-head"><qv-title-pill label="${escapeAttr(this.input.activeTitle)}"></qv-title-pill>` +
      `<span class="qv-box-meta">${escapeHtml(meta)}</span></div>`;
    const rows: string[] = [];
    if (!sel.isEmpty) html += this.linesHtml(sel.selStart!, sel.hiEff, rows);
    if (joinTargets.prev) html += this.joinButton("join-prev", joinTargets.prev);
    if (this.input.recording && sel.unending) html += this.input.liveEdge(true);
    this.push("sel", `${html}</div>`, rows);
  }

  private spanBox(span: Span, lo: number, hi: number): void {
    const isOpen = span.id === this.input.openSpanId;
    const expanded = !isOpen && this.input.expandedSpans.has(span.id);
    const cls = `qv-span-box${isOpen ? " qv-span-box--open" : expanded ? " is-expanded" : ""}`;
    let html =
      `<div class="${cls}" data-span-id="${escapeAttr(span.id)}"><div class="qv-box-head">` +
      `<qv-title-pill label="${escapeAttr(span.title)}"></qv-title-pill>` +
      `<span class="qv-box-meta">${escapeHtml(rangeMeta(this.input.lines, lo, hi))}</span>`;
    if (!isOpen) {
      const toggle = translate(expanded ? "transcript.spanCollapse" : "transcript.spanEdit");
      html +=
        `<span class="qv-box-actions">` +
        `<qv-button variant="ghost" size="small" label="${escapeAttr(toggle)}" data-act="toggle-span" aria-expanded="${expanded}"></qv-button>` +
        `<qv-button variant="ghost" size="small" label="${escapeAttr(translate("transcript.spanOpen"))}" data-act="open-span"></qv-button>` +
        `</span>`;
    }
    html += "</div>";
    const sessions = this.input.sessionsFor(span.id);
    if (sessions.length > 0) {
      const reveal = escapeAttr(translate("agents.outputs.reveal"));
      html += '<div class="qv-span-sessions">';
      for (const s of sessions) {
        const busy = s.status === "running" || s.status === "starting";
        html +=
          `<div class="qv-session-card"><button type="button" class="qv-session-open" data-act="open-session" data-session-id="${escapeAttr(s.id)}">` +
          `${busy ? '<span class="qv-chip-dot"></span>' : ""}${escapeHtml(s.name || translate("spanPanel.sessionUnnamed"))}</button>` +
          s.outputs.slice(0, MAX_LISTED_PATHS).map((p) => `<qv-file-chip path="${escapeAttr(p)}" reveal-label="${reveal}"></qv-file-chip>`).join("") +
          (s.outputs.length > MAX_LISTED_PATHS
            ? `<span class="qv-session-more">${escapeHtml(translatePlural("agents.outputs.more", s.outputs.length - MAX_LISTED_PATHS))}</span>`
            : "") +
          "</div>";
      }
      html += "</div>";
    }
    const rows: string[] = [];
    if (expanded) html += this.linesHtml(lo, hi, rows);
    this.push(`span:${span.id}:${lo}`, `${html}</div>`, rows);
  }

  private pendingBox(meeting: PendingMeeting, lo: number, hi: number): void {
    let html =
      `<div class="qv-span-box qv-span-box--pending" data-event-id="${escapeAttr(meeting.event_id)}"><div class="qv-box-head">` +
      `<qv-title-pill label="${escapeAttr(meeting.title)}"></qv-title-pill>` +
      `<span class="qv-box-meta">${escapeHtml(translate("span.pending.live"))}</span></div>`;
    const rows: string[] = [];
    if (hi >= lo) html += this.linesHtml(lo, hi, rows);
    if (this.input.liveEdgeShown) html += this.input.liveEdge(true);
    this.push(`pending:${meeting.event_id}`, `${html}</div>`, rows);
  }
}
