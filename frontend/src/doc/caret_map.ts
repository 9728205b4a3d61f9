// Finding the caret and the selection again when the window takes in another version of the
// file: their places in the body's text are moved through the differences between what the body
// showed and what it shows now, block by block, so a change in other paragraphs moves them by
// exactly what it added or took away before them.

import { lineRuns } from "../core/line_diff";
import { renderedText } from "../review/render";
import type { DocumentNode } from "../review/tree";
import type { ReviewEditor } from "./review_editor";

/** The caret (focus) and the selection's other end (anchor) as places in the body's text. */
export interface CaretMark {
  /** The text of each of the document's blocks, as the body showed them. */
  blocks: string[];
  focus: number | null;
  anchor: number | null;
}

export function blockTexts(tree: DocumentNode): string[] {
  return tree.children.map(renderedText);
}

/** Where the editor's caret and selection stand now. */
export function caretMark(editor: ReviewEditor): CaretMark {
  const sel = editor.root.ownerDocument.getSelection();
  const inside = (node: Node | null): node is Node => !!node && editor.root.contains(node);
  const focus = sel && inside(sel.focusNode) ? editor.body.indexOf(sel.focusNode, sel.focusOffset) : null;
  const anchor = sel && inside(sel.anchorNode) && !sel.isCollapsed ? editor.body.indexOf(sel.anchorNode, sel.anchorOffset) : null;
  return { blocks: blockTexts(editor.document), focus, anchor };
}

/**
 * A place in the text of `before` (a list of block texts) moved onto `after`: in a block both
 * share, by its place in that block; in blocks that changed, by the text they still share at
 * their start or end, else to the end of what replaced them.
 */
export function mapIndex(before: readonly string[], after: readonly string[], index: number): number {
  const runs = lineRuns(before, after) ?? [[0, before.length, 0, after.length] as [number, number, number, number]];
  let i = 0;
  let oldAt = 0;
  let newAt = 0;
  for (const [i1, i2, j1, j2] of runs) {
    let same = 0;
    for (let k = i; k < i1; k++) same += before[k]!.length;
    if (index <= oldAt + same) return newAt + (index - oldAt);
    oldAt += same;
    newAt += same;
    const o = before.slice(i1, i2).join("");
    const n = after.slice(j1, j2).join("");
    if (index <= oldAt + o.length) return newAt + withinChange(o, n, index - oldAt);
    oldAt += o.length;
    newAt += n.length;
    i = i2;
  }
  let total = newAt;
  for (let k = i; k < before.length; k++) total += before[k]!.length;
  return Math.min(newAt + (index - oldAt), total);
}

function withinChange(o: string, n: string, k: number): number {
  const max = Math.min(o.length, n.length);
  let p = 0;
  while (p < max && o.charCodeAt(p) === n.charCodeAt(p)) p++;
  let q = 0;
  while (q < max - p && o.charCodeAt(o.length - 1 - q) === n.charCodeAt(n.length - 1 - q)) q++;
  if (k <= p) return k;
  if (k >= o.length - q) return n.length - (o.length - k);
  return n.length - q;
}

/** Puts the caret and the selection of `mark` into the editor's new tree. */
export function placeMark(editor: ReviewEditor, mark: CaretMark): void {
  if (mark.focus === null) return;
  const after = blockTexts(editor.document);
  const focus = editor.body.positionAt(mapIndex(mark.blocks, after, mark.focus), false);
  const sel = editor.root.ownerDocument.getSelection();
  if (!sel) return;
  if (mark.anchor === null) {
    sel.collapse(focus.node, focus.offset);
    return;
  }
  const anchor = editor.body.positionAt(mapIndex(mark.blocks, after, mark.anchor), true);
  sel.setBaseAndExtent(anchor.node, anchor.offset, focus.node, focus.offset);
}

/** A place in the text of `mark`'s blocks, moved onto the editor's new tree. */
export function mapPlace(editor: ReviewEditor, mark: CaretMark, index: number): number {
  return mapIndex(mark.blocks, blockTexts(editor.document), index);
}
