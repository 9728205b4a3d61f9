// The text of a block as the inline pass reads it, and the way back from positions in that text
// to offsets in the file.

export interface ContentLine {
  /** File offset where the line's content begins. */
  start: number;
  /** File offset where it ends (before the line feed). */
  end: number;
  /** Spaces that stand for a partly consumed tab before `start`. */
  pad: number;
}

/** Whether the lines stand one after another in the file with nothing between them but their line feeds. */
export function contiguous(lines: readonly ContentLine[]): boolean {
  if (lines.length === 0) return false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (line.pad !== 0 || (i > 0 && line.start !== lines[i - 1]!.end + 1)) return false;
  }
  return true;
}

export class BlockText {
  /** The content lines, each prefixed by its pad, joined by line feeds. */
  readonly text: string;
  /** Where each line's pad begins in `text`; null when the text is a slice of the file. */
  private readonly bases: number[] | null;
  /**
   * The file offset of the text's start when the lines stand one after another in the file with
   * nothing between them but their line feeds (most paragraphs): the text is then a slice of the
   * file and a position maps back by an addition.
   */
  private readonly base: number;

  /** The text of `lines`, or (when `lines` is null) the slice of the file from `start` to `end`. */
  constructor(source: string, lines: readonly ContentLine[] | null, start = 0, end = 0) {
    if (lines === null || contiguous(lines)) {
      this.lines = [];
      this.bases = null;
      this.base = lines === null ? start : lines[0]!.start;
      this.text = source.slice(this.base, lines === null ? end : lines[lines.length - 1]!.end);
      return;
    }
    this.lines = lines;
    this.bases = [];
    this.base = -1;
    const parts: string[] = [];
    let at = 0;
    for (const line of lines) {
      this.bases.push(at);
      const part = " ".repeat(line.pad) + source.slice(line.start, line.end);
      parts.push(part);
      at += part.length + 1;
    }
    this.text = parts.join("\n");
  }

  /** The lines, when the text is not a slice of the file. */
  readonly lines: readonly ContentLine[];

  private lineOf(pos: number): number {
    const b = this.bases!;
    let lo = 0;
    let hi = b.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (b[mid]! <= pos) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /**
   * The file offset of a position. At the very end of a line a node that ends there ends at the
   * line's end, and one that starts there starts at the next line's content.
   */
  toFile(pos: number, asEnd: boolean): number {
    if (this.base >= 0) {
      const at = this.base + pos;
      return !asEnd && pos < this.text.length && this.text.charCodeAt(pos) === 10 ? at + 1 : at;
    }
    if (this.lines.length === 0) return 0;
    const k = this.lineOf(pos);
    const line = this.lines[k]!;
    const inLine = pos - this.bases![k]! - line.pad;
    if (inLine <= 0) return line.start;
    const length = line.end - line.start;
    if (inLine < length) return line.start + inLine;
    if (asEnd || k + 1 >= this.lines.length) return line.end;
    return this.lines[k + 1]!.start;
  }
}
