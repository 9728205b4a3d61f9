// Where a tree was changed since it was parsed. Operations note each node whose list or value they
// change, so that tidying marks and collecting edits visit those places only and a keystroke costs
// the same in a short note and in a long document. Every change to a tree goes through the review
// modules, which note it here.

import type { DocumentNode, ReviewNode } from "./tree";

const changed = new WeakMap<DocumentNode, Set<ReviewNode>>();
/** The same, since the tree was last drawn: drawing visits these places only. */
const undrawn = new WeakMap<DocumentNode, Set<ReviewNode>>();
/** Documents whose marks have been tidied once all over. */
const settledOnce = new WeakSet<DocumentNode>();

function documentOf(node: ReviewNode): DocumentNode | null {
  let n = node;
  while (n.parent) n = n.parent;
  return n.type === "document" ? n : null;
}

/** Notes that `node`'s value, fields or list of children changed. */
export function noteChange(node: ReviewNode | null): void {
  if (!node) return;
  const doc = documentOf(node);
  if (!doc) return;
  let set = changed.get(doc);
  if (!set) changed.set(doc, (set = new Set()));
  set.add(node);
  let draw = undrawn.get(doc);
  if (!draw) undrawn.set(doc, (draw = new Set()));
  draw.add(node);
}

/** The nodes noted since the last call that are still in the document; the list starts afresh. */
export function takeUndrawn(doc: DocumentNode): ReviewNode[] {
  const set = undrawn.get(doc);
  if (!set) return [];
  undrawn.delete(doc);
  return [...set].filter((n) => documentOf(n) === doc);
}

/** The changed nodes still in the document that no other changed node contains. */
export function changedRoots(doc: DocumentNode): ReviewNode[] {
  const set = changed.get(doc);
  if (!set) return [];
  const attached = [...set].filter((n) => documentOf(n) === doc);
  changed.set(doc, new Set(attached));
  const inside = (n: ReviewNode): boolean => {
    for (let p = n.parent; p; p = p.parent) if (set.has(p)) return true;
    return false;
  };
  return attached.filter((n) => !inside(n));
}

/** True the first time it is asked for a document. */
export function firstSettle(doc: DocumentNode): boolean {
  if (settledOnce.has(doc)) return false;
  settledOnce.add(doc);
  return true;
}

/** Every node on the way from the changed nodes up to the document. */
export function pathsToChanges(doc: DocumentNode): { roots: Set<ReviewNode>; ancestors: Set<ReviewNode> } {
  const roots = new Set(changedRoots(doc));
  const ancestors = new Set<ReviewNode>();
  for (const r of roots) for (let p = r.parent; p && !ancestors.has(p); p = p.parent) ancestors.add(p);
  return { roots, ancestors };
}

