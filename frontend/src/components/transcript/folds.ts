// Chatter: runs of lines outside spans fold into collapsible rows. A long run that spans more
// than an hour folds by clock hour inside its own fold.

import type { TranscriptLine } from "../../backend/types";
import { recordMs } from "../../core/helpers";

export interface ChatterFold {
  lo: number;
  hi: number;
  /** The `t` of the first line, "@" and the depth. */
  key: string;
  depth: 0 | 1;
  children: ChatterFold[] | null;
}

export const HOUR_FOLD_MIN_LINES = 50;
const HOUR_MS = 3_600_000;

/** The local clock hour of an instant, counted from the epoch. */
export function localHour(ms: number): number {
  return Math.floor((ms - new Date(ms).getTimezoneOffset() * 60_000) / HOUR_MS);
}

const lineHours = new WeakMap<TranscriptLine, number>();

/** `localHour` of a line's start, worked out once per line record. */
function lineHour(line: TranscriptLine): number {
  let h = lineHours.get(line);
  if (h === undefined) lineHours.set(line, (h = localHour(recordMs(line))));
  return h;
}

/** The fold of a run without its hour folds: a closed fold draws none, so they wait until it opens. */
export function runFold(lines: readonly TranscriptLine[], lo: number, hi: number): ChatterFold {
  return { lo, hi, key: `${lines[lo]!.t}@0`, depth: 0, children: null };
}

/** The fold of a run with its hour folds, when it folds by hour. */
export function foldTree(lines: readonly TranscriptLine[], lo: number, hi: number): ChatterFold {
  const fold = runFold(lines, lo, hi);
  if (foldsByHour(lines, lo, hi)) fold.children = hourFolds(lines, lo, hi);
  return fold;
}

/** Whether a run folds by hour inside its own fold: 50 lines or more over more than an hour. */
export function foldsByHour(lines: readonly TranscriptLine[], lo: number, hi: number): boolean {
  return hi - lo + 1 >= HOUR_FOLD_MIN_LINES && recordMs(lines[hi]!) - recordMs(lines[lo]!) > HOUR_MS;
}

/** The hour folds of a run that folds by hour: runs of lines of one local clock hour. */
export function hourFolds(lines: readonly TranscriptLine[], lo: number, hi: number): ChatterFold[] {
  const children: ChatterFold[] = [];
  let start = lo;
  let hour = lineHour(lines[lo]!);
  for (let i = lo + 1; i <= hi + 1; i++) {
    const h = i <= hi ? lineHour(lines[i]!) : NaN;
    if (h === hour) continue;
    children.push({ lo: start, hi: i - 1, key: `${lines[start]!.t}@1`, depth: 1, children: null });
    start = i;
    hour = h;
  }
  return children;
}

/** The time a fold key names (the part before "@"). */
export function foldKeyMs(key: string): number {
  return Date.parse(key.slice(0, key.lastIndexOf("@")));
}
