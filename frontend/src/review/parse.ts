// The block pass of the review parser (the CommonMark container scheme, with tables and without
// HTML), then the inline pass over every paragraph, heading and table cell. Every node records the
// range of the text it came from.

import { isSpaceOrTab, normalizeLabel, normalizeUrl, unescapeText } from "./chars";
import { BlockText, contiguous, type ContentLine } from "./content";
import { parseInlines } from "./inline";
import { scanDefinition } from "./link_syntax";
import {
  makeNode, type Align, type CodeBlockNode, type DocumentNode, type HeadingNode,
  type LinkDefinitionNode, type ListItemNode, type ListNode, type ReviewNode, type TableCellNode, type TableNode,
  type TableRowNode, type ThematicBreakNode,
} from "./tree";

type BlockType = "document" | "paragraph" | "heading" | "thematicBreak" | "codeBlock" | "blockquote" | "list" |
  "listItem" | "table";

interface Container {
  type: BlockType;
  node: ReviewNode & { children?: ReviewNode[] };
  parent: Container | null;
  /** The block opened last inside this one. */
  last: Container | null;
  /**
   * Every block opened inside a list or a list item, which tell whether the list is tight; null
   * elsewhere, so that a closed block is not kept to the end of the parse.
   */
  kids: Container[] | null;
  open: boolean;
  /** The lines of a paragraph, a heading or a code block. */
  content: ContentLine[];
  lastLineBlank: boolean;
  startLine: number;
  fence?: { char: string; length: number; indent: number };
  /** The content column of a list item. */
  itemOffset?: number;
  /** The list item marker of a list's first item, for matching later items. */
  marker?: string;
  setext?: number;
  underlineEnd?: number;
  /** Containers above this one. */
  depth: number;
}

const CODE_INDENT = 4;
// Block quotes and lists nest at most this deep; a deeper marker is text. Every walk over the
// tree (writing, rendering) recurses, and a crafted file must not exhaust the stack.
export const MAX_NESTING = 100;
// Characters that may begin a block other than a paragraph.
const MAYBE_SPECIAL = new Uint8Array(128);
for (const c of "#`~*+_=<>0123456789-") MAYBE_SPECIAL[c.charCodeAt(0)] = 1;
const ATX = /^(#{1,6})(?:[ \t]+|$)/;
const FENCE = /^`{3,}(?!.*`)|^~{3,}/;
const CLOSING_FENCE = /^(?:`{3,}|~{3,})(?=[ \t]*$)/;
const SETEXT = /^(?:=+|-+)[ \t]*$/;
const THEMATIC = /^(?:(?:\*[ \t]*){3,}|(?:_[ \t]*){3,}|(?:-[ \t]*){3,})$/;
const BULLET = /^[*+-]/;
const ORDERED = /^(\d{1,9})([.)])/;
const DELIMITER_CELL = /^:?-+:?$/;

const enum Start { None, Container, Leaf, Text }

type InlineParent = ReviewNode & { children: ReviewNode[] };

// The content of the blocks that hold no lines of their own.
const NO_LINES = Object.freeze([]) as unknown as ContentLine[];

export function parseReviewDocument(text: string): DocumentNode {
  return new BlockParser(text).finish();
}

/** A document read in two steps: its first blocks, to be shown at once, then the rest. */
export interface HeadParse {
  /**
   * The document's first blocks, each exactly as the whole parse reads it (their nodes are the
   * whole document's own), or null when they cannot be known before the rest is read.
   */
  readonly head: DocumentNode | null;
  /** The length of the text after the head's blocks. */
  readonly rest: number;
  /** Reads the rest and answers the whole document; the head's nodes are among its blocks. */
  finish(): DocumentNode;
}

/**
 * Reads the blocks of `text` up to at least `length` characters; the rest is read by `finish`.
 * A link reference definition further on could change a link of the head: where one may stand
 * (any "]:" after the head), there is no head.
 */
export function parseReviewHead(text: string, length: number): HeadParse {
  const parser = new BlockParser(text);
  const head = parser.head(length);
  let done: DocumentNode | null = null;
  return {
    head,
    rest: head ? text.length - head.span!.end : text.length,
    finish: () => (done ??= parser.finish()),
  };
}

interface Cell {
  start: number;
  end: number;
}

/** Splits a table row's text (from `from` to `to` in `s`) into trimmed cell ranges. */
function splitRow(s: string, from: number, to: number): Cell[] {
  const cells: Cell[] = [];
  let cellStart = from;
  let leading = true;
  for (let i = from; i < to; i++) {
    const c = s[i];
    if (c === "\\") {
      i++;
      leading = false;
    } else if (c === "|") {
      if (!(leading && cells.length === 0)) cells.push(trimCell(s, cellStart, i));
      cellStart = i + 1;
      leading = false;
    } else if (!isSpaceOrTab(c)) {
      leading = false;
    }
  }
  const last = trimCell(s, cellStart, to);
  if (last.end > last.start) cells.push(last);
  return cells;
}

function trimCell(s: string, start: number, end: number): Cell {
  while (start < end && isSpaceOrTab(s[start])) start++;
  while (end > start && isSpaceOrTab(s[end - 1])) end--;
  return { start, end };
}

class BlockParser {
  private readonly lineStarts: Int32Array;
  private readonly lineEnds: Int32Array;
  private readonly doc: Container;
  private tip: Container;
  private oldTip: Container;
  private lastMatched: Container;
  private allClosed = true;
  private readonly definitions = new Map<string, LinkDefinitionNode>();
  /**
   * The blocks whose inlines are read once every definition is known, with their lines, or (for
   * most) the range of the file their text is: their lines need not be kept.
   */
  private readonly inlineBlocks: { node: InlineParent; lines: ContentLine[] | null; start: number; end: number }[] = [];
  /** How many of `inlineBlocks` have their inlines read. */
  private inlined = 0;

  // The current line.
  private line = 0;
  private lineEnd = 0;
  private offset = 0;
  private column = 0;
  private nextNonspace = 0;
  private nextNonspaceColumn = 0;
  private indent = 0;
  private indented = false;
  private blank = false;
  private partialTab = false;
  /** The last line a table read ahead. */
  private skipThrough = -1;
  private nextPipe = -1;

  constructor(private readonly text: string) {
    // A byte-order mark stands before the first line, not on it.
    const first = text.startsWith("\uFEFF") ? 1 : 0;
    // Counted first, so that the lines' offsets are kept in two arrays made once at their size.
    let lines = 0;
    for (let at = first; at < text.length; lines++) {
      const nl = text.indexOf("\n", at);
      at = nl < 0 ? text.length : nl + 1;
    }
    this.lineStarts = new Int32Array(lines);
    this.lineEnds = new Int32Array(lines);
    for (let i = 0, at = first; i < lines; i++) {
      const nl = text.indexOf("\n", at);
      const end = nl < 0 ? text.length : nl;
      this.lineStarts[i] = at;
      this.lineEnds[i] = end;
      at = end + 1;
    }
    const node = makeNode<DocumentNode>({ type: "document", source: text, children: [], definitions: this.definitions },
      { start: 0, end: text.length });
    this.doc = { type: "document", node, parent: null, last: null, kids: null, open: true, content: NO_LINES,
      lastLineBlank: false, startLine: 0, depth: 0 };
    this.tip = this.oldTip = this.lastMatched = this.doc;
  }

  /** Reads the lines before `end`. */
  private readLines(end: number): void {
    for (; this.line < end; this.line++) {
      if (this.line <= this.skipThrough) continue;
      this.incorporateLine();
    }
  }

  /** Reads the inlines of the blocks closed so far, from the first not read yet. */
  private readInlines(): void {
    const blocks = this.inlineBlocks;
    for (; this.inlined < blocks.length; this.inlined++) {
      const { node, lines, start, end } = blocks[this.inlined]!;
      parseInlines(new BlockText(this.text, lines, start, end), this.definitions, node);
    }
  }

  /**
   * Reads on until a line starts at or past `length`, then the inlines of the blocks closed by then;
   * answers a document of the top-level blocks closed so far, or null when there are none or a
   * definition could still change them.
   */
  head(length: number): DocumentNode | null {
    let end = this.line;
    while (end < this.lineStarts.length && this.lineStarts[end]! < length) end++;
    this.readLines(end);
    const children = this.doc.node.children!;
    // The block still open is the document's last; the lines to come may still change it.
    const closed = children.length - (this.doc.last?.open ? 1 : 0);
    if (closed === 0 || end >= this.lineStarts.length) return null;
    const headEnd = children[closed - 1]!.span!.end;
    if (this.text.indexOf("]:", headEnd) >= 0) return null;
    this.readInlines();
    return makeNode<DocumentNode>({ ...(this.doc.node as DocumentNode), children: children.slice(0, closed) },
      { start: 0, end: headEnd });
  }

  finish(): DocumentNode {
    this.readLines(this.lineStarts.length);
    const end = this.lineEnds.length > 0 ? this.lineEnds[this.lineEnds.length - 1]! : 0;
    while (this.tip !== this.doc) this.finalize(this.tip, end);
    this.doc.open = false;
    this.readInlines();
    return this.doc.node as DocumentNode;
  }

  // --- the cursor over the current line ---

  private findNextNonspace(): void {
    const s = this.text;
    let i = this.offset;
    let cols = this.column;
    while (i < this.lineEnd) {
      const c = s[i];
      if (c === " ") {
        i++;
        cols++;
      } else if (c === "\t") {
        i++;
        cols += 4 - (cols % 4);
      } else {
        break;
      }
    }
    this.blank = i >= this.lineEnd;
    this.nextNonspace = i;
    this.nextNonspaceColumn = cols;
    this.indent = cols - this.column;
    this.indented = this.indent >= CODE_INDENT;
  }

  private advanceNextNonspace(): void {
    this.offset = this.nextNonspace;
    this.column = this.nextNonspaceColumn;
    this.partialTab = false;
  }

  /** Advances by `count` characters, or by `count` columns when `columns` is set (a tab may be consumed partly). */
  private advanceOffset(count: number, columns: boolean): void {
    const s = this.text;
    while (count > 0 && this.offset < this.lineEnd) {
      if (s[this.offset] === "\t") {
        const toTab = 4 - (this.column % 4);
        if (columns) {
          this.partialTab = toTab > count;
          const step = Math.min(count, toTab);
          this.column += step;
          if (!this.partialTab) this.offset++;
          count -= step;
        } else {
          this.partialTab = false;
          this.column += toTab;
          this.offset++;
          count--;
        }
      } else {
        this.partialTab = false;
        this.offset++;
        this.column++;
        count--;
      }
    }
  }

  private addLine(): void {
    // A paragraph emptied by taking its definitions out begins anew with this line.
    if (this.tip.type === "paragraph" && this.tip.content.length === 0) this.tip.node.span!.start = this.offset;
    let pad = 0;
    if (this.partialTab) {
      this.offset++;
      pad = 4 - (this.column % 4);
    }
    this.tip.content.push({ start: this.offset, end: this.lineEnd, pad });
  }

  /** Whether a "|" stands in [from, to); the next one is remembered, so lines are searched once. */
  private pipeBefore(from: number, to: number): boolean {
    if (this.nextPipe < from) {
      const found = this.text.indexOf("|", from);
      this.nextPipe = found < 0 ? Infinity : found;
    }
    return this.nextPipe < to;
  }

  private previousLineEnd(): number {
    return this.line > 0 ? this.lineEnds[this.line - 1]! : 0;
  }

  // --- containers ---

  /** Opens a block for `node`, a fresh node of its own. */
  private addChild(node: Container["node"]): Container {
    const type = node.type as BlockType;
    while (!canContain(this.tip.type, type)) this.finalize(this.tip, this.previousLineEnd());
    const parent = this.tip;
    parent.node.children!.push(node);
    node.parent = parent.node;
    const c: Container = { type, node, parent, last: null, kids: type === "list" || type === "listItem" ? [] : null,
      open: true, content: type === "paragraph" || type === "codeBlock" || type === "heading" ? [] : NO_LINES,
      lastLineBlank: false, startLine: this.line, fence: undefined, itemOffset: undefined, marker: undefined,
      setext: undefined, underlineEnd: undefined, depth: parent.depth + 1 };
    parent.last = c;
    parent.kids?.push(c);
    this.tip = c;
    return c;
  }

  private closeUnmatchedBlocks(): void {
    if (this.allClosed) return;
    while (this.oldTip !== this.lastMatched) {
      const parent = this.oldTip.parent!;
      this.finalize(this.oldTip, this.previousLineEnd());
      this.oldTip = parent;
    }
    this.allClosed = true;
  }

  private finalize(block: Container, end: number): void {
    block.open = false;
    const span = block.node.span!;
    span.end = Math.max(span.start, end);
    this.tip = block.parent ?? this.doc;
    switch (block.type) {
      case "paragraph":
        this.closeParagraph(block);
        break;
      case "heading":
        this.inlines(block.node as HeadingNode, block.content);
        break;
      case "codeBlock":
        this.closeCodeBlock(block);
        break;
      case "list":
        (block.node as ListNode).tight = isTight(block);
        break;
      default:
        break;
    }
  }

  /** Takes the link reference definitions from the start of a paragraph; true when text is left. */
  private takeDefinitions(block: Container): boolean {
    const first = block.content[0];
    if (!first) return false;
    // Paragraph lines begin at their first non-space character.
    if (this.text[first.start] !== "[") return true;
    const content = new BlockText(this.text, block.content);
    const s = content.text;
    const found: LinkDefinitionNode[] = [];
    let at = 0;
    let lastEnd = -1;
    while (at < s.length) {
      const def = scanDefinition(s, at);
      if (!def) break;
      const key = normalizeLabel(def.label);
      if (key === "") break;
      const node = makeNode<LinkDefinitionNode>({ type: "linkDefinition", label: def.label,
        url: normalizeUrl(unescapeText(def.destination)), title: def.title === null ? null : unescapeText(def.title) },
        { start: content.toFile(def.start, false), end: content.toFile(def.end, true) });
      node.parent = block.parent!.node;
      found.push(node);
      if (!this.definitions.has(key)) this.definitions.set(key, node);
      lastEnd = def.end;
      at = def.end + 1;
    }
    if (found.length === 0) return true;
    // Every definition ends at a line end: the lines it covered leave the paragraph.
    let used = 1;
    for (let i = s.indexOf("\n"); i >= 0 && i < lastEnd; i = s.indexOf("\n", i + 1)) used++;
    block.content = block.content.slice(used);
    const siblings = block.parent!.node.children!;
    siblings.splice(siblings.lastIndexOf(block.node), 0, ...found);
    if (block.content.length === 0) return false;
    block.node.span!.start = block.content[0]!.start;
    return true;
  }

  private inlines(node: InlineParent, lines: ContentLine[]): void {
    if (contiguous(lines)) {
      this.inlineBlocks.push({ node, lines: null, start: lines[0]!.start, end: lines[lines.length - 1]!.end });
    } else {
      this.inlineBlocks.push({ node, lines, start: 0, end: 0 });
    }
  }

  private closeParagraph(block: Container): void {
    const siblings = block.parent!.node.children!;
    if (!this.takeDefinitions(block)) {
      siblings.splice(siblings.lastIndexOf(block.node), 1);
      return;
    }
    const last = block.content[block.content.length - 1]!;
    while (last.end > last.start && isSpaceOrTab(this.text[last.end - 1])) last.end--;
    if (block.setext) {
      const heading = makeNode<HeadingNode>({ type: "heading", level: block.setext, style: "setext", closing: "",
        children: [] }, { start: block.node.span!.start, end: block.underlineEnd! });
      siblings[siblings.lastIndexOf(block.node)] = heading;
      heading.parent = block.parent!.node;
      block.node = heading;
      this.inlines(heading, block.content);
      return;
    }
    this.inlines(block.node as InlineParent, block.content);
  }

  private closeCodeBlock(block: Container): void {
    const node = block.node as CodeBlockNode;
    let lines = block.content.map((l) => " ".repeat(l.pad) + this.text.slice(l.start, l.end));
    if (block.fence) {
      node.info = (lines[0] ?? "").trim();
      lines = lines.slice(1);
    } else {
      while (lines.length > 0 && /^[ \t]*$/.test(lines[0]!)) lines.shift();
      while (lines.length > 0 && /^[ \t]*$/.test(lines[lines.length - 1]!)) lines.pop();
    }
    node.value = lines.length > 0 ? lines.join("\n") + "\n" : "";
  }

  // --- one line ---

  private incorporateLine(): void {
    this.offset = this.lineStarts[this.line]!;
    this.lineEnd = this.lineEnds[this.line]!;
    this.column = 0;
    this.blank = false;
    this.partialTab = false;
    this.oldTip = this.tip;

    let container = this.doc;
    for (let last = lastOpenChild(container); last; last = lastOpenChild(container)) {
      container = last;
      this.findNextNonspace();
      const r = this.continues(container);
      if (r === 2) return;
      if (r === 1) {
        container = container.parent!;
        break;
      }
    }
    this.allClosed = container === this.oldTip;
    this.lastMatched = container;

    let matchedLeaf = container.type === "codeBlock";
    let asText = false;
    while (!matchedLeaf) {
      this.findNextNonspace();
      const r = this.tryStarts(container);
      if (r === Start.None) {
        this.advanceNextNonspace();
        break;
      }
      if (r === Start.Text) {
        asText = true;
        break;
      }
      container = this.tip;
      if (r === Start.Leaf) matchedLeaf = true;
      if (this.line <= this.skipThrough) return;
    }

    if (!asText && !this.allClosed && !this.blank && this.tip.type === "paragraph") {
      this.addLine();
      return;
    }
    this.closeUnmatchedBlocks();
    if (this.blank && container.last) container.last.lastLineBlank = true;
    const t = container.type;
    const lastLineBlank = this.blank && !(t === "blockquote" || (t === "codeBlock" && container.fence) ||
      (t === "listItem" && container.last === null && container.startLine === this.line));
    for (let c: Container | null = container; c; c = c.parent) c.lastLineBlank = lastLineBlank;
    if (t === "paragraph" || t === "codeBlock") {
      this.addLine();
    } else if (this.offset < this.lineEnd && !this.blank && t !== "heading") {
      this.addChild({ type: "paragraph", children: [],
        span: { start: this.offset, end: this.offset }, dirty: false, parent: null, dom: null });
      this.advanceNextNonspace();
      this.addLine();
    }
  }

  /** 0: the line continues the block; 1: it does not; 2: it closed the block and is used up. */
  private continues(c: Container): 0 | 1 | 2 {
    const s = this.text;
    switch (c.type) {
      case "document":
      case "list":
        return 0;
      case "blockquote":
        if (!this.indented && s[this.nextNonspace] === ">" && this.nextNonspace < this.lineEnd) {
          this.advanceNextNonspace();
          this.advanceOffset(1, false);
          if (isSpaceOrTab(s[this.offset]) && this.offset < this.lineEnd) this.advanceOffset(1, true);
          return 0;
        }
        return 1;
      case "listItem":
        if (this.blank) {
          if (c.last === null) return 1;
          this.advanceNextNonspace();
          return 0;
        }
        if (this.indent >= c.itemOffset!) {
          this.advanceOffset(c.itemOffset!, true);
          return 0;
        }
        return 1;
      case "codeBlock": {
        if (c.fence) {
          const rest = s.slice(this.nextNonspace, this.lineEnd);
          const m = this.indent <= 3 && rest[0] === c.fence.char ? CLOSING_FENCE.exec(rest) : null;
          if (m && m[0].length >= c.fence.length) {
            this.finalize(c, this.lineEnd);
            return 2;
          }
          for (let i = c.fence.indent; i > 0 && isSpaceOrTab(s[this.offset]) && this.offset < this.lineEnd; i--) {
            this.advanceOffset(1, true);
          }
          return 0;
        }
        if (this.indent >= CODE_INDENT) {
          this.advanceOffset(CODE_INDENT, true);
          return 0;
        }
        if (this.blank) {
          this.advanceNextNonspace();
          return 0;
        }
        return 1;
      }
      case "paragraph":
        return this.blank ? 1 : 0;
      default:
        return 1;
    }
  }

  private tryStarts(container: Container): Start {
    const s = this.text;
    if (this.indented) {
      if (this.tip.type !== "paragraph" && !this.blank) {
        this.advanceOffset(CODE_INDENT, true);
        this.closeUnmatchedBlocks();
        this.addChild({ type: "codeBlock", fence: null, info: "", value: "",
          span: { start: this.offset, end: this.offset }, dirty: false, parent: null, dom: null });
        return Start.Leaf;
      }
      return Start.None;
    }
    const at = this.nextNonspace;
    const first = s[at] ?? "";
    const hasPipe = this.pipeBefore(at, this.lineEnd);
    const code = s.charCodeAt(at);
    if (!(code < 128 && MAYBE_SPECIAL[code] === 1) && !hasPipe) return Start.None;
    const rest = s.slice(at, this.lineEnd);

    const nestable = container.depth < MAX_NESTING;
    if (first === ">" && nestable) {
      this.advanceNextNonspace();
      this.advanceOffset(1, false);
      if (isSpaceOrTab(s[this.offset]) && this.offset < this.lineEnd) this.advanceOffset(1, true);
      this.closeUnmatchedBlocks();
      this.addChild({ type: "blockquote", children: [],
        span: { start: at, end: at }, dirty: false, parent: null, dom: null });
      return Start.Container;
    }

    let m = first === "#" ? ATX.exec(rest) : null;
    if (m) {
      this.advanceNextNonspace();
      this.advanceOffset(m[0].length, false);
      this.closeUnmatchedBlocks();
      let start = this.offset;
      let end = this.lineEnd;
      while (end > start && isSpaceOrTab(s[end - 1])) end--;
      let hashes = end;
      while (hashes > start && s[hashes - 1] === "#") hashes--;
      let closing = "";
      if (hashes < end && (hashes === start || isSpaceOrTab(s[hashes - 1]))) {
        closing = s.slice(hashes, end);
        end = hashes;
        while (end > start && isSpaceOrTab(s[end - 1])) end--;
      }
      if (end < start) start = end;
      const h = this.addChild({ type: "heading", level: m[1]!.length, style: "atx", closing, children: [],
        span: { start: at, end: at }, dirty: false, parent: null, dom: null });
      h.content.push({ start, end, pad: 0 });
      this.offset = this.lineEnd;
      return Start.Leaf;
    }

    m = first === "`" || first === "~" ? FENCE.exec(rest) : null;
    if (m) {
      const length = m[0].length;
      this.closeUnmatchedBlocks();
      const fence = { char: m[0][0]!, length, indent: this.indent };
      const c = this.addChild({ type: "codeBlock", fence, info: "", value: "",
        span: { start: at, end: at }, dirty: false, parent: null, dom: null });
      c.fence = fence;
      this.advanceNextNonspace();
      this.advanceOffset(length, false);
      return Start.Leaf;
    }

    if (container.type === "paragraph" && (first === "=" || first === "-") && SETEXT.test(rest)) {
      this.closeUnmatchedBlocks();
      if (!this.takeDefinitions(container)) return Start.Text;
      container.setext = first === "=" ? 1 : 2;
      container.underlineEnd = this.lineEnd;
      this.finalize(container, this.lineEnd);
      this.offset = this.lineEnd;
      return Start.Leaf;
    }

    if ((first === "*" || first === "_" || first === "-") && THEMATIC.test(rest)) {
      this.closeUnmatchedBlocks();
      this.addChild({ type: "thematicBreak", marker: first,
        span: { start: at, end: at }, dirty: false, parent: null, dom: null });
      this.offset = this.lineEnd;
      return Start.Leaf;
    }

    if (hasPipe && this.table(at)) return Start.Leaf;

    return nestable && this.listItem(container) ? Start.Container : Start.None;
  }

  private table(at: number): boolean {
    const s = this.text;
    const next = this.line + 1;
    if (next >= this.lineStarts.length) return false;
    let dStart = this.lineStarts[next]!;
    const dEnd = this.lineEnds[next]!;
    while (dStart < dEnd && isSpaceOrTab(s[dStart])) dStart++;
    if (!s.slice(dStart, dEnd).includes("-")) return false;
    const delimiters = splitRow(s, dStart, dEnd);
    if (delimiters.length === 0) return false;
    const align: Align[] = [];
    for (const d of delimiters) {
      const cell = s.slice(d.start, d.end);
      if (!DELIMITER_CELL.test(cell)) return false;
      const left = cell.startsWith(":");
      const right = cell.endsWith(":");
      align.push(left && right ? "center" : left ? "left" : right ? "right" : null);
    }
    const header = splitRow(s, at, this.lineEnd);
    if (header.length !== delimiters.length) return false;

    this.closeUnmatchedBlocks();
    const table = this.addChild({ type: "table", align, children: [],
      span: { start: at, end: at }, dirty: false, parent: null, dom: null });
    const rows = (table.node as TableNode).children;
    const addRow = (cells: Cell[], lineEnd: number, isHeader: boolean): void => {
      const children: ReviewNode[] = [];
      for (let i = 0; i < align.length; i++) {
        const cell = cells[i] ?? { start: lineEnd, end: lineEnd };
        const node = makeNode<TableCellNode>({ type: "tableCell", header: isHeader, align: align[i]!, children: [] },
          { start: cell.start, end: cell.end });
        children.push(node);
        this.inlineBlocks.push({ node, lines: null, start: cell.start, end: cell.end });
      }
      const start = cells.length > 0 ? cells[0]!.start : lineEnd;
      const row = makeNode<TableRowNode>({ type: "tableRow", header: isHeader, children }, { start, end: lineEnd });
      for (const cell of children) cell.parent = row;
      row.parent = table.node;
      rows.push(row);
    };
    addRow(header, this.lineEnd, true);
    let last = next;
    for (let i = next + 1; i < this.lineStarts.length; i++) {
      const ls = this.lineStarts[i]!;
      const le = this.lineEnds[i]!;
      if (!this.pipeBefore(ls, le) || /^[ \t]*$/.test(s.slice(ls, le))) break;
      let from = ls;
      while (from < le && isSpaceOrTab(s[from])) from++;
      addRow(splitRow(s, from, le), le, false);
      last = i;
    }
    this.finalize(table, this.lineEnds[last]!);
    this.offset = this.lineEnd;
    this.skipThrough = last;
    return true;
  }

  private listItem(container: Container): boolean {
    if (this.indent >= CODE_INDENT) return false;
    const s = this.text;
    const rest = s.slice(this.nextNonspace, this.lineEnd);
    let m = BULLET.exec(rest);
    let ordered = false;
    let start = 1;
    let marker: string;
    if (m) {
      marker = m[0];
    } else {
      m = ORDERED.exec(rest);
      if (!m || (container.type === "paragraph" && m[1] !== "1")) return false;
      ordered = true;
      start = parseInt(m[1]!, 10);
      marker = m[2]!;
    }
    const after = rest[m[0].length];
    if (!(after === undefined || after === " " || after === "\t")) return false;
    if (container.type === "paragraph" && !/[^ \t]/.test(rest.slice(m[0].length))) return false;

    const markerAt = this.nextNonspace;
    const markerIndent = this.indent;
    this.advanceNextNonspace();
    this.advanceOffset(m[0].length, true);
    const spacesStartColumn = this.column;
    const spacesStartOffset = this.offset;
    do {
      this.advanceOffset(1, true);
    } while (this.column - spacesStartColumn < 5 && isSpaceOrTab(s[this.offset]) && this.offset < this.lineEnd);
    const blankItem = this.offset >= this.lineEnd;
    const spaces = this.column - spacesStartColumn;
    let padding: number;
    if (spaces >= 5 || spaces < 1 || blankItem) {
      padding = m[0].length + 1;
      this.column = spacesStartColumn;
      this.offset = spacesStartOffset;
      this.partialTab = false;
      if (isSpaceOrTab(s[this.offset]) && this.offset < this.lineEnd) this.advanceOffset(1, true);
    } else {
      padding = m[0].length + spaces;
    }

    this.closeUnmatchedBlocks();
    if (this.tip.type !== "list" || (this.tip.node as ListNode).ordered !== ordered || this.tip.marker !== marker) {
      const list = this.addChild({ type: "list", ordered, start, tight: true, children: [],
        span: { start: markerAt, end: markerAt }, dirty: false, parent: null, dom: null });
      list.marker = marker;
    }
    const item = this.addChild({ type: "listItem", marker, padding, children: [],
      span: { start: markerAt, end: markerAt }, dirty: false, parent: null, dom: null });
    item.itemOffset = markerIndent + padding;
    return true;
  }
}

function lastOpenChild(c: Container): Container | null {
  const last = c.last;
  return last && last.open ? last : null;
}

function canContain(parent: BlockType, child: BlockType): boolean {
  switch (parent) {
    case "document":
    case "blockquote":
    case "listItem":
      return child !== "listItem";
    case "list":
      return child === "listItem";
    default:
      return false;
  }
}

function endsWithBlankLine(block: Container | null | undefined): boolean {
  while (block) {
    if (block.lastLineBlank) return true;
    if (block.type !== "list" && block.type !== "listItem") return false;
    block = block.last;
  }
  return false;
}

function isTight(list: Container): boolean {
  const items = list.kids!;
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    const lastItem = i === items.length - 1;
    if (endsWithBlankLine(item) && !lastItem) return false;
    const subs = item.kids!;
    for (let j = 0; j < subs.length; j++) {
      if (endsWithBlankLine(subs[j]) && (!lastItem || j < subs.length - 1)) return false;
    }
  }
  return true;
}
