// The document window (qv-doc-window): the file's name, the mode menu, the banner, the rendered
// document with its properties and comment rail, undo and redo, and the session that keeps the
// window and the file on disk in step. Loaded on demand, as its own chunk, with the review core.

import "../styles/doc_window.css";
import { escapeAttr, escapeHtml } from "../core/markup";
import { sha256Hex } from "../core/sha256";
import { ViewElement } from "../elements/view_element";
import { translate } from "../i18n/format";
import { errorText } from "../elements/operation_runner";
import * as em from "../review/endmatter";
import { findFrontmatter, maskFrontmatter, type Frontmatter } from "../review/frontmatter";
import { parseReviewDocument, parseReviewHead, type HeadParse } from "../review/parse";
import { applyEdits, collectEdits, diffTexts, type TextEdit } from "../review/serialize";
import { descendants, type DocumentNode } from "../review/tree";
import { popoverHtml, popoverItemHtml } from "../widgets/popover_markup";
import { MenuKeys } from "../widgets/menu_keys";
import type { DocMode, DocModel } from "./doc_model";
import { EditHistory, type ChangeKind, type HistorySnapshot } from "./history";
import { ReviewEditor } from "./review_editor";
import { firstScreensLength } from "./chunked_body";
import { diffHunks, rebaseEdits, saveWithRebase } from "./save";
import { CommentRail } from "./rail";
import { FrontPanel } from "./front_panel";

/** A run of changes less than this apart is written once, this long after the last. */
export const COMMIT_IDLE_MS = 1000;

const AUTHOR = "You";

const MODES: readonly { mode: DocMode; label: string; hint: string; icon: string }[] = [
  { mode: "edit", label: "doc.mode.edit", hint: "doc.mode.editHint", icon: "pencil" },
  { mode: "suggest", label: "doc.mode.suggest", hint: "doc.mode.suggestHint", icon: "suggest" },
  { mode: "view", label: "doc.mode.view", hint: "doc.mode.viewHint", icon: "eye" },
];

function isTextInput(el: Element | null): boolean {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

/** Review marks without an id in `[from, to)` of the tree's text: the user's own, not written yet. */
function revivePending(tree: DocumentNode, from: number, to: number): void {
  for (const n of descendants(tree)) {
    if ((n.type === "ins" || n.type === "del" || n.type === "substitution" || n.type === "comment") &&
        n.id === null && n.span && n.span.start >= from && n.span.end <= to) {
      n.provisional = true;
      if (n.type === "comment" && n.anchor) n.anchor.provisional = true;
    }
  }
}

export class DocWindow extends ViewElement<DocModel | null> {
  static override viewModelKey = "DocWindowViewModel";

  // --- the session's save state ---
  baseText = "";
  diskText = "";
  baseHash = "";
  timer: ReturnType<typeof setTimeout> | null = null;
  inFlight: Promise<void> | null = null;
  endmatter: em.Endmatter = em.emptyEndmatter();
  endmatterOk = true;
  entriesDirty = false;
  seen: Set<string> = new Set();
  front: Frontmatter | null = null;
  fields = new Map<string, string | boolean>();
  history = new EditHistory();
  /** Where the prose ends in `baseText`: the review metadata, readable or not, starts there. */
  private proseEnd = 0;
  /** Counts every change the window records; a commit compares it to know whether typing went on meanwhile. */
  private changes = 0;
  /** The text of a write sent and not yet answered, for a write sent as the page goes away. */
  private sending: string | null = null;
  /** The last write that failed, shown in the banner until a write succeeds. */
  writeError: string | null = null;
  /**
   * A long document opened by its first screens, and how its history begins once the rest is
   * read: nothing acts on the document before that, and anything about to reads the rest first.
   */
  private unread: { parse: HeadParse; history: "reset" | "settle" } | null = null;

  // --- the frame ---
  editor: ReviewEditor | null = null;
  mode: DocMode = "suggest";
  modesOpen = false;
  /**
   * The window took the Escape being handled (it closed the mode menu), so the dialog's cancel that
   * follows it is not a close. The next key clears it, not a timer: a busy page runs input before
   * timers, and a second Escape pressed before the timer ran was swallowed too.
   */
  escaped = false;
  readonly rail = new CommentRail(this);
  readonly props = new FrontPanel(this);
  private skeleton = false;
  private readonly modeKeys = new MenuKeys({
    items: () => [...this.querySelectorAll<HTMLElement>(".qv-doc-mode-menu .qv-popover-item")],
    choose: (item) => {
      this.setModesOpen(false);
      void this.setMode(item.dataset["mode"] as DocMode);
    },
  });
  private readonly onKey = (e: KeyboardEvent): void => this.keydown(e);
  private readonly onAnyKey = (): void => {
    this.escaped = false;
  };
  private readonly onPointer = (e: PointerEvent): void => {
    if (this.modesOpen && !(e.target as Element | null)?.closest?.(".qv-doc-modes")) this.setModesOpen(false);
  };
  private readonly onSelection = (): void => this.rail.selectionChanged();
  private readonly onFocus = (): void => this.rail.layout();
  private readonly onResize = (): void => this.rail.layout();
  private readonly onPageHide = (): void => this.flushNow();
  private readonly onEarlyInput = (): void => this.readRest();

  get store(): DocModel | null {
    return this.hasViewModel ? this.viewModel : null;
  }

  get tookEscape(): boolean {
    return this.escaped;
  }

  get body(): HTMLElement | null {
    return this.querySelector<HTMLElement>(".qv-doc-body");
  }

  override connectedCallback(): void {
    const doc = this.ownerDocument;
    doc.addEventListener("selectionchange", this.onSelection);
    doc.addEventListener("keydown", this.onAnyKey, true);
    doc.addEventListener("keydown", this.onKey);
    doc.addEventListener("pointerdown", this.onPointer);
    this.addEventListener("focusin", this.onFocus);
    this.addEventListener("focusout", this.onFocus);
    doc.defaultView?.addEventListener("resize", this.onResize);
    doc.defaultView?.addEventListener("pagehide", this.onPageHide);
    super.connectedCallback();
  }

  override disconnectedCallback(): void {
    const doc = this.ownerDocument;
    doc.removeEventListener("selectionchange", this.onSelection);
    doc.removeEventListener("keydown", this.onAnyKey, true);
    doc.removeEventListener("keydown", this.onKey);
    doc.removeEventListener("pointerdown", this.onPointer);
    this.removeEventListener("focusin", this.onFocus);
    this.removeEventListener("focusout", this.onFocus);
    doc.defaultView?.removeEventListener("resize", this.onResize);
    doc.defaultView?.removeEventListener("pagehide", this.onPageHide);
    this.editor?.dispose();
    this.editor = null;
    this.unread = null;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.rail.stop();
    super.disconnectedCallback();
  }

  observe(): void {
    const model = this.store;
    if (!model) {
      this.innerHTML = "";
      this.skeleton = false;
      return;
    }
    this.renderSkeleton();
    this.on(model.rerendered, () => this.mount());
    this.mount();
  }

  private renderSkeleton(): void {
    if (this.skeleton) return;
    this.skeleton = true;
    this.innerHTML =
      `<header class="qv-doc-header"><span class="qv-doc-name" id="qv-doc-name" data-field="doc-name"></span>` +
      `<div class="qv-doc-modes qv-popover-anchor"></div><div class="qv-doc-acts">` +
      `<qv-button label="${escapeAttr(translate("doc.reveal"))}" variant="ghost" size="small" data-act="doc-reveal"></qv-button>` +
      `<qv-dialog-close label="${escapeAttr(translate("doc.close"))}" data-act="doc-close"></qv-dialog-close></div></header>` +
      `<div class="qv-doc-banner" role="status" hidden></div>` +
      `<div class="qv-doc-scroll"><div class="qv-doc-sheet"><div class="qv-doc-main">` +
      `<div class="qv-doc-front" hidden></div>` +
      `<div class="qv-doc-body" role="textbox" aria-multiline="true" tabindex="0"></div></div>` +
      `<aside class="qv-doc-rail" hidden><div class="qv-doc-box" hidden></div></aside></div></div>`;
    this.addEventListener("click", (e) => this.onClick(e));
    this.addEventListener("input", (e) => this.rail.input(e));
    this.addEventListener("change", (e) => this.props.change(e));
    this.addEventListener("keydown", (e) => this.localKey(e));
    // Before the editor sees an input, a document shown by its first screens is read whole.
    for (const type of ["keydown", "beforeinput", "compositionstart", "paste", "cut", "drop"]) {
      this.addEventListener(type, this.onEarlyInput, { capture: true });
    }
    // Blocks far from the view stand at estimated heights until the browser lays them out as they
    // come near: the cards beside them are lined up again as the document scrolls.
    this.querySelector(".qv-doc-scroll")!.addEventListener("scroll", this.onResize, { passive: true });
    this.renderModes();
  }

  // --- taking reads in and parsing ---

  /** Unwritten work the window must not replace with a read. */
  private holdsWork(): boolean {
    return (this.editor?.composingEdit ?? false) || this.rail.composer !== null || this.fields.size > 0 ||
      this.baseText !== this.diskText || this.entriesDirty || this.timer !== null || this.inFlight !== null;
  }

  mount(): void {
    const model = this.store;
    const body = this.body;
    if (!model || !body || this.holdsWork()) return;
    const name = this.querySelector(".qv-doc-name");
    if (name) name.textContent = model.name;
    body.setAttribute("aria-label", model.name);
    const changed = model.text !== this.diskText;
    const first = this.editor === null || (this.diskText === "" && changed);
    // Another program's version: only the marks it holds count as seen.
    if (changed) this.seen = new Set();
    this.adopt(model.text, model.hash);
    // A long document is shown by its first screens, read alone; the rest is read in the frame
    // after the one that paints them.
    const view = this.ownerDocument.defaultView;
    const split = parseReviewHead(this.prose(), 2 * firstScreensLength(view));
    this.unread = split.head ? { parse: split, history: changed ? "reset" : "settle" } : null;
    const tree = split.head ?? this.parsed(split.finish());
    this.editor?.dispose();
    this.editor = new ReviewEditor(body, tree, {
      onChange: (kind, caret) => this.record(kind, caret),
      onHistory: (direction) => this.travel(direction),
      onStructure: (caret, forward) => this.restructure(caret, forward),
      onRefusal: () => {},
    },
    // Cards beside chunks drawn late were placed by estimated heights.
    () => this.rail.layout(), split.head ? split.rest : 0);
    this.editor.mode = this.mode;
    this.props.render();
    this.rail.renderComposer();
    this.renderBanner();
    if (this.unread) {
      const unread = this.unread;
      const rest = (): void => {
        if (this.unread === unread) this.readRest();
      };
      if (view?.requestAnimationFrame) view.requestAnimationFrame(() => view.requestAnimationFrame(rest));
      else setTimeout(rest, 0);
    } else {
      this.beginHistory(changed ? "reset" : "settle");
    }
    this.rail.renderAfterPaint();
    // The first read of a file puts the keyboard in its text.
    if (first && !this.contains(this.ownerDocument.activeElement)) body.focus({ preventScroll: true });
  }

  adopt(text: string, hash: string): void {
    this.diskText = text;
    this.baseHash = hash;
    this.take(text);
  }

  take(text: string): void {
    this.baseText = text;
    this.front = findFrontmatter(text);
    this.fields.clear();
    const found = em.findEndmatter(text, this.front?.end ?? 0);
    this.endmatter = found.kind === "ok" ? found.endmatter : em.emptyEndmatter();
    this.endmatterOk = found.kind !== "unreadable";
    this.proseEnd = found.kind === "ok" ? found.endmatter.start : found.kind === "unreadable" ? found.start : text.length;
    this.entriesDirty = false;
  }

  prose(): string {
    return maskFrontmatter(this.baseText.slice(0, this.proseEnd), this.front);
  }

  /**
   * Parses the prose. The ids of its marks join those seen since the file was last read from disk:
   * an entry whose mark left the document is pruned at the next commit, however the mark left
   * (erased, undone, taken back by a rebase).
   */
  reparse(): DocumentNode {
    return this.parsed(parseReviewDocument(this.prose()));
  }

  private parsed(tree: DocumentNode): DocumentNode {
    for (const id of em.treeIds(tree)) this.seen.add(id);
    return tree;
  }

  /** Reads the rest of a document shown by its first screens; the blocks drawn stay as they are. */
  readRest(): void {
    const unread = this.unread;
    if (!unread || !this.editor) return;
    this.unread = null;
    this.editor.adopt(this.parsed(unread.parse.finish()), null);
    this.beginHistory(unread.history);
  }

  private beginHistory(how: "reset" | "settle"): void {
    const snap = this.snapshot();
    if (how === "reset") this.history.reset(snap);
    else this.history.settle(snap);
  }

  /** Takes a text the window made (undo, redo, a break, text typed while a write ran) as its tree. */
  private takeOwn(text: string): DocumentNode {
    this.take(text);
    const tree = this.reparse();
    // Marks typed and not written yet come back without ids: they are still the user's to give ids.
    if (text !== this.diskText) {
      const d = diffTexts(this.diskText, text);
      revivePending(tree, d.start, d.start + d.text.length);
    }
    return tree;
  }

  /** The whole document: what is still unread of it is read first. */
  get tree(): DocumentNode | null {
    this.readRest();
    return this.editor?.document ?? null;
  }

  // --- snapshots and history ---

  /** The edits beyond the tree's own: the review metadata and the properties. */
  private extraEdits(entriesChanged: boolean): TextEdit[] {
    const out: TextEdit[] = [];
    if (this.endmatterOk && entriesChanged) out.push(em.endmatterEdit(this.endmatter, this.baseText, this.tree ?? undefined));
    const front = this.props.frontEdit();
    if (front) out.push(front);
    return out;
  }

  snapshot(): HistorySnapshot {
    const tree = this.tree;
    if (!tree) return { text: this.baseText, caret: null, base: null };
    const text = applyEdits(this.baseText, [...collectEdits(tree), ...this.extraEdits(this.entriesDirty)]);
    return { text, caret: this.editor?.caretIndex ?? null, base: null };
  }

  record(kind: ChangeKind, caretBefore: number | null): void {
    this.changes++;
    this.history.record(kind, caretBefore, this.snapshot());
    this.scheduleCommit();
  }

  travel(direction: "undo" | "redo"): void {
    this.readRest();
    const snap = direction === "undo" ? this.history.undo() : this.history.redo();
    if (!snap || this.restore(snap)) return;
    // The step does not fit the file as it now is: the history stays where it stood.
    if (direction === "undo") this.history.redo();
    else this.history.undo();
  }

  /**
   * Shows a state of the history again. A state made on an older version of the file is moved onto
   * the file as it is now; when it no longer fits, the step is not taken, so nothing written by
   * another program is ever taken back unseen.
   */
  restore(snap: HistorySnapshot): boolean {
    let text = snap.text;
    if (snap.base !== null) {
      const moved = rebaseEdits(snap.base, this.diskText, diffHunks(snap.base, snap.text));
      if (moved === null) {
        this.store?.reportConflict();
        this.renderBanner();
        return false;
      }
      text = moved;
      this.history.settle({ text, caret: snap.caret, base: null });
    }
    this.changes++;
    this.rail.dropForms();
    const tree = this.takeOwn(text);
    this.editor?.adopt(tree, snap.caret, false);
    this.renderAll();
    this.scheduleCommit();
    return true;
  }

  restructure(caretIndex: number, forward: boolean): void {
    this.changes++;
    const snap = this.snapshot();
    this.history.record("break", null, { ...snap, caret: caretIndex });
    const tree = this.takeOwn(snap.text);
    this.editor?.adopt(tree, caretIndex, forward);
    this.rail.remap();
    this.renderAll();
    this.scheduleCommit();
  }

  /** A rail or property change: one "note" or "field" step, written after the idle pause. */
  noted(kind: ChangeKind = "note"): void {
    this.changes++;
    this.history.record(kind, null, this.snapshot());
    if (kind !== "field") this.scheduleCommit();
  }

  // --- committing ---

  scheduleCommit(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.committing().catch(() => {});
    }, COMMIT_IDLE_MS);
  }

  /** Cancels the idle pause and commits now (a property change). */
  commitNow(): Promise<void> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    return this.committing();
  }

  committing(): Promise<void> {
    const before = this.inFlight;
    const link: Promise<void> = (async () => {
      // A change made while the last write ran is written even when that write failed.
      if (before) await before.catch(() => {});
      await this.commit();
    })();
    this.inFlight = link;
    const clear = (): void => {
      if (this.inFlight !== link) return;
      this.inFlight = null;
      // A read that came while the write ran is taken now, if nothing else holds the window.
      if (this.store && this.store.text !== this.diskText) this.mount();
    };
    link.then(clear, clear);
    return link;
  }

  /**
   * Writes what is pending now: a scheduled commit runs at once, a running one is awaited, and one
   * that failed is tried again.
   */
  async settle(): Promise<void> {
    if (this.timer !== null || (this.writeError !== null && !this.inFlight)) {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
      await this.committing();
    } else if (this.inFlight) {
      await this.inFlight;
    }
  }

  async commit(): Promise<void> {
    const model = this.store;
    const editor = this.editor;
    // Without a read of the file (too large, not UTF-8) there is nothing to write against.
    if (!model || !editor || this.baseHash === "") return;
    this.readRest();
    if (!this.endmatterOk) {
      this.renderBanner();
      return;
    }
    const tree = editor.document;
    const startedAt = this.changes;
    const endmatterBefore = em.endmatterText(this.endmatter);
    const justWritten = this.rail.reading === "the note just written" ? this.rail.firstNewComment(tree) : null;
    if (em.hasPending(tree)) {
      em.allocateIds(tree, this.endmatter, AUTHOR, new Date().toISOString());
      for (const id of em.treeIds(tree)) this.seen.add(id);
    }
    if (justWritten?.id) this.rail.reading = `note ${justWritten.id}`;
    if (em.pruneEntries(tree, this.endmatter, this.seen)) this.entriesDirty = true;
    // The tree now holds the new ids: every state taken from here on carries their entries too,
    // or a change made while this write runs would take them out of the file again.
    if (em.endmatterText(this.endmatter) !== endmatterBefore) this.entriesDirty = true;
    const extra = this.extraEdits(this.entriesDirty);
    const sentFields = new Map(this.fields);
    const sent = applyEdits(this.baseText, [...collectEdits(tree), ...extra]);
    this.sending = sent;
    let outcome;
    try {
      outcome = await saveWithRebase(tree, this.baseText, this.baseHash, (t, h) => model.writeText(t, h), extra, this.diskText);
    } catch (e) {
      this.writeError = errorText(e);
      this.renderBanner();
      throw e;
    } finally {
      this.sending = null;
    }
    this.writeError = null;
    if (outcome.kind === "unchanged") {
      for (const [k, v] of sentFields) if (this.fields.get(k) === v) this.fields.delete(k);
      this.renderBanner();
      return;
    }
    const typedMeanwhile = this.changes !== startedAt;
    if (typedMeanwhile && outcome.kind === "written" && outcome.text === sent) {
      // What was sent is on disk and the tree already holds more: the tree stays, and the next
      // commit writes the rest against the new digest. Its review metadata and properties are
      // still edits of the tree's text, so they are written again with it.
      this.diskText = outcome.text;
      this.baseHash = outcome.hash;
      this.entriesDirty = true;
      model.adoptWritten(outcome.text, outcome.hash);
      this.renderBanner();
      this.history.settle(this.snapshot());
      this.scheduleCommit();
      return;
    }
    const now = typedMeanwhile ? this.snapshot() : null;
    const kept = new Map([...this.fields].filter(([k, v]) => sentFields.get(k) !== v));
    const caret = editor.caretIndex;
    // Another program's change came in with this outcome (a rebase or a conflict): states made
    // before it are moved onto the file when they are taken again. They were made on what this
    // write sent when it was written (moved onto the other change), else on the file it replaced.
    const foreign = outcome.kind === "conflict" || outcome.text !== sent;
    const before = outcome.kind === "written" ? sent : this.diskText;
    if (foreign) {
      if (now) now.base = before;
      const theirs = diffHunks(before, outcome.text);
      this.history.carry(before, (text) => rebaseEdits(before, text, theirs));
    }
    this.adopt(outcome.text, outcome.hash);
    model.adoptWritten(outcome.text, outcome.hash);
    if (outcome.kind === "conflict") model.reportConflict();
    let tree2: DocumentNode;
    let more = false;
    if (now) {
      // Typing went on while the write ran and the file had changed: that typing moves onto the
      // new text, or waits one undo away when it no longer fits.
      const onto = rebaseEdits(sent, outcome.text, diffHunks(sent, now.text));
      if (onto !== null && outcome.kind === "written") {
        tree2 = this.takeOwn(onto);
        more = true;
      } else {
        tree2 = this.reparse();
        this.history.settleKeeping(now);
        if (outcome.kind === "written") model.reportConflict();
      }
    } else {
      tree2 = this.reparse();
    }
    for (const [k, v] of kept) this.fields.set(k, v);
    editor.adopt(tree2, caret, false);
    this.rail.remap();
    this.renderAll();
    const snap = this.snapshot();
    if (outcome.kind === "conflict" && !now) {
      // The user's last state stays one undo away, moved onto the new file when it is taken.
      this.history.settleKeeping(snap);
    } else {
      this.history.settle(snap);
    }
    if (more || kept.size > 0) this.scheduleCommit();
  }

  /**
   * The page is going away (a reload): what is pending is sent now, without waiting for an answer.
   * A write still running was made on the text it sends, so this one expects that text's digest.
   */
  flushNow(): void {
    const model = this.store;
    if (!model || !this.editor || !this.endmatterOk || this.baseHash === "") return;
    if (this.timer === null && this.sending === null) return;
    this.readRest();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const tree = this.editor.document;
    if (em.hasPending(tree)) em.allocateIds(tree, this.endmatter, AUTHOR, new Date().toISOString());
    em.pruneEntries(tree, this.endmatter, this.seen);
    const text = applyEdits(this.baseText, [...collectEdits(tree), ...this.extraEdits(true)]);
    const base = this.sending ?? this.diskText;
    if (text === base) return;
    const expected = this.sending !== null ? sha256Hex(this.sending) : this.baseHash;
    model.writeNow(text, expected);
  }

  // --- modes ---

  async setMode(mode: DocMode): Promise<void> {
    if (mode === this.mode || !MODES.some((m) => m.mode === mode)) return;
    try {
      await this.settle();
    } catch {
      return;
    }
    this.mode = mode;
    this.store?.modeChanged(mode);
    if (this.editor) this.editor.mode = mode;
    if (mode === "view") this.rail.dropForms();
    this.renderModes();
    if (this.editor) this.rail.render();
    this.rail.renderComposer();
    this.props.render();
  }

  setModesOpen(open: boolean): void {
    if (open === this.modesOpen) return;
    this.modesOpen = open;
    this.renderModes();
    if (open) this.querySelector<HTMLElement>(".qv-doc-mode-menu .is-checked")?.focus();
  }

  renderModes(): void {
    this.setAttribute("data-mode", this.mode);
    const area = this.querySelector(".qv-doc-modes");
    if (!area) return;
    const current = MODES.find((m) => m.mode === this.mode)!;
    const label = translate(current.label);
    let html =
      `<qv-button class="qv-doc-mode-trigger" variant="secondary" size="small" icon="${current.icon}" ` +
      `label="${escapeAttr(label)}" trailing-icon="chevron-down" trailing-icon-class="qv-doc-mode-chevron" ` +
      `data-act="doc-mode-menu" aria-haspopup="menu" aria-expanded="${this.modesOpen}" ` +
      `aria-label="${escapeAttr(`${translate("doc.mode.label")}: ${label}`)}"></qv-button>`;
    if (this.modesOpen) {
      html += popoverHtml(MODES.map((m) => popoverItemHtml({
        label: translate(m.label), hint: translate(m.hint), iconName: m.icon, checked: m.mode === this.mode,
        attrs: { "data-act": "doc-mode", "data-mode": m.mode, role: "menuitemradio", "aria-checked": String(m.mode === this.mode) },
      })).join(""), "is-below qv-doc-mode-menu").replace('class="qv-popover', 'role="menu" class="qv-popover');
    }
    area.innerHTML = html;
  }

  // --- banner ---

  renderBanner(): void {
    const banner = this.querySelector<HTMLElement>(".qv-doc-banner");
    if (!banner) return;
    let html = "";
    if (!this.endmatterOk) html = escapeHtml(translate("doc.endmatterUnreadable"));
    else if (this.writeError !== null) {
      html = `<span>${escapeHtml(this.writeError)}</span>` +
        `<qv-button label="${escapeAttr(translate("doc.retry"))}" variant="ghost" size="small" data-act="doc-retry"></qv-button>`;
    } else if (this.store?.refusal === "conflict") html = escapeHtml(translate("doc.refuse.conflict"));
    banner.innerHTML = html;
    banner.hidden = html === "";
  }

  renderAll(): void {
    this.rail.render();
    this.props.render();
    this.rail.renderComposer();
    this.renderBanner();
  }

  /** Draws the body again from the tree after a rail action changed it. */
  refreshBody(): void {
    this.readRest();
    const editor = this.editor;
    if (editor) editor.adopt(editor.document, editor.caretIndex, false);
  }

  // --- events ---

  private onClick(e: MouseEvent): void {
    const target = (e.target as Element).closest<HTMLElement>("[data-act]");
    if (!target || !this.contains(target)) return;
    const act = target.dataset["act"];
    const at = Number(target.closest<HTMLElement>("[data-at]")?.dataset["at"] ?? -1);
    switch (act) {
      case "doc-reveal": this.store?.reveal(); break;
      case "doc-mode-menu": this.setModesOpen(!this.modesOpen); break;
      case "doc-mode": {
        const mode = target.dataset["mode"] as DocMode;
        this.setModesOpen(false);
        void this.setMode(mode);
        break;
      }
      case "doc-close": this.dispatchEvent(new CustomEvent("doc-close", { bubbles: true })); break;
      case "doc-retry": void this.committing().catch(() => {}); break;
      default: this.rail.act(act ?? "", at);
    }
  }

  private localKey(e: KeyboardEvent): void {
    if (this.modesOpen && (e.target as Element).closest(".qv-doc-mode-menu")) this.modeKeys.onKey(e);
  }

  private keydown(e: KeyboardEvent): void {
    if (e.key === "Escape" && this.modesOpen) {
      e.preventDefault();
      this.escaped = true;
      this.setModesOpen(false);
      this.querySelector<HTMLElement>("button.qv-doc-mode-trigger")?.focus();
      return;
    }
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    if (isTextInput(e.target as Element)) return;
    const key = e.key.toLowerCase();
    const redo = (key === "y" && e.ctrlKey && !e.metaKey) || (key === "z" && e.shiftKey);
    const undo = key === "z" && !e.shiftKey;
    if (!redo && !undo) return;
    e.preventDefault();
    this.travel(redo ? "redo" : "undo");
  }
}


/** Binds a connected window to its model and starts the model's reading. */
export async function mountDocWindow(win: DocWindow, model: DocModel): Promise<void> {
  if (win.store !== model) throw new Error("mountDocWindow: the window was answered with another store");
  await model.start().catch(() => {});
}

if (!customElements.get("qv-doc-window")) customElements.define("qv-doc-window", DocWindow);
