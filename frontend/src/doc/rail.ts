// The comment rail beside the document: a card per comment, lined up with the text it is anchored
// to, and the composer of a new comment on the selected text. Comments live in the tree (a
// highlight followed by its comment); authors, times and replies in the review metadata.

import { escapeAttr, escapeHtml } from "../core/markup";
import { formatDateTime, translate } from "../i18n/format";
import * as em from "../review/endmatter";
import { plainText } from "../review/inline";
import { addComment, editComment, removeComment, reviewMarkOf } from "../review/ops";
import { domToModel } from "../review/render";
import { descendants, type CommentNode, type DocumentNode, type TextNode } from "../review/tree";
import { textPosition } from "./review_editor";
import { mapPlace, type CaretMark } from "./caret_map";
import type { DocWindow } from "./doc_window";

export interface ComposerAnchor {
  node: TextNode;
  from: number;
  to: number;
  quote: string;
  /** Where the selected text starts in the body's text, to find it again in a tree parsed anew. */
  at: number;
}

export interface Composer {
  anchor: ComposerAnchor | null;
  open: boolean;
  draft: string;
  error: string | null;
}

/** The label of the card made by the last comment added, until the commit gives it an id. */
export const JUST_WRITTEN = "the note just written";
const COMPOSER_LABEL = "the composer";
const AUTHOR = "You";
/** Space kept between cards, and between the focused card and the scroll area's edges. */
const GAP = 8;
const MARGIN = 16;
/** How long the caret rests before the cards are lined up again. */
const LAYOUT_PAUSE_MS = 150;

/** A card's form (an edit of its comment, or a reply) and the text typed into it so far. */
interface CardForm {
  /** The comment's id, to find its card again after the tree is read anew; null before it has one. */
  id: string | null;
  draft: string;
}

export class CommentRail {
  composer: Composer | null = null;
  editingCard: number | null = null;
  replyingCard: number | null = null;
  reading: string | null = null;
  /** The open edit form's and reply form's drafts: a card drawn again shows them as typed. */
  private editing: CardForm | null = null;
  private replying: CardForm | null = null;

  /** A comment, an edit or a reply is being written: the window takes no read meanwhile. */
  holdsWork(): boolean {
    return this.composer !== null || this.editingCard !== null || this.replyingCard !== null;
  }

  constructor(private readonly win: DocWindow) {}

  private get railEl(): HTMLElement | null {
    return this.win.querySelector<HTMLElement>(".qv-doc-rail");
  }

  private get box(): HTMLElement | null {
    return this.win.querySelector<HTMLElement>(".qv-doc-box");
  }

  comments(tree: DocumentNode | null): CommentNode[] {
    if (!tree) return [];
    return [...descendants(tree)].filter((n): n is CommentNode => n.type === "comment");
  }

  firstNewComment(tree: DocumentNode): CommentNode | null {
    return this.comments(tree).find((c) => c.id === null) ?? null;
  }

  private meta(by: string, at: unknown): string {
    const parts = [by];
    if (typeof at === "string" && !Number.isNaN(Date.parse(at))) parts.push(formatDateTime(at));
    return `<div class="qv-doc-comment-meta">${escapeHtml(parts.join(" · "))}</div>`;
  }

  card(comment: CommentNode, index: number): string {
    const win = this.win;
    const editing = this.editingCard === index;
    const attrs = (comment.id ? ` data-cm-id="${escapeAttr(comment.id)}"` : "") +
      (comment.provisional ? " data-cm-pending" : "") + ` data-at="${index}"`;
    let html = `<article class="qv-doc-comment${editing ? " is-editing" : ""}"${attrs} tabindex="-1" ` +
      `aria-label="${escapeAttr(translate("doc.kind.comment"))}">`;
    if (comment.anchor) {
      html += `<div class="qv-doc-comment-anchor">${escapeHtml(plainText(comment.anchor.children))}</div>`;
    }
    if (win.endmatterOk) {
      const entry = comment.id ? em.endmatterEntry(win.endmatter, "comments", comment.id) : undefined;
      html += this.meta(comment.id ? String(entry?.["by"] ?? AUTHOR) : AUTHOR, entry?.["at"]);
    }
    if (editing) {
      html += `<qv-text-field class="qv-doc-comment-field" data-field="doc-comment-draft" value="${escapeAttr(this.editing?.draft ?? comment.value)}" ` +
        `aria-label="${escapeAttr(translate("doc.comment.edit"))}"></qv-text-field><div class="qv-doc-form-acts">` +
        `<qv-button label="${escapeAttr(translate("doc.comment.save"))}" size="small" data-act="doc-comment-save"></qv-button>` +
        `<qv-button label="${escapeAttr(translate("doc.cancel"))}" variant="ghost" size="small" data-act="doc-comment-cancel-edit"></qv-button></div>`;
    } else {
      html += `<div class="qv-doc-comment-body">${escapeHtml(comment.value)}</div>`;
    }
    if (!editing && win.mode !== "view") {
      const act = (icon: string, key: string, name: string): string => {
        const text = escapeAttr(translate(key));
        return `<qv-button class="qv-doc-comment-act" variant="ghost" size="small" icon="${icon}" ` +
          `aria-label="${text}" title="${text}" data-act="${name}"></qv-button>`;
      };
      html += `<div class="qv-doc-comment-acts">` +
        (comment.id ? act("reply", "doc.comment.reply", "doc-comment-reply") : "") +
        act("pencil", "doc.comment.edit", "doc-comment-edit") + act("trash", "doc.comment.delete", "doc-comment-delete") +
        `</div>`;
    }
    if (comment.id && win.endmatterOk) {
      for (const reply of em.replyThread(win.endmatter, comment.id)) {
        const entry = em.endmatterEntry(win.endmatter, "comments", reply);
        if (typeof entry?.["body"] !== "string") continue;
        html += `<div class="qv-doc-reply">${this.meta(String(entry["by"] ?? ""), entry["at"])}` +
          `<div class="qv-doc-comment-body">${escapeHtml(entry["body"])}</div></div>`;
      }
    }
    if (this.replyingCard === index) {
      html += `<div class="qv-doc-reply"><qv-text-field class="qv-doc-comment-field" data-field="doc-reply-draft" value="${escapeAttr(this.replying?.draft ?? "")}" ` +
        `aria-label="${escapeAttr(translate("doc.comment.reply"))}"></qv-text-field><div class="qv-doc-form-acts">` +
        `<qv-button label="${escapeAttr(translate("doc.comment.reply"))}" size="small" data-act="doc-reply-save"></qv-button>` +
        `<qv-button label="${escapeAttr(translate("doc.cancel"))}" variant="ghost" size="small" data-act="doc-reply-cancel"></qv-button></div></div>`;
    }
    return html + "</article>";
  }

  render(): void {
    const rail = this.railEl;
    const box = this.box;
    if (!rail || !box) return;
    this.renders++;
    const comments = this.comments(this.win.tree);
    // An open form follows its comment, which a new version of the file may have moved.
    this.editingCard = this.formCard(this.editing, this.editingCard, comments);
    if (this.editingCard === null) this.editing = null;
    this.replyingCard = this.formCard(this.replying, this.replyingCard, comments);
    if (this.replyingCard === null) this.replying = null;
    // A form being typed in is drawn anew with its draft, its caret and the keyboard kept.
    const active = rail.ownerDocument.activeElement;
    const typing = active instanceof HTMLInputElement && active.closest(".qv-doc-comment") && rail.contains(active)
      ? { field: active.closest("[data-field]")?.getAttribute("data-field") ?? "", from: active.selectionStart, to: active.selectionEnd }
      : null;
    for (const old of rail.querySelectorAll(".qv-doc-comment")) old.remove();
    const html = comments.map((c, i) => this.card(c, i)).join("");
    box.insertAdjacentHTML("beforebegin", html);
    if (typing?.field) {
      const field = rail.querySelector(`.qv-doc-comment [data-field="${typing.field}"]`);
      const input = field instanceof HTMLInputElement ? field : field?.querySelector("input");
      if (input) {
        input.focus({ preventScroll: true });
        if (typing.from !== null && typing.to !== null) input.setSelectionRange(typing.from, typing.to);
      }
    }
    this.activeId = undefined;
    this.renderComposer(false);
    this.showRail();
    this.markActive();
    this.layout();
  }

  private showRail(): void {
    const rail = this.railEl;
    if (rail) rail.hidden = !rail.querySelector(".qv-doc-comment") && !this.shownComposer();
  }

  private shownComposer(): boolean {
    return this.composer !== null && this.win.endmatterOk;
  }

  renderComposer(focus = true): void {
    const box = this.box;
    if (!box) return;
    const c = this.composer;
    if (!c || !this.win.endmatterOk) {
      box.hidden = true;
      box.innerHTML = "";
      box.style.removeProperty("--rail-y");
      box.removeAttribute("data-placed");
      this.showRail();
      return;
    }
    box.hidden = false;
    box.classList.toggle("is-prompt", !c.open);
    if (!c.open) {
      box.innerHTML = `<qv-button label="${escapeAttr(translate("doc.kind.comment"))}" variant="ghost" size="small" ` +
        `data-act="doc-comment-start"></qv-button>`;
    } else {
      box.innerHTML =
        `<div class="qv-doc-box-quote">${escapeHtml(c.anchor?.quote ?? "")}</div>` +
        `<qv-text-field class="qv-doc-comment-field" data-field="doc-comment-note" value="${escapeAttr(c.draft)}" ` +
        `placeholder="${escapeAttr(translate("doc.placeholder.comment"))}" aria-label="${escapeAttr(translate("doc.kind.comment"))}"></qv-text-field>` +
        (c.error ? `<div class="qv-doc-box-error" role="alert">${escapeHtml(translate(c.error))}</div>` : "") +
        `<div class="qv-doc-form-acts"><qv-button label="${escapeAttr(translate("doc.submit"))}" size="small" data-act="doc-comment-submit"></qv-button>` +
        `<qv-button label="${escapeAttr(translate("doc.cancel"))}" variant="ghost" size="small" data-act="doc-comment-cancel"></qv-button></div>`;
      if (focus) box.querySelector<HTMLInputElement>("input")?.focus();
    }
    this.showRail();
  }

  /** The anchor of a comment on the selection: plain text within one text node, outside every mark. */
  resolveSelection(body: HTMLElement, sel: Selection | null): ComposerAnchor | null {
    if (!sel || sel.isCollapsed || sel.rangeCount === 0) return null;
    const range = sel.getRangeAt(0);
    if (!body.contains(range.startContainer) || !body.contains(range.endContainer)) return null;
    const a = textPosition(domToModel(range.startContainer, range.startOffset));
    const b = textPosition(domToModel(range.endContainer, range.endOffset));
    if (!a || !b || a.node !== b.node || a.offset === b.offset || reviewMarkOf(a.node)) return null;
    const from = Math.min(a.offset, b.offset);
    const to = Math.max(a.offset, b.offset);
    const at = this.win.editor?.body.indexOf(range.startContainer, range.startOffset) ?? 0;
    return { node: a.node, from, to, quote: a.node.value.slice(from, to), at };
  }

  selectionChanged(): void {
    const body = this.win.body;
    if (!body || !this.win.editor) return;
    this.markActive();
    if (this.composer?.open) return;
    const sel = body.ownerDocument.getSelection();
    // Pressing a button of the rail puts the selection into the button before the click lands
    // (a hand holds the button down for a tenth of a second): the text chosen stays the composer's.
    if (sel?.anchorNode && this.railEl?.contains(sel.anchorNode)) return;
    const anchor = this.win.mode === "view" || !this.win.endmatterOk ? null : this.resolveSelection(body, sel);
    const had = this.composer !== null;
    this.composer = anchor ? { anchor, open: false, draft: "", error: null } : null;
    if (!had && !this.composer) return;
    this.renderComposer(false);
    this.showRail();
    this.layout();
  }

  /** The card of an open form in `comments`: by its comment's id, else where it was. */
  private formCard(form: CardForm | null, at: number | null, comments: readonly CommentNode[]): number | null {
    if (at === null || !form) return at;
    if (form.id === null) return at < comments.length ? at : null;
    const i = comments.findIndex((c) => c.id === form.id);
    return i < 0 ? null : i;
  }

  /**
   * After the tree was parsed anew (a commit, an undo, another program's version), the composer's
   * selection is found again by its place in the body's text, moved through what changed before
   * it when `mark` says what the body showed, so a comment typed meanwhile lands in the tree shown.
   */
  remap(mark?: CaretMark | null): void {
    const c = this.composer;
    const body = this.win.body;
    const editor = this.win.editor;
    if (!c?.anchor || !body || !editor) return;
    const quote = c.anchor.quote;
    const at = mark ? mapPlace(editor, mark, c.anchor.at) : c.anchor.at;
    const pos = this.win.editor?.body.positionAt(at, true);
    if (!pos) return;
    const hit = textPosition(domToModel(pos.node, pos.offset));
    if (hit && hit.node.value.slice(hit.offset, hit.offset + quote.length) === quote && !reviewMarkOf(hit.node)) {
      c.anchor = { node: hit.node, from: hit.offset, to: hit.offset + quote.length, quote, at };
    } else if (c.open) {
      c.anchor = null;
    } else {
      this.composer = null;
    }
  }

  input(e: Event): void {
    const field = (e.target as Element).closest<HTMLInputElement>("[data-field]");
    const name = field?.getAttribute("data-field");
    if (!field) return;
    if (name === "doc-comment-note" && this.composer) this.composer.draft = field.value;
    if (name === "doc-comment-draft" && this.editing) this.editing.draft = field.value;
    if (name === "doc-reply-draft" && this.replying) this.replying.draft = field.value;
  }

  act(act: string, at: number): void {
    switch (act) {
      case "doc-comment-start":
        if (this.composer) {
          this.composer.open = true;
          this.renderComposer();
          this.layout();
        }
        break;
      case "doc-comment-submit": this.submitComment(); break;
      case "doc-comment-cancel":
        this.composer = null;
        this.renderComposer();
        this.layout();
        break;
      case "doc-comment-edit": {
        const comment = this.comments(this.win.tree)[at];
        if (!comment) break;
        this.editingCard = at;
        this.editing = { id: comment.id, draft: comment.value };
        this.replyingCard = null;
        this.replying = null;
        this.repaint();
        this.win.querySelector<HTMLInputElement>(`[data-at="${at}"] [data-field="doc-comment-draft"]`)?.focus();
        break;
      }
      case "doc-comment-cancel-edit":
        this.editingCard = null;
        this.editing = null;
        this.repaint();
        break;
      case "doc-comment-save": this.saveComment(at); break;
      case "doc-comment-delete": this.deleteComment(at); break;
      case "doc-comment-reply": {
        const comment = this.comments(this.win.tree)[at];
        if (!comment) break;
        this.replyingCard = at;
        this.replying = { id: comment.id, draft: "" };
        this.editingCard = null;
        this.editing = null;
        this.repaint();
        this.win.querySelector<HTMLInputElement>(`[data-at="${at}"] [data-field="doc-reply-draft"]`)?.focus();
        break;
      }
      case "doc-reply-cancel":
        this.replyingCard = null;
        this.replying = null;
        this.repaint();
        break;
      case "doc-reply-save": this.saveReply(at); break;
      default: break;
    }
  }

  private repaint(): void {
    this.render();
  }

  submitComment(): void {
    const c = this.composer;
    if (!c) return;
    const field = this.box?.querySelector<HTMLInputElement>('[data-field="doc-comment-note"]');
    const text = field?.value || c.draft;
    const r = c.anchor ? addComment(c.anchor.node, c.anchor.from, c.anchor.to, text) : { ok: false as const, reason: "empty-range" as const };
    if (!r.ok) {
      c.draft = text;
      c.error = `doc.refuse.${r.reason}`;
      this.renderComposer();
      return;
    }
    this.composer = null;
    this.reading = JUST_WRITTEN;
    this.win.refreshBody();
    this.render();
    this.win.noted();
  }

  saveComment(index: number): void {
    const comment = this.comments(this.win.tree)[index];
    const field = this.win.querySelector<HTMLInputElement>(`[data-at="${index}"] [data-field="doc-comment-draft"]`);
    if (!comment || !field || !editComment(comment, field.value)) return;
    this.editingCard = null;
    this.editing = null;
    this.win.refreshBody();
    this.render();
    this.win.noted();
  }

  deleteComment(index: number): void {
    const comment = this.comments(this.win.tree)[index];
    if (!comment) return;
    if (comment.id && this.win.endmatterOk) {
      em.deleteCommentEntries(this.win.endmatter, comment.id);
      this.win.entriesDirty = true;
    }
    removeComment(comment);
    this.editingCard = null;
    this.replyingCard = null;
    this.editing = null;
    this.replying = null;
    this.win.refreshBody();
    this.render();
    this.win.noted();
  }

  saveReply(index: number): void {
    const tree = this.win.tree;
    const comment = this.comments(tree)[index];
    const field = this.win.querySelector<HTMLInputElement>(`[data-at="${index}"] [data-field="doc-reply-draft"]`);
    if (!tree || !comment?.id || !field || !this.win.endmatterOk) return;
    if (em.addReply(tree, this.win.endmatter, comment.id, field.value, AUTHOR, new Date().toISOString()) === null) return;
    this.win.entriesDirty = true;
    this.replyingCard = null;
    this.replying = null;
    this.render();
    this.win.noted();
  }

  /** Closes the composer and the forms (an undo or redo replaced the tree, the mode became "view"). */
  dropForms(): void {
    this.composer = null;
    this.editingCard = null;
    this.replyingCard = null;
    this.editing = null;
    this.replying = null;
  }

  markActive(): void {
    const body = this.win.body;
    const rail = this.railEl;
    if (!body || !rail) return;
    const sel = body.ownerDocument.getSelection();
    const focus = sel?.focusNode && body.contains(sel.focusNode) ? sel.focusNode : null;
    const active = (focus ? (focus.nodeType === Node.ELEMENT_NODE ? focus as Element : focus.parentElement)?.closest("mark") : null) ?? null;
    // Only the mark and the cards that change are touched: looking through a long document's
    // body or all its cards at every key would cost each key's frame. Drawing a block again
    // writes its marks' classes anew, so the active one is marked every time.
    if (this.activeMark !== active) this.activeMark?.classList.remove("is-active");
    active?.classList.add("is-active");
    const id = active?.getAttribute("data-cm-id") ?? null;
    if (id !== this.activeId) {
      for (const card of rail.querySelectorAll<HTMLElement>(".qv-doc-comment")) {
        card.classList.toggle("is-active", id !== null && card.getAttribute("data-cm-id") === id);
      }
      this.activeId = id;
    }
    // While the caret only moves on (typing), the cards follow once the typing pauses: laying out
    // hundreds of them at every key would cost each key's frame.
    if (active === this.activeMark) this.layoutSoon();
    else this.layout();
    this.activeMark = active;
  }

  /** The mark the caret is in, and its comment's id, as last shown; undefined: the cards are new. */
  private activeMark: Element | null = null;
  private activeId: string | null | undefined = undefined;
  private soon: ReturnType<typeof setTimeout> | null = null;

  private layoutSoon(): void {
    if (this.soon !== null) clearTimeout(this.soon);
    this.soon = setTimeout(() => {
      this.soon = null;
      this.layout();
    }, LAYOUT_PAUSE_MS);
  }

  /** Counts renderings asked for; a rendering put off runs only while no other was asked for since. */
  private renders = 0;

  /**
   * Renders the cards once the document has been painted: opening a long document shows its text
   * first, and its hundreds of cards a frame later.
   */
  renderAfterPaint(): void {
    const token = ++this.renders;
    const view = this.win.ownerDocument.defaultView;
    const run = (): void => {
      if (token === this.renders && this.win.editor) this.render();
    };
    // The frame after the one that paints the document.
    if (view?.requestAnimationFrame) view.requestAnimationFrame(() => view.requestAnimationFrame(run));
    else setTimeout(run, 0);
  }

  /** Stops a layout or a rendering still waiting (the window is going away). */
  stop(): void {
    if (this.soon !== null) clearTimeout(this.soon);
    this.soon = null;
    this.renders++;
  }

  private frame: number | null = null;

  layout(): void {
    if (this.frame !== null) return;
    const win = this.win.ownerDocument.defaultView;
    const run = (): void => {
      this.frame = null;
      this.layoutNow();
    };
    this.frame = win?.requestAnimationFrame ? win.requestAnimationFrame(run) : (setTimeout(run, 0) as unknown as number);
  }

  private anchorOf(item: HTMLElement, marks: Map<string, Element>, pending: Element | null,
                   comments: () => CommentNode[]): Element | null {
    if (item.classList.contains("qv-doc-box")) return null;
    const id = item.getAttribute("data-cm-id");
    const mark = id ? marks.get(id) : undefined;
    if (mark) return mark;
    if (pending) return pending;
    const comment = comments()[Number(item.dataset["at"])];
    return comment?.parent ? this.win.editor?.body.elementOf(comment.parent) ?? null : null;
  }

  private anchorRange(body: HTMLElement): Range | null {
    const a = this.composer?.anchor;
    const dom = a?.node.dom;
    if (!a || !dom || !body.contains(dom)) return null;
    const range = body.ownerDocument.createRange();
    range.setStart(dom, Math.min(a.from, dom.textContent?.length ?? 0));
    range.setEnd(dom, Math.min(a.to, dom.textContent?.length ?? 0));
    return range;
  }

  /**
   * Puts every card beside its anchor: the pinned one (focused, the composer, active, or the one
   * being read) as close to its anchor as the visible area allows, the others stacked above and
   * below it 8 px apart. Items placed for the first time do not slide there.
   */
  layoutNow(): void {
    const rail = this.railEl;
    const body = this.win.body;
    const scroll = this.win.querySelector<HTMLElement>(".qv-doc-scroll");
    if (!rail || rail.hidden || !body || !scroll) return;
    const items = [...rail.querySelectorAll<HTMLElement>(".qv-doc-comment, .qv-doc-box")].filter((el) => !el.hidden);
    if (items.length === 0) {
      rail.style.removeProperty("--rail-height");
      return;
    }
    const marks = new Map<string, Element>();
    for (const m of body.querySelectorAll("mark[data-cm-id]")) {
      const id = m.getAttribute("data-cm-id")!;
      if (!marks.has(id)) marks.set(id, m);
    }
    const pending = body.querySelector("mark[data-cm-pending]");
    let listed: CommentNode[] | null = null;
    const comments = (): CommentNode[] => (listed ??= this.comments(this.win.tree));
    const railTop = rail.getBoundingClientRect().top;
    const view = scroll.getBoundingClientRect();
    // Far from the visible area an anchor counts at the top of its chunk of blocks: the browser
    // lays out only the chunks in view, and measuring inside the others would lay them all out.
    const near = (r: DOMRect): boolean => r.bottom >= view.top - view.height && r.top <= view.bottom + view.height;
    const topOf = (anchor: Element | null): number => {
      if (!anchor) return railTop;
      const chunk = anchor.closest(".qv-doc-chunk") ?? anchor;
      const box = chunk.getBoundingClientRect();
      return chunk === anchor || !near(box) ? box.top : anchor.getBoundingClientRect().top;
    };
    const placed = items.map((el) => {
      const top = el.classList.contains("qv-doc-box")
        ? (this.composer?.anchor ? this.anchorRange(body) : null)?.getBoundingClientRect().top ?? railTop
        : topOf(this.anchorOf(el, marks, pending, comments));
      return { el, y: Math.max(0, top - railTop), h: el.offsetHeight };
    }).sort((p, q) => p.y - q.y);
    const focused = body.ownerDocument.activeElement;
    let pin = placed.findIndex((p) => focused && p.el.contains(focused));
    if (pin < 0) pin = placed.findIndex((p) => p.el.classList.contains("qv-doc-box"));
    if (pin < 0) pin = placed.findIndex((p) => p.el.classList.contains("is-active"));
    if (pin >= 0 && !placed[pin]!.el.classList.contains("qv-doc-box")) this.reading = this.cardLabel(placed[pin]!.el);
    if (pin < 0 && this.reading) pin = placed.findIndex((p) => this.cardLabel(p.el) === this.reading);
    if (pin >= 0) {
      const p = placed[pin]!;
      const top = view.top - railTop + MARGIN;
      const bottom = view.bottom - railTop - MARGIN;
      if (p.h <= bottom - top) p.y = Math.min(Math.max(p.y, top), bottom - p.h);
    }
    const from = pin < 0 ? 0 : pin;
    for (let i = from + 1; i < placed.length; i++) {
      const prev = placed[i - 1]!;
      placed[i]!.y = Math.max(placed[i]!.y, prev.y + prev.h + GAP);
    }
    for (let i = from - 1; i >= 0; i--) {
      const next = placed[i + 1]!;
      placed[i]!.y = Math.min(placed[i]!.y, next.y - placed[i]!.h - GAP);
    }
    const fresh = placed.filter((p) => !p.el.hasAttribute("data-placed")).map((p) => p.el);
    for (const el of fresh) el.classList.add("is-placing");
    let lowest = 0;
    // Only what moved is written: every write makes the browser look at the rail's style again.
    const put = (el: HTMLElement, name: string, value: string): void => {
      if (el.style.getPropertyValue(name) !== value) el.style.setProperty(name, value);
    };
    for (const p of placed) {
      put(p.el, "--rail-y", `${Math.round(p.y)}px`);
      if (!p.el.hasAttribute("data-placed")) p.el.setAttribute("data-placed", "");
      lowest = Math.max(lowest, p.y + p.h);
    }
    put(rail, "--rail-height", `${Math.round(lowest)}px`);
    if (fresh.length > 0) {
      void rail.offsetHeight;
      for (const el of fresh) el.classList.remove("is-placing");
    }
  }

  private cardLabel(el: HTMLElement): string {
    if (el.classList.contains("qv-doc-box")) return COMPOSER_LABEL;
    const id = el.getAttribute("data-cm-id");
    return id ? `note ${id}` : JUST_WRITTEN;
  }
}
