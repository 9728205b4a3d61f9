// The operations that change a review tree. In the suggesting mode every change becomes a
// pending review mark (typed text an insertion, erased text a deletion, typed-over text a
// substitution); in the editing mode changes go straight into the text. Refusals never change
// the tree.

import { changedRoots, firstSettle, noteChange } from "./changes";
import { sourceUnits, textSource } from "./serialize";
import {
  hasChildren, makeNode, makeText, type CommentNode, type DocumentNode, type MarkNode, type ParentNode,
  type ReviewNode, type SourceSpan, type SubPartNode, type SubstitutionNode, type TextNode,
} from "./tree";

export interface ModelPosition {
  node: ReviewNode;
  offset: number;
}

export interface TextRange {
  node: TextNode;
  start: number;
  end: number;
}

export type RefusalReason =
  | "anchored" | "in-deletion" | "empty-range" | "empty-body" | "body-unwrappable" | "range-unwrappable" | "bad-input"
  | "in-code" | "unmappable";

export type OpResult = { ok: true; caret: ModelPosition } | { ok: false; reason: RefusalReason | null };

export const CLOSING_SEQUENCES = ["++}", "--}", "~~}", "==}", "<<}"] as const;

const NOTHING: OpResult = { ok: false, reason: null };
const refuse = (reason: RefusalReason): OpResult => ({ ok: false, reason });
const done = (node: ReviewNode, offset: number): OpResult => ({ ok: true, caret: { node, offset } });

/** The page-wide counter behind the groups of deletions one key press makes. */
let pressCounter = 0;

type SuggestionNode = MarkNode | SubstitutionNode;
type MarkProps = { id: string | null; provisional: boolean; group?: string };

// --- where a text node stands ---

export function reviewMarkOf(node: ReviewNode): ReviewNode | null {
  for (let n: ReviewNode | null = node; n; n = n.parent) {
    if (n.type === "ins" || n.type === "del" || n.type === "mark" || n.type === "subOld" || n.type === "subNew") {
      return n;
    }
  }
  return null;
}

export function isAnchored(mark: ReviewNode): boolean {
  return nextSibling(mark)?.type === "comment";
}

const containsClosing = (text: string): boolean => CLOSING_SEQUENCES.some((c) => text.includes(c));

type Place = "anchored" | "struck" | "added" | "plain";

function placeOf(node: ReviewNode): Place {
  const mark = reviewMarkOf(node);
  if (!mark) return "plain";
  if (mark.type === "mark") return isAnchored(mark) ? "anchored" : "added";
  if (mark.type === "del" || mark.type === "subOld") return "struck";
  return "added";
}

// --- tree plumbing ---

function siblingsOf(node: ReviewNode): ReviewNode[] {
  const parent = node.parent;
  if (!parent || !hasChildren(parent)) throw new Error(`a ${node.type} node without a parent list`);
  return parent.children;
}

function nextSibling(node: ReviewNode): ReviewNode | null {
  if (!node.parent || !hasChildren(node.parent)) return null;
  const list = node.parent.children;
  return list[list.indexOf(node) + 1] ?? null;
}

function markDirty(node: ReviewNode | null): void {
  if (!node) return;
  node.dirty = true;
  noteChange(node);
}

function setChildren(parent: ParentNode, children: ReviewNode[]): void {
  parent.children = children;
  for (const c of children) c.parent = parent;
}

/** Puts `nodes` in the place of `old` in its parent's list, and the parent becomes dirty. */
function replaceNode(old: ReviewNode, nodes: ReviewNode[], parent = old.parent as ParentNode): void {
  const list = parent.children;
  list.splice(list.indexOf(old), 1, ...nodes);
  for (const n of nodes) n.parent = parent;
  markDirty(parent);
}

function insertAfter(at: ReviewNode, node: ReviewNode): void {
  const parent = at.parent as ParentNode;
  parent.children.splice(parent.children.indexOf(at) + 1, 0, node);
  node.parent = parent;
  noteChange(parent);
}

function insertBefore(at: ReviewNode, node: ReviewNode): void {
  const parent = at.parent as ParentNode;
  parent.children.splice(parent.children.indexOf(at), 0, node);
  node.parent = parent;
  noteChange(parent);
}

function filler(span: SourceSpan): TextNode {
  const node = makeText("", { ...span });
  node.dirty = true;
  return node;
}

/** Text the user typed. */
function typedText(text: string): TextNode {
  const node = makeText(text);
  node.dirty = true;
  return node;
}

/** Changes a text node's value, remembering what its source wrote. */
export function setValue(node: TextNode, value: string): void {
  if (node.original === undefined && (node.span || node.form !== undefined)) node.original = node.value;
  node.value = value;
  markDirty(node);
}

function documentOf(node: ReviewNode): DocumentNode | null {
  let n: ReviewNode = node;
  while (n.parent) n = n.parent;
  return n.type === "document" ? n : null;
}

/**
 * Splits a text node at a value offset: the node keeps the characters before it and a new node
 * with the rest follows it. A piece of text read from the file keeps the source of its own
 * characters; the split falls where the source form of the character at the offset begins.
 */
export function splitText(node: TextNode, offset: number): TextNode {
  const value = node.value;
  const at = Math.max(0, Math.min(offset, value.length));
  const source = documentOf(node)?.source ?? "";
  let rest: TextNode;
  const pristine = node.span && node.original === undefined && node.form === undefined;
  const units = pristine ? sourceUnits(source.slice(node.span!.start, node.span!.end), value) : null;
  if (pristine && units) {
    let k = at;
    while (units[k] === -1) k++;
    const cut = node.span!.start + units[k]!;
    rest = makeText(value.slice(at), { start: cut, end: node.span!.end });
    node.span = { start: node.span!.start, end: cut };
    node.value = value.slice(0, at);
  } else if (node.span || node.form !== undefined) {
    // Text whose source is no longer one slice of the file: each piece carries its own Markdown.
    const form = textSource(node, source);
    const formUnits = sourceUnits(form, value);
    let k = at;
    while (formUnits && formUnits[k] === -1) k++;
    const cut = formUnits ? formUnits[k]! : Math.min(at, form.length);
    rest = makeText(value.slice(at));
    rest.form = form.slice(cut);
    node.form = form.slice(0, cut);
    node.original = undefined;
    node.value = value.slice(0, at);
  } else {
    rest = makeText(value.slice(at));
    node.value = value.slice(0, at);
  }
  rest.dirty = node.dirty;
  insertAfter(node, rest);
  return rest;
}

/** The middle piece of a text node between two value offsets. */
function cutOut(node: TextNode, start: number, end: number): TextNode {
  const after = splitText(node, start);
  splitText(after, end - start);
  return after;
}

const isEmptyList = (nodes: readonly ReviewNode[]): boolean => nodes.every((n) => n.type === "text" && n.value === "");

function struckOf(m: SuggestionNode): ReviewNode[] {
  if (m.type === "del") return m.children;
  if (m.type === "substitution") return (m.children[0] as SubPartNode | undefined)?.children ?? [];
  return [];
}

function addedOf(m: SuggestionNode): ReviewNode[] {
  if (m.type === "ins") return m.children;
  if (m.type === "substitution") return (m.children[1] as SubPartNode | undefined)?.children ?? [];
  return [];
}

function firstText(node: ReviewNode): TextNode | null {
  if (node.type === "text") return node;
  if (hasChildren(node)) {
    for (const c of node.children) {
      const t = firstText(c);
      if (t) return t;
    }
  }
  return null;
}

function unionSpan(nodes: readonly ReviewNode[]): SourceSpan | null {
  let span: SourceSpan | null = null;
  for (const n of nodes) {
    if (!n.span) continue;
    span = span ? { start: Math.min(span.start, n.span.start), end: Math.max(span.end, n.span.end) } : { ...n.span };
  }
  return span;
}

// --- where code spans would meet ---

/** Markup that goes with its text when a direct edit empties it. */
const CLIMBABLE = new Set(["emphasis", "strong", "strike", "link", "ins", "del", "mark"]);

/** Nodes that write nothing once `emptied` hold no text: empty text, and markup holding only that. */
const writesNothing = (emptied: readonly ReviewNode[]) => {
  const gone = (n: ReviewNode): boolean => n.type === "text" ? n.value === "" || emptied.includes(n)
    : CLIMBABLE.has(n.type) && hasChildren(n) && n.children.every(gone);
  return gone;
};

/** The nearest sibling of `node` on one side that writes something. */
function besideOf(node: ReviewNode, step: -1 | 1, gone: (n: ReviewNode) => boolean): ReviewNode | undefined {
  if (!node.parent || !hasChildren(node.parent)) return undefined;
  const list = node.parent.children;
  let i = list.indexOf(node) + step;
  while (i >= 0 && i < list.length && gone(list[i]!)) i += step;
  return list[i];
}

/**
 * Whether emptying these text nodes, and the markup left holding no text, puts two code spans
 * side by side. Nothing can stand between them in the file, so their fences would meet and read
 * back as one span ("`a``b`").
 */
function joinsCodeSpans(emptied: readonly TextNode[]): boolean {
  const gone = writesNothing(emptied);
  for (const t of emptied) {
    let outer: ReviewNode = t;
    while (outer.parent && CLIMBABLE.has(outer.parent.type) && gone(outer.parent)) outer = outer.parent;
    if (besideOf(outer, -1, gone)?.type === "codeSpan" && besideOf(outer, 1, gone)?.type === "codeSpan") return true;
  }
  return false;
}

/**
 * Whether dropping a highlight's markup would put a code span at its edge against one beside it:
 * the highlight then stays, uncommented.
 */
function codeAtEdgeMeets(anchor: MarkNode): boolean {
  const gone = writesNothing([]);
  const kids = anchor.children.filter((k) => !gone(k));
  return (kids[0]?.type === "codeSpan" && besideOf(anchor, -1, gone)?.type === "codeSpan") ||
    (kids[kids.length - 1]?.type === "codeSpan" && besideOf(anchor, 1, gone)?.type === "codeSpan");
}

/**
 * Text leaving a mark: inside it a backtick paired with nothing, outside it could open a code
 * span with one beside or after it ("{--`--}\\`" would become "`\\`"). Its backticks are escaped.
 */
function escapeLooseTicks(node: TextNode): void {
  const form = textSource(node, documentOf(node)?.source ?? "");
  const ticked = form.replace(/\\[\s\S]|`/g, (m) => (m === "`" ? "\\`" : m));
  if (ticked === form) return;
  node.form = ticked;
  node.original = undefined;
  markDirty(node);
}

const emptiedBy = (r: TextRange, text = ""): boolean => text === "" && r.start <= 0 && r.end >= r.node.value.length;

// --- building suggestion marks ---

/** A caret that the rebuilding of marks may move. */
interface CaretRef {
  pos: ModelPosition | null;
}

/** Joins neighbouring text nodes that both have no span or whose spans touch. */
function joinTexts(nodes: ReviewNode[], caret: CaretRef): ReviewNode[] {
  const out: ReviewNode[] = [];
  const source = (n: TextNode): string => textSource(n, documentOf(n)?.source ?? "");
  for (const n of nodes) {
    const last = out[out.length - 1];
    if (n.type === "text" && last?.type === "text" &&
        ((!last.span && !n.span) || (last.span && n.span && last.span.end === n.span.start))) {
      const shifted = last.value.length;
      const keepsSource = last.span && n.span && last.original === undefined && n.original === undefined &&
        last.form === undefined && n.form === undefined;
      if (!keepsSource && (last.form !== undefined || n.form !== undefined || last.span)) {
        last.form = source(last) + source(n);
        last.original = undefined;
      }
      last.value += n.value;
      if (last.span && n.span) last.span = { start: last.span.start, end: n.span.end };
      last.dirty = last.dirty || n.dirty;
      if (caret.pos?.node === n) caret.pos = { node: last, offset: shifted + caret.pos.offset };
      continue;
    }
    out.push(n);
  }
  return out;
}

function buildMark(struckIn: ReviewNode[], addedIn: ReviewNode[], props: MarkProps, span: SourceSpan | null,
                   caret: CaretRef): SuggestionNode | null {
  let struck = struckIn;
  let added = addedIn;
  const caretIn = (list: ReviewNode[]): boolean => caret.pos !== null && list.some((n) => n === caret.pos!.node);
  if (isEmptyList(struck) && struck.length > 0) {
    if (caretIn(struck)) {
      const t = added.find((n) => n.type === "text") as TextNode | undefined;
      caret.pos = t ? { node: t, offset: 0 } : null;
    }
    struck = [];
  }
  if (isEmptyList(added) && added.length > 0) {
    if (caretIn(added)) {
      const t = [...struck].reverse().find((n) => n.type === "text") as TextNode | undefined;
      caret.pos = t ? { node: t, offset: t.value.length } : null;
    }
    added = [];
  }
  struck = joinTexts(struck, caret);
  added = joinTexts(added, caret);
  const base = { id: props.id, provisional: props.provisional, ...(props.group ? { group: props.group } : {}) };
  let node: SuggestionNode;
  if (struck.length === 0 && added.length === 0) return null;
  if (struck.length === 0) {
    node = makeNode<MarkNode>({ type: "ins", ...base, children: [] }, span ? { ...span } : null);
    setChildren(node, added);
  } else if (added.length === 0) {
    node = makeNode<MarkNode>({ type: "del", ...base, children: [] }, span ? { ...span } : null);
    setChildren(node, struck);
  } else {
    const oldPart = makeNode<SubPartNode>({ type: "subOld", children: [] }, span ? { ...span } : null);
    const newPart = makeNode<SubPartNode>({ type: "subNew", children: [] });
    setChildren(oldPart, struck);
    setChildren(newPart, added);
    oldPart.dirty = newPart.dirty = true;
    node = makeNode<SubstitutionNode>({ type: "substitution", ...base, children: [] }, span ? { ...span } : null);
    setChildren(node, [oldPart, newPart]);
  }
  node.dirty = true;
  return node;
}

function pendingMark(type: "ins" | "del", children: ReviewNode[], span: SourceSpan | null, group?: string): MarkNode {
  const node = makeNode<MarkNode>({ type, id: null, provisional: true, children: [], ...(group ? { group } : {}) },
    span ? { ...span } : null);
  setChildren(node, children);
  node.dirty = true;
  return node;
}

// --- suggesting ---

export function suggestInsert(document: DocumentNode, node: TextNode, offset: number, text: string): OpResult {
  if (text === "") return NOTHING;
  const place = placeOf(node);
  if (place === "anchored") return refuse("anchored");
  let result: OpResult;
  if (place === "struck") {
    const mark = reviewMarkOf(node)!;
    const deletion = mark.type === "subOld" ? mark.parent : mark;
    if (!deletion?.parent) return refuse("in-deletion");
    const typed = typedText(text);
    const ins = pendingMark("ins", [typed], null);
    if (offset === 0 && firstText(mark) === node) insertBefore(deletion, ins);
    else insertAfter(deletion, ins);
    markDirty(deletion.parent);
    result = done(typed, text.length);
  } else if (place === "added") {
    const at = Math.max(0, Math.min(offset, node.value.length));
    setValue(node, node.value.slice(0, at) + text + node.value.slice(at));
    result = done(node, at + text.length);
  } else {
    splitText(node, offset);
    const typed = typedText(text);
    insertAfter(node, pendingMark("ins", [typed], null));
    markDirty(node.parent);
    result = done(typed, text.length);
  }
  return settled(document, result);
}

/** The result of erasing one range, before settling; null when nothing changed. */
function eraseRange(node: TextNode, start: number, end: number, forward: boolean, group?: string): OpResult {
  const place = placeOf(node);
  if (place === "struck") {
    const restored = restoreRange(node, start, end);
    if (!restored) return refuse("in-deletion");
    return done(restored, forward ? restored.value.length : 0);
  }
  if (place === "added") {
    setValue(node, node.value.slice(0, start) + node.value.slice(end));
    return done(node, start);
  }
  const piece = cutOut(node, start, end);
  const holder = piece.parent as ParentNode;
  piece.dirty = true;
  replaceNode(piece, [pendingMark("del", [piece], piece.span, group)], holder);
  return done(piece, forward ? piece.value.length : 0);
}

/**
 * Erasing all the text a mark adds takes the mark away; what then meets must still be writable.
 * Not asked when the erasure makes room for typed text, which goes between.
 */
function emptiesBetweenCode(ranges: readonly TextRange[]): boolean {
  const emptied = ranges.filter((r) => placeOf(r.node) === "added" && emptiedBy(r)).map((r) => r.node);
  return emptied.length > 0 && joinsCodeSpans(emptied);
}

export function suggestErase(document: DocumentNode, node: TextNode, start: number, end: number,
                             forward: boolean, refilled = false): OpResult {
  if (start >= end) return NOTHING;
  if (placeOf(node) === "anchored") return refuse("anchored");
  if (!refilled && emptiesBetweenCode([{ node, start, end }])) return refuse("bad-input");
  return settled(document, eraseRange(node, start, end, forward));
}

export function suggestEraseRanges(document: DocumentNode, ranges: readonly TextRange[], forward: boolean,
                                   refilled = false): OpResult {
  if (ranges.some((r) => placeOf(r.node) === "anchored")) return refuse("anchored");
  if (!refilled && emptiesBetweenCode(ranges)) return refuse("bad-input");
  const group = `press-${++pressCounter}`;
  const allStruck = ranges.every((r) => placeOf(r.node) === "struck");
  const results: (OpResult | null)[] = ranges.map(() => null);
  for (let i = ranges.length - 1; i >= 0; i--) {
    const r = ranges[i]!;
    if (r.start >= r.end) continue;
    if (!allStruck && placeOf(r.node) === "struck") continue;
    results[i] = eraseRange(r.node, r.start, r.end, forward, group);
  }
  const changed = results.filter((r): r is OpResult & { ok: true } => r !== null && r.ok);
  if (changed.length === 0) return NOTHING;
  const pick = forward ? changed[changed.length - 1]! : changed[0]!;
  return settled(document, pick);
}

export function suggestReplace(document: DocumentNode, node: TextNode, start: number, end: number,
                               text: string): OpResult {
  const erased = suggestErase(document, node, start, end, true, text !== "");
  return insertAfterErase(document, erased, text);
}

export function suggestReplaceRanges(document: DocumentNode, ranges: readonly TextRange[], text: string): OpResult {
  return insertAfterErase(document, suggestEraseRanges(document, ranges, true, text !== ""), text);
}

function insertAfterErase(document: DocumentNode, erased: OpResult, text: string): OpResult {
  if (!erased.ok || erased.caret.node.type !== "text") return erased;
  const inserted = suggestInsert(document, erased.caret.node, erased.caret.offset, text);
  return inserted.ok ? inserted : erased;
}

/**
 * Erasing over struck text takes that part of the deletion back. Applies to text read from the
 * file standing directly in a deletion or the old half of a substitution; answers the restored
 * plain text, or null.
 */
function restoreRange(node: TextNode, startIn: number, endIn: number): TextNode | null {
  const holder = node.parent;
  if (!node.span || !holder || (holder.type !== "del" && holder.type !== "subOld")) return null;
  const mark = (holder.type === "subOld" ? holder.parent : holder) as SuggestionNode | null;
  if (!mark?.parent) return null;
  const start = Math.max(0, Math.min(startIn, node.value.length));
  const end = Math.max(start, Math.min(endIn, node.value.length));
  if (start === end) return null;

  const struck = struckOf(mark);
  const index = struck.indexOf(node);
  const tail = splitText(node, end);
  const middle = splitText(node, start);
  // splitText put the pieces into the holder's list: take them back out of it.
  const before = [...struck.slice(0, index), node].filter((n) => !(n === node && node.value === ""));
  const after = [tail, ...struck.slice(index + 3)].filter((n) => !(n === tail && tail.value === ""));
  const added = [...addedOf(mark)];
  middle.dirty = true;
  escapeLooseTicks(middle);

  const props: MarkProps = { id: mark.id, provisional: mark.provisional, ...(mark.group ? { group: mark.group } : {}) };
  const none: CaretRef = { pos: null };
  const first = before.length > 0 ? buildMark(before, [], props, unionSpan(before), none) : null;
  const last = after.length > 0 || added.length > 0 ? buildMark(after, added, props, unionSpan(after), none) : null;
  const parts: ReviewNode[] = [];
  if (first) parts.push(first);
  parts.push(middle);
  if (last) parts.push(last);

  // The new nodes take the old mark's place in the file: gaps before text get fillers, gaps
  // before marks and the tail widen the marks (which are written anew).
  const fitted: ReviewNode[] = [];
  const span = mark.span!;
  let at = span.start;
  for (const p of parts) {
    if (p.span && p.span.start > at) {
      if (p.type === "text") fitted.push(filler({ start: at, end: p.span.start }));
      else p.span.start = at;
    }
    if (p.span) at = Math.max(at, p.span.end);
    fitted.push(p);
  }
  if (at < span.end) {
    const lastPart = fitted[fitted.length - 1]!;
    if (lastPart.type !== "text" && lastPart.span) lastPart.span.end = span.end;
    else fitted.push(filler({ start: at, end: span.end }));
  }
  replaceNode(mark, fitted);
  return middle;
}

// --- settling ---

function settled(document: DocumentNode, result: OpResult): OpResult {
  if (!result.ok) return result;
  const caret = settleMarks(document, result.caret);
  return caret ? { ok: true, caret } : result;
}

const isSuggestion = (n: ReviewNode): n is SuggestionNode =>
  n.type === "ins" || n.type === "del" || n.type === "substitution";
const isPending = (n: ReviewNode): n is SuggestionNode => isSuggestion(n) && n.provisional && n.id === null;
const within = (node: ReviewNode, root: ReviewNode): boolean => {
  for (let n: ReviewNode | null = node; n; n = n.parent) if (n === root) return true;
  return false;
};

/**
 * Tidies marks after an operation, until nothing changes: empty marks go, a mark whose struck and
 * added text no longer fit its kind is rebuilt, and neighbouring pending marks merge. Answers the
 * caret, moved when the node it was in changed, or null when it has no place left.
 */
export function settleMarks(document: DocumentNode, caretIn: ModelPosition | null): ModelPosition | null {
  const caret: CaretRef = { pos: caretIn };
  let moved = false;
  const settleList = (parent: ReviewNode): boolean => {
    if (!hasChildren(parent)) return false;
    const list = parent.children;
    for (let i = 0; i < list.length; i++) {
      const n = list[i]!;
      if (applyRule(n, i, list, caret)) {
        moved = true;
        return true;
      }
      if (settleList(n)) return true;
    }
    return false;
  };
  // Marks can break the rules only where an operation changed the tree, once the whole tree has
  // been tidied after its parse: later walks visit the changed places only.
  if (firstSettle(document)) while (settleList(document)) { /* again, until a walk changes nothing */ }
  let again = true;
  while (again) {
    again = false;
    for (const root of changedRoots(document)) {
      // The rules judge a mark inside its parent's list: a change below a mark is looked at
      // from the list that holds the mark.
      let holder: ReviewNode = root;
      for (let n: ReviewNode | null = root; n; n = n.parent) {
        if (n.type === "ins" || n.type === "del" || n.type === "mark" || n.type === "substitution") {
          holder = n.parent ?? n;
          break;
        }
      }
      if (settleList(holder)) {
        again = true;
        break;
      }
    }
  }
  return moved ? caret.pos : caretIn;
}

function applyRule(n: ReviewNode, i: number, list: ReviewNode[], caret: CaretRef): boolean {
  if (n.type !== "ins" && n.type !== "del" && n.type !== "mark" && n.type !== "substitution") return false;
  const struck = n.type === "mark" ? [] : struckOf(n);
  const added = n.type === "mark" ? n.children : addedOf(n);
  // 1. Empty marks go; a filler keeps the place of markup read from the file.
  const empty = n.type === "substitution" ? isEmptyList(struck) && isEmptyList(added) : isEmptyList(n.children);
  if (empty) {
    const rest = n.span ? filler(n.span) : null;
    if (caret.pos && within(caret.pos.node, n)) {
      const prev = list[i - 1];
      const next = list[i + 1];
      // Between two code spans, say, the caret keeps the mark's place: text typed next (over a
      // selection, the erasure comes first) has to land there, not in the mark just taken away.
      const here = rest ?? typedText("");
      caret.pos = prev?.type === "text" ? { node: prev, offset: prev.value.length }
        : next?.type === "text" ? { node: next, offset: 0 } : { node: here, offset: 0 };
      if (caret.pos.node === here) {
        replaceNode(n, [here]);
        return true;
      }
    }
    replaceNode(n, rest ? [rest] : []);
    return true;
  }
  if (n.type === "mark") return false;
  // 2. The kind follows what the mark strikes and adds.
  const fits = n.type === "del" ? !isEmptyList(struck) && isEmptyList(added)
    : n.type === "ins" ? isEmptyList(struck) && !isEmptyList(added)
    : !isEmptyList(struck) && !isEmptyList(added);
  if (!fits) {
    const rebuilt = buildMark(struck, added, propsOf(n), n.span, caret);
    replaceNode(n, rebuilt ? [rebuilt] : n.span ? [filler(n.span)] : []);
    return true;
  }
  // 3. A pending mark takes in the pending mark that follows it.
  if (!isPending(n)) return false;
  let j = i + 1;
  while (j < list.length && list[j]!.type === "text" && (list[j] as TextNode).value === "") j++;
  const other = list[j];
  if (!other || !isPending(other)) return false;
  if (!isEmptyList(added) && !isEmptyList(struckOf(other))) return false;
  const skipped = list.slice(i + 1, j);
  if (caret.pos && skipped.includes(caret.pos.node)) {
    const firstAdded = [...added].reverse().find((x) => x.type === "text") as TextNode | undefined;
    const firstStruck = [...struck].reverse().find((x) => x.type === "text") as TextNode | undefined;
    const secondFirst = [...struckOf(other), ...addedOf(other)].find((x) => x.type === "text") as TextNode | undefined;
    const target = firstAdded ?? firstStruck;
    caret.pos = target ? { node: target, offset: target.value.length }
      : secondFirst ? { node: secondFirst, offset: 0 } : null;
  }
  const span = unionSpan([n, ...skipped, other]);
  const group = n.group ?? other.group;
  const merged = buildMark([...struck, ...struckOf(other)], [...added, ...addedOf(other)],
    { id: null, provisional: true, ...(group ? { group } : {}) }, span, caret);
  list.splice(i, j - i + 1);
  if (merged) {
    list.splice(i, 0, merged);
    merged.parent = n.parent;
  }
  markDirty(n.parent);
  return true;
}

function propsOf(n: SuggestionNode): MarkProps {
  return { id: n.id, provisional: n.provisional, ...(n.group ? { group: n.group } : {}) };
}

// --- comments ---

const collapseLines = (text: string): string => text.replace(/\s*\n\s*/g, " ");

export type CommentResult = { ok: true; comment: CommentNode } | { ok: false; reason: RefusalReason };

/** A comment's text is kept raw, so in a table cell a "|" in it would end the cell. */
const inCell = (node: ReviewNode): boolean => {
  for (let p = node.parent; p; p = p.parent) if (p.type === "tableCell") return true;
  return false;
};

export function addComment(node: TextNode, start: number, end: number, text: string): CommentResult {
  if (start >= end) return { ok: false, reason: "empty-range" };
  if (text.trim() === "") return { ok: false, reason: "empty-body" };
  if (containsClosing(text) || (text.includes("|") && inCell(node))) return { ok: false, reason: "body-unwrappable" };
  if (containsClosing(node.value.slice(start, end))) return { ok: false, reason: "range-unwrappable" };
  const place = placeOf(node);
  if (!node.parent || place === "struck" || place === "anchored") return { ok: false, reason: "empty-range" };
  // Marks do not nest: a highlight inside an insertion, a new text or another highlight would end
  // the outer mark at its own closer on the next read, and the comment would be lost.
  if (place === "added") return { ok: false, reason: "bad-input" };
  const piece = cutOut(node, start, end);
  const mark = makeNode<MarkNode>({ type: "mark", id: null, provisional: true, children: [] },
    piece.span ? { ...piece.span } : null);
  const comment = makeNode<CommentNode>({ type: "comment", id: null, provisional: true, value: collapseLines(text),
    anchor: mark });
  replaceNode(piece, [mark, comment]);
  setChildren(mark, [piece]);
  mark.dirty = comment.dirty = true;
  return { ok: true, comment };
}

export function editComment(comment: CommentNode, text: string): boolean {
  if (text.trim() === "" || containsClosing(text) || (text.includes("|") && inCell(comment))) return false;
  comment.value = collapseLines(text);
  markDirty(comment);
  markDirty(comment.parent);
  return true;
}

export function removeComment(comment: CommentNode): void {
  const anchor = comment.anchor;
  replaceNode(comment, comment.span ? [filler(comment.span)] : []);
  if (anchor && codeAtEdgeMeets(anchor)) return;
  if (anchor?.parent) {
    // The highlight's own markup is covered by fillers, so its delimiters and tag are dropped
    // while its text keeps its source.
    const kids = anchor.children;
    const parts: ReviewNode[] = [];
    if (anchor.span) {
      const first = kids[0]?.span?.start ?? anchor.span.end;
      parts.push(filler({ start: anchor.span.start, end: Math.max(anchor.span.start, first) }));
    }
    for (const k of kids) if (k.type === "text") escapeLooseTicks(k);
    parts.push(...kids);
    if (anchor.span) {
      const last = kids[kids.length - 1]?.span?.end ?? anchor.span.end;
      parts.push(filler({ start: Math.min(last, anchor.span.end), end: anchor.span.end }));
    }
    replaceNode(anchor, parts);
  }
}

// --- editing ---

function isTextless(node: ReviewNode): boolean {
  if (node.type === "text") return node.value === "";
  if (!hasChildren(node)) return false;
  return node.children.every(isTextless);
}

/** After a direct edit: an emptied node takes the markup around it along. */
function placeCaret(node: TextNode, offset: number): ModelPosition {
  if (node.value !== "") return { node, offset };
  let outer: ReviewNode | null = null;
  for (let p = node.parent; p && CLIMBABLE.has(p.type) && isTextless(p); p = p.parent) outer = p;
  if (!outer) return { node, offset: 0 };
  const replacement = outer.span ? filler(outer.span) : typedText("");
  replaceNode(outer, [replacement]);
  return { node: replacement, offset: 0 };
}

export function directInsert(node: TextNode, offset: number, text: string): OpResult {
  if (text === "") return NOTHING;
  if (placeOf(node) === "anchored") return refuse("anchored");
  const at = Math.max(0, Math.min(offset, node.value.length));
  setValue(node, node.value.slice(0, at) + text + node.value.slice(at));
  return done(node, at + text.length);
}

export function directErase(node: TextNode, start: number, end: number): OpResult {
  if (start >= end) return NOTHING;
  if (placeOf(node) === "anchored") return refuse("anchored");
  if (emptiedBy({ node, start, end }) && joinsCodeSpans([node])) return refuse("bad-input");
  setValue(node, node.value.slice(0, start) + node.value.slice(end));
  return { ok: true, caret: placeCaret(node, start) };
}

export function directReplace(node: TextNode, start: number, end: number, text = ""): OpResult {
  if (placeOf(node) === "anchored") return refuse("anchored");
  if (emptiedBy({ node, start, end }, text) && joinsCodeSpans([node])) return refuse("bad-input");
  setValue(node, node.value.slice(0, start) + text + node.value.slice(end));
  return { ok: true, caret: placeCaret(node, start + text.length) };
}

export function directReplaceRanges(ranges: readonly TextRange[], text = ""): OpResult {
  if (ranges.some((r) => placeOf(r.node) === "anchored")) return refuse("anchored");
  if (ranges.length === 0) return NOTHING;
  const emptied = ranges.filter((r, i) => emptiedBy(r, i === 0 ? text : "")).map((r) => r.node);
  if (emptied.length > 0 && joinsCodeSpans(emptied)) return refuse("bad-input");
  for (let i = ranges.length - 1; i >= 1; i--) {
    const r = ranges[i]!;
    setValue(r.node, r.node.value.slice(0, r.start) + r.node.value.slice(r.end));
    placeCaret(r.node, r.start);
  }
  return directReplace(ranges[0]!.node, ranges[0]!.start, ranges[0]!.end, text);
}

// --- code, edited in the editing mode ---

export type CodeNode = ReviewNode & ({ type: "codeSpan" } | { type: "codeBlock" });

export const isCode = (node: ReviewNode): node is CodeNode => node.type === "codeSpan" || node.type === "codeBlock";

const CLOSING_FENCE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;

/**
 * Where each line of a code block's value begins in its source (the block's own text from its
 * span's start): a line of the value is the end of its source line, after the container's
 * prefix and the indentation. Null when a line does not end its source line (a tab the
 * indentation took only in part).
 */
function codeLineStarts(node: CodeNode & { type: "codeBlock" }, text: string): number[] | null {
  const lines = node.value === "" ? [] : node.value.replace(/\n$/, "").split("\n");
  const source = text.split("\n");
  const first = node.fence ? 1 : 0;
  const starts: number[] = [];
  let at = 0;
  for (let i = 0; i < first; i++) at += source[i]!.length + 1;
  for (let i = 0; i < lines.length; i++) {
    const own = source[first + i];
    if (own === undefined || !own.endsWith(lines[i]!)) return null;
    starts.push(at + own.length - lines[i]!.length);
    at += own.length + 1;
  }
  return starts;
}

/**
 * The source offset (from the block's start) of a value offset, through the lines' starts; null
 * past the last line's end, where the closing fence begins.
 */
function codeOffset(value: string, starts: readonly number[], offset: number): number | null {
  let line = 0;
  let lineStart = 0;
  for (let nl = value.indexOf("\n"); nl >= 0 && nl < offset; nl = value.indexOf("\n", nl + 1)) {
    line++;
    lineStart = nl + 1;
  }
  return line < starts.length ? starts[line]! + (offset - lineStart) : null;
}

/**
 * Changes the code itself in the editing mode: the code is the user's file too. A code span is
 * written anew with a fence that its text cannot close; a code block's source lines are edited in
 * place, keeping their container prefixes and indentation. Refused ("bad-input") where the result
 * would read back as something else: a line that would close a fenced block, or a line whose
 * source the block's text does not end.
 */
export function directCodeEdit(node: CodeNode, start: number, end: number, text: string): OpResult {
  const value = node.value;
  if (start > end || end > value.length || (start === end && text === "")) return NOTHING;
  const next = value.slice(0, start) + text + value.slice(end);
  if (node.type === "codeSpan") {
    if (next === "" || /[\r\n]/.test(text)) return refuse("bad-input");
    node.value = next;
    markDirty(node);
    return done(node, start + text.length);
  }
  if (!node.span || /[\r\n]/.test(text)) return refuse("bad-input");
  const document = documentOf(node);
  const own = node.edited ?? document?.source.slice(node.span.start, node.span.end) ?? "";
  const starts = codeLineStarts(node, own);
  if (!starts || starts.length === 0) return refuse("bad-input");
  const from = codeOffset(value, starts, start);
  const to = codeOffset(value, starts, end);
  if (from === null || to === null) return refuse("bad-input");
  const lines = next.replace(/\n$/, "").split("\n");
  if (node.fence) {
    const fence = node.fence;
    const closes = (line: string): boolean => {
      const m = CLOSING_FENCE.exec(line);
      return !!m && m[1]![0] === fence.char && m[1]!.length >= fence.length;
    };
    if (lines.some(closes)) return refuse("bad-input");
  }
  node.edited = own.slice(0, from) + text + own.slice(to);
  node.value = next;
  markDirty(node);
  return done(node, start + text.length);
}

// --- line breaks inside a paragraph ---

export type BreakNode = ReviewNode & ({ type: "hardBreak" } | { type: "softBreak" });

export const isLineBreak = (node: ReviewNode): node is BreakNode => node.type === "hardBreak" || node.type === "softBreak";

function textBeside(node: ReviewNode, step: -1 | 1): TextNode | null {
  const list = siblingsOf(node);
  for (let i = list.indexOf(node) + step; i >= 0 && i < list.length; i += step) {
    const n = list[i]!;
    if (n.type === "text") return n;
    if (n.type !== "comment") return null;
  }
  return null;
}

/**
 * Erases a line break inside a paragraph. In the editing mode the two lines join with one space;
 * in the suggesting mode the break is struck. Erasing a break inside a review mark is left alone.
 */
export function eraseLineBreak(document: DocumentNode, node: BreakNode, forward: boolean, suggest: boolean): OpResult {
  if (!node.span || reviewMarkOf(node)) return NOTHING;
  const before = textBeside(node, -1);
  const after = textBeside(node, 1);
  if (!suggest) {
    const space = typedText(" ");
    replaceNode(node, [filler(node.span), space]);
    return done(space, forward ? 0 : 1);
  }
  // The mark takes the break as its child, so the break's own list is taken first.
  const parent = node.parent as ParentNode;
  replaceNode(node, [pendingMark("del", [node], { ...node.span }, `press-${++pressCounter}`)], parent);
  const caret = forward ? (after ? { node: after, offset: 0 } : null) : (before ? { node: before, offset: before.value.length } : null);
  if (!caret) return { ok: true, caret: { node: node.parent!, offset: 0 } };
  return settled(document, { ok: true, caret });
}
