// Writing a changed tree back: only dirty blocks are written anew, and within them every byte
// whose node did not change is copied from the file. Text keeps the source form (escapes,
// character references) of every character that did not change.

import { pathsToChanges } from "./changes";
import { entityAt, isAsciiPunct } from "./chars";
import { hasChildren, type ReviewNode, type TextNode } from "./tree";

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

/** The edited-text rule: `source` wrote `original`; write `value` changing only what changed. */
export function editedText(source: string, original: string, value: string): string {
  if (value === original) return source;
  const units = sourceUnits(source, original);
  if (!units) return value;
  let p = 0;
  const max = Math.min(original.length, value.length);
  while (p < max && original[p] === value[p]) p++;
  let q = 0;
  while (q < max - p && original[original.length - 1 - q] === value[value.length - 1 - q]) q++;
  while (units[p] === -1) p--;
  let suffixStart = original.length - q;
  while (units[suffixStart] === -1) suffixStart++;
  q = original.length - suffixStart;
  return source.slice(0, units[p]) + value.slice(p, value.length - q) + source.slice(units[suffixStart]);
}

/** The Markdown that a text node's current value is written as. */
export function textSource(node: TextNode, source: string): string {
  if (node.form === undefined && !node.span) return node.value;
  // A filler: an empty text standing in for markup that was removed.
  if (node.form === undefined && node.original === undefined && node.value === "") return "";
  const form = node.form ?? source.slice(node.span!.start, node.span!.end);
  return editedText(form, node.original ?? node.value, node.value);
}

function changedWithin(node: ReviewNode): boolean {
  if (node.dirty || !node.span) return true;
  if (hasChildren(node)) for (const c of node.children) if (changedWithin(c)) return true;
  return false;
}

function idTag(id: string | null): string {
  return id ? `{#${id}}` : "";
}

function writeChildren(nodes: readonly ReviewNode[], source: string): string {
  let out = "";
  for (const n of nodes) out += serializeNode(n, source);
  return out;
}

export function serializeNode(node: ReviewNode, source: string): string {
  if (node.span && !changedWithin(node)) return source.slice(node.span.start, node.span.end);
  switch (node.type) {
    case "text":
      return textSource(node, source);
    case "ins":
      return "{++" + writeChildren(node.children, source) + "++}" + idTag(node.id);
    case "del":
      return "{--" + writeChildren(node.children, source) + "--}" + idTag(node.id);
    case "mark":
      return "{==" + writeChildren(node.children, source) + "==}" + idTag(node.id);
    case "substitution":
      return "{~~" + writeChildren(node.children[0] ? [node.children[0]] : [], source) + "~>" +
        writeChildren(node.children.slice(1), source) + "~~}" + idTag(node.id);
    case "subOld":
    case "subNew":
      return writeChildren(node.children, source);
    case "comment":
      return "{>>" + node.value + "<<}" + idTag(node.id);
    case "codeSpan":
      return "`".repeat(node.fence) + node.value + "`".repeat(node.fence);
    default:
      break;
  }
  if (hasChildren(node)) {
    if (!node.span) return writeChildren(node.children, source);
    let out = "";
    let at = node.span.start;
    for (const child of node.children) {
      if (child.span && child.span.start >= at) {
        out += source.slice(at, child.span.start);
      }
      out += serializeNode(child, source);
      if (child.span) at = Math.max(at, child.span.end);
    }
    if (node.span.end > at) out += source.slice(at, node.span.end);
    return out;
  }
  return node.span ? source.slice(node.span.start, node.span.end) : "";
}

/** One edit for each outermost dirty node that has a span. */
export function collectEdits(document: ReviewNode): TextEdit[] {
  if (document.type !== "document") return [];
  const source = document.source;
  const edits: TextEdit[] = [];
  // Dirty nodes lie only where operations changed the tree: the walk follows the paths there.
  const { roots, ancestors } = pathsToChanges(document);
  const walk = (node: ReviewNode, changed: boolean): void => {
    if (node.dirty && node.span) {
      edits.push({ start: node.span.start, end: node.span.end, text: serializeNode(node, source), label: node.type });
      return;
    }
    const inside = changed || roots.has(node);
    if (!inside && !ancestors.has(node)) return;
    if (hasChildren(node)) for (const c of node.children) walk(c, inside);
  };
  walk(document, false);
  return edits;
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
