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

export class BlockText {
  /** The content lines, each prefixed by its pad, joined by line feeds. */
  readonly text: string;
  /** Where each line's pad begins in `text`. */
  private readonly bases: number[];

  constructor(source: string, readonly lines: readonly ContentLine[]) {
    const parts: string[] = [];
    this.bases = [];
    let at = 0;
    for (const line of lines) {
      this.bases.push(at);
      const part = " ".repeat(line.pad) + source.slice(line.start, line.end);
      parts.push(part);
      at += part.length + 1;
    }
    this.text = parts.join("\n");
  }

  private lineOf(pos: number): number {
    const b = this.bases;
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
    if (this.lines.length === 0) return 0;
    const k = this.lineOf(pos);
    const line = this.lines[k]!;
    const inLine = pos - this.bases[k]! - line.pad;
    if (inLine <= 0) return line.start;
    const length = line.end - line.start;
    if (inLine < length) return line.start + inLine;
    if (asEnd || k + 1 >= this.lines.length) return line.end;
    return this.lines[k + 1]!.start;
  }
}
