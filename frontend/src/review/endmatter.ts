// Review metadata at the end of a Markdown file: who made each suggestion and comment and when,
// and the replies to comments, as a YAML block after a "---" line. Marks in the text carry only
// their id; this block carries the rest.

import { Document, isMap, isScalar, parseDocument, type Pair, type YAMLMap } from "yaml";
import { noteChange } from "./changes";
import { openFence, type TextEdit } from "./serialize";
import { descendants, isReviewMark, type CommentNode, type DocumentNode, type MarkNode, type SubstitutionNode } from "./tree";

export type Section = "comments" | "suggestions";
const SECTIONS: readonly Section[] = ["comments", "suggestions"];

export interface Endmatter {
  /** Offset of the "---" line. */
  start: number;
  /** Offset just after that line. */
  yamlStart: number;
  doc: Document;
  present: boolean;
}

export type EndmatterFind =
  | { kind: "ok"; endmatter: Endmatter }
  | { kind: "unreadable"; start: number }
  | { kind: "none" };

export function emptyEndmatter(): Endmatter {
  return { start: 0, yamlStart: 0, doc: new Document(), present: false };
}

/** The "---" lines that may open an endmatter: not the first line, after an empty or blank line. */
function candidates(text: string, from: number): number[] {
  const out: number[] = [];
  let prevStart = -1;
  let at = 0;
  while (at <= text.length) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    if (prevStart >= 0 && at >= from && text.slice(at, end) === "---" && /^[ \t]*$/.test(text.slice(prevStart, at - 1))) {
      out.push(at);
    }
    if (nl < 0) break;
    prevStart = at;
    at = nl + 1;
  }
  return out;
}

/**
 * Finds the endmatter, searching from `from` (the end of the frontmatter, or 0). Only the last
 * candidate is tested: the text after an earlier one holds the later "---" lines, which a YAML
 * parser reads as further documents, so testing it could only ever end unreadable.
 */
export function findEndmatter(text: string, from = 0): EndmatterFind {
  const found = candidates(text, from);
  const start = found[found.length - 1];
  if (start === undefined) return { kind: "none" };
  const yamlStart = Math.min(text.length, start + 4);
  const yaml = text.slice(yamlStart);
  if (yaml.trim() === "") return { kind: "none" };
  const doc = parseDocument(yaml);
  if (doc.errors.length > 0) return { kind: "unreadable", start };
  const root = doc.contents;
  if (!isMap(root) || root.items.length === 0) return { kind: "none" };
  const keys = root.items.map((p) => keyText(p));
  const ours = keys.filter((k) => k === "comments" || k === "suggestions").length;
  if (ours < keys.length) return ours > 0 ? { kind: "unreadable", start } : { kind: "none" };
  return { kind: "ok", endmatter: { start, yamlStart, doc, present: true } };
}

function keyText(pair: Pair): string {
  const key = pair.key;
  return String(isScalar(key) ? key.value : key);
}

function section(endmatter: Endmatter, name: Section): YAMLMap | null {
  const root = endmatter.doc.contents;
  if (!isMap(root)) return null;
  const pair = root.items.find((p) => keyText(p) === name);
  return pair && isMap(pair.value) ? pair.value : null;
}

export function endmatterIds(endmatter: Endmatter, name?: Section): string[] {
  return (name ? [name] : SECTIONS).flatMap((s) => section(endmatter, s)?.items.map(keyText) ?? []);
}

export function endmatterEntry(endmatter: Endmatter, name: Section, id: string): Record<string, unknown> | undefined {
  if (!endmatter.present && endmatter.doc.contents === null) return undefined;
  const pair = section(endmatter, name)?.items.find((p) => keyText(p) === id);
  if (!pair) return undefined;
  const value = pair.value as { toJSON?: () => unknown } | null;
  return (value && typeof value.toJSON === "function" ? value.toJSON() : value) as Record<string, unknown>;
}

export function setEndmatterEntry(endmatter: Endmatter, name: Section, id: string, value: Record<string, unknown>): void {
  const doc = endmatter.doc;
  if (!isMap(doc.contents)) doc.contents = doc.createNode({}) as never;
  const root = doc.contents as unknown as YAMLMap;
  let map = section(endmatter, name);
  if (!map) {
    map = doc.createNode({}) as YAMLMap;
    const existing = root.items.find((p) => keyText(p) === name);
    if (existing) existing.value = map;
    else root.add(doc.createPair(name, map));
  }
  const node = doc.createNode(value);
  const pair = map.items.find((p) => keyText(p) === id);
  if (pair) pair.value = node;
  else map.add(doc.createPair(id, node));
}

export function deleteEndmatterEntry(endmatter: Endmatter, name: Section, id: string): void {
  const map = section(endmatter, name);
  if (!map) return;
  map.items = map.items.filter((p) => keyText(p) !== id);
  if (map.items.length === 0) {
    const root = endmatter.doc.contents as unknown as YAMLMap;
    root.items = root.items.filter((p) => keyText(p) !== name);
  }
}

/** Every comment whose `re` leads to `id`, directly or through other replies. */
export function replyThread(endmatter: Endmatter, id: string): string[] {
  const parents = new Map<string, string>();
  for (const c of endmatterIds(endmatter, "comments")) {
    const re = endmatterEntry(endmatter, "comments", c)?.["re"];
    if (re !== undefined && re !== null) parents.set(c, String(re));
  }
  const out: string[] = [];
  const inThread = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [c, re] of parents) {
      if (!inThread.has(c) && inThread.has(re)) {
        inThread.add(c);
        out.push(c);
        grew = true;
      }
    }
  }
  return out;
}

export function endmatterText(endmatter: Endmatter): string {
  return "---\n" + endmatter.doc.toString({ lineWidth: 0 });
}

/**
 * The fence that would still be open at the end of the prose, when the document ends inside a
 * fenced code block that never closes: a new endmatter after it would read as code elsewhere.
 */
export function openFenceAtEnd(document: DocumentNode): string | null {
  const last = document.children[document.children.length - 1];
  return last ? openFence(last, document.source) : null;
}

/**
 * The edit that brings the file text in line with the endmatter. With the document given, a new
 * endmatter after a fenced code block that never closes closes it first.
 */
export function endmatterEdit(endmatter: Endmatter, text: string, document?: DocumentNode): TextEdit {
  const label = "endmatter";
  const empty = SECTIONS.every((s) => (section(endmatter, s)?.items.length ?? 0) === 0);
  if (empty) {
    if (!endmatter.present) return { start: text.length, end: text.length, text: "", label };
    let before = endmatter.start;
    while (before > 0 && text[before - 1] === "\n") before--;
    return { start: before, end: text.length, text: before > 0 ? "\n" : "", label };
  }
  if (endmatter.present) return { start: endmatter.start, end: text.length, text: endmatterText(endmatter), label };
  let end = text.length;
  while (end > 0 && text[end - 1] === "\n") end--;
  const fence = document ? openFenceAtEnd(document) : null;
  return { start: end, end: text.length, text: (fence ? `\n${fence}` : "") + "\n\n" + endmatterText(endmatter), label };
}

export function nextReviewId(prefix: string, ids: Iterable<string>): string {
  const taken = new Set(ids);
  const pattern = new RegExp(`^${prefix}(\\d+)$`);
  // Ids are up to 32 characters: their numbers count on exactly, past the safe integers too.
  let highest = 0n;
  for (const id of taken) {
    const m = pattern.exec(id);
    if (m) {
      const n = BigInt(m[1]!);
      if (n > highest) highest = n;
    }
  }
  let n = highest + 1n;
  while (taken.has(prefix + n)) n++;
  return prefix + n;
}

export function treeIds(document: DocumentNode): Set<string> {
  const ids = new Set<string>();
  for (const n of descendants(document)) {
    // By type first: most nodes are text, and asking each shape for a field it lacks is slow.
    if (isReviewMark(n) && n.id) ids.add(n.id);
  }
  return ids;
}

const isPendingNode = (n: { type: string; provisional?: boolean; id?: string | null }): boolean =>
  (n.type === "comment" || n.type === "ins" || n.type === "del" || n.type === "substitution") &&
  n.provisional === true && n.id === null;

export function hasPending(document: DocumentNode): boolean {
  for (const n of descendants(document)) if (isPendingNode(n as never)) return true;
  return false;
}

/**
 * Gives every pending comment and suggestion its id and its entry; marks of one key press share
 * one. Answers the ids given, comments' apart (the rail shows only those), and every id the tree
 * holds after. One walk of the tree finds both the ids in use and the pending marks: a long
 * document is walked at every write.
 */
export function allocateIds(document: DocumentNode, endmatter: Endmatter, by: string, at: string):
    { ids: string[]; comments: number; inTree: Set<string> } {
  const inTree = new Set<string>();
  const pending: (MarkNode | SubstitutionNode | CommentNode)[] = [];
  for (const n of descendants(document)) {
    if (!isReviewMark(n)) continue;
    if (n.id) inTree.add(n.id);
    else if (isPendingNode(n as never)) pending.push(n);
  }
  const inUse = new Set([...inTree, ...endmatterIds(endmatter)]);
  const given: string[] = [];
  let comments = 0;
  const byGroup = new Map<string, string>();
  for (const n of pending) {
    if (n.type === "comment") {
      const id = nextReviewId("c", inUse);
      inUse.add(id);
      n.id = id;
      n.provisional = false;
      if (n.anchor) n.anchor.provisional = false;
      setEndmatterEntry(endmatter, "comments", id, { by, at });
      given.push(id);
      comments++;
    } else if (n.type === "ins" || n.type === "del" || n.type === "substitution") {
      let id = n.group ? byGroup.get(n.group) : undefined;
      if (id === undefined) {
        id = nextReviewId("s", inUse);
        inUse.add(id);
        if (n.group) byGroup.set(n.group, id);
        setEndmatterEntry(endmatter, "suggestions", id, { by, at });
        given.push(id);
      }
      n.id = id;
      n.provisional = false;
    } else {
      continue;
    }
    n.dirty = true;
    noteChange(n);
    if (n.parent) {
      n.parent.dirty = true;
      noteChange(n.parent);
    }
  }
  for (const id of given) inTree.add(id);
  return { ids: given, comments, inTree };
}

/** Drops the entries of marks that left the tree since the last parse; true when it removed some. */
export function pruneEntries(document: DocumentNode, endmatter: Endmatter, seen: ReadonlySet<string>,
                             now: ReadonlySet<string> = treeIds(document)): boolean {
  let removed = false;
  for (const name of SECTIONS) {
    for (const id of endmatterIds(endmatter, name)) {
      if (now.has(id) || !seen.has(id)) continue;
      const entry = endmatterEntry(endmatter, name, id);
      if (!entry || entry["re"] !== undefined) continue;
      for (const reply of replyThread(endmatter, id)) deleteEndmatterEntry(endmatter, "comments", reply);
      deleteEndmatterEntry(endmatter, name, id);
      removed = true;
    }
  }
  return removed;
}

/** A reply to a comment with an id; answers the reply's id, or null for a blank text. */
export function addReply(document: DocumentNode, endmatter: Endmatter, commentId: string, body: string,
                         by: string, at: string): string | null {
  if (body.trim() === "") return null;
  const id = nextReviewId("c", [...treeIds(document), ...endmatterIds(endmatter)]);
  setEndmatterEntry(endmatter, "comments", id, { by, at, re: commentId, body });
  return id;
}

/** Deletes a comment's entry and its whole reply thread. */
export function deleteCommentEntries(endmatter: Endmatter, commentId: string): void {
  for (const reply of replyThread(endmatter, commentId)) deleteEndmatterEntry(endmatter, "comments", reply);
  deleteEndmatterEntry(endmatter, "comments", commentId);
}
