// Which lines two texts share: the runs of lines that differ between them, from Myers's shortest
// edit script. Used to move edits between versions of a document, and to write back only the
// lines a document's edit changed.

/** Beyond this many differing lines, `lineRuns` gives up. */
const MAX_HUNK_STEPS = 500;

/** The lines of `text`, each with its line feed; a last line without one counts when not empty. */
export function splitLines(text: string): string[] {
  const out: string[] = [];
  let at = 0;
  while (at < text.length) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl + 1;
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

/**
 * The runs of lines that differ between `a` and `b`, as [aFrom, aTo, bFrom, bTo], from Myers's
 * shortest edit script; null when more than MAX_HUNK_STEPS lines differ.
 */
export function lineRuns(a: readonly string[], b: readonly string[]): [number, number, number, number][] | null {
  const n = a.length;
  const m = b.length;
  const max = Math.min(n + m, MAX_HUNK_STEPS);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  // The furthest reach on each diagonal before step d, kept for diagonals -d..d only.
  const trace: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= max && found < 0; d++) {
    trace.push(v.slice(off - d, off + d + 1));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1]! < v[off + k + 1]!) ? v[off + k + 1]! : v[off + k - 1]! + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return null;
  // Walk back through the script, joining the changed lines between two shared stretches.
  const runs: [number, number, number, number][] = [];
  let x = n;
  let y = m;
  for (let d = found; d > 0; d--) {
    const vd = trace[d]!;
    const reach = (k: number): number => vd[k + d]!;
    const k = x - y;
    const down = k === -d || (k !== d && reach(k - 1) < reach(k + 1));
    const pk = down ? k + 1 : k - 1;
    const px = reach(pk);
    const py = px - pk;
    while (x > px + (down ? 0 : 1) && y > py + (down ? 1 : 0)) {
      x--;
      y--;
    }
    const last = runs[runs.length - 1];
    if (last && last[0] === x && last[2] === y) {
      last[0] = px;
      last[2] = py;
    } else {
      runs.push([px, x, py, y]);
    }
    x = px;
    y = py;
  }
  return runs.reverse();
}
