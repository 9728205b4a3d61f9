// qv-transcript-pane: the shown day's lines with spans as boxes, chatter folded, the live edge,
// line selection by pointer, the action bar, the jump to live and the viewport report.

import { rebuildKeepingFocus } from "../../elements/keep_focus";
import { levelToMeter, recordMs, startOfDay, timeMs } from "../../core/helpers";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { ViewElement } from "../../elements/view_element";
import { formatTimeWithSeconds, translate, translatePlural } from "../../i18n/format";
import type { LineHint } from "../../models/selection_model";
import { confirmDialog } from "../../widgets/confirm_dialog";
import { MenuKeys } from "../../widgets/menu_keys";
import { foldKeyMs } from "./folds";
import { buildListBlocks, type Block } from "./list_blocks";
import { liveChipLabel, liveEdgeHtml, WAVE_BARS, WAVE_TICK_MS, waveHeights } from "./live_edge";
import type { TranscriptPaneViewModel } from "./transcript_pane_view_model";

/** Within this many px of the bottom the list follows new lines. */
export const FOLLOW_SLACK_PX = 10;
/** The height of a one-line row, for chunks never drawn. */
const ROW_PX = 27;
/** How many views' height above and below the view the chunks of rows are drawn ahead. */
const DRAW_VIEWS = 1;
/** Beyond how many views' height above and below the view a drawn chunk is emptied again. */
const KEEP_VIEWS = 2;
/** How many chunks a text selection draws a task; a copy draws the rest at once. */
const HELD_A_TASK = 32;
const DAY_MS = 86_400_000;
/** How long a smooth scroll of the list to a time may take. */
const SMOOTH_MS = 800;

interface Placed extends Block {
  node: Element;
}

/**
 * A chunk of line rows (`qv-rows`): drawn, it holds its rows; else it is an empty box of the
 * height they had when last drawn (or would have, one line each).
 */
interface Chunk {
  el: HTMLElement;
  rows: string;
  /** Its first and last line. */
  lo: number;
  hi: number;
  drawn: boolean;
}

const HINT_KEYS: Record<LineHint, string> = {
  clickToStart: "transcript.hint.clickToStart",
  endHere: "transcript.hint.endHere",
  extendToHere: "transcript.hint.extendToHere",
  startFromHere: "transcript.hint.startFromHere",
  shrinkToHere: "transcript.hint.shrinkToHere",
  followLive: "transcript.hint.followLive",
  startOpenEnded: "transcript.hint.startOpenEnded",
};

/** What tells the pause menu's items apart across a redraw. */
const menuItemKey = (item: Element) => `${item.getAttribute("data-act")}:${item.getAttribute("data-minutes") ?? ""}`;

const PAUSE_ACTS = new Set(["pause-menu", "pause", "pause-until-next-meeting", "pause-until-tomorrow"]);

/** The index of the offset nearest to y in ascending offsets; the earlier one wins a tie. */
export function nearestIndex(offsets: (i: number) => number, count: number, y: number): number {
  const lo = firstWhere(count, (i) => offsets(i) >= y);
  if (lo >= count) return count - 1;
  if (lo === 0) return 0;
  return y - offsets(lo - 1) <= offsets(lo) - y ? lo - 1 : lo;
}

export class QvTranscriptPane extends ViewElement<TranscriptPaneViewModel> {
  static override viewModelKey = "TranscriptPaneViewModel";

  readonly expandedSpans = new Set<string>();
  readonly expandedChatter = new Set<string>();
  autoScroll = true;
  newCount = 0;
  pauseMenuOpen = false;
  waveHistory: number[] = new Array<number>(WAVE_BARS).fill(0);
  wavePeak = 0;
  private waveTimer: ReturnType<typeof setInterval> | null = null;

  private list!: HTMLElement;
  private actionBar!: HTMLElement;
  private jump!: HTMLButtonElement;
  private placed: Placed[] = [];
  /** The placed blocks that can hold the live edge row: itself, the selection box, a pending box. */
  private liveBlocks: Element[] = [];
  /** Each chunk element's rows and state, kept with the element across renders. */
  private readonly chunkOf = new WeakMap<Element, Chunk>();
  /** The chunks in list order; found again after each render when first needed. */
  private chunkCache: Chunk[] | null = null;
  /** The chunks that hold their rows. */
  private drawn = new Set<Chunk>();
  /**
   * The lines of the chunks the page's text selection touches, from the chunk of its start to
   * that of its end: drawn and kept drawn while it lasts, so that it stays whole and copies whole.
   */
  private held: { lo: number; hi: number } | null = null;
  private hint: Element | null = null;
  /** The task that draws or empties the next chunks around the view, and the frame it waits for. */
  private windowTimer: ReturnType<typeof setTimeout> | null = null;
  private windowFrame: number | null = null;
  /** Until when (performance.now()) a smooth scroll to a time may still be moving the list. */
  private smoothUntil = 0;
  private built = false;
  private readonly menuKeys = new MenuKeys({
    items: () => [...this.list.querySelectorAll<HTMLElement>(".qv-pause-menu .qv-popover-item:not([disabled])")],
    choose: (item) => item.click(),
    escape: () => this.closePauseMenu(true),
  });

  override connectedCallback(): void {
    this.build();
    super.connectedCallback();
  }

  override disconnectedCallback(): void {
    super.disconnectedCallback();
    document.removeEventListener("pointerdown", this.onOutsidePress, true);
    if (this.windowTimer !== null) clearTimeout(this.windowTimer);
    if (this.windowFrame !== null) cancelAnimationFrame(this.windowFrame);
    this.windowTimer = this.windowFrame = null;
  }

  private build(): void {
    if (this.built) return;
    this.built = true;
    this.innerHTML =
      '<div class="qv-transcript-list" data-field="list"></div>' +
      '<div class="qv-transcript-actionbar qv-on-dark" data-field="actionbar" hidden></div>' +
      `<button type="button" class="qv-jump-live qv-btn" data-field="jump" hidden>` +
      `<span aria-hidden="true">↓</span><span class="qv-jump-label">${escapeHtml(translate("transcript.jumpToLive"))}</span>` +
      '<span class="qv-jump-badge" hidden></span></button>' +
      `<div class="qv-consent-strip">${iconSvg("info", "qv-consent-ico")}` +
      `<span>${escapeHtml(translate("transcript.consent.notice"))}</span>` +
      `<button type="button" class="qv-link-btn" data-act="consent-help">${escapeHtml(translate("transcript.consent.learnMore"))}</button></div>`;
    this.list = this.querySelector('[data-field="list"]')!;
    this.actionBar = this.querySelector('[data-field="actionbar"]')!;
    this.jump = this.querySelector('[data-field="jump"]')!;
    this.list.addEventListener("click", (e) => this.onListClick(e));
    this.list.addEventListener("pointermove", (e) => this.onPointerMove(e));
    this.list.addEventListener("pointerleave", () => this.removeHint());
    this.list.addEventListener("scroll", () => this.onScroll(), { passive: true });
    this.list.addEventListener("keydown", (e) => {
      if (this.pauseMenuOpen && (e.target as Element).closest(".qv-pause-menu")) this.menuKeys.onKey(e);
    });
    this.actionBar.addEventListener("click", (e) => this.onActionBarClick(e));
    this.jump.addEventListener("click", () => {
      this.autoScroll = true;
      this.scrollToEnd();
    });
    this.querySelector('[data-act="consent-help"]')!.addEventListener("click", () => void this.viewModel.openConsentHelp());
  }

  observe(): void {
    const vm = this.viewModel;
    this.stream(vm.onAudioLevel, (payload) => {
      this.wavePeak = Math.max(this.wavePeak, levelToMeter(payload?.level));
      this.waveTicks(true);
    });
    const onVisibility = () => this.waveTicks(!document.hidden);
    document.addEventListener("visibilitychange", onVisibility);
    this.waveTicks(true);
    this.own(() => {
      document.removeEventListener("visibilitychange", onVisibility);
      this.waveTicks(false);
    });
    this.auto(() => this.render());
    const onSelection = () => this.holdSelection();
    // The browser copies the selection from the document once the event is handled.
    const onCopy = () => {
      if (this.held !== null) this.drawWindow(false, undefined, true);
    };
    document.addEventListener("selectionchange", onSelection);
    document.addEventListener("copy", onCopy);
    this.own(() => {
      document.removeEventListener("selectionchange", onSelection);
      document.removeEventListener("copy", onCopy);
    });
    // A list shown again, or of another width (its rows wrap anew), draws what now is in view.
    if (typeof ResizeObserver === "function") {
      const resized = new ResizeObserver(() => this.drawWindow(false));
      resized.observe(this.list);
      this.own(() => resized.disconnect());
    }
    this.on(vm.linesChanged, (change) => this.onLinesChanged(change));
    this.on(vm.scrollToTime, (time) => this.scrollToTime(time));
    this.on(vm.focusSpan, (id) => {
      const box = [...this.list.querySelectorAll<HTMLElement>(".qv-span-box[data-span-id]")].find((b) => b.dataset.spanId === id);
      box?.querySelector<HTMLElement>('button[data-act="open-span"]')?.focus();
    });
  }

  // ---- rendering ----

  get liveEdgeShown(): boolean {
    const vm = this.viewModel;
    return vm.live && (vm.recording || vm.suspended !== null);
  }

  render(): void {
    if (!this.hasViewModel) return;
    const vm = this.viewModel;
    // One plain copy per render: reading a long observable array slot by slot costs far more.
    const lines = vm.lines.slice();
    const sel = vm.selection;
    const active = vm.active;
    const capture = vm.capture.state;
    const menuOpen = this.pauseMenuOpen;
    const nextEventStart = vm.nextEventStart;
    const blocks = buildListBlocks({
      lines,
      spanMap: vm.spanMap,
      selection: sel,
      activeTitle: active?.title ?? "",
      pending: vm.pending,
      openSpanId: vm.openSpanId,
      expandedSpans: this.expandedSpans,
      expandedChatter: this.expandedChatter,
      joinTargets: vm.joinTargets,
      sessionsFor: (id) => vm.sessionsFor(id),
      liveEdgeShown: this.liveEdgeShown,
      recording: vm.recording,
      liveEdge: (inBox) =>
        // The chip's time is set on the drawn row, so a live line leaves the row's markup as it was.
        liveEdgeHtml({ capture, liveLabel: "", inBox, pauseMenuOpen: menuOpen && !inBox, nextEventStart }),
    });
    // A menu drawn anew (its next-meeting item, say) takes the keyboard's place along.
    const focused = document.activeElement;
    const menuFocus = menuOpen && focused?.closest(".qv-pause-menu") ? menuItemKey(focused) : null;
    this.removeHint();
    this.place(blocks);
    this.chunkCache = null;
    this.drawWindow(false);
    if (menuFocus !== null && !this.list.contains(document.activeElement)) {
      const items = this.list.querySelectorAll<HTMLElement>(".qv-pause-menu .qv-popover-item");
      [...items].find((item) => menuItemKey(item) === menuFocus)?.focus();
    }
    const label = liveChipLabel(lines.length > 0 ? lines[lines.length - 1]!.t : null, Date.now());
    for (const chip of this.liveParts("qv-time-chip[live]")) chip.setAttribute("label", label);
    this.paintWave();
    this.placePauseMenu();
    this.renderActionBar();
    this.updateJump();
  }

  /**
   * Puts the blocks into the list, keeping every node whose markup did not change. While the keys
   * run as before, a changed block is swapped in its place (a live line changes a fold's count and
   * adds a row or two); from the first other key on, nodes are found again by key.
   */
  private place(blocks: Block[]): void {
    const placed = this.placed;
    const next: Placed[] = [];
    const fresh: Placed[] = [];
    const swapped: { old: Element; block: Placed }[] = [];
    let same = 0;
    for (; same < blocks.length && same < placed.length && placed[same]!.key === blocks[same]!.key; same++) {
      const prev = placed[same]!;
      if (sameBlock(prev, blocks[same]!)) {
        next.push(prev);
        continue;
      }
      const block = blocks[same] as Placed;
      fresh.push(block);
      swapped.push({ old: prev.node, block });
      next.push(block);
    }
    const old = new Map<string, Placed>();
    for (let i = same; i < placed.length; i++) old.set(placed[i]!.key, placed[i]!);
    const tail: Placed[] = [];
    for (let i = same; i < blocks.length; i++) {
      const b = blocks[i]!;
      const prev = old.get(b.key);
      if (prev && sameBlock(prev, b)) {
        tail.push(prev);
        old.delete(b.key);
      } else {
        tail.push(b as Placed);
        fresh.push(b as Placed);
      }
    }
    if (fresh.length > 0) {
      // A chunk drawn anew with the same rows (a selection marks every row, say) keeps the
      // height it had, so that nothing moves before the view draws it again.
      const heights = new Map<number, { rows: string; height: number }>();
      for (const node of [...swapped.map((s) => s.old), ...[...old.values()].map((p) => p.node)]) {
        for (const el of chunkElements(node)) {
          const chunk = this.chunkOf.get(el);
          if (chunk) heights.set(chunk.lo, { rows: el.dataset.rows!, height: el.offsetHeight });
        }
      }
      const holder = document.createElement("div");
      holder.innerHTML = fresh.map((b) => b.html).join("");
      const nodes = [...holder.children];
      fresh.forEach((b, i) => {
        const node = (b.node = nodes[i]!);
        chunkElements(node).forEach((el, k) => {
          const lo = Number(el.dataset.lo);
          const rows = el.dataset.rows!;
          const prior = heights.get(lo);
          el.style.height = `${prior?.rows === rows && prior.height > 0 ? prior.height : Number(rows) * ROW_PX}px`;
          this.chunkOf.set(el, { el, rows: b.rows[k] ?? "", lo, hi: Number(el.dataset.hi), drawn: false });
        });
      });
    }
    for (const { old: node, block } of swapped) node.replaceWith(block.node);
    for (const gone of old.values()) gone.node.remove();
    let cursor: ChildNode | null = same > 0 ? next[same - 1]!.node.nextSibling : this.list.firstChild;
    for (const b of tail) {
      if (b.node === cursor) cursor = cursor.nextSibling;
      else this.list.insertBefore(b.node, cursor);
    }
    while (cursor) {
      const after: ChildNode | null = cursor.nextSibling;
      cursor.remove();
      cursor = after;
    }
    this.placed = next.concat(tail);
    this.liveBlocks = this.placed
      .filter((p) => p.key === "live" || p.key === "sel" || p.key.startsWith("pending:"))
      .map((p) => p.node);
  }

  private renderActionBar(): void {
    const vm = this.viewModel;
    const active = vm.active;
    this.list.classList.toggle("is-selecting", active !== null);
    if (!active) {
      this.actionBar.hidden = true;
      this.actionBar.innerHTML = "";
      return;
    }
    const lines = translatePlural("transcript.lines", active.count);
    let sub: string;
    let buttons: string;
    const button = (label: string, act: string, variant: string, disabled = false) =>
      `<qv-button variant="${variant}" size="small" label="${escapeAttr(translate(label))}" data-act="${act}"${disabled ? " disabled" : ""}></qv-button>`;
    if (active.unending) {
      sub = translate("transcript.ab.followsLive", { time: formatTimeWithSeconds(active.startIso), lines });
      buttons =
        button("transcript.ab.endNow", "endnow", "ghost") +
        button("transcript.ab.endAndSave", "save", "primary") +
        button("transcript.ab.discard", "discard", "ghost");
    } else {
      sub = `${lines} · ${formatTimeWithSeconds(active.startIso)}`;
      if (active.count > 1) sub += ` – ${formatTimeWithSeconds(active.endIso)}`;
      buttons =
        button("transcript.ab.purge", "purge", "danger") +
        button("transcript.ab.followLive", "unending", "ghost", !active.canFollowLive) +
        button("transcript.ab.save", "save", "primary") +
        button("transcript.ab.discard", "discard", "ghost");
    }
    this.actionBar.innerHTML =
      `<div class="qv-ab-text"><div class="qv-ab-title">${escapeHtml(active.title)}</div>` +
      `<div class="qv-ab-sub">${escapeHtml(sub)}</div></div><div class="qv-ab-buttons">${buttons}</div>`;
    this.actionBar.hidden = false;
  }

  /** Writes only what changed: it runs on every scroll, and a write there costs the frame a style pass. */
  private updateJump(): void {
    const vm = this.viewModel;
    const hide = !vm.live || this.autoScroll || vm.lines.length === 0 || vm.selection.hasSelection;
    if (this.jump.hidden !== hide) this.jump.hidden = hide;
    // The list ends above the button, so that it covers nothing the list shows.
    if (this.list.classList.contains("has-jump") === hide) this.list.classList.toggle("has-jump", !hide);
    const badge = this.jump.querySelector<HTMLElement>(".qv-jump-badge")!;
    const text = this.newCount > 0 ? translate("transcript.newCount", { count: this.newCount }) : "";
    if (badge.textContent !== text) badge.textContent = text;
    if (badge.hidden !== (this.newCount === 0)) badge.hidden = this.newCount === 0;
    if (this.actionBar.classList.contains("is-raised") === hide) this.actionBar.classList.toggle("is-raised", !hide);
  }

  private placePauseMenu(): void {
    const menu = this.list.querySelector<HTMLElement>(".qv-pause-menu");
    if (!menu) return;
    if (menu.getBoundingClientRect().top < this.list.getBoundingClientRect().top) menu.classList.add("is-below");
  }

  // ---- the wave ----

  private tickWave(): void {
    const history = [...this.waveHistory.slice(1), this.wavePeak];
    this.wavePeak = 0;
    // Silence keeps the bars where they are: nothing to draw, and no tick until a level comes.
    if (history.every((v, i) => v === this.waveHistory[i]) && this.waveLive) {
      if (history.every((v) => v === 0)) this.waveTicks(false);
      return;
    }
    this.waveHistory = history;
    this.paintWave();
  }

  /** The chunks of line rows in list order: chunks of their own and those inside boxes. */
  private get chunks(): Chunk[] {
    if (this.chunkCache) return this.chunkCache;
    const chunks: Chunk[] = [];
    for (const p of this.placed) {
      for (const el of chunkElements(p.node)) chunks.push(this.chunkOf.get(el)!);
    }
    for (const c of this.drawn) if (!c.el.isConnected) this.drawn.delete(c);
    return (this.chunkCache = chunks);
  }

  /**
   * The line nearest to y (px below the list's top) by the offsets of the rows drawn there, the
   * first of equals; within a chunk not drawn, the line at that share of its height. Only the
   * chunk that holds y and the next are read, so a scroll measures a few rows, never the day.
   */
  private lineAt(y: number, top: (el: Element) => number): number | null {
    const chunks = this.chunks;
    const lo = firstWhere(chunks.length, (i) => top(chunks[i]!.el) > y);
    // Chunk lo - 1 starts at or before y; the next chunk's first row can be nearer.
    const at: { y: number; line: number }[] = [];
    const holder = chunks[lo - 1];
    if (holder) {
      if (holder.drawn) {
        for (const row of holder.el.querySelectorAll<HTMLElement>(".qv-line[data-idx]")) at.push({ y: top(row), line: Number(row.dataset.idx) });
      } else {
        const from = top(holder.el);
        const share = Math.min(1, (y - from) / Math.max(1, holder.el.offsetHeight));
        at.push({ y, line: holder.lo + Math.round(share * (holder.hi - holder.lo)) });
      }
    }
    const next = chunks[lo];
    if (next) at.push({ y: top(next.el), line: next.lo });
    if (at.length === 0) return null;
    return at[nearestIndex((i) => at[i]!.y, at.length, y)]!.line;
  }

  /** Parts of the live edge row, alone or inside a selection or pending box. */
  private liveParts(selector: string): Element[] {
    const out: Element[] = [];
    for (const node of this.liveBlocks) out.push(...node.querySelectorAll(selector));
    return out;
  }

  /**
   * The wave's tick runs while there is something to draw in a window someone sees: a level starts
   * it, a flat silence and a hidden page stop it.
   */
  private waveTicks(on: boolean): void {
    if (on && !document.hidden && this.waveTimer === null) {
      this.waveTimer = setInterval(() => this.tickWave(), WAVE_TICK_MS);
    } else if (!on && this.waveTimer !== null) {
      clearInterval(this.waveTimer);
      this.waveTimer = null;
    }
  }

  /** Whether every wave in the list is drawn from the history (a render may bring a new one). */
  private get waveLive(): boolean {
    return this.liveParts(".qv-listening-wave:not(.is-live)").length === 0;
  }

  private paintWave(): void {
    const heights = waveHeights(this.waveHistory);
    for (const wave of this.liveParts(".qv-listening-wave")) {
      wave.classList.add("is-live");
      wave.querySelectorAll<HTMLElement>("i").forEach((bar, i) => (bar.style.height = heights[i] ?? ""));
    }
  }

  // ---- following the live end ----

  private onLinesChanged(change: "load" | "append" | "update"): void {
    if (change === "load") {
      this.closeAllFolds();
      this.autoScroll = true;
      this.render();
      this.scrollToEnd();
      this.reportViewport();
      return;
    }
    if (this.autoScroll) {
      this.scrollToEnd();
      return;
    }
    if (change === "append") {
      this.newCount += 1;
      this.updateJump();
    }
  }

  scrollToEnd(): void {
    this.list.scrollTop = this.list.scrollHeight;
    this.newCount = 0;
    this.drawWindow(false);
    this.updateJump();
  }

  private onScroll(): void {
    const l = this.list;
    this.autoScroll = l.scrollHeight - l.scrollTop - l.clientHeight < FOLLOW_SLACK_PX;
    if (this.autoScroll) this.newCount = 0;
    // The rows the view shows are drawn first, so the report reads them; the jump button is
    // written last, so the frame lays the list out once more at most.
    this.drawWindow(false);
    this.reportViewport();
    this.updateJump();
  }

  /**
   * Runs `drawWindow(true)` in a task of its own: after `delay` ms, else right after the next
   * frame, so that what it lays out never delays a frame of a scroll and at most one task's work
   * lands between two frames.
   */
  private scheduleWindow(delay = 0): void {
    if (this.windowTimer !== null || this.windowFrame !== null) return;
    const run = () => {
      this.windowTimer = null;
      if (this.isConnected) this.drawWindow(true);
    };
    if (delay > 0) this.windowTimer = setTimeout(run, delay);
    else {
      this.windowFrame = requestAnimationFrame(() => {
        this.windowFrame = null;
        this.windowTimer = setTimeout(run);
      });
    }
  }

  /**
   * Keeps rows only in the chunks near the view. At once, the chunks the view shows; in a task of
   * its own after a frame (`inTask`), the nearest chunk within a view's height of it, and every
   * chunk more than two views away is emptied, keeping its height. Filling a chunk inside a frame
   * costs the frame its layout (WebKitGTK draws without a compositor); after it, none. `anchor`
   * stays where it is on the screen (default: the rows in view already drawn), unless the list
   * follows the live end. The chunks a text selection touches are drawn however far, a few a call
   * (`allHeld`: every one), and never emptied.
   */
  private drawWindow(inTask: boolean, anchor?: Element, allHeld = false): void {
    const l = this.list;
    const view = l.clientHeight;
    const chunks = this.chunks;
    if (view === 0 || chunks.length === 0) return;
    // A scroll of the list's own to a time is under way: moving the view now would end it.
    const wait = this.smoothUntil - performance.now();
    if (inTask && wait > 0) {
      this.scheduleWindow(wait);
      return;
    }
    const base = l.getBoundingClientRect().top - l.scrollTop;
    const top = l.scrollTop;
    const bottom = top + view;
    const box = (c: Chunk) => {
      const r = c.el.getBoundingClientRect();
      return { from: r.top - base, to: r.bottom - base };
    };
    const lo = firstWhere(chunks.length, (i) => box(chunks[i]!).to > top - view * DRAW_VIEWS);
    const shown: Chunk[] = [];
    const near: { chunk: Chunk; gap: number }[] = [];
    // What stays put: the first drawn chunk the view shows, the rows the user sees; else the first
    // chunk reaching into the view.
    let first: Chunk | null = null;
    let seen: Chunk | null = null;
    for (let i = lo; i < chunks.length; i++) {
      const c = chunks[i]!;
      const b = box(c);
      if (b.from >= bottom + view * DRAW_VIEWS) break;
      if (first === null && b.to > top) first = c;
      if (c.drawn) {
        if (seen === null && b.to > top && b.from < bottom) seen = c;
        continue;
      }
      if (b.to > top && b.from < bottom) shown.push(c);
      else near.push({ chunk: c, gap: b.to <= top ? top - b.to : b.from - bottom });
    }
    const held = this.held;
    const isHeld = (c: Chunk) => held !== null && c.lo >= held.lo && c.hi <= held.hi;
    const far: { chunk: Chunk; height: number }[] = [];
    if (inTask) {
      for (const c of this.drawn) {
        if (isHeld(c)) continue;
        const b = box(c);
        if (b.to < top - view * KEEP_VIEWS || b.from > bottom + view * KEEP_VIEWS) far.push({ chunk: c, height: b.to - b.from });
      }
    }
    near.sort((a, b) => a.gap - b.gap);
    const fill = inTask && shown.length === 0 ? near.splice(0, 1).map((n) => n.chunk) : shown;
    let heldLeft = false;
    if (held !== null) {
      // A whole day selected is drawn over a few tasks, the page answering in between.
      let budget = allHeld ? Infinity : HELD_A_TASK;
      for (let i = firstWhere(chunks.length, (k) => chunks[k]!.lo >= held.lo); i < chunks.length && chunks[i]!.hi <= held.hi; i++) {
        const c = chunks[i]!;
        if (c.drawn || fill.includes(c)) continue;
        if (budget-- <= 0) {
          heldLeft = true;
          break;
        }
        fill.push(c);
      }
    }
    if (fill.length > 0 || far.length > 0) {
      this.keepingView(anchor ?? (seen ?? first)?.el ?? this.blockAt(top), () => {
        for (const { chunk, height } of far) this.empty(chunk, height);
        for (const c of fill) this.fill(c);
      });
    }
    if (heldLeft || near.length > 0 || (!inTask && this.drawn.size > 0)) this.scheduleWindow();
  }

  /**
   * Follows the page's text selection: the chunks it touches are drawn from now on, a few a task;
   * once it ends or leaves the list, the chunks far from the view are emptied in the next task.
   */
  private holdSelection(): void {
    const sel = document.getSelection();
    const range = sel !== null && sel.rangeCount > 0 && !sel.isCollapsed ? sel.getRangeAt(0) : null;
    const held = range !== null && range.intersectsNode(this.list) ? this.touchedBy(range) : null;
    const was = this.held;
    if (held?.lo === was?.lo && held?.hi === was?.hi) return;
    this.held = held;
    if (held !== null && (was === null || held.lo < was.lo || held.hi > was.hi)) this.drawWindow(false);
    else this.scheduleWindow();
  }

  /** The first and last line of the chunks a range touches, found by halving: a few reads a change. */
  private touchedBy(range: Range): { lo: number; hi: number } | null {
    const chunks = this.chunks;
    // The first chunk not wholly before the range, and the first wholly after it.
    const a = firstWhere(chunks.length, (i) => range.comparePoint(chunks[i]!.el, chunks[i]!.el.childNodes.length) >= 0);
    const c = a + firstWhere(chunks.length - a, (k) => range.comparePoint(chunks[a + k]!.el, 0) > 0);
    return a < c ? { lo: chunks[a]!.lo, hi: chunks[c - 1]!.hi } : null;
  }

  /** The first block of the list reaching below y (px below the list's top). */
  private blockAt(y: number): Element | null {
    const base = this.list.getBoundingClientRect().top - this.list.scrollTop;
    return this.placed.find((p) => p.node.getBoundingClientRect().bottom - base > y)?.node ?? null;
  }

  private fill(c: Chunk): void {
    c.el.innerHTML = c.rows;
    c.el.style.height = "";
    c.drawn = true;
    this.drawn.add(c);
  }

  private empty(c: Chunk, height: number): void {
    if (this.hint && c.el.contains(this.hint)) this.removeHint();
    c.el.style.height = `${height}px`;
    c.el.textContent = "";
    c.drawn = false;
    this.drawn.delete(c);
  }

  /**
   * Runs a change of chunks above or below the view and scrolls by what it moved the anchor, so
   * the rows in view stay put; a list scrolled to its end stays at its end.
   */
  private keepingView(anchor: Element | null, change: () => void): void {
    const l = this.list;
    if (l.scrollHeight - l.scrollTop - l.clientHeight < FOLLOW_SLACK_PX) {
      change();
      l.scrollTop = l.scrollHeight;
      return;
    }
    const before = anchor?.getBoundingClientRect().top ?? 0;
    change();
    const moved = (anchor?.getBoundingClientRect().top ?? 0) - before;
    if (moved !== 0) l.scrollTop += moved;
  }

  private reportViewport(): void {
    const vm = this.viewModel;
    const lines = vm.lines;
    if (lines.length === 0) {
      // No line shows (an empty day, or one closed fold): the minimap marks no part of the day.
      vm.setViewport(0, 0);
      return;
    }
    const dayStart = startOfDay(recordMs(lines[0]!));
    const listTop = this.list.getBoundingClientRect().top - this.list.scrollTop;
    const offset = (el: Element) => el.getBoundingClientRect().top - listTop;
    const top = this.list.scrollTop;
    const a = this.lineAt(top, offset);
    const b = this.lineAt(top + this.list.clientHeight, offset);
    if (a === null || b === null) {
      vm.setViewport(0, 0);
      return;
    }
    const fraction = (i: number) => {
      const line = lines[i];
      return line ? (recordMs(line) - dayStart) / DAY_MS : 0;
    };
    vm.setViewport(fraction(a), fraction(b));
  }

  /**
   * Centres the line nearest the time, else its span's box, else the last fold row holding it:
   * smoothly within the rows drawn around the view (no chunk is drawn or emptied meanwhile), at
   * once further away, where the chunks between were never drawn and would change height under
   * a smooth scroll.
   */
  scrollToTime(time: string): void {
    const lines = this.viewModel.lines;
    if (lines.length === 0) return;
    const at = timeMs(time);
    const i = nearestIndex((k) => recordMs(lines[k]!), lines.length, at);
    const chunk = this.chunks.find((c) => c.lo <= i && i <= c.hi);
    if (chunk && !chunk.drawn) this.fill(chunk);
    let target: HTMLElement | null = this.list.querySelector(`.qv-line[data-idx="${i}"]`);
    const span = this.viewModel.spanMap[i];
    if (!target && span) {
      target = [...this.list.querySelectorAll<HTMLElement>("[data-span-id]")].find((b) => b.dataset.spanId === span.id) ?? null;
    }
    if (!target) {
      for (const row of this.list.querySelectorAll<HTMLElement>(".qv-chatter")) {
        if (Number(row.dataset.lo) <= i && i <= Number(row.dataset.hi)) target = row;
      }
    }
    if (!target) return;
    const l = this.list;
    const listRect = l.getBoundingClientRect();
    const rect = target.getBoundingClientRect();
    const top = Math.max(0, rect.top - listRect.top + l.scrollTop - (l.clientHeight - rect.height) / 2);
    if (Math.abs(top - l.scrollTop) <= l.clientHeight * DRAW_VIEWS) {
      this.smoothUntil = performance.now() + SMOOTH_MS;
      l.scrollTo({ top, behavior: "smooth" });
      return;
    }
    l.scrollTop = top;
    this.drawWindow(false, target);
  }

  // ---- hints ----

  private removeHint(): void {
    this.hint?.parentElement?.classList.remove("has-hint");
    this.hint?.remove();
    this.hint = null;
  }

  private hintFor(row: HTMLElement): { label: string; interactive: boolean } | null {
    const vm = this.viewModel;
    const sel = vm.selection;
    if (row.matches(".qv-listening-line")) {
      if (row.classList.contains("is-stopped")) return null;
      const h = sel.hintForListening();
      return h ? { label: translate(HINT_KEYS[h]), interactive: false } : null;
    }
    const i = Number(row.dataset.idx);
    const box = row.closest<HTMLElement>(".qv-span-box:not(.qv-span-box--pending)");
    if (box && !sel.hasSelection) {
      const span = vm.spanMap[i];
      const next = vm.spanMap[i + 1];
      if (!span || span.open || next !== span) return null;
      return { label: translate("transcript.hint.shrinkToHere"), interactive: true };
    }
    const h = sel.hintForLine(i);
    return h ? { label: translate(HINT_KEYS[h]), interactive: false } : null;
  }

  private onPointerMove(e: PointerEvent): void {
    const target = e.target as Element;
    if (target.closest(".qv-line-hint")) return;
    this.removeHint();
    const row = target.closest<HTMLElement>(".qv-line[data-idx], .qv-listening-line");
    if (!row || !this.list.contains(row)) return;
    const hint = this.hintFor(row);
    if (!hint) return;
    const el = document.createElement("qv-line-hint");
    el.setAttribute("label", hint.label);
    if (hint.interactive) {
      el.setAttribute("interactive", "");
      el.setAttribute("data-act", "shrink-span");
    }
    const anchor = row.querySelector(":scope > .qv-pause-anchor");
    if (anchor) row.insertBefore(el, anchor);
    else row.append(el);
    row.classList.add("has-hint");
    this.hint = el;
  }

  // ---- clicks ----

  private closePauseMenu(focusButton = false): void {
    if (!this.pauseMenuOpen) return;
    this.pauseMenuOpen = false;
    document.removeEventListener("pointerdown", this.onOutsidePress, true);
    this.render();
    if (focusButton) this.list.querySelector<HTMLElement>('[data-act="pause-menu"]')?.focus();
  }

  private readonly onOutsidePress = (e: Event) => {
    if (!this.contains(e.target as Node)) this.closePauseMenu(false);
  };

  private togglePauseMenu(): void {
    if (this.pauseMenuOpen) {
      this.closePauseMenu(true);
      return;
    }
    this.pauseMenuOpen = true;
    void this.viewModel.loadNextEvent();
    document.addEventListener("pointerdown", this.onOutsidePress, true);
    this.render();
    this.menuKeys.focusAt(0);
  }

  private closeAllFolds(): void {
    this.expandedChatter.clear();
    this.expandedSpans.clear();
  }

  private toggleChatter(row: HTMLElement): void {
    const key = row.dataset.chatterKey!;
    if (!this.expandedChatter.has(key)) {
      this.expandedChatter.add(key);
    } else {
      this.expandedChatter.delete(key);
      const lines = this.viewModel.lines;
      const from = recordMs(lines[Number(row.dataset.lo)]!);
      const to = recordMs(lines[Number(row.dataset.hi)]!);
      const depth = Number(row.dataset.depth);
      for (const k of [...this.expandedChatter]) {
        const depthOf = Number(k.slice(k.lastIndexOf("@") + 1));
        const at = foldKeyMs(k);
        if (depthOf > depth && at >= from && at <= to) this.expandedChatter.delete(k);
      }
    }
    rebuildKeepingFocus(this, () => `.qv-chatter[data-chatter-key="${CSS.escape(key)}"]`, () => this.reflow());
  }

  /** After the user opened or closed rows: the list may no longer end where the view is. */
  private reflow(): void {
    this.render();
    this.onScroll();
  }

  private async join(which: "prev" | "next"): Promise<void> {
    const vm = this.viewModel;
    const sel = vm.selection;
    const target = which === "prev" ? vm.joinTargets.prev : vm.joinTargets.next;
    const payload = sel.savePayload;
    if (!target || !payload) return;
    const prev = which === "prev";
    const time = formatTimeWithSeconds(prev ? payload.end : payload.start);
    const ok = await confirmDialog({
      message: translate(prev ? "transcript.sel.extendPrevConfirm" : "transcript.sel.startNextConfirm", { name: target.title, time }),
      confirmLabel: translate(prev ? "transcript.sel.extendPrevAction" : "transcript.sel.startNextAction"),
    });
    if (!ok) return;
    const done = prev ? vm.appendToSpan(target.id, payload.end) : vm.prependToSpan(target.id, payload.start);
    this.clearAfterEdit();
    await done;
  }

  private clearAfterEdit(): void {
    this.viewModel.selection.clear();
    this.closeAllFolds();
    this.render();
  }

  private async purge(): Promise<void> {
    const vm = this.viewModel;
    const active = vm.active;
    if (!active || active.count < 1) return;
    const start = formatTimeWithSeconds(active.startIso);
    const range = active.count > 1 ? `${start} – ${formatTimeWithSeconds(active.endIso)}` : start;
    const ok = await confirmDialog({ message: translatePlural("transcript.purge.confirm", active.count, { range }) });
    if (!ok) return;
    await vm.purgeRange(active.startIso, active.endIso);
    this.clearAfterEdit();
    await vm.loadDay().catch((e) => console.error("load day failed", e));
  }

  private onActionBarClick(e: Event): void {
    const act = (e.target as Element).closest("[data-act]")?.getAttribute("data-act");
    const vm = this.viewModel;
    switch (act) {
      case "save":
        void vm.saveActive();
        this.closeAllFolds();
        this.render();
        break;
      case "discard":
        vm.discardActive();
        break;
      case "endnow":
        vm.endActiveNow();
        break;
      case "unending":
        vm.followLive();
        break;
      case "purge":
        void this.purge();
        break;
    }
  }

  private onListClick(e: MouseEvent): void {
    if (!this.hasViewModel) return;
    const vm = this.viewModel;
    const target = e.target as Element;
    const control = target.closest<HTMLElement>("[data-act]");
    const act = control?.getAttribute("data-act") ?? null;
    if (this.pauseMenuOpen && !(act && PAUSE_ACTS.has(act))) this.closePauseMenu(false);
    const box = target.closest<HTMLElement>(".qv-span-box[data-span-id]");
    const spanId = box?.dataset.spanId ?? null;
    switch (act) {
      case "pause-menu":
        this.togglePauseMenu();
        return;
      case "pause": {
        const minutes = control!.dataset.minutes ?? "";
        this.closePauseMenu(false);
        void vm.pauseFor(minutes === "" ? null : Number(minutes));
        return;
      }
      case "pause-until-next-meeting":
        this.closePauseMenu(false);
        void vm.pauseUntilNextMeeting();
        return;
      case "pause-until-tomorrow":
        this.closePauseMenu(false);
        void vm.pauseUntilTomorrow();
        return;
      case "resume":
        void vm.resume();
        return;
      case "record-now":
        void vm.recordNow();
        return;
      case "stop-recording":
        void vm.stopRecording();
        return;
      case "toggle-chatter":
        this.toggleChatter(control!);
        return;
      case "join-prev":
      case "join-next":
        void this.join(act === "join-prev" ? "prev" : "next");
        return;
      case "open-output":
        void vm.viewOutput(control!.dataset.path ?? "");
        return;
      case "reveal-output":
        void vm.revealOutput(control!.dataset.path ?? "");
        return;
    }
    if (spanId && act === "toggle-span") {
      if (this.expandedSpans.has(spanId)) this.expandedSpans.delete(spanId);
      else this.expandedSpans.add(spanId);
      rebuildKeepingFocus(this, () => `.qv-span-box[data-span-id="${CSS.escape(spanId)}"] [data-act="toggle-span"]`, () => this.reflow());
      return;
    }
    if (spanId && act === "open-span") {
      vm.openSpan(spanId);
      return;
    }
    if (spanId && act === "open-session") {
      vm.openSpan(spanId, control!.dataset.sessionId);
      return;
    }
    const sel = vm.selection;
    if (spanId && !sel.hasSelection) {
      const row = target.closest<HTMLElement>(".qv-line[data-idx]");
      const line = row ? vm.lines[Number(row.dataset.idx)] : undefined;
      if (act === "shrink-span" && line) {
        this.removeHint();
        void vm.appendToSpan(spanId, line.t);
      } else {
        vm.openSpan(spanId);
      }
      return;
    }
    const liveRow = target.closest<HTMLElement>(".qv-listening-line");
    if (liveRow) {
      if (liveRow.classList.contains("is-stopped")) return;
      this.removeHint();
      if (sel.clickListening() === "started") {
        this.autoScroll = true;
        this.scrollToEnd();
      }
      return;
    }
    const row = target.closest<HTMLElement>(".qv-line[data-idx]");
    if (row) {
      this.removeHint();
      sel.clickLine(Number(row.dataset.idx));
    }
  }
}

/** The first index below count where `past` holds, for a `past` false up to some index and true from it on (else count). */
function firstWhere(count: number, past: (i: number) => boolean): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (past(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The chunks of rows a placed block holds: itself, or those inside a box. */
function chunkElements(node: Element): HTMLElement[] {
  if (node.classList.contains("qv-rows")) return [node as HTMLElement];
  return node.classList.contains("qv-chatter") ? [] : [...node.querySelectorAll<HTMLElement>(".qv-rows")];
}

const sameBlock = (a: Block, b: Block) =>
  a.html === b.html && a.rows.length === b.rows.length && a.rows.every((r, i) => r === b.rows[i]);
