// Character classes, escapes, character references, link labels and URLs as the review parser
// reads them.

import { decodeHTMLStrict } from "entities";
import { LinkifyIt } from "linkify-it";
import * as mdurl from "mdurl";

export const isSpaceOrTab = (c: string | undefined): boolean => c === " " || c === "\t";

const ASCII_PUNCT = /^[!-/:-@[-`{-~]$/;
export const isAsciiPunct = (c: string | undefined): boolean => c !== undefined && ASCII_PUNCT.test(c);

const UNICODE_SPACE = /^[\s\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]$/u;
const UNICODE_PUNCT = /^[\p{P}\p{S}]$/u;
/** Unicode white space; the start and the end of the text (undefined) count as white space. */
export const isUnicodeSpace = (c: string | undefined): boolean => c === undefined || UNICODE_SPACE.test(c);
export const isUnicodePunct = (c: string | undefined): boolean => c !== undefined && UNICODE_PUNCT.test(c);

/**
 * Whether a run of `ch` ("*", "_" or "~") standing between the characters `before` and `after`
 * (undefined for the start or the end of the text) may open and may close emphasis.
 */
export function flanking(ch: string, before: string | undefined, after: string | undefined): { canOpen: boolean; canClose: boolean } {
  const left = !isUnicodeSpace(after) && (!isUnicodePunct(after) || isUnicodeSpace(before) || isUnicodePunct(before));
  const right = !isUnicodeSpace(before) && (!isUnicodePunct(before) || isUnicodeSpace(after) || isUnicodePunct(after));
  if (ch !== "_") return { canOpen: left, canClose: right };
  return { canOpen: left && (!right || isUnicodePunct(before)), canClose: right && (!left || isUnicodePunct(after)) };
}

/** The whole character (a surrogate pair counts as one) ending just before `pos`. */
export function charBefore(s: string, pos: number, floor = 0): string | undefined {
  if (pos <= floor) return undefined;
  const low = s.charCodeAt(pos - 1);
  if (low >= 0xdc00 && low <= 0xdfff && pos - 2 >= floor) {
    const high = s.charCodeAt(pos - 2);
    if (high >= 0xd800 && high <= 0xdbff) return s.slice(pos - 2, pos);
  }
  return s[pos - 1];
}

/** The whole character starting at `pos`. */
export function charAt(s: string, pos: number, ceiling = s.length): string | undefined {
  if (pos >= ceiling) return undefined;
  const cp = s.codePointAt(pos)!;
  return cp > 0xffff && pos + 1 < ceiling ? s.slice(pos, pos + 2) : s[pos];
}

const ENTITY = /&(?:#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z][a-zA-Z0-9]{1,31});/y;

/** The character reference at `pos` and what it decodes to; null when there is none or it does not decode. */
export function entityAt(s: string, pos: number): { end: number; value: string } | null {
  if (s.charCodeAt(pos) !== 0x26) return null;
  ENTITY.lastIndex = pos;
  const m = ENTITY.exec(s);
  if (!m) return null;
  const value = decodeHTMLStrict(m[0]);
  return value === m[0] ? null : { end: pos + m[0].length, value };
}

/** Backslash escapes of ASCII punctuation removed and character references decoded. */
export function unescapeText(s: string): string {
  if (s.indexOf("\\") < 0 && s.indexOf("&") < 0) return s;
  let out = "";
  for (let i = 0; i < s.length; ) {
    const c = s[i]!;
    if (c === "\\" && isAsciiPunct(s[i + 1])) {
      out += s[i + 1];
      i += 2;
      continue;
    }
    const ref = c === "&" ? entityAt(s, i) : null;
    if (ref) {
      out += ref.value;
      i = ref.end;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

/** A link label for lookups: trimmed, runs of white space as one space, case folded. */
export function normalizeLabel(label: string): string {
  return label.trim().replace(/[ \t\r\n]+/g, " ").toLowerCase().toUpperCase();
}

// Documents repeat their addresses; normalising one costs a parse and two passes over it.
const normalized = new Map<string, string>();

/** A URL as links carry it: parsed (slashes denote a host), formatted back and percent-encoded. */
export function normalizeUrl(url: string): string {
  let out = normalized.get(url);
  if (out === undefined) {
    out = mdurl.encode(mdurl.format(mdurl.parse(url, true)));
    if (normalized.size >= 1024) normalized.clear();
    normalized.set(url, out);
  }
  return out;
}

// Bare domains are recognised, bare IP addresses are not.
const linkify = new LinkifyIt({ fuzzyLink: true, fuzzyEmail: true, fuzzyIP: false });
// Every link linkify finds holds a scheme's colon, "//", an "@" or a dot before a letter or digit;
// prose without any of them is not handed to it.
const LINK_HINT = /[:@]|\/\/|\.[\p{L}\p{N}]/u;

export interface FoundLink {
  index: number;
  lastIndex: number;
  url: string;
}

export function findLinks(text: string): FoundLink[] {
  if (!LINK_HINT.test(text)) return [];
  return (linkify.match(text) ?? []).map((m) => ({ index: m.index, lastIndex: m.lastIndex, url: m.url }));
}
