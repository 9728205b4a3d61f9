// The inline pass: turns a block's text into inline nodes with source spans. Review marks are an
// inline construct of their own; their content is parsed on its own, with marks switched off, so
// emphasis and links never cross a mark's boundary.

import {
  CAN_CLOSE, CAN_OPEN, classAt, classBefore, entityAt, findLinks, flankingFlags, isAsciiPunct, isSpaceOrTab,
  linkHintEnd, normalizeLabel, normalizeUrl, unescapeText,
} from "./chars";
import { BlockText } from "./content";
import { scanDestination, scanReferenceLabel, scanTitle, skipWhitespace, unclosedDestination } from "./link_syntax";
import {
  makeText, type CodeSpanNode, type CommentNode, type EmphasisNode, type HardBreakNode, type ImageNode,
  type LinkDefinitionNode, type LinkNode, type LinkStyle, type MarkNode, type ReviewNode, type SoftBreakNode,
  type StrikeNode, type SubPartNode, type SubstitutionNode, type TextNode, hasChildren,
} from "./tree";

interface Item {
  /** Null for a delimiter run whose text is not made yet. */
  node: ReviewNode | null;
  prev: Item | null;
  next: Item | null;
  /** How deep the emphasis this item holds nests (0 for anything else). */
  depth: number;
}

// Lists longer than this are built by pushes: past a size, an array made at its length is kept
// as a dictionary, which is slow.
const PRESIZE_LIMIT = 10_000;

/** An array for `count` nodes, filled in order by the caller. */
const nodeArray = (count: number): ReviewNode[] => count <= PRESIZE_LIMIT ? new Array<ReviewNode>(count) : [];

class NodeList {
  head: Item | null = null;
  tail: Item | null = null;
  count = 0;

  append(node: ReviewNode): Item {
    return this.link({ node, prev: null, next: null, depth: 0 });
  }

  /** Puts `item` (not on a list yet) at the end. */
  link<T extends Item>(item: T): T {
    item.prev = this.tail;
    if (this.tail) this.tail.next = item;
    else this.head = item;
    this.tail = item;
    this.count++;
    return item;
  }

  insertAfter(at: Item, node: ReviewNode): Item {
    const item: Item = { node, prev: at, next: at.next, depth: 0 };
    if (at.next) at.next.prev = item;
    else this.tail = item;
    at.next = item;
    this.count++;
    return item;
  }

  remove(item: Item): void {
    if (item.prev) item.prev.next = item.next;
    else this.head = item.next;
    if (item.next) item.next.prev = item.prev;
    else this.tail = item.prev;
    this.count--;
  }
}

/** A run of "*", "_" or "~": an item of the list whose text is made once the run is settled. */
interface Delimiter extends Item {
  ch: string;
  /** 0, 1 or 2 for "*", "_" or "~". */
  kind: number;
  /** Where the run starts and ends. */
  p: number;
  q: number;
  /** Characters taken from the run's start by closing emphasis. */
  closed: number;
  /** Characters of the run not used yet, after the closed ones; those after them opened emphasis. */
  len: number;
  canOpen: boolean;
  canClose: boolean;
  /** The delimiter stack. */
  below: Delimiter | null;
  above: Delimiter | null;
}

interface Bracket {
  item: Item;
  image: boolean;
  active: boolean;
  /** The top of the delimiter stack when the bracket was pushed. */
  delimiters: Delimiter | null;
  /** Just past "[" or "![". */
  pos: number;
  prev: Bracket | null;
}

// The characters the scanner stops at; the run between two of them is found by the regular
// expression engine, which is faster at it than a loop over character codes.
const SPECIAL = /[\\&`<\n{*_~[\]!]/g;

const MARK_OPENERS: Record<string, { type: MarkKind; closer: string }> = {
  "{>>": { type: "comment", closer: "<<}" },
  "{++": { type: "ins", closer: "++}" },
  "{--": { type: "del", closer: "--}" },
  "{~~": { type: "substitution", closer: "~~}" },
  "{==": { type: "mark", closer: "==}" },
};
type MarkKind = "comment" | "ins" | "del" | "substitution" | "mark";

// Emphasis nests at most this deep; deeper delimiters stay text, so that no walk over the tree
// exhausts the stack.
const MAX_EMPHASIS_DEPTH = 100;

const ID_TAG = /\{#([A-Za-z0-9_-]{1,32})\}/y;
const AUTOLINK_URI = /<([A-Za-z][A-Za-z0-9.+-]{1,31}:[^<>\x00-\x20\x7f]*)>/y;
const AUTOLINK_EMAIL =
  /<([a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*)>/y;

/** The plain text of inline nodes, as an image's description reads. */
export function plainText(nodes: readonly ReviewNode[]): string {
  let out = "";
  for (const n of nodes) {
    if (n.type === "text" || n.type === "codeSpan") out += n.value;
    else if (n.type === "image") out += n.alt;
    else if (n.type === "hardBreak" || n.type === "softBreak") out += "\n";
    else if (n.type !== "comment" && hasChildren(n)) out += plainText(n.children);
  }
  return out;
}

/** Parses the inline text of one paragraph, heading or table cell into the children of `parent`. */
export function parseInlines(block: BlockText, definitions: Map<string, LinkDefinitionNode>,
                             parent: ReviewNode & { children: ReviewNode[] }): void {
  const shared: Shared = { block, definitions, linkable: null, hintFrom: 0, hintEnd: -1 };
  const nodes = new Scanner(shared, 0, block.text.length, true).run();
  parent.children = finish(nodes, parent, shared, true);
}

interface Shared {
  block: BlockText;
  definitions: Map<string, LinkDefinitionNode>;
  /**
   * The literal text that holds the characters a link needs, which linkify reads. Text made from
   * escapes and character references is never among it, and most text holds no such character.
   */
  linkable: Set<TextNode> | null;
  /** The first of them at or after `hintFrom` ends at `hintEnd` (Infinity when there is none). */
  hintFrom: number;
  hintEnd: number;
}

class Scanner {
  private readonly s: string;
  private readonly list = new NodeList();
  private delimiters: Delimiter | null = null;
  private brackets: Bracket | null = null;
  /** Backtick run lengths known to have no closing run further on. */
  private unclosedTicks: Set<number> | null = null;
  /** The last refused link destination whose parentheses nothing closes, and its last "(". */
  private openDestination: { from: number; lastOpen: number } | null = null;
  /** Where the last search for each mark closer (and "~>") found it; -1 when it is not further on. */
  private found: Map<string, number> | null = null;

  constructor(private readonly shared: Shared, private readonly from: number, private readonly to: number,
              private readonly marks: boolean) {
    this.s = shared.block.text;
  }

  run(): ReviewNode[] {
    const s = this.s;
    let p = this.from;
    const to = this.to;
    while (p < to) {
      switch (s.charCodeAt(p)) {
        case 0x5c: p = this.backslash(p); break; // \
        case 0x26: p = this.reference(p); break; // &
        case 0x60: p = this.codeSpan(p); break; // `
        case 0x3c: p = this.autolink(p); break; // <
        case 0x0a: p = this.lineBreak(p); break;
        case 0x7b: p = this.marks ? this.reviewMark(p) : this.literal(p, p + 1); break; // {
        case 0x2a: case 0x5f: case 0x7e: p = this.delimiterRun(p); break; // * _ ~
        case 0x5b: p = this.openBracket(p, 1); break; // [
        case 0x21: p = s.charCodeAt(p + 1) === 0x5b && p + 1 < to ? this.openBracket(p, 2) : this.literal(p, p + 1); break; // ![
        case 0x5d: p = this.closeBracket(p); break; // ]
        default: {
          SPECIAL.lastIndex = p + 1;
          const q = SPECIAL.test(s) ? Math.min(SPECIAL.lastIndex - 1, to) : to;
          p = this.literal(p, q);
        }
      }
    }
    this.processEmphasis(null);
    const out = nodeArray(this.list.count);
    let k = 0;
    for (let it = this.list.head; it; it = it.next) out[k++] = this.nodeOf(it);
    return out;
  }

  /**
   * The node an item stands for. A delimiter run's text is made once no emphasis can take from
   * it any more: most runs are used up, and never need one.
   */
  private nodeOf(it: Item): ReviewNode {
    if (it.node !== null) return it.node;
    const d = it as Delimiter;
    const from = d.p + d.closed;
    const opened = d.q - from - d.len;
    const node = makeText(this.s.slice(from, from + d.len),
      { start: this.fileStart(d.p) + d.closed, end: this.fileEnd(d.q) - opened });
    it.node = node;
    return node;
  }

  private fileStart(p: number): number {
    return this.shared.block.toFile(p, false);
  }
  private fileEnd(p: number): number {
    return this.shared.block.toFile(p, true);
  }

  private literal(p: number, q: number): number {
    this.appendText(this.s.slice(p, q), p, q, false);
    return q;
  }

  private appendText(value: string, p: number, q: number, decoded: boolean): Item {
    const node = makeText(value, { start: this.fileStart(p), end: this.fileEnd(q) });
    if (!decoded && this.holdsLinkHint(p, q)) (this.shared.linkable ??= new Set()).add(node);
    return this.list.append(node);
  }

  /**
   * False when [p, q) of the text does not hold the characters of a link whole. The first such
   * place from p is kept: the scanners move forward, so most pieces of text are answered without a
   * search. A piece that starts inside that place may be answered true wrongly, which only costs
   * linkify a look.
   */
  private holdsLinkHint(p: number, q: number): boolean {
    const sh = this.shared;
    if (p < sh.hintFrom || p >= sh.hintEnd) {
      const end = linkHintEnd(this.s, p);
      sh.hintFrom = p;
      sh.hintEnd = end < 0 ? Infinity : end;
    }
    return sh.hintEnd <= q;
  }

  private backslash(p: number): number {
    const next = p + 1 < this.to ? this.s[p + 1] : undefined;
    if (next === "\n") {
      let q = p + 2;
      while (q < this.to && isSpaceOrTab(this.s[q])) q++;
      const node: HardBreakNode = { type: "hardBreak", style: "backslash",
        span: { start: this.fileStart(p), end: this.fileStart(q) }, dirty: false, parent: null, dom: null };
      this.list.append(node);
      return q;
    }
    if (isAsciiPunct(next)) {
      this.appendText(next!, p, p + 2, true);
      return p + 2;
    }
    return this.literal(p, p + 1);
  }

  private reference(p: number): number {
    const ref = entityAt(this.s, p);
    if (!ref || ref.end > this.to) return this.literal(p, p + 1);
    this.appendText(ref.value, p, ref.end, true);
    return ref.end;
  }

  private codeSpan(p: number): number {
    const s = this.s;
    let q = p;
    while (q < this.to && s[q] === "`") q++;
    const n = q - p;
    if (!this.unclosedTicks?.has(n)) {
      let r = q;
      while (true) {
        const open = s.indexOf("`", r);
        if (open < 0 || open >= this.to) break;
        let close = open;
        while (close < this.to && s[close] === "`") close++;
        if (close - open === n) {
          let value = s.slice(q, open).replace(/\n/g, " ");
          if (value.length >= 2 && value[0] === " " && value[value.length - 1] === " " && /[^ ]/.test(value)) {
            value = value.slice(1, -1);
          }
          const node: CodeSpanNode = { type: "codeSpan", fence: n, value,
            span: { start: this.fileStart(p), end: this.fileEnd(close) }, dirty: false, parent: null, dom: null };
          this.list.append(node);
          return close;
        }
        r = close;
      }
      (this.unclosedTicks ??= new Set()).add(n);
    }
    return this.literal(p, q);
  }

  private autolink(p: number): number {
    let url: string | null = null;
    let end = 0;
    for (const [re, email] of [[AUTOLINK_URI, false], [AUTOLINK_EMAIL, true]] as const) {
      re.lastIndex = p;
      const m = re.exec(this.s);
      if (m && re.lastIndex <= this.to) {
        url = email ? "mailto:" + m[1] : m[1]!;
        end = re.lastIndex;
        break;
      }
    }
    if (url === null) return this.literal(p, p + 1);
    const inner = this.s.slice(p + 1, end - 1);
    const text = makeText(unescapeEntitiesOnly(inner), { start: this.fileStart(p + 1), end: this.fileEnd(end - 1) });
    const link: LinkNode = { type: "link", url: normalizeUrl(url), title: null, style: "autolink", label: null,
      children: [text], span: { start: this.fileStart(p), end: this.fileEnd(end) }, dirty: false, parent: null,
      dom: null };
    this.list.append(link);
    return end;
  }

  private lineBreak(p: number): number {
    const s = this.s;
    let spaces = 0;
    while (p - spaces - 1 >= this.from && s[p - spaces - 1] === " ") spaces++;
    let q = p + 1;
    while (q < this.to && isSpaceOrTab(s[q])) q++;
    const last = this.list.tail;
    // A delimiter run's text (not made yet) holds no spaces.
    if (spaces > 0 && last?.node?.type === "text" && last.node.value.endsWith(" ".repeat(spaces))) {
      const text = last.node;
      text.value = text.value.slice(0, text.value.length - spaces);
      text.span!.end -= spaces;
      if (text.value === "") this.list.remove(last);
    }
    const end = this.fileStart(q);
    if (spaces >= 2) {
      const node: HardBreakNode = { type: "hardBreak", style: "spaces",
        span: { start: this.fileStart(p - spaces), end }, dirty: false, parent: null, dom: null };
      this.list.append(node);
    } else {
      const start = spaces === 1 ? this.fileStart(p - 1) : this.fileEnd(p);
      const node: SoftBreakNode = { type: "softBreak", span: { start, end }, dirty: false, parent: null, dom: null };
      this.list.append(node);
    }
    return q;
  }

  private reviewMark(p: number): number {
    const s = this.s;
    const opener = MARK_OPENERS[s.slice(p, p + 3)];
    if (!opener) return this.literal(p, p + 1);
    const close = this.find(opener.closer, p + 3);
    if (close < 0 || close + 3 > this.to) return this.literal(p, p + 1);
    let end = close + 3;
    let id: string | null = null;
    ID_TAG.lastIndex = end;
    const tag = ID_TAG.exec(s);
    if (tag && ID_TAG.lastIndex <= this.to) {
      id = tag[1]!;
      end = ID_TAG.lastIndex;
    }
    const span = { start: this.fileStart(p), end: this.fileEnd(end) };
    const inner = (from: number, to: number): ReviewNode[] => new Scanner(this.shared, from, to, false).run();
    const part = (type: "subOld" | "subNew", from: number, to: number): SubPartNode =>
      ({ type, children: inner(from, to), span: { start: this.fileStart(from), end: this.fileEnd(to) },
        dirty: false, parent: null, dom: null });

    let node: ReviewNode;
    if (opener.type === "comment") {
      const comment: CommentNode = { type: "comment", id, provisional: false, value: s.slice(p + 3, close), anchor: null,
        span, dirty: false, parent: null, dom: null };
      node = comment;
    } else if (opener.type === "substitution") {
      const arrow = this.find("~>", p + 3);
      if (arrow < 0 || arrow + 2 > close) return this.literal(p, p + 1);
      const substitution: SubstitutionNode = { type: "substitution", id, provisional: false,
        children: [part("subOld", p + 3, arrow), part("subNew", arrow + 2, close)], span, dirty: false, parent: null,
        dom: null };
      node = substitution;
    } else {
      const mark: MarkNode = { type: opener.type, id, provisional: false, children: inner(p + 3, close),
        span, dirty: false, parent: null, dom: null };
      node = mark;
    }
    this.list.append(node);
    return end;
  }

  /**
   * The definition a label names. As in CommonMark, a label of more than 999 characters names
   * none: deeply nested brackets would otherwise normalise ever longer texts, once per bracket.
   */
  private lookup(label: string): LinkDefinitionNode | undefined {
    const defs = this.shared.definitions;
    if (defs.size === 0 || label.length > 999) return undefined;
    return defs.get(normalizeLabel(label));
  }

  /**
   * The next `needle` from `from`, or -1. The scanner only moves forward, so an answer holds until
   * `from` passes it: without that, a "~>" far off would be searched for again by every "{~~".
   */
  private find(needle: string, from: number): number {
    const known = this.found?.get(needle);
    if (known !== undefined && (known < 0 || known >= from)) return known;
    const at = this.s.indexOf(needle, from);
    (this.found ??= new Map()).set(needle, at);
    return at;
  }

  private delimiterRun(p: number): number {
    const s = this.s;
    const code = s.charCodeAt(p);
    let q = p + 1;
    while (q < this.to && s.charCodeAt(q) === code) q++;
    if (code === 0x7e && q - p !== 2) return this.literal(p, q);
    const ch = s[p]!;
    const flags = flankingFlags(ch, classBefore(s, p), classAt(s, q, this.to));
    if (flags === 0) return this.literal(p, q);
    const d = this.list.link<Delimiter>({ node: null, prev: null, next: null, depth: 0, ch,
      kind: code === 0x2a ? 0 : code === 0x5f ? 1 : 2, p, q, closed: 0, len: q - p, canOpen: (flags & CAN_OPEN) !== 0,
      canClose: (flags & CAN_CLOSE) !== 0, below: this.delimiters, above: null });
    if (this.delimiters) this.delimiters.above = d;
    this.delimiters = d;
    return q;
  }

  private removeDelimiter(d: Delimiter): void {
    if (d.below) d.below.above = d.above;
    if (d.above) d.above.below = d.below;
    else this.delimiters = d.below;
  }

  private processEmphasis(bottom: Delimiter | null): void {
    // The lowest place an opener may be searched for, per character, openability and remaining
    // length class: a closer that found no opener leaves its place for the next of its class.
    // Indexed by character kind, openability and length modulo 3; undefined where none is known.
    let bottoms: (Delimiter | null | undefined)[] | null = null;
    // The first delimiter above `bottom`; none when `bottom` is the top (a link without any), where
    // a walk down would pass every delimiter before the link, once per link.
    let closer = this.delimiters === bottom ? null : this.delimiters;
    while (closer && closer.below !== bottom) closer = closer.below;
    while (closer) {
      if (!closer.canClose) {
        closer = closer.above;
        continue;
      }
      const key = closer.kind * 6 + (closer.canOpen ? 3 : 0) + (closer.len % 3);
      const known = bottoms?.[key];
      const stop = known !== undefined ? known : bottom;
      let opener = closer.below;
      let found = false;
      while (opener && opener !== bottom && opener !== stop) {
        const odd = (closer.canOpen || opener.canClose) && closer.len % 3 !== 0 && (opener.len + closer.len) % 3 === 0;
        if (opener.ch === closer.ch && opener.canOpen && !odd) {
          found = true;
          break;
        }
        opener = opener.below;
      }
      if (!found || !opener) {
        (bottoms ??= new Array<Delimiter | null | undefined>(18).fill(undefined))[key] = closer.below;
        const next = closer.above;
        if (!closer.canOpen) this.removeDelimiter(closer);
        closer = next;
        continue;
      }
      let depth = 1;
      let count = 0;
      for (let it = opener.next; it && it !== closer; it = it.next) {
        if (it.depth >= depth) depth = it.depth + 1;
        count++;
      }
      if (depth > MAX_EMPHASIS_DEPTH) {
        const next = closer.above;
        this.removeDelimiter(closer);
        closer = next;
        continue;
      }
      const use = closer.ch === "~" || (closer.len >= 2 && opener.len >= 2) ? 2 : 1;
      const children = nodeArray(count);
      let k = 0;
      for (let it = opener.next; it && it !== closer; ) {
        const next = it.next;
        children[k++] = this.nodeOf(it);
        this.list.remove(it);
        it = next;
      }
      // The opener gives the end of its run, the closer the start of its.
      opener.len -= use;
      closer.closed += use;
      closer.len -= use;
      const span = { start: this.fileEnd(opener.q) - (opener.q - opener.p - opener.closed - opener.len),
        end: this.fileStart(closer.p) + closer.closed };
      const node: StrikeNode | EmphasisNode = closer.ch === "~"
        ? { type: "strike", length: 2, children, span, dirty: false, parent: null, dom: null }
        : { type: use === 2 ? "strong" : "emphasis", marker: closer.ch, children, span, dirty: false, parent: null,
          dom: null };
      this.list.insertAfter(opener, node).depth = depth;
      for (let d = closer.below; d && d !== opener; ) {
        const below = d.below;
        this.removeDelimiter(d);
        d = below;
      }
      if (opener.len === 0) {
        this.list.remove(opener);
        this.removeDelimiter(opener);
      }
      if (closer.len === 0) {
        const next = closer.above;
        this.list.remove(closer);
        this.removeDelimiter(closer);
        closer = next;
      }
    }
    while (this.delimiters && this.delimiters !== bottom) this.removeDelimiter(this.delimiters);
  }

  private openBracket(p: number, width: number): number {
    const item = this.appendText(this.s.slice(p, p + width), p, p + width, false);
    this.brackets = { item, image: width === 2, active: true, delimiters: this.delimiters, pos: p + width, prev: this.brackets };
    return p + width;
  }

  private closeBracket(p: number): number {
    const s = this.s;
    const opener = this.brackets;
    if (!opener) return this.literal(p, p + 1);
    this.brackets = opener.prev;
    if (!opener.active) return this.literal(p, p + 1);

    let target: { url: string; title: string | null; style: LinkStyle; label: string | null; end: number } | null = null;
    if (s[p + 1] === "(" && p + 1 < this.to) {
      let q = skipWhitespace(s, p + 2, this.to);
      const open = this.openDestination;
      // Without this, every "](" in a long run of "[a](" would scan the rest of the run again.
      const refused = open !== null && q > open.from && q <= open.lastOpen;
      const dest = refused ? null : scanDestination(s, q, this.to, false);
      if (!dest && !refused) {
        const run = unclosedDestination(s, q, this.to);
        this.openDestination = run && { from: q, lastOpen: run.lastOpen };
      }
      if (dest) {
        q = skipWhitespace(s, dest.end, this.to);
        const title = scanTitle(s, q, this.to);
        if (title) q = skipWhitespace(s, title.end, this.to);
        if (q < this.to && s[q] === ")") {
          target = { url: normalizeUrl(unescapeText(dest.raw)), title: title ? unescapeText(title.raw) : null,
            style: "inline", label: null, end: q + 1 };
        }
      }
    }
    if (!target) {
      const text = s.slice(opener.pos, p);
      const ref = scanReferenceLabel(s, p + 1, this.to);
      const blank = ref !== null && ref.raw.trim() === "";
      const label = ref && !blank ? ref.raw : text;
      const style: LinkStyle = ref ? (blank ? "collapsed" : "reference") : "shortcut";
      const def = this.lookup(label);
      if (def) target = { url: def.url, title: def.title, style, label, end: ref ? ref.end : p + 1 };
    }
    if (!target) return this.literal(p, p + 1);

    this.processEmphasis(opener.delimiters);
    let count = 0;
    for (let it = opener.item.next; it; it = it.next) count++;
    const children = nodeArray(count);
    let k = 0;
    for (let it = opener.item.next; it; ) {
      const next = it.next;
      children[k++] = this.nodeOf(it);
      this.list.remove(it);
      it = next;
    }
    this.list.remove(opener.item);
    const span = { start: opener.item.node!.span!.start, end: this.fileEnd(target.end) };
    const { url, title, style, label } = target;
    const node: ImageNode | LinkNode = opener.image
      ? { type: "image", url, title, style, label, alt: plainText(children), span, dirty: false, parent: null, dom: null }
      : { type: "link", url, title, style, label, children, span, dirty: false, parent: null, dom: null };
    this.list.append(node);
    if (!opener.image) {
      for (let b = this.brackets; b; b = b.prev) if (!b.image) b.active = false;
    }
    return target.end;
  }
}

function unescapeEntitiesOnly(s: string): string {
  if (s.indexOf("&") < 0) return s;
  let out = "";
  for (let i = 0; i < s.length; ) {
    const ref = s[i] === "&" ? entityAt(s, i) : null;
    if (ref) {
      out += ref.value;
      i = ref.end;
    } else {
      out += s[i];
      i++;
    }
  }
  return out;
}

/**
 * Linkifies the scanner's literal text, merges neighbouring text, sets parents and anchors
 * comments to the highlight right before them, at every depth.
 */
function finish(nodes: ReviewNode[], parent: ReviewNode, shared: Shared, linkify: boolean): ReviewNode[] {
  // The list is rewritten in place: merging text only shortens it. Only linkify, which splits
  // text, needs an array of its own, from the first split on.
  let out = nodes;
  let w = 0;
  for (let i = 0; i < nodes.length; i++) {
    const n = nodes[i]!;
    const pieces = linkify && n.type === "text" && shared.linkable?.has(n) ? linkifyText(n) : null;
    if (pieces) {
      if (out === nodes) out = nodes.slice(0, w);
      for (const p of pieces) w = gather(out, w, p, parent, shared, linkify);
    } else {
      w = gather(out, w, n, parent, shared, linkify);
    }
  }
  if (w !== out.length) out.length = w;
  return out;
}

/** Puts `n` at `out[w]`, or merges it into the text there before; answers the new length. */
function gather(out: ReviewNode[], w: number, n: ReviewNode, parent: ReviewNode, shared: Shared, linkify: boolean): number {
  const last = w > 0 ? out[w - 1]! : null;
  if (n.type === "text") {
    if (last?.type === "text") {
      last.value += n.value;
      last.span!.end = n.span!.end;
      return w;
    }
  } else if (hasChildren(n)) {
    n.children = finish(n.children, n, shared, linkify && n.type !== "link");
  } else if (n.type === "comment") {
    n.anchor = last?.type === "mark" ? last : null;
  }
  n.parent = parent;
  out[w] = n;
  return w + 1;
}

/** The text split into text and links, or null when it holds no link. */
function linkifyText(node: TextNode): ReviewNode[] | null {
  const links = findLinks(node.value);
  if (links.length === 0) return null;
  const base = node.span!.start;
  const out: ReviewNode[] = [];
  let at = 0;
  for (const l of links) {
    if (l.index > at) out.push(makeText(node.value.slice(at, l.index), { start: base + at, end: base + l.index }));
    const span = { start: base + l.index, end: base + l.lastIndex };
    const text = makeText(node.value.slice(l.index, l.lastIndex), { ...span });
    const link: LinkNode = { type: "link", url: normalizeUrl(l.url), title: null, style: "linkify", label: null,
      children: [text], span, dirty: false, parent: null, dom: null };
    out.push(link);
    at = l.lastIndex;
  }
  if (at < node.value.length) out.push(makeText(node.value.slice(at), { start: base + at, end: node.span!.end }));
  return out;
}
