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

// How a character bears on emphasis: white space (the start and the end of the text count as
// such), punctuation, or neither.
export type CharClass = 0 | 1 | 2;
export const OTHER: CharClass = 0;
export const SPACE: CharClass = 1;
export const PUNCT: CharClass = 2;

const ASCII_CLASS = new Uint8Array(128);
for (let code = 0; code < 128; code++) {
  const c = String.fromCharCode(code);
  ASCII_CLASS[code] = UNICODE_SPACE.test(c) ? SPACE : UNICODE_PUNCT.test(c) ? PUNCT : OTHER;
}

export function charClass(c: string | undefined): CharClass {
  if (c === undefined) return SPACE;
  const code = c.charCodeAt(0);
  if (code < 128) return ASCII_CLASS[code] as CharClass;
  return UNICODE_SPACE.test(c) ? SPACE : UNICODE_PUNCT.test(c) ? PUNCT : OTHER;
}

/** The class of the character ending just before `pos`; ASCII is classed without making a string. */
export function classBefore(s: string, pos: number): CharClass {
  if (pos <= 0) return SPACE;
  const code = s.charCodeAt(pos - 1);
  return code < 128 ? ASCII_CLASS[code] as CharClass : charClass(charBefore(s, pos));
}

/** The class of the character starting at `pos`. */
export function classAt(s: string, pos: number, ceiling: number): CharClass {
  if (pos >= ceiling) return SPACE;
  const code = s.charCodeAt(pos);
  return code < 128 ? ASCII_CLASS[code] as CharClass : charClass(charAt(s, pos, ceiling));
}

export const CAN_OPEN = 1;
export const CAN_CLOSE = 2;

/**
 * Whether a run of `ch` ("*", "_" or "~") standing between characters of the classes `before`
 * and `after` may open (CAN_OPEN) and may close (CAN_CLOSE) emphasis.
 */
export function flankingFlags(ch: string, before: CharClass, after: CharClass): number {
  const left = after !== SPACE && (after !== PUNCT || before !== OTHER);
  const right = before !== SPACE && (before !== PUNCT || after !== OTHER);
  const canOpen = ch !== "_" ? left : left && (!right || before === PUNCT);
  const canClose = ch !== "_" ? right : right && (!left || after === PUNCT);
  return (canOpen ? CAN_OPEN : 0) | (canClose ? CAN_CLOSE : 0);
}

/**
 * Whether a run of `ch` ("*", "_" or "~") standing between the characters `before` and `after`
 * (undefined for the start or the end of the text) may open and may close emphasis.
 */
export function flanking(ch: string, before: string | undefined, after: string | undefined): { canOpen: boolean; canClose: boolean } {
  const flags = flankingFlags(ch, charClass(before), charClass(after));
  return { canOpen: (flags & CAN_OPEN) !== 0, canClose: (flags & CAN_CLOSE) !== 0 };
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

const LINK_HINTS = new RegExp(LINK_HINT.source, "gu");

/** Where the first of the characters every link holds (see LINK_HINT) at or after `from` ends, or -1. */
export function linkHintEnd(text: string, from: number): number {
  LINK_HINTS.lastIndex = from;
  return LINK_HINTS.test(text) ? LINK_HINTS.lastIndex : -1;
}

export function findLinks(text: string): FoundLink[] {
  if (!LINK_HINT.test(text)) return [];
  return (linkify.match(text) ?? []).map((m) => ({ index: m.index, lastIndex: m.lastIndex, url: m.url }));
}
