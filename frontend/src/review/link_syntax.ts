// The pieces of link syntax shared by link reference definitions and inline links: labels,
// destinations and titles, scanned over a block's inline text.

import { isAsciiPunct, isSpaceOrTab } from "./chars";

export interface Scanned {
  /** Position just past the syntax. */
  end: number;
  /** The text inside its delimiters, escapes and references still as written. */
  raw: string;
}

/** Spaces and tabs from `pos`, then at most one line feed and the spaces and tabs after it. */
export function skipSpaceAndOneNewline(s: string, pos: number, end: number): number {
  let p = pos;
  while (p < end && isSpaceOrTab(s[p])) p++;
  if (p < end && s[p] === "\n") {
    p++;
    while (p < end && isSpaceOrTab(s[p])) p++;
  }
  return p;
}

/** Spaces, tabs and line feeds, any number of them. */
export function skipWhitespace(s: string, pos: number, end: number): number {
  let p = pos;
  while (p < end && (s[p] === " " || s[p] === "\t" || s[p] === "\n")) p++;
  return p;
}

/** A definition's label: "[", one or more characters without unescaped brackets, "]". */
export function scanDefinitionLabel(s: string, pos: number, end: number): Scanned | null {
  if (s[pos] !== "[") return null;
  for (let p = pos + 1; p < end; p++) {
    const c = s[p];
    if (c === "\\") {
      p++;
    } else if (c === "[") {
      return null;
    } else if (c === "]") {
      return p === pos + 1 ? null : { end: p + 1, raw: s.slice(pos + 1, p) };
    }
  }
  return null;
}

/** A reference's label: "[", anything but "]", "]". */
export function scanReferenceLabel(s: string, pos: number, end: number): Scanned | null {
  if (s[pos] !== "[") return null;
  const close = s.indexOf("]", pos + 1);
  if (close < 0 || close >= end) return null;
  return { end: close + 1, raw: s.slice(pos + 1, close) };
}

const isControl = (code: number): boolean => code < 0x20 || code === 0x7f;

/**
 * A destination: "<" to ">" without a line feed or an unescaped angle bracket, or else a run.
 * Inline links take a run with balanced parentheses and no white space or control characters,
 * which may be empty; definitions take a run of non-space characters.
 */
export function scanDestination(s: string, pos: number, end: number, definition: boolean): Scanned | null {
  if (s[pos] === "<") {
    for (let p = pos + 1; p < end; p++) {
      const c = s[p];
      if (c === "\\" && isAsciiPunct(s[p + 1])) p++;
      else if (c === "\n" || c === "<") return null;
      else if (c === ">") return { end: p + 1, raw: s.slice(pos + 1, p) };
    }
    return null;
  }
  let p = pos;
  let depth = 0;
  while (p < end) {
    const c = s[p]!;
    const code = c.charCodeAt(0);
    if (c === " " || c === "\t" || c === "\n") break;
    if (!definition) {
      if (isControl(code)) break;
      if (c === "(") depth++;
      else if (c === ")") {
        if (depth === 0) break;
        depth--;
      }
    }
    p += c === "\\" && isAsciiPunct(s[p + 1]) ? 2 : 1;
  }
  if (depth !== 0) return null;
  if (definition && p === pos) return null;
  return { end: p, raw: s.slice(pos, p) };
}

/**
 * For an inline link's destination at `pos` that scanDestination refused: where its run of
 * characters ends and where its last unescaped "(" stands, when it holds no unescaped ")" (null
 * when it does). A destination that starts later in that run, right after a "(", and before the
 * last "(" is refused as well: nothing closes that "(".
 */
export function unclosedDestination(s: string, pos: number, end: number): { end: number; lastOpen: number } | null {
  let lastOpen = -1;
  let p = pos;
  while (p < end) {
    const c = s[p]!;
    if (c === " " || c === "\t" || c === "\n" || isControl(c.charCodeAt(0))) break;
    if (c === ")") return null;
    if (c === "(") lastOpen = p;
    p += c === "\\" && isAsciiPunct(s[p + 1]) ? 2 : 1;
  }
  return { end: p, lastOpen };
}

/** A title in double quotes, single quotes or parentheses; backslash escapes allowed. */
export function scanTitle(s: string, pos: number, end: number): Scanned | null {
  const open = s[pos];
  const close = open === '"' ? '"' : open === "'" ? "'" : open === "(" ? ")" : null;
  if (close === null) return null;
  for (let p = pos + 1; p < end; p++) {
    const c = s[p];
    if (c === "\\") p++;
    else if (c === close) return { end: p + 1, raw: s.slice(pos + 1, p) };
    else if (c === "\0" || (open === "(" && c === "(")) return null;
  }
  return null;
}

export interface DefinitionSyntax {
  /** Where the "[" stands. */
  start: number;
  /** The end of the definition's last line (its line feed or the end of the text). */
  end: number;
  label: string;
  destination: string;
  title: string | null;
}

/** A link reference definition at `pos`, up to the end of its last line. */
export function scanDefinition(s: string, pos: number): DefinitionSyntax | null {
  const end = s.length;
  let p = pos;
  for (let spaces = 0; spaces < 3 && s[p] === " "; spaces++) p++;
  const start = p;
  const label = scanDefinitionLabel(s, p, end);
  if (!label || s[label.end] !== ":") return null;
  p = skipSpaceAndOneNewline(s, label.end + 1, end);
  const dest = scanDestination(s, p, end, true);
  if (!dest) return null;
  const beforeTitle = dest.end;
  const lineEndFrom = (q: number): number | null => {
    while (q < end && isSpaceOrTab(s[q])) q++;
    return q >= end || s[q] === "\n" ? q : null;
  };
  const titleAt = skipSpaceAndOneNewline(s, beforeTitle, end);
  if (titleAt !== beforeTitle) {
    const title = scanTitle(s, titleAt, end);
    const after = title ? lineEndFrom(title.end) : null;
    if (title && after !== null) {
      return { start, end: after, label: label.raw, destination: dest.raw, title: title.raw };
    }
  }
  const after = lineEndFrom(beforeTitle);
  if (after === null) return null;
  return { start, end: after, label: label.raw, destination: dest.raw, title: null };
}
