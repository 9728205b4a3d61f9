// The input controller of the document body. The browser never edits the body itself: every
// "beforeinput" is cancelled and turned into a review operation on the tree (a pending suggestion
// in "suggest", a direct change in "edit", nothing in "view"); the tree is rendered again and the
// caret put back. An IME composition, which the browser does not let a page cancel, is taken
// whole when it ends.

import * as ops from "../review/ops";
import type { ModelPosition, OpResult, RefusalReason, TextRange } from "../review/ops";
import { hasPending } from "../review/endmatter";
import { noteChange } from "../review/changes";
import { domToModel, modelToDom } from "../review/render";
import { descendants, makeNode, makeText, type DocumentNode, type ParagraphNode, type ReviewNode, type TextNode } from "../review/tree";
import type { ChangeKind } from "./history";
import type { DocMode } from "./doc_model";
import { ChunkedBody } from "./chunked_body";

export interface EditorCallbacks {
  onChange(kind: ChangeKind, caretBefore: number | null): void;
  onHistory(direction: "undo" | "redo"): void;
  onStructure(caretIndex: number, forward: boolean): void;
  onRefusal(reason: RefusalReason): void;
}

const INSERTIONS = new Set([
  "insertText", "insertFromPaste", "insertFromDrop", "insertReplacementText", "insertFromYank",
  "insertCompositionText", "insertFromComposition",
]);
const ERASURES = new Set([
  "deleteContentBackward", "deleteContentForward", "deleteContent", "deleteWordBackward", "deleteWordForward",
  "deleteByCut", "deleteByDrag", "deleteSoftLineBackward", "deleteSoftLineForward", "deleteHardLineBackward",
  "deleteHardLineForward", "deleteEntireSoftLine",
]);
const INLINE = new Set([
  "text", "emphasis", "strong", "strike", "codeSpan", "link", "image", "hardBreak", "softBreak", "ins", "del",
  "mark", "substitution", "subOld", "subNew", "comment",
]);

/** The plain text a paste or drop carries: its text, else the text of its HTML; never markup. */
export function transferText(data: DataTransfer | null): string {
  if (!data) return "";
  const plain = data.getData("text/plain");
  if (plain) return plain;
  const html = data.getData("text/html");
  if (!html) return "";
  return new DOMParser().parseFromString(html, "text/html").body.textContent ?? "";
}

/** Text as the body takes it: every line break, CR included, and the white space around it become one blank. */
export function insertedText(text: string): string {
  return text.replace(/\r\n?/g, "\n").replace(/\s*\n\s*/g, " ");
}

/**
 * A pasted text's paragraphs (split at blank lines), each as `insertedText` takes it; blanks at
 * the paragraphs' edges between them go. One paragraph when the text has no blank line.
 */
export function pastedParagraphs(text: string): string[] {
  const parts = text.replace(/\r\n?/g, "\n").split(/\n[ \t]*\n\s*/);
  return parts.map((part, i) => {
    let out = insertedText(part);
    if (i > 0) out = out.replace(/^\s+/, "");
    if (i < parts.length - 1) out = out.replace(/\s+$/, "");
    return out;
  }).filter((part, i, all) => part !== "" || i === 0 || i === all.length - 1);
}

/** A text position for a model position: into the first or the last text node of a node that is none. */
export function textPosition(pos: ModelPosition | null): { node: TextNode; offset: number } | null {
  if (!pos) return null;
  if (pos.node.type === "text") return { node: pos.node, offset: pos.offset };
  const texts = [...descendants(pos.node)].filter((n): n is TextNode => n.type === "text");
  if (texts.length === 0) return null;
  return pos.offset === 0 ? { node: texts[0]!, offset: 0 } : { node: texts[texts.length - 1]!, offset: texts[texts.length - 1]!.value.length };
}

function blockOf(node: ReviewNode): ReviewNode | null {
  for (let n: ReviewNode | null = node; n; n = n.parent) if (!INLINE.has(n.type)) return n;
  return null;
}

export class ReviewEditor {
  doc: DocumentNode;
  /** The body's blocks, in chunks drawn while near the view. */
  readonly body: ChunkedBody;
  caret: ModelPosition | null = null;
  private current: DocMode = "suggest";
  private breakAt: number | null = null;
  /** Where an IME composition began: the range it replaces. */
  private composition: { start: ModelPosition | null; end: ModelPosition | null; caret: number | null } | null = null;
  private readonly onBeforeInput = (e: Event): void => this.beforeInput(e as InputEvent);
  private readonly onCompositionStart = (): void => this.compositionStart();
  private readonly onCompositionEnd = (e: Event): void => this.compositionEnd(e as CompositionEvent);
  private readonly onDrop = (e: DragEvent): void => {
    // A dropped file is no text: the web view must not open it instead.
    if (e.dataTransfer && e.dataTransfer.files.length > 0 && !transferText(e.dataTransfer)) e.preventDefault();
  };

  /** `unread`: the length of the document's text still to be read after `tree`'s blocks. */
  constructor(readonly root: HTMLElement, tree: DocumentNode, private readonly callbacks: EditorCallbacks,
              onDrawn: () => void = () => {}, unread = 0) {
    this.doc = tree;
    if (root.getAttribute("contenteditable") !== "true") root.setAttribute("contenteditable", "true");
    if (root.spellcheck) root.spellcheck = false;
    root.addEventListener("beforeinput", this.onBeforeInput);
    root.addEventListener("compositionstart", this.onCompositionStart);
    root.addEventListener("compositionend", this.onCompositionEnd);
    root.addEventListener("drop", this.onDrop);
    this.body = new ChunkedBody(root, onDrawn);
    this.body.show(tree, unread);
  }

  get mode(): DocMode {
    return this.current;
  }

  set mode(mode: DocMode) {
    this.current = mode;
    this.dropBreak();
    // Only a real change is written: the browser looks at a long document's whole body again.
    const editable = mode === "view" ? "false" : "true";
    if (this.root.getAttribute("contenteditable") !== editable) this.root.setAttribute("contenteditable", editable);
  }

  get document(): DocumentNode {
    return this.doc;
  }

  /** The tree holds changes not yet written: pending marks or text edited directly. */
  get composingEdit(): boolean {
    if (this.doc.dirty || hasPending(this.doc)) return true;
    for (const n of descendants(this.doc)) if (n.type === "text" && n.original !== undefined) return true;
    return false;
  }

  adopt(tree: DocumentNode, caretIndex: number | null = this.caretIndex, forward = false): void {
    this.doc = tree;
    this.caret = null;
    this.breakAt = null;
    this.composition = null;
    this.body.show(tree);
    if (caretIndex !== null) this.placeIndex(caretIndex, forward);
  }

  get caretIndex(): number | null {
    const sel = this.root.ownerDocument.getSelection();
    if (!sel || !sel.focusNode || !this.root.contains(sel.focusNode)) return null;
    return this.body.indexOf(sel.focusNode, sel.focusOffset);
  }

  dispose(): void {
    this.root.removeEventListener("beforeinput", this.onBeforeInput);
    this.root.removeEventListener("compositionstart", this.onCompositionStart);
    this.root.removeEventListener("compositionend", this.onCompositionEnd);
    this.root.removeEventListener("drop", this.onDrop);
    this.body.dispose();
  }

  private placeIndex(index: number, forward: boolean): void {
    const pos = this.body.positionAt(index, forward);
    this.root.ownerDocument.getSelection()?.collapse(pos.node, pos.offset);
  }

  private dropBreak(): void {
    this.breakAt = null;
    for (const el of this.root.querySelectorAll(".is-breaking")) el.classList.remove("is-breaking");
  }

  private beforeInput(e: InputEvent): void {
    const type = e.inputType;
    if (this.composition && (type === "insertCompositionText" || type === "deleteCompositionText" || type === "insertFromComposition")) {
      // The browser edits the body for the composition; the text is taken when it ends.
      return;
    }
    e.preventDefault();
    if (this.current === "view") return;
    if (type === "historyUndo" || type === "historyRedo") {
      this.callbacks.onHistory(type === "historyUndo" ? "undo" : "redo");
      return;
    }
    const pendingBreak = this.breakAt;
    this.dropBreak();
    if (this.current === "edit" && type === "insertParagraph") {
      this.paragraphBreak();
      return;
    }
    const insertion = INSERTIONS.has(type);
    if (!insertion && !ERASURES.has(type)) return;

    const caretBefore = this.caretIndex;
    const target = e.getTargetRanges?.()[0];
    const sel = this.root.ownerDocument.getSelection();
    const startDom = target ? { node: target.startContainer, offset: target.startOffset }
      : sel?.focusNode ? { node: sel.focusNode, offset: sel.focusOffset } : null;
    const endDom = target ? { node: target.endContainer, offset: target.endOffset } : startDom;
    if (!startDom || !endDom || !this.root.contains(startDom.node)) return;
    const start = domToModel(startDom.node, startDom.offset);
    const end = domToModel(endDom.node, endDom.offset);
    if (!start || !end) return;
    const raw = insertion ? e.data ?? transferText(e.dataTransfer) : "";
    const collapsed = !!sel && sel.isCollapsed && !!sel.focusNode && this.root.contains(sel.focusNode);
    // In "edit", a pasted or dropped text keeps its paragraphs where a paragraph may break.
    const paragraphs = this.current === "edit" && (type === "insertFromPaste" || type === "insertFromDrop") ? pastedParagraphs(raw) : [];
    if (paragraphs.length > 1 && collapsed && this.pasteParagraphs(start, paragraphs, caretBefore)) return;
    const text = insertion ? insertedText(raw) : "";
    this.apply({ insertion, forward: type.includes("Forward"), start, end, text, collapsed, caretBefore,
      breakAt: pendingBreak });
  }

  private compositionStart(): void {
    if (this.current === "view") return;
    const sel = this.root.ownerDocument.getSelection();
    if (!sel?.anchorNode || !sel.focusNode || !this.root.contains(sel.focusNode)) {
      this.composition = { start: null, end: null, caret: null };
      return;
    }
    const range = sel.getRangeAt(0);
    this.composition = {
      start: domToModel(range.startContainer, range.startOffset),
      end: domToModel(range.endContainer, range.endOffset),
      caret: this.caretIndex,
    };
  }

  private compositionEnd(e: CompositionEvent): void {
    const started = this.composition;
    this.composition = null;
    if (!started) return;
    // What the browser put into the body goes; the composed text comes back as one input.
    this.body.redrawAll();
    const text = insertedText(e.data ?? "");
    if (!started.start || !started.end || text === "") {
      if (started.caret !== null) this.placeIndex(started.caret, false);
      return;
    }
    const same = started.start.node === started.end.node && started.start.offset === started.end.offset;
    this.apply({ insertion: true, forward: false, start: started.start, end: started.end, text, collapsed: same,
      caretBefore: started.caret, breakAt: null });
  }

  private apply(input: {
    insertion: boolean; forward: boolean; start: ModelPosition; end: ModelPosition; text: string; collapsed: boolean;
    caretBefore: number | null; breakAt: number | null;
  }): void {
    const { insertion, forward, text, caretBefore } = input;
    let a = textPosition(input.start);
    const b = textPosition(input.end);
    const block = input.collapsed ? blockOf(a?.node ?? input.start.node) : null;
    const single = a && b ? this.singleRange(a, b, block) : null;
    const spread = !single && !block ? this.spread(a, b) : [];

    if (this.current === "edit" && insertion && input.breakAt !== null && input.breakAt === caretBefore && !single && a) {
      const r = ops.directInsert(a.node, a.offset, "\n\n" + text);
      if (r.ok) {
        this.callbacks.onStructure((caretBefore ?? 0) + text.length, false);
        return;
      }
    }

    let result: OpResult;
    const doc = this.doc;
    const code = this.codeInput(input);
    if (code) {
      this.finish(code, insertion, caretBefore);
      return;
    }
    const lineBreak = !insertion && !single ? this.lineBreakIn(input.start, input.end) : null;
    if (lineBreak) {
      this.finish(ops.eraseLineBreak(doc, lineBreak, forward, this.current === "suggest"), insertion, caretBefore);
      return;
    }
    if (insertion && text !== "" && !a && spread.length === 0) {
      // An empty document takes the text as its first paragraph; anywhere else with no text (an
      // image, a rule) the key is refused, and the window says why.
      if (doc.children.length > 0) {
        this.callbacks.onRefusal("unmappable");
        return;
      }
      a = this.newParagraph();
    }
    if (this.current === "suggest") {
      if (insertion) {
        result = text === "" ? { ok: false, reason: null }
          : spread.length > 0 ? ops.suggestReplaceRanges(doc, spread, text)
          : single ? ops.suggestReplace(doc, single.node, single.start, single.end, text)
          : a ? ops.suggestInsert(doc, a.node, a.offset, text) : { ok: false, reason: null };
      } else {
        result = spread.length > 0 ? ops.suggestEraseRanges(doc, spread, forward)
          : single ? ops.suggestErase(doc, single.node, single.start, single.end, forward) : { ok: false, reason: null };
      }
    } else {
      if (insertion) {
        result = text === "" ? { ok: false, reason: null }
          : spread.length > 0 ? ops.directReplaceRanges(spread, text)
          : single ? ops.directReplace(single.node, single.start, single.end, text)
          : a ? ops.directInsert(a.node, a.offset, text) : { ok: false, reason: null };
      } else {
        result = spread.length > 0 ? ops.directReplaceRanges(spread, "")
          : single ? ops.directErase(single.node, single.start, single.end) : { ok: false, reason: null };
      }
    }
    this.finish(result, insertion, caretBefore);
  }

  /** Draws an operation's outcome and reports it, or passes its refusal on. */
  private finish(result: OpResult, insertion: boolean, caretBefore: number | null): void {
    if (!result.ok) {
      if (result.reason) this.callbacks.onRefusal(result.reason);
      return;
    }
    this.caret = result.caret;
    this.body.redraw();
    const dom = modelToDom(result.caret);
    if (dom) this.root.ownerDocument.getSelection()?.collapse(dom.node, dom.offset);
    this.callbacks.onChange(insertion ? "type" : "erase", caretBefore);
  }

  /**
   * An input inside code: refused while suggesting (code holds no marks); in "edit" the code
   * itself changes. Null when the input is not in code.
   */
  private codeInput(input: { insertion: boolean; start: ModelPosition; end: ModelPosition; text: string }): OpResult | null {
    const { start, end } = input;
    if (!ops.isCode(start.node) && !ops.isCode(end.node)) return null;
    if (this.current !== "edit") return { ok: false, reason: "in-code" };
    if (start.node !== end.node) return { ok: false, reason: "in-code" };
    return ops.directCodeEdit(start.node as ops.CodeNode, start.offset, end.offset, input.insertion ? input.text : "");
  }

  /** The one line break an erasure's range covers, inside a paragraph; null for any other range. */
  private lineBreakIn(start: ModelPosition, end: ModelPosition): ops.BreakNode | null {
    if (ops.isLineBreak(start.node)) return start.node;
    if (ops.isLineBreak(end.node) && end.offset > 0) return end.node;
    const a = textPosition(start);
    const b = textPosition(end);
    if (!a || !b || a.node === b.node || a.node.parent !== b.node.parent || a.offset !== a.node.value.length || b.offset !== 0) return null;
    const list = a.node.parent && "children" in a.node.parent ? a.node.parent.children : [];
    const between = list.slice(list.indexOf(a.node) + 1, list.indexOf(b.node));
    const breaks = between.filter(ops.isLineBreak);
    return breaks.length === 1 && between.every((n) => ops.isLineBreak(n) || (n.type === "text" && n.value === "")) ? breaks[0]! : null;
  }

  /**
   * Pastes paragraphs in "edit" at a collapsed caret in a paragraph or heading of the document's
   * own: they are typed joined by blank lines and the tree is read again. False where a paragraph
   * cannot break (in a list, a quote, a table, a mark), so the text goes in as one line.
   */
  private pasteParagraphs(start: ModelPosition, paragraphs: readonly string[], caretBefore: number | null): boolean {
    const pos = textPosition(start);
    if (!pos || caretBefore === null) return false;
    const block = blockOf(pos.node);
    if (!block || (block.type !== "paragraph" && block.type !== "heading") || block.parent?.type !== "document") return false;
    // Inside emphasis, a link or a mark, a break would leave their delimiters apart.
    if (pos.node.parent !== block) return false;
    const r = ops.directInsert(pos.node, pos.offset, paragraphs.join("\n\n"));
    if (!r.ok) return false;
    this.callbacks.onStructure(caretBefore + paragraphs.join("").length, false);
    return true;
  }

  /** The range the input covers when it lies in one text node of the caret's block. */
  private singleRange(a: { node: TextNode; offset: number }, b: { node: TextNode; offset: number },
                      block: ReviewNode | null): TextRange | null {
    let range: TextRange | null = null;
    if (a.node === b.node) {
      range = a.offset < b.offset ? { node: a.node, start: a.offset, end: b.offset } : null;
    } else if (block) {
      if (b.offset === 0 && a.offset < a.node.value.length) range = { node: a.node, start: a.offset, end: a.node.value.length };
      else if (a.offset === a.node.value.length && b.offset > 0) range = { node: b.node, start: 0, end: b.offset };
    }
    if (range && block && blockOf(range.node) !== block) return null;
    return range;
  }

  /** The parts of every text node from `a` to `b`, in document order. */
  private spread(a: { node: TextNode; offset: number } | null, b: { node: TextNode; offset: number } | null): TextRange[] {
    if (!a || !b) return [];
    const texts = [...descendants(this.doc)].filter((n): n is TextNode => n.type === "text");
    const i = texts.indexOf(a.node);
    const j = texts.indexOf(b.node);
    if (i < 0 || j < 0 || j < i) return [];
    const out: TextRange[] = [];
    for (let k = i; k <= j; k++) {
      const node = texts[k]!;
      const start = k === i ? a.offset : 0;
      const end = k === j ? b.offset : node.value.length;
      if (end > start) out.push({ node, start, end });
    }
    return out;
  }

  private newParagraph(): { node: TextNode; offset: number } {
    const text = makeText("");
    text.dirty = true;
    const paragraph = makeNode<ParagraphNode>({ type: "paragraph", children: [text] });
    paragraph.dirty = true;
    text.parent = paragraph;
    paragraph.parent = this.doc;
    this.doc.children.push(paragraph);
    this.doc.dirty = true;
    noteChange(this.doc);
    return { node: text, offset: 0 };
  }

  private paragraphBreak(): void {
    const sel = this.root.ownerDocument.getSelection();
    if (!sel || !sel.isCollapsed || !sel.focusNode || !this.root.contains(sel.focusNode)) return;
    const pos = textPosition(domToModel(sel.focusNode, sel.focusOffset));
    const index = this.caretIndex;
    if (!pos || index === null) return;
    const block = blockOf(pos.node);
    if (!block || (block.type !== "paragraph" && block.type !== "heading") || block.parent?.type !== "document") return;
    const element = block.dom as Element | null;
    if (!element) return;
    const rest = this.root.ownerDocument.createRange();
    rest.setStart(sel.focusNode, sel.focusOffset);
    rest.setEndAfter(element);
    if (rest.toString() === "") {
      // At the end of a block the break waits for the first typed text, which starts the new paragraph.
      this.breakAt = index;
      element.classList.add("is-breaking");
      return;
    }
    let end = pos.offset;
    while (end < pos.node.value.length && (pos.node.value[end] === " " || pos.node.value[end] === "\t")) end++;
    const r = ops.directReplace(pos.node, pos.offset, end, "\n\n");
    if (r.ok) this.callbacks.onStructure(index, true);
  }
}
