// Saving the window's changes without ever writing blind: every write names the digest of the
// text it was made on, and a write that meets a newer file is rebased onto it once.

import { applyEdits, diffTexts, type TextEdit } from "../review/serialize";
import { lineRuns, splitLines } from "../core/line_diff";

export type WriteOutcome = { kind: "written"; hash: string } | { kind: "conflict"; text: string; hash: string };
export type WriteText = (text: string, expectedHash: string) => Promise<WriteOutcome>;

export interface SaveOutcome {
  kind: "unchanged" | "written" | "conflict";
  text: string;
  hash: string;
  /** A conflict that a later attempt may not meet: the edits fitted, the file moved again. */
  retry?: boolean;
}

export type Relocation = { ok: true; start: number; end: number; moved: boolean } | { ok: false; reason: "missing" | "ambiguous" };

/** How much of the old text around an edit is looked for when the edit has to move. */
const CONTEXT = 32;

/**
 * Where an edit made on an older text belongs in `text`. A replacement goes where the text it
 * replaces still stands, or else to its one other occurrence. An insertion replaces nothing, so it
 * follows the old text just before it (or, at the start, just after it); an edit that ran to the
 * end of the old text, such as the review metadata's, runs to the end of the new one.
 */
export function relocateEdit(text: string, start: number, end: number, replaced: string, old?: string): Relocation {
  if (old !== undefined && end === old.length) {
    const from = text.length - replaced.length;
    return from >= 0 && text.endsWith(replaced)
      ? { ok: true, start: from, end: text.length, moved: from !== start }
      : { ok: false, reason: "missing" };
  }
  if (replaced === "") {
    if (old === undefined) return start <= text.length ? { ok: true, start, end, moved: false } : { ok: false, reason: "missing" };
    const before = old.slice(Math.max(0, start - CONTEXT), start);
    const after = old.slice(start, start + CONTEXT);
    if (start <= text.length && text.slice(start - before.length, start) === before &&
        (before !== "" || text.startsWith(after))) {
      return { ok: true, start, end: start, moved: false };
    }
    const needle = before !== "" ? before : after;
    const at = unique(text, needle);
    if (typeof at === "string") return { ok: false, reason: at };
    const place = before !== "" ? at + before.length : at;
    return { ok: true, start: place, end: place, moved: place !== start };
  }
  if (text.slice(start, end) === replaced) return { ok: true, start, end, moved: false };
  const at = unique(text, replaced);
  if (typeof at === "string") return { ok: false, reason: at };
  return { ok: true, start: at, end: at + replaced.length, moved: true };
}

function unique(text: string, needle: string): number | "missing" | "ambiguous" {
  const first = text.indexOf(needle);
  if (first < 0) return "missing";
  if (text.indexOf(needle, first + 1) >= 0) return "ambiguous";
  return first;
}


/**
 * The edits that turn `a` into `b`, one per run of changed lines, each cut down to the characters
 * that differ. One edit over every change would also cover text another program changed in
 * between (a new suggestion near the top and its metadata at the bottom), and so could no longer
 * be moved onto that program's version; separate edits each move on their own.
 */
export function diffHunks(a: string, b: string, label = "restore"): TextEdit[] {
  const outer = diffTexts(a, b, label);
  if (outer.start === outer.end || outer.text === "") return [outer];
  // Whole lines around the change, the same in both texts: the prefix and the suffix are shared.
  const from = outer.start === 0 ? 0 : a.lastIndexOf("\n", outer.start - 1) + 1;
  const nl = a.indexOf("\n", outer.end);
  const tail = nl < 0 ? 0 : a.length - (nl + 1);
  const la = splitLines(a.slice(from, a.length - tail));
  const lb = splitLines(b.slice(from, b.length - tail));
  const runs = lineRuns(la, lb);
  if (runs === null) return [outer];
  const out: TextEdit[] = [];
  const offsets = (lines: string[]): number[] => {
    const at = [from];
    for (const line of lines) at.push(at[at.length - 1]! + line.length);
    return at;
  };
  const oa = offsets(la);
  const ob = offsets(lb);
  for (const [i1, i2, j1, j2] of runs) {
    const d = diffTexts(a.slice(oa[i1]!, oa[i2]!), b.slice(ob[j1]!, ob[j2]!), label);
    out.push({ ...d, start: d.start + oa[i1]!, end: d.end + oa[i1]! });
  }
  return out;
}

/**
 * Where an edit made on `old` stands in the newer text, moved through the changes `theirs` made
 * between them: shifted by what changed before it, exactly, however far the changes are. Null
 * when one of their changes touches the edit's range (an insertion inside a range they replaced,
 * a replacement over text they changed).
 */
function throughHunks(theirs: readonly TextEdit[], e: TextEdit): { start: number; end: number } | null {
  let shift = 0;
  for (const h of theirs) {
    if (h.start === h.end && h.text === "") continue;
    // Their change ends before the edit begins (an insertion of theirs at the same place goes first).
    if (h.end <= e.start) {
      shift += h.text.length - (h.end - h.start);
      continue;
    }
    // It begins after the edit ends (a range of theirs that begins where an insertion stands follows it).
    if (e.start === e.end ? h.start >= e.start : h.start >= e.end) break;
    return null;
  }
  return { start: e.start + shift, end: e.end + shift };
}

/**
 * `edits`, made on `old`, moved onto `text`; null when one of them no longer fits. An edit is
 * moved through the changes between the two texts; one that meets such a change, or runs to the
 * end, is looked for in the new text by what it replaces (`relocateEdit`).
 */
export function rebaseEdits(old: string, text: string, edits: readonly TextEdit[]): string | null {
  const theirs = diffHunks(old, text);
  const moved: TextEdit[] = [];
  for (const e of edits) {
    // An edit that ran to the end (the review metadata) runs to the new end, after whatever the
    // other program added there.
    const through = e.end === old.length ? null : throughHunks(theirs, e);
    if (through) {
      moved.push({ ...e, ...through });
      continue;
    }
    const r = relocateEdit(text, e.start, e.end, old.slice(e.start, e.end), old);
    if (!r.ok) return null;
    moved.push({ ...e, start: r.start, end: r.end });
  }
  try {
    return applyEdits(text, moved);
  } catch {
    // Two edits that moved onto each other: they no longer fit either.
    return null;
  }
}

/** A write about to be made: the edits of the window's text and the whole text they make. */
export interface PendingWrite {
  edits: readonly TextEdit[];
  text: string;
}

/** The edits (without those that change nothing) and the text they make of `baseText`. */
export function pendingWrite(baseText: string, edits: readonly TextEdit[]): PendingWrite {
  const kept = edits.filter((e) => !(e.start === e.end && e.text === ""));
  return { edits: kept, text: applyEdits(baseText, kept) };
}

/**
 * Writes `pending`, made on `baseText`, against `baseHash`. When the file changed meanwhile, the
 * edits are moved onto its new text and written once more; when they no longer fit, the outcome is
 * the conflict with the file as it now is. At most two writes. A conflict met by the second write,
 * after the edits fitted, is `retry`: the file moved again meanwhile, and the next attempt may fit.
 */
export async function saveWithRebase(pending: PendingWrite, baseText: string, baseHash: string, write: WriteText,
                                     diskText: string): Promise<SaveOutcome> {
  const { edits, text: next } = pending;
  if (edits.length === 0 && baseText === diskText) return { kind: "unchanged", text: baseText, hash: baseHash };
  if (next === diskText) return { kind: "unchanged", text: diskText, hash: baseHash };
  const first = await write(next, baseHash);
  if (first.kind === "written") return { kind: "written", text: next, hash: first.hash };
  // Edits are made on the tree's text; after an undo, or once the window's own write was not read
  // back, that differs from the file's, and the changes from the file's text to the new one stand
  // for them all. Found only when needed: on a long file, comparing the two texts takes a while.
  const kept = baseText === diskText ? edits : diffHunks(diskText, next);
  const rebased = rebaseEdits(diskText, first.text, kept);
  if (rebased === null) return { kind: "conflict", text: first.text, hash: first.hash };
  if (rebased === first.text) return { kind: "written", text: first.text, hash: first.hash };
  const second = await write(rebased, first.hash);
  if (second.kind === "written") return { kind: "written", text: rebased, hash: second.hash };
  return { kind: "conflict", text: second.text, hash: second.hash, retry: true };
}
