// The document window (qv-doc-window): the file's name, the mode menu, the banner, the rendered
// document with its properties and comment rail, undo and redo, and the session that keeps the
// window and the file on disk in step. Loaded on demand, as its own chunk, with the review core.

import "../styles/doc_window.css";
import { escapeAttr, escapeHtml } from "../core/markup";
import { sha256Hex } from "../core/sha256";
import { ViewElement } from "../elements/view_element";
import { translate } from "../i18n/format";
import { errorText } from "../elements/operation_runner";
import { copyText } from "../backend/shell_helpers";
import * as em from "../review/endmatter";
import { findFrontmatter, maskFrontmatter, type Frontmatter } from "../review/frontmatter";
import { parseReviewDocument, parseReviewHead, type HeadParse } from "../review/parse";
import { applyEdits, collectEdits, diffTexts, type TextEdit } from "../review/serialize";
import { descendants, type DocumentNode } from "../review/tree";
import type { RefusalReason } from "../review/ops";
import { popoverHtml, popoverItemHtml } from "../widgets/popover_markup";
import { MenuKeys } from "../widgets/menu_keys";
import type { DocMode, DocModel } from "./doc_model";
import { EditHistory, type ChangeKind, type HistorySnapshot } from "./history";
import { ReviewEditor } from "./review_editor";
import { firstScreensLength } from "./chunked_body";
import { diffHunks, pendingWrite, rebaseEdits, saveWithRebase } from "./save";
import { caretMark, placeMark, type CaretMark } from "./caret_map";
import { CommentRail } from "./rail";
import { FrontPanel } from "./front_panel";

/** A run of changes less than this apart is written once, this long after the last. */
export const COMMIT_IDLE_MS = 1000;

const AUTHOR = "You";

/**
 * The expected digest of a write made on a text whose digest the window never learnt (what it
 * sent, rebased by the backend): the write meets the file as it is and is moved onto it.
 */
const UNKNOWN_DIGEST = "unknown";

/** The refusals the window explains in its banner; the others change nothing and say nothing. */
const EXPLAINED: ReadonlySet<RefusalReason> = new Set(["in-code", "unmappable", "bad-input"]);

/** The read error's text for the banner: the cases a user meets by name, any other as it came. */
function readErrorText(error: string): string {
  if (error.startsWith("file too large to review")) return translate("doc.read.tooLarge");
  if (error.includes("valid UTF-8")) return translate("doc.read.notUtf8");
  return translate("doc.read.failed", { reason: error });
}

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

/** Resolves in a task after this one, once the page had the chance to paint. */
function nextTask(view: Window | null): Promise<void> {
  return new Promise((resolve) => (view ?? globalThis).setTimeout(resolve, 0));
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
  /** A write made and about to be sent, in the next task. */
  private queued = false;
  /** The last write that failed, shown in the banner until a write succeeds. */
  writeError: string | null = null;
  /**
   * The count of changes at which the window last showed exactly the file's text (`diskText`) with
   * nothing pending: a read may replace the tree only then.
   */
  private cleanAt = 0;
  /** The file's text a conflict was last met with: a newer version is worth another try. */
  private conflictWith: string | null = null;
  /** Why the last key did nothing, shown until the next change. */
  private notice: RefusalReason | null = null;
  /** The first read failed: its text, shown instead of an editable body. */
  private readError: string | null = null;
  /** A close found text it could not write: the banner asks before it is thrown away. */
  asking = false;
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
    // Another file opened in the dialog lets this one go only after what is pending is written.
    model.settleWindow = () => this.settle();
    this.own(() => {
      if (model.settleWindow) model.settleWindow = null;
    });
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

  /** The window shows exactly the file's text, with nothing pending to write. */
  private clean(): boolean {
    return this.changes === this.cleanAt && this.timer === null && this.inFlight === null;
  }

  /** Unwritten work the window must not replace with a read. */
  private holdsWork(): boolean {
    return !this.clean() || this.rail.holdsWork();
  }

  /** What the user has that the file does not: closing would lose it. */
  get unwritten(): boolean {
    return this.editor !== null && !this.clean();
  }

  mount(): void {
    const model = this.store;
    const body = this.body;
    if (!model || !body) return;
    if (model.hash === "") {
      this.showUnread(body, model.load.error);
      return;
    }
    if (this.holdsWork()) {
      // The user's text waits on a conflict: a newer version of the file may take it now.
      if (model.refusal === "conflict" && model.text !== this.conflictWith && this.timer === null && this.inFlight === null) {
        this.scheduleCommit();
      }
      return;
    }
    const changed = model.text !== this.diskText;
    if (this.editor && !changed) return;
    this.readError = null;
    const name = this.querySelector(".qv-doc-name");
    if (name) name.textContent = model.name;
    body.setAttribute("aria-label", model.name);
    const first = this.editor === null || (this.diskText === "" && changed);
    // Where the caret and the selection stand, to find them again in the new version.
    const mark = this.editor && !first ? caretMark(this.editor) : null;
    // Another program's version: only the marks it holds count as seen.
    if (changed) this.seen = new Set();
    this.adopt(model.text, model.hash);
    if (model.refusal !== "") model.adoptWritten(model.text, model.hash);
    this.conflictWith = null;
    // A long document is shown by its first screens, read alone; the rest is read in the frame
    // after the one that paints them. A new version of a document already shown is read whole:
    // the caret is found again in all of it.
    const view = this.ownerDocument.defaultView;
    const split = parseReviewHead(this.prose(), first ? 2 * firstScreensLength(view) : Infinity);
    this.unread = split.head ? { parse: split, history: changed ? "reset" : "settle" } : null;
    const tree = split.head ?? this.parsed(split.finish());
    this.editor?.dispose();
    this.editor = new ReviewEditor(body, tree, {
      onChange: (kind, caret) => this.record(kind, caret),
      onHistory: (direction) => this.travel(direction),
      onStructure: (caret, forward) => this.restructure(caret, forward),
      onRefusal: (reason) => this.refused(reason),
    },
    // Cards beside chunks drawn late were placed by estimated heights.
    () => this.rail.layout(), split.head ? split.rest : 0);
    this.editor.mode = this.mode;
    if (mark) placeMark(this.editor, mark);
    this.rail.remap(mark);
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
    this.cleanAt = this.changes;
    this.rail.renderAfterPaint();
    // The first read of a file puts the keyboard in its text.
    if (first && !this.contains(this.ownerDocument.activeElement)) body.focus({ preventScroll: true });
  }

  /**
   * The file could not be read (too large, not UTF-8, gone) and there is no text to write against:
   * the body takes no typing and the banner says why.
   */
  private showUnread(body: HTMLElement, error: string | null): void {
    if (this.editor) return;
    this.readError = error ?? "";
    body.setAttribute("contenteditable", "false");
    body.replaceChildren();
    this.renderBanner();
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
    if (this.notice !== null) {
      this.notice = null;
      this.renderBanner();
    }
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

  /** A key the editor refused: the banner says why, where the reason is one a user can act on. */
  private refused(reason: RefusalReason): void {
    if (!EXPLAINED.has(reason)) return;
    this.notice = reason;
    this.renderBanner();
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
    if (this.timer !== null || ((this.writeError !== null || this.store?.refusal === "conflict") && !this.inFlight)) {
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
    // Every other id in the tree was seen when its text was parsed, or named by an earlier write.
    const given = em.allocateIds(tree, this.endmatter, AUTHOR, new Date().toISOString());
    for (const id of given.ids) this.seen.add(id);
    const named = given.ids.length > 0;
    if (justWritten?.id) this.rail.reading = `note ${justWritten.id}`;
    if (em.pruneEntries(tree, this.endmatter, this.seen, given.inTree)) this.entriesDirty = true;
    // The tree now holds the new ids: every state taken from here on carries their entries too,
    // or a change made while this write runs would take them out of the file again.
    if (em.endmatterText(this.endmatter) !== endmatterBefore) this.entriesDirty = true;
    // The marks lost their pending look with their ids, and new comments' cards take theirs: on a
    // long document the rail holds hundreds of cards, drawn again only for a new comment.
    if (named) editor.body.redraw();
    if (given.comments > 0) this.rail.render();
    const extra = this.extraEdits(this.entriesDirty);
    const sentFields = new Map(this.fields);
    // The whole text is made once: it is what is sent, and what a write's outcome is compared with.
    const pending = pendingWrite(this.baseText, [...collectEdits(tree), ...extra]);
    const sent = pending.text;
    // Sending a long text is a task of its own (the message is as long as the file): the frame
    // between this work and that one is painted. A page going away meanwhile sends it itself.
    this.queued = true;
    await nextTask(this.ownerDocument.defaultView);
    this.queued = false;
    this.sending = sent;
    let outcome;
    try {
      outcome = await saveWithRebase(pending, this.baseText, this.baseHash, (t, h) => model.writeText(t, h), this.diskText);
    } catch (e) {
      this.writeError = errorText(e);
      this.renderBanner();
      throw e;
    } finally {
      this.sending = null;
    }
    this.writeError = null;
    const typedMeanwhile = this.changes !== startedAt;
    if (outcome.kind === "unchanged") {
      // Properties read back from the file need no pending value; in a tree kept after the window's
      // own write they are still edits of its older text.
      if (this.baseText === this.diskText) for (const [k, v] of sentFields) if (this.fields.get(k) === v) this.fields.delete(k);
      if (!typedMeanwhile) this.cleanAt = startedAt;
      this.renderBanner();
      return;
    }
    if (outcome.kind === "conflict") {
      // The user's text does not fit the file as another program left it: it stays in view, made
      // on the text it was made on, and nothing is written. A newer version of the file, or the
      // user's next change, tries again; the banner says why meanwhile.
      model.adoptWritten(outcome.text, outcome.hash);
      model.reportConflict();
      this.conflictWith = outcome.retry ? null : outcome.text;
      this.renderBanner();
      if (outcome.retry && !typedMeanwhile) this.scheduleCommit();
      return;
    }
    model.adoptWritten(outcome.text, outcome.hash);
    if (outcome.text === sent) {
      // What the window showed is on disk: the tree is not read again. It stays the tree of its
      // older text, whose edits (the review metadata and properties with them) are written again
      // with the next change; the caret, and a space typed at a line's end, stay where they are.
      this.diskText = outcome.text;
      this.baseHash = outcome.hash;
      this.entriesDirty = true;
      this.conflictWith = null;
      this.renderBanner();
      this.history.settle(this.snapshot());
      if (typedMeanwhile) this.scheduleCommit();
      else this.cleanAt = startedAt;
      return;
    }
    // Written, moved onto another program's version of the file.
    const now = typedMeanwhile ? this.snapshot() : null;
    const onto = now ? rebaseEdits(sent, outcome.text, diffHunks(sent, now.text)) : outcome.text;
    // States made before that version came are moved onto it when they are taken again. They were
    // made on what this write sent.
    const theirs = diffHunks(sent, outcome.text);
    this.history.carry(sent, (text) => rebaseEdits(sent, text, theirs));
    if (onto === null) {
      // What was typed while the write ran does not fit the new version: it stays in view, made on
      // what was sent, whose digest the window does not know; the next commit moves it on.
      this.diskText = sent;
      this.baseHash = UNKNOWN_DIGEST;
      model.reportConflict();
      this.conflictWith = outcome.text;
      this.history.settle(this.snapshot());
      this.renderBanner();
      return;
    }
    const kept = new Map([...this.fields].filter(([k, v]) => sentFields.get(k) !== v));
    const mark = caretMark(editor);
    this.adopt(outcome.text, outcome.hash);
    this.conflictWith = null;
    const tree2 = now ? this.takeOwn(onto) : this.reparse();
    for (const [k, v] of kept) this.fields.set(k, v);
    editor.adopt(tree2, null, false);
    placeMark(editor, mark);
    this.rail.remap(mark);
    this.renderAll();
    this.history.settle(this.snapshot());
    if (now || kept.size > 0) this.scheduleCommit();
    else this.cleanAt = startedAt;
  }

  /** Copies the text the window would write now: the user's, kept when it cannot be written. */
  copyMine(): void {
    void copyText(this.snapshot().text);
  }

  /**
   * Shows the file as it is now in place of the user's text that does not fit it (after a copy, or
   * on purpose): the read is taken in as a change made elsewhere.
   */
  takeTheirs(): void {
    if (this.inFlight !== null) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.rail.dropForms();
    this.asking = false;
    this.cleanAt = this.changes;
    this.mount();
  }

  /**
   * The page is going away (a reload): what is pending is sent now, without waiting for an answer.
   * A write still running was made on the text it sends, so this one expects that text's digest.
   */
  flushNow(): void {
    const model = this.store;
    if (!model || !this.editor || !this.endmatterOk || this.baseHash === "") return;
    if (this.timer === null && this.sending === null && !this.queued) return;
    this.readRest();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const tree = this.editor.document;
    em.allocateIds(tree, this.endmatter, AUTHOR, new Date().toISOString());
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
    this.notice = null;
    this.renderBanner();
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
    const button = (key: string, act: string): string =>
      `<qv-button label="${escapeAttr(translate(key))}" variant="ghost" size="small" data-act="${act}"></qv-button>`;
    const conflict = this.store?.refusal === "conflict";
    let html = "";
    if (this.readError !== null) html = escapeHtml(readErrorText(this.readError));
    else if (this.asking) {
      const why = !this.endmatterOk ? translate("doc.endmatterUnreadable") : this.writeError ?? (conflict ? translate("doc.refuse.conflict") : "");
      html = `<span>${escapeHtml(`${why} ${translate("doc.discard.question")}`.trim())}</span>` +
        button("doc.conflict.copy", "doc-copy") + button("doc.discard.confirm", "doc-discard");
    } else if (!this.endmatterOk) html = escapeHtml(translate("doc.endmatterUnreadable"));
    else if (this.writeError !== null) html = `<span>${escapeHtml(this.writeError)}</span>` + button("doc.retry", "doc-retry");
    else if (conflict) {
      html = `<span>${escapeHtml(translate("doc.refuse.conflict"))}</span>` +
        button("doc.conflict.copy", "doc-copy") + button("doc.conflict.theirs", "doc-theirs");
    } else if (this.notice !== null) html = escapeHtml(translate(`doc.refuse.${this.notice}`));
    banner.innerHTML = html;
    banner.hidden = html === "";
  }

  /** A close found text it could not write: the banner asks whether to throw it away. */
  askDiscard(): void {
    this.asking = true;
    this.renderBanner();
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
      case "doc-copy": this.copyMine(); break;
      case "doc-theirs": this.takeTheirs(); break;
      case "doc-discard": this.dispatchEvent(new CustomEvent("doc-discard", { bubbles: true })); break;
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
