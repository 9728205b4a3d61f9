// qv-agent-stream: the viewed agent session as a stream: prompts as bubbles, answers as
// Markdown, thoughts, errors, and tool calls folded into one-line summaries that open into steps.
//
// Agents stream answers in many small chunks. The stream draws at most once a frame, keeps every
// item whose content did not change, and renders a growing answer block by block, so a long
// answer costs what its newest block costs; one that arrives faster than that fills in over short
// tasks, in pages that are laid out only near the view.

import { escapeAttr, escapeHtml } from "../../core/markup";
import { isMarkdownPath } from "../../core/helpers";
import { openExternalUrl } from "../../backend/shell_helpers";
import { iconSvg } from "../../elements/icons";
import { ViewElement } from "../../elements/view_element";
import { translate, translatePlural } from "../../i18n/format";
import type { SessionView } from "../../models/agents_model";
import type { AgentStreamViewModel } from "./agent_view_models";
import { AnswerBlocks, isOpenableLink, type CodeBlock } from "./markdown";
import {
  buildStreamItems, lastPathComponent, MAX_LISTED_PATHS, payloadText, toolSummary, type StreamItem, type ToolRow,
} from "./stream_items";

/** How many finished blocks of an answer share one page. */
const BLOCKS_A_PAGE = 64;

/** How long one task may spend rendering an answer's finished blocks. */
const TASK_BUDGET_MS = 8;

/** How many new lines of an answer one draw reads: one that arrives at once is read over several. */
const LINES_A_FRAME = 8000;

/** How much finished text of an answer one step renders at most (a step ends at a code block). */
const TEXT_A_STEP = 8 << 10;
/** How much text a page of finished blocks holds (or BLOCKS_A_PAGE blocks), so laying out a new block lays out one page. */
const TEXT_A_PAGE = 64 << 10;

/** How much of a long code block one frame draws, and how much one of its segments holds. */
const CODE_A_FRAME = 256 << 10;
const CODE_SEGMENT = 16 << 10;

/** Whether an element shows a code block of this language, drawn by growCode. */
function growsCode(el: HTMLElement, lang: string): boolean {
  return el.dataset.code?.split("\u0000")[0] === lang;
}

/**
 * Draws a code block into `el` as it grows: what is new is appended, at most CODE_A_FRAME
 * characters a call, in segments of whole lines (each its own <pre>, the last one the only one laid
 * out again), so a long block is never drawn again whole; a block that shrank (a closing line took
 * its last characters) loses them at its end. Answers whether all of it is drawn.
 */
function growCode(el: HTMLElement, block: CodeBlock): boolean {
  const [lang, length] = (el.dataset.code ?? "").split("\u0000");
  let box = el.firstElementChild as HTMLElement | null;
  let shown = Number(length);
  if (el.dataset.code === undefined || lang !== block.lang || !box?.classList.contains("qv-answer-code")) {
    el.innerHTML = '<div class="qv-answer-code"></div>';
    box = el.firstElementChild as HTMLElement;
    shown = 0;
  }
  const text = block.code;
  for (let extra = shown - text.length; extra > 0; ) {
    const pre = box.lastElementChild as HTMLElement;
    const code = pre.firstElementChild as HTMLElement;
    const last = code.lastChild as Text;
    const cut = Math.min(extra, last.data.length);
    last.data = last.data.slice(0, last.data.length - cut);
    code.dataset.n = String(Number(code.dataset.n) - cut);
    if (last.data === "") last.remove();
    if (!code.lastChild) pre.remove();
    extra -= cut;
    shown -= cut;
  }
  const end = Math.min(text.length, shown + CODE_A_FRAME);
  while (shown < end) {
    let code = box.lastElementChild?.firstElementChild as HTMLElement | undefined;
    let room = code ? CODE_SEGMENT - Number(code.dataset.n) : 0;
    let take = Math.min(end - shown, room);
    if (take > 0 && shown + take < text.length) {
      // Segments end after a line feed, so no line is split between two of them.
      const nl = text.lastIndexOf("\n", shown + take - 1);
      take = nl >= shown ? nl + 1 - shown : 0;
    }
    if (take <= 0) {
      box.lastElementChild?.classList.add("is-full");
      const pre = document.createElement("pre");
      code = document.createElement("code");
      if (block.lang) code.className = `language-${block.lang}`;
      code.dataset.n = "0";
      pre.append(code);
      box.append(pre);
      room = CODE_SEGMENT;
      take = Math.min(end - shown, room);
      const nl = shown + take < text.length ? text.lastIndexOf("\n", shown + take - 1) : -1;
      if (nl >= shown) take = nl + 1 - shown;
    }
    code!.append(text.slice(shown, shown + take));
    code!.dataset.n = String(Number(code!.dataset.n) + take);
    shown += take;
  }
  el.dataset.code = `${block.lang}\u0000${shown}`;
  return shown === text.length;
}

/** How close to the end (px) the view must be to keep following new content. */
const PIN_DISTANCE = 48;

const nextFrame: (fn: () => void) => void =
  typeof requestAnimationFrame === "function" ? (fn) => void requestAnimationFrame(fn) : (fn) => void setTimeout(fn, 0);

let channel: MessageChannel | null = null;
const queued: (() => void)[] = [];
/**
 * Runs `fn` in a task of its own, at once: a posted message waits neither for the next frame nor
 * for the clamp of nested timers, and the page still draws and takes input between such tasks.
 */
function nextTask(fn: () => void): void {
  if (typeof MessageChannel !== "function") return void setTimeout(fn, 0);
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => queued.shift()?.();
    // Outside a browser (the unit tests' DOM), an open port would keep the process alive.
    (channel.port1 as unknown as { unref?: () => void }).unref?.();
  }
  queued.push(fn);
  channel.port2.postMessage(null);
}

/** The drawn node of one item, with what it was drawn from. */
interface Drawn {
  node: HTMLElement;
  key: string;
  answer?: AnswerBlocks;
  /** How many finished answer blocks are in the node. */
  blocks?: number;
  /** A finished code block that is still being drawn, over several tasks. */
  filling?: HTMLElement;
}

export class QvAgentStream extends ViewElement<AgentStreamViewModel> {
  static override viewModelKey = "AgentStreamViewModel";

  pinned = true;
  readonly openTools = new Set<number>();
  readonly openCalls = new Set<string>();
  private drawn: Drawn[] = [];
  private shown: SessionView | null = null;
  private scheduled = false;
  private list: HTMLElement | null = null;
  private earlier: HTMLElement | null = null;
  private cursor: HTMLElement | null = null;
  private resizes: ResizeObserver | null = null;
  /** The last height the resize observer gave of each page of answers. */
  private readonly heights = new WeakMap<Element, number>();

  constructor() {
    super();
    this.addEventListener("click", (e) => this.onClick(e));
    this.addEventListener("scroll", () => {
      this.pinned = this.scrollHeight - this.scrollTop - this.clientHeight < PIN_DISTANCE;
    });
  }

  observe(): void {
    const vm = this.viewModel;
    if (typeof ResizeObserver !== "undefined") {
      this.resizes = new ResizeObserver((entries) => this.onResize(entries));
      this.own(() => this.resizes?.disconnect());
    }
    this.react(
      () => vm.session,
      (session) => {
        const prev = this.shown;
        this.shown = session;
        if (!session || !prev || prev.sessionId !== session.sessionId || prev.spanId !== session.spanId || session.events.length === 0 && prev.events.length > 0) {
          this.restart();
        } else if (prev.earlier !== session.earlier) {
          // An earlier page came in front: what was shown stays where it was.
          const fromEnd = this.scrollHeight - this.scrollTop;
          this.restart();
          this.pinned = false;
          this.draw();
          this.scrollTop = this.scrollHeight - fromEnd;
          return;
        }
        this.schedule();
      },
    );
  }

  /** Another session (or a fresh record): the stream starts over, every group closed. */
  private restart(): void {
    this.openTools.clear();
    this.openCalls.clear();
    this.drawn = [];
    this.pinned = true;
    this.innerHTML = this.shown
      ? `<div class="qv-stream-earlier" hidden><qv-button variant="ghost" size="small" label="${escapeAttr(translate("stream.earlier"))}" data-act="earlier"></qv-button></div>` +
        '<div class="qv-stream-col" data-field="items"></div><span class="qv-stream-cursor" hidden></span>'
      : "";
    this.earlier = this.querySelector(".qv-stream-earlier");
    this.list = this.querySelector('[data-field="items"]');
    this.cursor = this.querySelector(".qv-stream-cursor");
    this.resizes?.disconnect();
    if (this.list) this.resizes?.observe(this.list);
  }

  /**
   * Pages of an answer away from the view are laid out only when they come near it, and until
   * then stand at a guessed height, so the content moves when one is laid out: a view that follows
   * the end follows it to where it is then, and one that is read elsewhere keeps what it shows in
   * place when a page above it takes its real height.
   */
  private onResize(entries: ResizeObserverEntry[]): void {
    const top = this.getBoundingClientRect().top;
    // Pages come in the order they were made, which is their order in the view: each one was
    // moved down by what those before it grew.
    let grown = 0;
    let shift = 0;
    for (const entry of entries) {
      if (!entry.target.isConnected) {
        this.resizes?.unobserve(entry.target);
        continue;
      }
      const height = entry.borderBoxSize[0]?.blockSize ?? 0;
      const before = this.heights.get(entry.target);
      this.heights.set(entry.target, height);
      if (before === undefined || entry.target === this.list) continue;
      // A page that begins above the view moves what it shows below it, unless it is the last of
      // its answer and reaches into the view: blocks are added to that one, below what is read.
      const from = entry.target.getBoundingClientRect().top - grown;
      const last = !entry.target.nextElementSibling?.classList.contains("qv-answer-page");
      if (from < top && (!last || from + before <= top + 1)) shift += height - before;
      grown += height - before;
    }
    if (this.pinned && !this.scheduled) this.scrollTop = this.scrollHeight;
    else if (!this.pinned && shift !== 0) this.scrollTop += shift;
  }

  /**
   * Asks for a draw: at the next frame for new events, or in the next task for the rest of an
   * answer that arrived faster than it is rendered, so a long one fills in with every task the
   * page has to spare rather than a few milliseconds a frame.
   */
  private schedule(soon = false): void {
    if (this.scheduled) return;
    this.scheduled = true;
    (soon ? nextTask : nextFrame)(() => {
      this.scheduled = false;
      if (this.isConnected) this.draw();
    });
  }

  /** Draws now; tests call it to skip the wait for a frame. */
  draw(): void {
    const session = this.shown;
    const list = this.list;
    if (!session || !list) return;
    const items = buildStreamItems(session.events);
    const lineCount = this.viewModel.lineCount;
    for (let i = 0; i < items.length; i++) this.drawItem(list, i, items[i]!, lineCount);
    for (const gone of this.drawn.splice(items.length)) gone.node.remove();
    if (this.cursor) this.cursor.hidden = !(session.status === "running" || session.status === "starting");
    if (this.earlier) this.earlier.hidden = session.earlier === null;
    // While a long answer still fills in, the view stays where it is: what is added below it is
    // not laid out until it is scrolled to, and the end is scrolled to once it is all there.
    if (this.pinned && !this.scheduled) this.scrollTop = this.scrollHeight;
  }

  private drawItem(list: HTMLElement, index: number, item: StreamItem, lineCount: number | null): void {
    let d = this.drawn[index];
    if (item.type === "message") {
      if (!d || !d.answer) {
        d?.node.remove();
        const node = document.createElement("div");
        node.className = "qv-stream-item qv-stream-answer";
        d = { node, key: "", answer: new AnswerBlocks(), blocks: 0 };
        this.place(list, index, d);
      }
      // An answer only grows while it streams: its length tells whether it changed.
      if (d.key.length === item.text.length && d.key === item.text && d.blocks === d.answer!.doneCount && d.answer!.caughtUp) return;
      d.key = item.text;
      const answer = d.answer!;
      answer.update(item.text, LINES_A_FRAME);
      if (!answer.caughtUp) this.schedule(true);
      // Finished blocks are added once; only the last, growing block is drawn again. They go in
      // pages of a fixed size, so that adding one lays out one page, not every block before it,
      // and a task renders blocks for a few milliseconds only: a long answer that arrives at
      // once (a reopened session) fills in over several tasks.
      let tail = d.node.lastElementChild as HTMLElement | null;
      if (tail && !tail.classList.contains("qv-answer-tail")) tail = null;
      const started = performance.now();
      while (d.blocks! < answer.doneCount) {
        if (performance.now() - started > TASK_BUDGET_MS) {
          this.schedule(true);
          return;
        }
        let page = (tail?.previousElementSibling ?? (tail ? null : d.node.lastElementChild)) as HTMLElement | null;
        if (!d.filling && (!page || page.childElementCount >= BLOCKS_A_PAGE || Number(page.dataset.size) >= TEXT_A_PAGE)) {
          page = document.createElement("div");
          page.className = "qv-answer-page";
          page.dataset.size = "0";
          d.node.insertBefore(page, tail);
          this.resizes?.observe(page);
        }
        const code = answer.doneCode(d.blocks!);
        if (code) {
          // A code block grows as it is drawn: the one the tail was growing moves into the page
          // as it is, and one that came whole fills in over several tasks.
          let block = d.filling;
          if (!block && tail && growsCode(tail, code.lang)) {
            block = tail;
            tail.classList.remove("qv-answer-tail");
            page!.append(tail);
            tail = null;
          } else if (!block) {
            block = document.createElement("div");
            block.className = "qv-answer-block";
            page!.append(block);
          }
          d.filling = block;
          if (!growCode(block, code)) {
            this.schedule(true);
            return;
          }
          d.filling = undefined;
          delete block.dataset.code;
          d.blocks!++;
          continue;
        }
        // Blocks of text that are all there already are rendered together, some tens of
        // kilobytes at a time.
        let until = d.blocks! + 1;
        for (let size = answer.doneLength(d.blocks!); until < answer.doneCount && size < TEXT_A_STEP && !answer.doneCode(until); until++) {
          size += answer.doneLength(until);
        }
        let size = 0;
        for (let i = d.blocks!; i < until; i++) size += answer.doneLength(i);
        const block = document.createElement("div");
        block.className = "qv-answer-block";
        block.innerHTML = answer.doneRangeHtml(d.blocks!, until);
        page!.append(block);
        page!.dataset.size = String(Number(page!.dataset.size) + size);
        d.blocks = until;
      }
      if (!tail) {
        tail = document.createElement("div");
        tail.className = "qv-answer-block qv-answer-tail";
        d.node.append(tail);
      }
      const code = answer.tailCode();
      if (code) {
        if (!growCode(tail, code)) this.schedule(true);
      } else {
        delete tail.dataset.code;
        tail.innerHTML = answer.tail();
      }
      return;
    }
    const key = this.itemKey(index, item, lineCount);
    if (d && !d.answer && d.key === key) return;
    const node = document.createElement("div");
    node.innerHTML = this.itemHtml(index, item, lineCount);
    const el = node.firstElementChild as HTMLElement;
    if (d) d.node.replaceWith(el);
    const fresh: Drawn = { node: el, key };
    if (d) this.drawn[index] = fresh;
    else this.place(list, index, fresh);
  }

  private place(list: HTMLElement, index: number, d: Drawn): void {
    const old = this.drawn[index];
    if (old) old.node.replaceWith(d.node);
    else list.append(d.node);
    this.drawn[index] = d;
  }

  private itemKey(index: number, item: StreamItem, lineCount: number | null): string {
    if (item.type === "tools") {
      const open = this.openTools.has(index) ? [...this.openCalls].join("\u0000") : "";
      // A call may name thousands of paths; only the listed ones, and their count, are drawn.
      const rows = item.rows.map((r) => (r.paths ? { ...r, paths: r.paths.slice(0, MAX_LISTED_PATHS), count: r.paths.length } : r));
      return `tools\u0001${this.openTools.has(index)}\u0001${open}\u0001${JSON.stringify(rows)}`;
    }
    return `${item.type}\u0001${item.type === "user" ? `${item.ctx}\u0001${lineCount}\u0001` : ""}${item.text}`;
  }

  private itemHtml(index: number, item: StreamItem, lineCount: number | null): string {
    switch (item.type) {
      case "user": {
        const chip =
          item.ctx && lineCount !== null
            ? `<div class="qv-stream-context">${iconSvg("transcript")}<span>${escapeHtml(translatePlural("stream.contextLines", lineCount))}</span></div>`
            : "";
        return `<div class="qv-stream-item qv-stream-user">${chip}<div class="qv-stream-bubble">${escapeHtml(item.text)}</div></div>`;
      }
      case "thought":
        return `<div class="qv-stream-item qv-stream-thought">${escapeHtml(item.text)}</div>`;
      case "error":
        return `<div class="qv-stream-item qv-stream-error" role="alert">${escapeHtml(item.text)}</div>`;
      case "tools":
        return this.toolsHtml(index, item.rows);
      default:
        return "";
    }
  }

  private toolsHtml(index: number, rows: ToolRow[]): string {
    const open = this.openTools.has(index);
    const title = escapeAttr(translate(open ? "stream.tools.collapse" : "stream.tools.expand"));
    const head =
      `<button type="button" class="qv-tools-head${open ? " is-open" : ""}" data-act="toggle-tools" data-index="${index}"` +
      ` title="${title}" aria-expanded="${open}"><span class="qv-tools-summary">${escapeHtml(toolSummary(rows))}</span>` +
      `${iconSvg("chevron-right", "qv-tools-caret")}</button>`;
    const steps = open ? `<ol class="qv-tools-steps">${rows.map((r) => this.stepHtml(r)).join("")}</ol>` : "";
    return `<div class="qv-stream-item qv-stream-tools">${head}${steps}</div>`;
  }

  private stepHtml(row: ToolRow): string {
    const state = { pending: "is-pending", in_progress: "is-active", completed: "is-done", failed: "is-failed" }[row.status] ?? "is-pending";
    if (row.command) {
      return (
        `<li class="qv-step ${state}">` +
        (row.description ? `<div class="qv-step-title">${escapeHtml(row.description)}</div>` : "") +
        `<pre class="qv-step-command">${escapeHtml(row.command)}</pre></li>`
      );
    }
    const title = escapeHtml(row.description ?? row.title);
    const paths = row.paths ?? [];
    if (paths.length === 0 && row.input === undefined && row.output === undefined) {
      return `<li class="qv-step ${state}"><div class="qv-step-title">${title}</div></li>`;
    }
    const open = this.openCalls.has(row.id);
    const tip = escapeAttr(translate(open ? "stream.tools.collapseCall" : "stream.tools.expandCall"));
    const details = open
      ? paths.slice(0, MAX_LISTED_PATHS).map((p) => this.fileRow(p)).join("") +
        (paths.length > MAX_LISTED_PATHS
          ? `<div class="qv-step-more">${escapeHtml(translatePlural("agents.outputs.more", paths.length - MAX_LISTED_PATHS))}</div>`
          : "") +
        (row.input !== undefined ? this.payload("stream.tools.parameters", row.input) : "") +
        (row.output !== undefined ? this.payload("stream.tools.response", row.output) : "")
      : "";
    return (
      `<li class="qv-step ${state}"><button type="button" class="qv-step-head${open ? " is-open" : ""}" data-act="toggle-call"` +
      ` data-call="${escapeAttr(row.id)}" title="${tip}" aria-expanded="${open}"><span class="qv-step-title">${title}</span>` +
      `${iconSvg("chevron-right", "qv-tools-caret")}</button>` +
      (open ? `<div class="qv-step-details">${details}</div>` : "") +
      "</li>"
    );
  }

  private payload(label: string, value: unknown): string {
    return (
      `<div class="qv-step-payload"><div class="qv-step-label">${escapeHtml(translate(label))}</div>` +
      `<pre class="qv-step-pre">${escapeHtml(payloadText(value))}</pre></div>`
    );
  }

  private fileRow(path: string): string {
    const p = escapeAttr(path);
    const btn = (act: string, key: string) =>
      `<qv-button variant="ghost" size="small" label="${escapeAttr(translate(key))}" data-act="${act}" data-path="${p}"></qv-button>`;
    return (
      `<div class="qv-step-file"><span class="qv-step-file-name" title="${p}">${escapeHtml(lastPathComponent(path))}</span>` +
      (isMarkdownPath(path) ? btn("review-file", "stream.tools.reviewFile") : "") +
      btn("open-file", "stream.tools.openFile") +
      btn("reveal-file", "stream.tools.revealFile") +
      "</div>"
    );
  }

  private onClick(e: Event): void {
    const link = (e.target as Element).closest?.("a[href]");
    if (link && this.contains(link)) {
      // An answer's link never navigates the page: web and mail addresses open outside it.
      e.preventDefault();
      const href = link.getAttribute("href") ?? "";
      if (isOpenableLink(href)) void openExternalUrl(href);
      return;
    }
    const el = (e.target as Element).closest?.<HTMLElement>("[data-act]");
    if (!el || !this.hasViewModel) return;
    const vm = this.viewModel;
    const path = el.dataset.path ?? "";
    switch (el.dataset.act) {
      case "toggle-tools": {
        const i = Number(el.dataset.index);
        if (!this.openTools.delete(i)) this.openTools.add(i);
        this.redrawKeepingScroll();
        break;
      }
      case "toggle-call": {
        const id = el.dataset.call ?? "";
        if (!this.openCalls.delete(id)) this.openCalls.add(id);
        this.redrawKeepingScroll();
        break;
      }
      case "earlier":
        void vm.loadEarlier();
        break;
      case "review-file":
        void vm.viewOutput(path);
        break;
      case "open-file":
        void vm.openOutput(path);
        break;
      case "reveal-file":
        void vm.revealOutput(path);
        break;
      default:
        break;
    }
  }

  private redrawKeepingScroll(): void {
    const top = this.scrollTop;
    this.draw();
    if (!this.pinned) this.scrollTop = top;
  }
}
