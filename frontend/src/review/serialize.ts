// Writing a changed tree back: only dirty blocks are written anew, and within them every byte
// whose node did not change is copied from the file. Text keeps the source form (escapes,
// character references) of every character that did not change.

import { pathsToChanges } from "./changes";
import { charAt, charBefore, entityAt, flanking, isAsciiPunct } from "./chars";
import { hasChildren, isReviewMark, type ReviewNode, type SourceSpan, type TextNode } from "./tree";

export interface TextEdit {
  start: number;
  end: number;
  text: string;
  label?: string;
}

/**
 * Where each value character's source form begins in `source`, when `source` writes `value`:
 * `starts[i]` for a character that begins a unit (an escape, a reference or a plain character),
 * -1 inside a unit; `starts[value.length]` is the source length. Null when they do not match.
 */
export function sourceUnits(source: string, value: string): number[] | null {
  const starts = new Array<number>(value.length + 1).fill(-1);
  let s = 0;
  let v = 0;
  while (s < source.length) {
    if (v >= value.length) return null;
    starts[v] = s;
    const c = source[s];
    if (c === "\\" && isAsciiPunct(source[s + 1]) && source[s + 1] === value[v]) {
      s += 2;
      v += 1;
      continue;
    }
    const ref = c === "&" ? entityAt(source, s) : null;
    if (ref && value.startsWith(ref.value, v)) {
      s = ref.end;
      v += ref.value.length;
      continue;
    }
    if (c !== value[v]) return null;
    s++;
    v++;
  }
  if (v !== value.length) return null;
  starts[value.length] = source.length;
  return starts;
}

/** Where typed text lands, which decides what it must escape to read back as typed. */
export interface TypedPlace {
  /** Inside a review mark, whose content is parsed with marks switched off. */
  inMark: boolean;
  /** Inside a table cell, where "|" would end the cell. */
  cell: boolean;
  /** Inside an ATX heading, where a trailing "#" run would close it. */
  heading: boolean;
  /** At the start of a line, where block markers take effect. */
  lineStart: boolean;
}

const INLINE_SPECIAL = /[\\`*_~[\]<&]/g;
const INLINE_SPECIAL_OUTSIDE_MARKS = /[\\`*_~[\]<&{]/g;

/**
 * Typed text as Markdown that reads back as exactly these characters: inline syntax is escaped,
 * and at a line start block markers and leading white space (which could open a code block) too.
 */
export function escapeTyped(text: string, place: TypedPlace): string {
  // A backtick is written as a reference: escaped with a backslash it could still close a code
  // span that a backtick of the file opened before it, swallowing the mark around it. The pieces
  // between backticks are escaped first, so that no later escape reaches into the reference.
  const out = text.split("`").map((piece) => {
    let part = piece.replace(place.inMark ? INLINE_SPECIAL : INLINE_SPECIAL_OUTSIDE_MARKS, "\\$&");
    if (place.cell) part = part.replace(/\|/g, "\\|");
    if (place.heading) part = part.replace(/#/g, "\\#");
    return part;
  }).join("&#96;");
  // A pasted text's paragraphs each begin a line of their own.
  const parts = out.split("\n\n");
  return parts.map((part, i) => (i > 0 || place.lineStart ? escapeLineStart(part) : part)).join("\n\n");
}

function escapeLineStart(text: string): string {
  return text.replace(/^[ \t]/, (c) => (c === " " ? "&#32;" : "&#9;"))
    .replace(/^([#>+=-])/, "\\$1")
    .replace(/^(\d{1,9})([.)])/, "$1\\$2");
}

/**
 * A code span holding `value`: a fence no run of backticks inside matches, and a space on each
 * side where the value would otherwise lose or join what it begins or ends with.
 */
export function codeSpanSource(value: string, fence = 1): string {
  const runs = new Set((value.match(/`+/g) ?? []).map((r) => r.length));
  let n = Math.max(1, fence);
  while (runs.has(n)) n++;
  const pad = value.startsWith("`") || value.endsWith("`") || (/^ [\s\S]* $/.test(value) && !/^ *$/.test(value)) ? " " : "";
  return "`".repeat(n) + pad + value + pad + "`".repeat(n);
}

const BLOCKS = new Set(["paragraph", "heading", "tableCell"]);

/** Where a text node stands, for `escapeTyped`; `atStart` says whether the text written begins the node. */
export function typedPlace(node: TextNode, atStart: boolean): TypedPlace {
  const place: TypedPlace = { inMark: false, cell: false, heading: false, lineStart: false };
  let child: ReviewNode = node;
  let first = atStart;
  for (let p = node.parent; p; child = p, p = p.parent) {
    if (p.type === "ins" || p.type === "del" || p.type === "mark" || p.type === "subOld" || p.type === "subNew") {
      place.inMark = true;
    }
    if (p.type === "tableCell") place.cell = true;
    if (p.type === "heading" && p.style === "atx") place.heading = true;
    if (first && hasChildren(p)) {
      // The text begins a line when nothing stands before it in its block but breaks and empty text.
      const list = p.children;
      for (let i = list.indexOf(child) - 1; i >= 0; i--) {
        const before = list[i]!;
        if (before.type === "softBreak" || before.type === "hardBreak") break;
        if (before.type === "text" && before.value === "" && !before.span) continue;
        first = false;
        break;
      }
      if (first && BLOCKS.has(p.type)) {
        place.lineStart = true;
        first = false;
      }
      // A review mark's opener stands before its content on that line.
      if (p.type === "ins" || p.type === "del" || p.type === "mark" || p.type === "substitution") first = false;
    }
    if (BLOCKS.has(p.type)) first = false;
  }
  return place;
}

/** The edited-text rule: `source` wrote `original`; write `value` changing only what changed. */
export function editedText(source: string, original: string, value: string, node?: TextNode): string {
  if (value === original) return source;
  const units = sourceUnits(source, original);
  const escape = (text: string, atStart: boolean): string => (node ? escapeTyped(text, typedPlace(node, atStart)) : text);
  if (!units) return escape(value, true);
  let p = 0;
  const max = Math.min(original.length, value.length);
  while (p < max && original[p] === value[p]) p++;
  let q = 0;
  while (q < max - p && original[original.length - 1 - q] === value[value.length - 1 - q]) q++;
  while (units[p] === -1) p--;
  let suffixStart = original.length - q;
  while (units[suffixStart] === -1) suffixStart++;
  q = original.length - suffixStart;
  let before = source.slice(0, units[p]);
  const middle = escape(value.slice(p, value.length - q), p === 0);
  let after = source.slice(units[suffixStart]);
  // What stands on both sides of the change now meets something else: a literal backslash would
  // escape it, and a literal run of "*", "_", "~" or backticks could now open, close or pair.
  if (endsInEscape(before) && isAsciiPunct((middle + after)[0])) before += "\\";
  before = before.replace(/(?<!\\)([*_~`])\1*$/, (run) => run.replace(/./g, "\\$&"));
  after = after.replace(/^([*_~`])\1*/, (run) => run.replace(/./g, "\\$&"));
  return before + middle + after;
}

/** The Markdown that a text node's current value is written as. */
export function textSource(node: TextNode, source: string): string {
  if (node.form === undefined && !node.span) return escapeTyped(node.value, typedPlace(node, true));
  // A filler: an empty text standing in for markup that was removed.
  if (node.form === undefined && node.original === undefined && node.value === "") return "";
  const form = node.form ?? source.slice(node.span!.start, node.span!.end);
  return editedText(form, node.original ?? node.value, node.value, node);
}

function changedWithin(node: ReviewNode): boolean {
  if (node.dirty || !node.span) return true;
  if (hasChildren(node)) for (const c of node.children) if (changedWithin(c)) return true;
  return false;
}

function idTag(id: string | null): string {
  return id ? `{#${id}}` : "";
}

const CLOSER: Record<string, string> = { ins: "++}", del: "--}", mark: "==}", substitution: "~~}" };

/**
 * A mark's content with its own closing sequence taken apart: the parser ends a mark at the first
 * closer whatever stands around it, so a "}" that would complete one is written as a reference.
 */
function markContent(text: string, closer: string): string {
  return text.includes(closer) ? text.split(closer).join(closer.slice(0, 2) + "&#125;") : text;
}

/** How the children of a node are written: text from its value when it left its own syntax. */
interface WriteOptions {
  /** Text is written from its value, escaped: it moves out of an autolink, whose text is raw. */
  fromValue?: boolean;
}

function writeMark(node: ReviewNode, source: string, options: WriteOptions, wrap = ""): string {
  const inner = (nodes: readonly ReviewNode[]): string => {
    const text = writeList(nodes, source, null, options);
    if (wrap === "") return text;
    // The delimiters go around the text itself: next to white space they would not open or close.
    const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text)!;
    return m[2] === "" ? text : m[1] + wrap + m[2] + wrap + m[3];
  };
  switch (node.type) {
    case "ins":
    case "del":
    case "mark":
      return node.type === "ins" ? "{++" + markContent(inner(node.children), "++}") + "++}" + idTag(node.id)
        : node.type === "del" ? "{--" + markContent(inner(node.children), "--}") + "--}" + idTag(node.id)
        : "{==" + markContent(inner(node.children), "==}") + "==}" + idTag(node.id);
    case "substitution": {
      const half = (i: number): string => {
        const part = node.children[i];
        return part && hasChildren(part) ? markContent(inner(part.children), "~~}") : "";
      };
      // The old half ends at the first "~>": one inside it is written with a reference.
      return "{~~" + half(0).split("~>").join("~&gt;") + "~>" + half(1) + "~~}" + idTag(node.id);
    }
    case "comment":
      return "{>>" + node.value + "<<}" + idTag(node.id);
    default:
      return "";
  }
}

function writeText(node: TextNode, source: string, options: WriteOptions): string {
  if (options.fromValue) return escapeTyped(node.value, typedPlace(node, false));
  return textSource(node, source);
}

const AUTOLINK = /^<(?:[A-Za-z][A-Za-z0-9.+-]{1,31}:[^<>\x00-\x20\x7f]*|[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*)>$/;

export function serializeNode(node: ReviewNode, source: string, options: WriteOptions = {}): string {
  if (node.span && !options.fromValue && !changedWithin(node)) return source.slice(node.span.start, node.span.end);
  switch (node.type) {
    case "text":
      return writeText(node, source, options);
    case "ins":
    case "del":
    case "mark":
    case "substitution":
    case "comment":
      return writeMark(node, source, options);
    case "subOld":
    case "subNew":
      return writeList(node.children, source, null, options);
    case "codeSpan":
      return codeSpanSource(node.value, node.fence);
    case "codeBlock":
      if (node.edited !== undefined) return node.edited;
      break;
    case "heading":
      // A setext heading whose text is all gone goes with its underline, which would otherwise
      // stand alone as a paragraph or a rule.
      if (node.style === "setext" && blankInline(node.children)) return "";
      break;
    case "emphasis":
    case "strong":
    case "strike":
      return writeEmphasis(node, source, options, node.span
        ? { before: charBefore(source, node.span.start), after: charAt(source, node.span.end) }
        : { before: undefined, after: undefined });
    case "link":
      return writeLink(node, source, options);
    default:
      break;
  }
  if (hasChildren(node)) return writeList(node.children, source, node.span, options);
  return node.span ? source.slice(node.span.start, node.span.end) : "";
}

/** Inline nodes that show nothing: empty or blank text and line breaks. */
function blankInline(nodes: readonly ReviewNode[]): boolean {
  return nodes.every((n) => (n.type === "text" ? n.value.trim() === "" : n.type === "softBreak" || n.type === "hardBreak"));
}

/** An odd run of backslashes at the end of `text`: the last one would escape what follows. */
function endsInEscape(text: string): boolean {
  let n = 0;
  while (n < text.length && text[text.length - 1 - n] === "\\") n++;
  return n % 2 === 1;
}

/** Every backtick of the run at the end (or start) of text written with a backslash. */
function escapeTicks(text: string, atEnd: boolean): string {
  if (atEnd) {
    let k = text.length;
    while (k > 0 && text[k - 1] === "`") k--;
    if (k === text.length) return text;
    // A backtick already escaped stays as it is.
    const escaped = endsInEscape(text.slice(0, k)) ? 1 : 0;
    return text.slice(0, k + escaped) + text.slice(k + escaped).replace(/`/g, "\\`");
  }
  return text.replace(/^`+/, (run) => run.replace(/`/g, "\\`"));
}

const isEmphasis = (n: ReviewNode): n is ReviewNode & { type: "emphasis" | "strong" | "strike"; children: ReviewNode[] } =>
  n.type === "emphasis" || n.type === "strong" || n.type === "strike";

/** The characters around a piece of output; undefined is the start or end of the block. */
interface Around {
  before: string | undefined;
  after: string | undefined;
}

/**
 * Children written in order between `span`'s start and end, with the source between them copied:
 * container prefixes, indentation, line breaks and delimiters stay as the file has them. A child
 * the operations made (without a span) goes after the source before the next child read from the
 * file, so it never lands before a heading's "#" or a list's marker. Without a span, only the
 * children's output is joined. Emphasis is written knowing what now stands on both sides of it.
 */
function writeList(kids: readonly ReviewNode[], source: string, span: SourceSpan | null, options: WriteOptions,
                   around: Around | null = null): string {
  interface Part { text: string; node: ReviewNode | null }
  const parts: Part[] = [];
  let at = span ? span.start : 0;
  let nextSpanned = -1;
  const copy = (from: number, to: number): void => {
    if (to > from) parts.push({ text: source.slice(from, to), node: null });
  };
  for (let i = 0; i < kids.length; i++) {
    const child = kids[i]!;
    if (span) {
      if (child.span) {
        if (child.span.start >= at) copy(at, child.span.start);
      } else {
        if (nextSpanned < i) {
          nextSpanned = i + 1;
          while (nextSpanned < kids.length && !kids[nextSpanned]!.span) nextSpanned++;
        }
        const next = kids[nextSpanned];
        if (next?.span && next.span.start > at) {
          copy(at, next.span.start);
          at = next.span.start;
        }
      }
    }
    parts.push({ text: isEmphasis(child) ? "" : serializeNode(child, source, options), node: child });
    if (span && child.span) at = Math.max(at, child.span.end);
  }
  if (span) copy(at, span.end);

  // Emphasis, now that its neighbours are known.
  const edge = (side: -1 | 1): string | undefined => {
    if (around) return side < 0 ? around.before : around.after;
    if (!span) return undefined;
    return side < 0 ? charBefore(source, span.start) : charAt(source, span.end);
  };
  for (let i = 0; i < parts.length; i++) {
    const node = parts[i]!.node;
    if (!node || !isEmphasis(node)) continue;
    let before: string | undefined = edge(-1);
    for (let j = i - 1; j >= 0; j--) {
      if (parts[j]!.text !== "") {
        before = charBefore(parts[j]!.text, parts[j]!.text.length);
        break;
      }
    }
    let after: string | undefined = edge(1);
    for (let j = i + 1; j < parts.length; j++) {
      const next = parts[j]!;
      const text = next.node && isEmphasis(next.node) ? (next.node.type === "strike" ? "~" : (next.node as { marker: string }).marker) : next.text;
      if (text !== "") {
        after = charAt(text, 0);
        break;
      }
    }
    parts[i]!.text = writeEmphasis(node, source, options, { before, after });
  }

  let out = "";
  // Whether the end of `out` is text written by a text node, and whether a new mark stands just before.
  let tailIsText = false;
  let tailIsCode = false;
  let afterMark = false;
  for (const { text, node } of parts) {
    let piece = text;
    const mark = node !== null && isReviewMark(node) && (node.dirty || !node.span || options.fromValue === true);
    if (mark) {
      // A literal backslash before the new "{" would escape it, and a backtick run split by the
      // mark could pair with another into a code span that swallows the mark.
      if (endsInEscape(out)) out += "\\";
      if (tailIsText) out = escapeTicks(out, true);
      afterMark = true;
    } else if (piece !== "") {
      if (afterMark && node?.type === "text") piece = escapeTicks(piece, false);
      afterMark = false;
      // What stood between a code span and a literal backtick run is gone: meeting its fence, the
      // run would change the fence's length and the span would no longer close.
      if (piece.startsWith("`") && (tailIsText || tailIsCode) && out.endsWith("`")) {
        if (node?.type === "text") piece = escapeTicks(piece, false);
        else if (node?.type === "codeSpan" && tailIsText) out = escapeTicks(out, true);
      }
    }
    // Two spaces before a line end make a hard break: spaces that met a soft break only because
    // what stood between them is gone shrink to one, which reads back as the soft break shown.
    if (node?.type === "softBreak") {
      const kept = out.replace(/ +$/, "");
      const own = piece.startsWith(" ");
      if (out.length - kept.length + (own ? 1 : 0) >= 2) out = own ? kept : `${kept} `;
    }
    if (piece !== "") {
      tailIsText = node?.type === "text";
      tailIsCode = node?.type === "codeSpan";
    }
    out += piece;
  }
  return out;
}

/**
 * Emphasis written where `around` stands on its sides. A review mark at the very start or end of
 * its content puts "{" or "}" next to the delimiter run, which then no longer opens or closes
 * where a letter stands on its other side ("日本**{++X++}語**"): such marks move out of the
 * emphasis with a copy of its delimiters inside them, so both keep their meaning
 * ("日本{++**X**++}**語**"). Where the delimiters cannot open or close for any other reason (text
 * edited next to them), the emphasis is written as its text alone: its look is lost, not its text.
 */
function writeEmphasis(node: ReviewNode & { children: ReviewNode[] }, source: string, options: WriteOptions,
                       around: Around): string {
  const ch = node.type === "strike" ? "~" : (node as { marker: string }).marker;
  const delimiter = ch.repeat(node.type === "emphasis" ? 1 : 2);
  const kids = node.children;
  const unchanged = node.span !== null && !options.fromValue && !changedWithin(node);
  const inner = node.span ? { start: node.span.start + delimiter.length, end: node.span.end - delimiter.length } : null;
  /** The delimiters around `text` when they open and close there, else the text alone. */
  const wrap = (text: string, before: string | undefined, after: string | undefined): string => {
    if (text === "") return "";
    // Emphasis inside emphasis of the same character shares its run: the parser judged it whole.
    if (text.startsWith(ch) || text.endsWith(ch)) return delimiter + text + delimiter;
    const fits = flanking(ch, before, charAt(text, 0)).canOpen && flanking(ch, charBefore(text, text.length), after).canClose;
    return fits ? delimiter + text + delimiter : text;
  };
  const content = unchanged && inner ? source.slice(inner.start, inner.end) : writeList(kids, source, inner, options, null);
  const whole = wrap(content, around.before, around.after);
  if (whole !== content || content === "") return unchanged && whole !== content ? source.slice(node.span!.start, node.span!.end) : whole;

  const hoistable = (n: ReviewNode): boolean => isReviewMark(n) && (n.dirty || !n.span);
  // Empty text (split-off ends, fillers) writes nothing and stands in nobody's way.
  const empty = (n: ReviewNode): boolean => n.type === "text" && n.value === "";
  let lead = 0;
  while (lead < kids.length && (hoistable(kids[lead]!) || empty(kids[lead]!))) lead++;
  let trail = kids.length;
  while (trail > 0 && (hoistable(kids[trail - 1]!) || empty(kids[trail - 1]!))) trail--;
  const first = kids.slice(0, lead).some(hoistable) ? lead : 0;
  const last = trail < kids.length && kids.slice(trail).some(hoistable) ? Math.max(trail, first) : kids.length;
  if (first === 0 && last === kids.length) return content;
  let out = "";
  for (let i = 0; i < first; i++) out += writeMark(kids[i]!, source, options, delimiter);
  const middle = writeList(kids.slice(first, last), source, null, options, null);
  out += wrap(middle, first > 0 ? "}" : around.before, last < kids.length ? "{" : around.after);
  for (let i = last; i < kids.length; i++) out += writeMark(kids[i]!, source, options, delimiter);
  return out;
}

/**
 * A link written anew. Its text may hold review marks only where the link's syntax keeps the text
 * apart from where it leads: an autolink or a bare URL is its own address, and a shortcut or
 * collapsed reference is its own label, so those become an inline link or a full reference.
 */
function writeLink(node: ReviewNode & { type: "link" }, source: string, options: WriteOptions): string {
  const span = node.span;
  const marked = node.children.some(isReviewMark);
  if (node.style === "autolink" && !marked && !options.fromValue) {
    // Text edited directly stays an autolink while it still reads as one; its text is raw there.
    const only = node.children.length === 1 ? node.children[0] : undefined;
    // In a table cell a "|" would end the cell, and an autolink's text cannot escape it.
    if (only?.type === "text" && AUTOLINK.test(`<${only.value}>`) && !(only.value.includes("|") && typedPlace(only, false).cell)) {
      return `<${only.value}>`;
    }
  }
  if ((node.style === "autolink" || node.style === "linkify") && (marked || options.fromValue || node.style === "autolink")) {
    const text = writeList(node.children, source, null, { ...options, fromValue: true });
    return `[${text}](<${node.url}>)`;
  }
  if ((node.style === "shortcut" || node.style === "collapsed") && span && node.label !== null) {
    const textEnd = node.style === "shortcut" ? span.end - 1 : source.lastIndexOf("[", span.end - 1) - 1;
    const text = writeList(node.children, source, { start: span.start, end: textEnd }, options);
    return `${text}][${node.label}]`;
  }
  if (hasChildren(node)) return writeList(node.children, source, span, options);
  return "";
}

/**
 * One edit for each outermost dirty node that has a span. A block the page added to the document
 * (typing where no text could go) is one insertion after the block before it, on lines of its
 * own; after a fenced code block that never closes, the fence is closed first.
 */
export function collectEdits(document: ReviewNode): TextEdit[] {
  if (document.type !== "document") return [];
  const source = document.source;
  const edits: TextEdit[] = [];
  // Dirty nodes lie only where operations changed the tree: the walk follows the paths there.
  const { roots, ancestors } = pathsToChanges(document);
  const walk = (node: ReviewNode, changed: boolean): void => {
    const inside = changed || roots.has(node);
    if (!inside && !ancestors.has(node)) return;
    // Text edited in place is written with its whole block: what stands next to the change (an
    // emphasis's delimiters, a link that is its own address or label) may have to take another
    // form to keep its meaning.
    const whole = node.dirty || (BLOCKS.has(node.type) && hasDirtyText(node));
    if (whole && node.span && node.type !== "document") {
      edits.push({ start: node.span.start, end: node.span.end, text: serializeNode(node, source), label: node.type });
      return;
    }
    if (hasChildren(node)) for (const c of node.children) walk(c, inside);
  };
  const whole = roots.has(document);
  if (!whole && !document.dirty) {
    // No block was added: only the blocks that hold a change are visited.
    const tops = new Set<ReviewNode>();
    for (const r of roots) {
      let top = r;
      while (top.parent && top.parent !== document) top = top.parent;
      if (top.parent === document) tops.add(top);
    }
    for (const t of tops) walk(t, false);
    return edits;
  }
  let before: ReviewNode | null = null;
  let spanned: ReviewNode | null = null;
  for (const block of document.children) {
    if (block.span) {
      walk(block, whole);
      before = spanned = block;
      continue;
    }
    // A block's span may take in the blank lines after it (a list closed by one): what is added
    // goes right after its last character, so the blank lines stay between it and what follows.
    let at = spanned?.span ? spanned.span.end : 0;
    if (spanned?.span) {
      for (let nl = source.lastIndexOf("\n", at - 1); nl > spanned.span.start && /^[ \t\n]*$/.test(source.slice(nl, at));
        nl = source.lastIndexOf("\n", nl - 1)) at = nl;
    }
    const fence = before?.type === "codeBlock" ? openFence(before, source) : null;
    const lead = (fence ? `\n${fence}` : "") + (before ? "\n\n" : "");
    edits.push({ start: at, end: at, text: lead + serializeNode(block, source), label: block.type });
    before = block;
  }
  return edits;
}

function hasDirtyText(node: ReviewNode): boolean {
  if (node.type === "text") return node.dirty;
  if (hasChildren(node)) for (const c of node.children) if (hasDirtyText(c)) return true;
  return false;
}

/** The fence of a fenced code block that never closes, which would take in what follows it. */
export function openFence(block: ReviewNode, source: string): string | null {
  if (block.type !== "codeBlock" || !block.fence || !block.span) return null;
  const body = source.slice(block.span.start, block.span.end).replace(/\n+$/, "");
  const nl = body.lastIndexOf("\n");
  if (nl >= 0) {
    const closing = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(body.slice(nl + 1));
    if (closing && closing[1]![0] === block.fence.char && closing[1]!.length >= block.fence.length) return null;
  }
  return block.fence.char.repeat(block.fence.length);
}

const describe = (e: TextEdit): string => `${e.label ?? "edit"} [${e.start}, ${e.end})`;

export function applyEdits(text: string, edits: readonly TextEdit[]): string {
  const sorted = [...edits].sort((a, b) => a.start - b.start);
  for (const e of sorted) {
    if (e.start < 0 || e.end > text.length || e.start > e.end) {
      throw new Error(`edit out of range: ${describe(e)} in ${text.length} chars`);
    }
  }
  for (let i = 1; i < sorted.length; i++) {
    const a = sorted[i - 1]!;
    const b = sorted[i]!;
    if (a.end > b.start) throw new Error(`overlapping edits: ${describe(a)} and ${describe(b)}`);
  }
  // Concatenation, not join: the engine keeps the result as a rope over the unchanged slices, so
  // a small edit of a long file costs no copy until the text is read.
  let out = "";
  let at = 0;
  for (const e of sorted) {
    out += text.slice(at, e.start) + e.text;
    at = e.end;
  }
  return out + text.slice(at);
}

export function diffTexts(oldText: string, newText: string, label = "restore"): TextEdit {
  const max = Math.min(oldText.length, newText.length);
  let p = 0;
  while (p < max && oldText.charCodeAt(p) === newText.charCodeAt(p)) p++;
  let q = 0;
  while (q < max - p && oldText.charCodeAt(oldText.length - 1 - q) === newText.charCodeAt(newText.length - 1 - q)) q++;
  return { start: p, end: oldText.length - q, text: newText.slice(p, newText.length - q), label };
}
