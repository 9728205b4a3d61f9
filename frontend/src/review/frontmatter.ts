// A YAML frontmatter at the start of a reviewed file: found, hidden from the Markdown parser
// without moving any offset, listed as properties, and rewritten value by value with the smallest
// change the YAML allows.

import { Document, isMap, isScalar, isSeq, parseDocument, stringify, type Node, type Pair, type Scalar, type YAMLSeq } from "yaml";

export interface Frontmatter {
  /** Just after the opening line (4, or 5 after a byte-order mark). */
  yamlStart: number;
  /** The start of the closing line. */
  yamlEnd: number;
  /** Just after the closing line and its line feed, or the end of the text. */
  end: number;
  yaml: string;
  doc: Document;
}

export type PropertyKind = "text" | "boolean" | "number" | "list" | "other";

export interface FrontProperty {
  key: string;
  kind: PropertyKind;
  value: string | boolean;
}

export function findFrontmatter(text: string): Frontmatter | null {
  // A byte-order mark before the opening line hides nothing.
  const open = text.startsWith("\uFEFF") ? 1 : 0;
  if (!text.startsWith("---\n", open)) return null;
  let at = open + 4;
  while (at <= text.length) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(at, end);
    if (line === "---" || line === "...") {
      const yaml = text.slice(open + 4, at);
      const doc = parseDocument(yaml);
      if (doc.errors.length > 0) return null;
      if (doc.contents !== null && !isMap(doc.contents)) return null;
      return { yamlStart: open + 4, yamlEnd: at, end: nl < 0 ? text.length : nl + 1, yaml, doc };
    }
    if (nl < 0) break;
    at = nl + 1;
  }
  return null;
}

/** The text with the frontmatter's characters, line feeds apart, turned into spaces. */
export function maskFrontmatter(text: string, frontmatter: Frontmatter | null): string {
  if (!frontmatter) return text;
  return text.slice(0, frontmatter.end).replace(/[^\n]/g, " ") + text.slice(frontmatter.end);
}

const keyOf = (pair: Pair): string | null => (isScalar(pair.key) ? String(pair.key.value) : null);

const isBlockScalar = (s: Scalar): boolean => s.type === "BLOCK_LITERAL" || s.type === "BLOCK_FOLDED";

function scalarText(s: Scalar): string {
  return s.value === null || s.value === undefined ? "" : String(s.value);
}

export function frontProperties(frontmatter: Frontmatter): FrontProperty[] {
  const root = frontmatter.doc.contents;
  if (!isMap(root)) return [];
  const out: FrontProperty[] = [];
  for (const pair of root.items) {
    const key = keyOf(pair);
    if (key === null) continue;
    const v = pair.value as Node | null;
    if (v === null || v === undefined || (isScalar(v) && v.value === null)) {
      out.push({ key, kind: "text", value: "" });
    } else if (isScalar(v) && typeof v.value === "boolean") {
      out.push({ key, kind: "boolean", value: v.value });
    } else if (isScalar(v) && typeof v.value === "number") {
      out.push({ key, kind: "number", value: v.source ?? String(v.value) });
    } else if (isScalar(v) && typeof v.value === "string") {
      const multi = isBlockScalar(v) || v.value.includes("\n");
      out.push({ key, kind: multi ? "other" : "text", value: v.value });
    } else if (isSeq(v) && v.items.every((i) => isScalar(i) && i.value !== null && i.value !== undefined)) {
      out.push({ key, kind: "list", value: v.items.map((i) => scalarText(i as Scalar)).join(", ") });
    } else {
      const range = v.range;
      out.push({ key, kind: "other", value: range ? frontmatter.yaml.slice(range[0], range[1]).trim() : String(v) });
    }
  }
  return out;
}

/** A string as a one-line YAML scalar: plain when it reads back unchanged, else quoted. */
export function yamlScalarText(text: string): string {
  const rendered = stringify(text).replace(/\s+$/, "");
  return rendered.includes("\n") ? JSON.stringify(text) : rendered;
}

/** The YAML text for an edited scalar value, or null when the value did not change. */
export function propertyValueText(scalar: Scalar, value: string | boolean): string | null {
  const current = scalar.value;
  if (typeof value === "boolean") return current === value ? null : String(value);
  if (typeof current === "number") {
    const typed = value.trim();
    const n = Number(typed);
    if (typed === "" || !Number.isFinite(n) || n === current) return null;
    return typed;
  }
  if (current === null || current === undefined) return value === "" ? null : yamlScalarText(value);
  if (value === String(current)) return null;
  if (scalar.type === "QUOTE_DOUBLE") return JSON.stringify(value);
  if (scalar.type === "QUOTE_SINGLE") return "'" + value.replace(/'/g, "''") + "'";
  return yamlScalarText(value);
}

function rewriteField(yaml: string, key: string, value: string | boolean): string {
  const doc = parseDocument(yaml);
  const root = doc.contents;
  if (!isMap(root)) return yaml;
  const pair = root.items.find((p) => keyOf(p) === key) as Pair<unknown, unknown> | undefined;
  if (!pair) return yaml;
  const v = pair.value as Node | null;
  if (isSeq(v)) {
    const parts = String(value).split(",").map((p) => p.trim()).filter((p) => p !== "");
    const current = v.items.map((i) => (isScalar(i) ? scalarText(i) : String(i)));
    if (parts.length === current.length && parts.every((p, i) => p === current[i])) return yaml;
    const seq = doc.createNode(parts) as YAMLSeq;
    seq.flow = v.flow ?? false;
    pair.value = seq;
    return doc.toString();
  }
  if (isScalar(v) && !isBlockScalar(v) && v.range) {
    const text = propertyValueText(v, value);
    if (text === null) return yaml;
    const [start, end] = v.range;
    const space = start === end && yaml[start - 1] === ":" ? " " : "";
    return yaml.slice(0, start) + space + text + yaml.slice(end);
  }
  if ((v === null || v === undefined) && value !== "" && value !== false) {
    pair.value = doc.createNode(value);
    return doc.toString();
  }
  return yaml;
}

/** Applies each edited field in order, each on the result of the previous; answers the new YAML. */
export function rewriteFrontmatter(yaml: string, fields: Iterable<[string, string | boolean]> | Record<string, string | boolean>): string {
  const entries = Symbol.iterator in Object(fields)
    ? [...(fields as Iterable<[string, string | boolean]>)]
    : Object.entries(fields as Record<string, string | boolean>);
  let out = yaml;
  for (const [key, value] of entries) out = rewriteField(out, key, value);
  return out;
}
