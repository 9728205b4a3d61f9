// The document body drawn in chunks of blocks. A long document has thousands of blocks; with each
// one a child of the body, every frame the browser looks at all of them (which are in view, their
// layout, their paint), so a keystroke cost what the whole file costs. Grouped in chunks of
// CHUNK_BLOCKS that the browser skips while out of view (`content-visibility: auto`), a frame costs
// what the screen shows. Opening draws the chunks of the first screens at once and the rest a few
// at a time after the first paint; until drawn, a chunk is an empty box of its estimated height.
// Anything that needs the body's text (a caret index, a place for one) draws what it covers first.

import { takeUndrawn } from "../review/changes";
import { renderReviewDocument } from "../review/render";
import { makeNode, type DocumentNode, type ReviewNode } from "../review/tree";

export const CHUNK_BLOCKS = 16;
/** How long one background task may draw chunks before it lets the page go on. */
const SLICE_MS = 4;
/** A guess of a block's height before it is drawn: its source's lines of about 90 characters. */
const LINE_PX = 24;
const CHARS_PER_LINE = 90;
const BLOCK_GAP_PX = 11;

interface Chunk {
  el: HTMLElement;
  from: number;
  to: number;
  drawn: boolean;
  /** The length of the chunk's text in the body, while known. */
  length: number | null;
}

function estimate(blocks: readonly ReviewNode[]): number {
  let px = 0;
  for (const b of blocks) {
    const chars = b.span ? b.span.end - b.span.start : CHARS_PER_LINE;
    px += Math.max(1, Math.ceil(chars / CHARS_PER_LINE)) * LINE_PX + BLOCK_GAP_PX;
  }
  return Math.round(px);
}

/** About how many characters of source the screens drawn at opening show (two views high). */
export function firstScreensLength(view: Window | null): number {
  return Math.ceil((2 * (view?.innerHeight || 1000)) / LINE_PX) * CHARS_PER_LINE;
}

export class ChunkedBody {
  private doc: DocumentNode | null = null;
  private chunks: Chunk[] = [];
  /** The chunk of each top-level block. */
  private chunkOf = new Map<ReviewNode, number>();
  private pending: ReturnType<typeof setTimeout> | null = null;
  /** A box as high as the text not read yet is estimated, after the chunks; null when all is read. */
  private unread: HTMLElement | null = null;

  constructor(readonly root: HTMLElement, private readonly onDrawn: () => void = () => {}) {
    root.replaceChildren();
  }

  /**
   * Shows `tree`. Chunks already drawn are brought in line with it (their DOM nodes are reused);
   * on a body that shows nothing yet only the first screens are drawn now. `unread` characters of
   * the document, not in `tree` yet, stand after it as an empty box of their estimated height, so
   * that the scroll bar does not change when they come.
   */
  show(tree: DocumentNode, unread = 0): void {
    // Chunks of the same nodes are kept as drawn when the blocks come in a new document (its rest
    // read after them) and nothing changed since they were drawn.
    const before = takeUndrawn(tree).length === 0 && this.doc !== tree ? this.doc?.children : undefined;
    this.doc = tree;
    const old = this.chunks;
    const blocks = tree.children;
    const count = Math.ceil(blocks.length / CHUNK_BLOCKS);
    const view = this.root.ownerDocument.defaultView;
    const budget = 2 * (view?.innerHeight || 1000);
    let shown = 0;
    this.chunks = [];
    this.chunkOf = new Map();
    for (let i = 0; i < count; i++) {
      const from = i * CHUNK_BLOCKS;
      const to = Math.min(blocks.length, from + CHUNK_BLOCKS);
      for (let b = from; b < to; b++) this.chunkOf.set(blocks[b]!, i);
      const reuse = old[i];
      const el = reuse?.el ?? this.root.ownerDocument.createElement("div");
      if (!reuse) {
        el.className = "qv-doc-chunk";
        this.root.insertBefore(el, this.unread);
      }
      const px = estimate(blocks.slice(from, to));
      el.style.setProperty("contain-intrinsic-size", `auto ${px}px`);
      const chunk: Chunk = { el, from, to, drawn: false, length: null };
      this.chunks.push(chunk);
      if (reuse?.drawn && reuse.to === to && before && sameBlocks(before, blocks, from, to)) {
        // The same blocks, drawn already: the rest of the document read after them.
        chunk.drawn = true;
        chunk.length = reuse.length;
        shown += px;
      } else if (reuse?.drawn || shown < budget) {
        this.draw(chunk);
        shown += px;
      } else if (reuse) {
        el.replaceChildren();
      }
    }
    for (let i = count; i < old.length; i++) old[i]!.el.remove();
    if (unread > 0) {
      if (!this.unread) {
        this.unread = this.root.ownerDocument.createElement("div");
        this.unread.className = "qv-doc-chunk";
        this.root.append(this.unread);
      }
      const px = Math.round(Math.ceil(unread / CHARS_PER_LINE) * LINE_PX);
      this.unread.style.setProperty("contain-intrinsic-size", `auto ${px}px`);
    } else {
      this.unread?.remove();
      this.unread = null;
    }
    // An empty document is drawn whole, so that a caret in the empty body maps to it.
    if (count === 0) renderReviewDocument(this.root, tree);
    this.later();
  }

  /** Draws again the chunks whose blocks operations changed since the last drawing. */
  redraw(): void {
    const doc = this.doc;
    if (!doc) return;
    const again = new Set<number>();
    const blocks = new Set<ReviewNode>();
    for (const n of takeUndrawn(doc)) {
      let block: ReviewNode = n;
      while (block.parent && block.parent !== doc) block = block.parent;
      const at = this.chunkOf.get(block);
      if (block.parent !== doc || at === undefined) {
        // The document's own list of blocks changed: every chunk is laid out anew.
        this.show(doc);
        return;
      }
      this.chunks[at]!.length = null;
      blocks.add(block);
    }
    for (const block of blocks) {
      const at = this.chunkOf.get(block)!;
      const chunk = this.chunks[at]!;
      if (!chunk.drawn || again.has(at)) continue;
      // A block with children keeps its element and brings its children in line; anything else
      // (a block drawn as a leaf) draws its whole chunk again.
      if ("children" in block && block.dom?.parentNode === chunk.el) renderReviewDocument(block.dom as HTMLElement, block);
      else again.add(at);
    }
    for (const at of again) this.draw(this.chunks[at]!);
  }

  /** Draws every drawn chunk again from the tree, wiping what the browser put there itself. */
  redrawAll(): void {
    if (this.doc) takeUndrawn(this.doc);
    for (const c of this.chunks) {
      c.length = null;
      if (c.drawn) this.draw(c);
    }
  }

  dispose(): void {
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
  }

  /** The number of characters of the body's text before the DOM position. */
  indexOf(node: Node, offset: number): number {
    // Between chunks: the text of those before.
    if (node === this.root) return this.lengthBefore(Math.min(offset, this.chunks.length));
    let top: Node = node;
    while (top.parentNode && top.parentNode !== this.root) top = top.parentNode;
    const at = top.parentNode === this.root ? this.chunks.findIndex((c) => c.el === top) : -1;
    const range = this.root.ownerDocument.createRange();
    if (at < 0) {
      // Not in a chunk (an empty document drawn whole).
      range.setStart(this.root, 0);
      range.setEnd(node, offset);
      return range.toString().length;
    }
    const before = this.lengthBefore(at);
    range.setStart(this.chunks[at]!.el, 0);
    range.setEnd(node, offset);
    return before + range.toString().length;
  }

  /**
   * The DOM position of a character index of the body's text. On the boundary of two text nodes
   * it is the end of the first, or with `forward` the start of the second.
   */
  positionAt(index: number, forward: boolean): { node: Node; offset: number } {
    let before = 0;
    let last: { node: Text; offset: number } | null = null;
    for (const c of this.chunks) {
      this.draw(c, true);
      const length = this.lengthOf(c);
      if (forward ? index < before + length : index <= before + length) {
        return textAt(c.el, index - before, forward) ?? { node: c.el, offset: 0 };
      }
      before += length;
      const end = lastText(c.el);
      if (end) last = { node: end, offset: end.data.length };
    }
    return last ?? { node: this.root, offset: this.root.childNodes.length };
  }

  /** The element that shows `node`: its own once drawn, else its chunk's. */
  elementOf(node: ReviewNode): Element | null {
    if (node.dom && node.dom.nodeType === Node.ELEMENT_NODE && this.root.contains(node.dom)) return node.dom as Element;
    let block: ReviewNode = node;
    while (block.parent && block.parent !== this.doc) block = block.parent;
    const at = this.chunkOf.get(block);
    return at === undefined ? null : this.chunks[at]!.el;
  }

  private draw(chunk: Chunk, onlyIfMissing = false): void {
    if (onlyIfMissing && chunk.drawn) return;
    const doc = this.doc!;
    // A document of the chunk's blocks alone: drawing it brings the chunk's element in line.
    const view = makeNode<DocumentNode>({ ...doc, children: doc.children.slice(chunk.from, chunk.to) });
    renderReviewDocument(chunk.el, view);
    chunk.drawn = true;
    chunk.length = null;
  }

  private lengthOf(chunk: Chunk): number {
    if (chunk.length === null) chunk.length = chunk.el.textContent?.length ?? 0;
    return chunk.length;
  }

  private lengthBefore(at: number): number {
    this.drawUpTo(at);
    let n = 0;
    for (let i = 0; i < at; i++) n += this.lengthOf(this.chunks[i]!);
    return n;
  }

  private drawUpTo(end: number): void {
    for (let i = 0; i < end; i++) this.draw(this.chunks[i]!, true);
  }

  /** Draws the chunks not drawn yet, a few at a time, in tasks of their own. */
  private later(): void {
    if (this.pending !== null || this.chunks.every((c) => c.drawn)) return;
    this.pending = setTimeout(() => {
      this.pending = null;
      const start = performance.now();
      for (const c of this.chunks) {
        if (c.drawn) continue;
        this.draw(c);
        if (performance.now() - start > SLICE_MS) break;
      }
      if (this.chunks.every((c) => c.drawn)) this.onDrawn();
      else this.later();
    }, 0);
  }
}

function sameBlocks(a: readonly ReviewNode[], b: readonly ReviewNode[], from: number, to: number): boolean {
  if (a.length < to) return false;
  for (let i = from; i < to; i++) if (a[i] !== b[i]) return false;
  return true;
}

function lastText(root: Node): Text | null {
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let last: Text | null = null;
  for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) last = t;
  return last;
}

/** The position of `index` in `root`'s text, or null when `root` holds no text. */
function textAt(root: Node, index: number, forward: boolean): { node: Node; offset: number } | null {
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let at = 0;
  let last: Text | null = null;
  for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) {
    const end = at + t.data.length;
    if (forward ? index < end : index <= end) return { node: t, offset: Math.max(0, index - at) };
    at = end;
    last = t;
  }
  return last ? { node: last, offset: last.data.length } : null;
}
