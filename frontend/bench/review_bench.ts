// The review core on a 1 MB Markdown document with 1,000 review marks: a whole parse, and one
// keystroke's operation plus the writing of the changed file (its text made and read once), each
// measured side by side with JSON.parse of the same text as one JSON string (reading 1 MB once, as
// the page's bridge does).

import { parseReviewDocument } from "../src/review/parse";
import { suggestErase, suggestInsert } from "../src/review/ops";
import { applyEdits, collectEdits } from "../src/review/serialize";
import { descendants, type DocumentNode, type ReviewNode, type TextNode } from "../src/review/tree";

/** A small deterministic generator, so every run measures the same document. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ("the meeting agreed to ship the review tool after a second pass over the notes and the open " +
  "questions about storage sync agents calendars and the page were left for next week").split(" ");

export function makeDocument(bytes: number, marks: number): string {
  const rnd = random(42);
  const pick = <T>(list: readonly T[]): T => list[Math.floor(rnd() * list.length)]!;
  const words = (n: number): string => Array.from({ length: n }, () => pick(WORDS)).join(" ");
  const inline = (): string => {
    const r = rnd();
    if (r < 0.1) return `*${words(2)}*`;
    if (r < 0.15) return `**${words(2)}**`;
    if (r < 0.2) return `\`${pick(WORDS)}()\``;
    if (r < 0.25) return `[${words(2)}](https://example.org/${pick(WORDS)})`;
    if (r < 0.27) return "a \\* star &amp; more";
    return words(3 + Math.floor(rnd() * 6));
  };
  const sentence = (): string => Array.from({ length: 3 + Math.floor(rnd() * 4) }, inline).join(" ") + ".";
  const blocks: string[] = [];
  let size = 0;
  let id = 0;
  while (size < bytes) {
    const r = rnd();
    let block: string;
    if (r < 0.06) block = `## ${words(4)}`;
    else if (r < 0.14) block = Array.from({ length: 4 }, () => `- ${sentence()}`).join("\n");
    else if (r < 0.18) block = `> ${sentence()}\n> ${sentence()}`;
    else if (r < 0.2) block = "| a | b |\n|---|:-:|\n" + Array.from({ length: 3 }, () => `| ${words(2)} | ${words(2)} |`).join("\n");
    else if (r < 0.22) block = "```ts\nconst x = 1;\nfunction f() { return x; }\n```";
    else block = Array.from({ length: 2 + Math.floor(rnd() * 3) }, sentence).join("\n");
    blocks.push(block);
    size += block.length + 2;
  }
  // Marks go into paragraphs spread over the whole document.
  const paragraphs = blocks.map((b, i) => [b, i] as const).filter(([b]) => /^[a-z*`[]/.test(b) && !b.startsWith("```")).map(([, i]) => i);
  for (let m = 0; m < marks; m++) {
    const i = paragraphs[Math.floor((m / marks) * paragraphs.length)]!;
    const n = ++id;
    const kind = m % 4;
    const mark = kind === 0 ? `{++${words(2)}++}{#s${n}}` : kind === 1 ? `{--${words(2)}--}{#s${n}}`
      : kind === 2 ? `{~~${words(1)}~>${words(1)}~~}{#s${n}}` : `{==${words(2)}==}{>>${words(4)}<<}{#c${n}}`;
    blocks[i] = blocks[i]!.replace(/\.$/, ` ${mark}.`);
  }
  return blocks.join("\n\n") + "\n";
}

function median(samples: number[]): number {
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

function samples(runs: number, f: () => void): number[] {
  const out: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    f();
    out.push(performance.now() - t0);
  }
  return out;
}

const time = (runs: number, f: () => void): number => median(samples(runs, f));

export interface Figures {
  bytes: number;
  marks: number;
  /** JSON.parse of the text as one JSON string: the baseline. */
  jsonParseMs: number;
  parseMs: number;
  /** The fastest parse: the least disturbed by other work on a shared machine. */
  parseMinMs: number;
  typeMs: number;
  eraseMs: number;
  /** Typing with the written text made into the command's message (doc_write carries the whole text). */
  typeFlatMs: number;
}

const collect = (): void => (globalThis as { gc?: () => void }).gc?.();

export function measure(): Figures {
  const text = makeDocument(1_000_000, 1000);
  let marks = 0;
  for (const n of descendants(parseReviewDocument(text))) {
    if (n.type === "ins" || n.type === "del" || n.type === "substitution" || n.type === "mark") marks++;
  }
  collect();
  let sink = 0;
  const json = JSON.stringify(text);
  time(5, () => { sink += (JSON.parse(json) as string).length; });
  time(3, () => { sink += parseReviewDocument(text).children.length; });
  // Both sides take turns, so that load from elsewhere falls on both alike; the fastest of each is
  // the least disturbed.
  const bases: number[] = [];
  const parses: number[] = [];
  for (let i = 0; i < 15; i++) {
    bases.push(...samples(3, () => { sink += (JSON.parse(json) as string).length; }));
    parses.push(...samples(1, () => { sink += parseReviewDocument(text).children.length; }));
  }
  const jsonParseMs = Math.min(...bases);
  const parseMs = median(parses);
  const parseMinMs = Math.min(...parses);

  // Each part starts on a clean heap where the runner allows it (node --expose-gc).
  collect();
  // Typing into a paragraph in the middle of the document: each keystroke is one operation, then
  // the whole file text is written from the tree's edits.
  const middle = (d: DocumentNode): TextNode => {
    const texts = [...descendants(d)].filter((n): n is TextNode => n.type === "text" && n.value.length > 20 &&
      n.parent?.type === "paragraph");
    return texts[Math.floor(texts.length / 2)]!;
  };
  const doc = parseReviewDocument(text);
  let caret = { node: middle(doc), offset: 5 };
  let written = "";
  // The written text is read once, as sending it does: until read, the engine keeps it as a rope
  // of the unchanged slices, and the cost of making it would fall outside the measure.
  let read = 0;
  const readOnce = (out: string): void => {
    read += out.indexOf("\0") + out.length;
    written = out;
  };
  const typeMs = time(200, () => {
    const r = suggestInsert(doc, caret.node, caret.offset, "x");
    if (r.ok) caret = { node: r.caret.node as TextNode, offset: r.caret.offset };
    readOnce(applyEdits(text, collectEdits(doc)));
  });
  let flat = 0;
  const typeFlatMs = time(200, () => {
    const r = suggestInsert(doc, caret.node, caret.offset, "y");
    if (r.ok) caret = { node: r.caret.node as TextNode, offset: r.caret.offset };
    flat += JSON.stringify({ text: applyEdits(text, collectEdits(doc)) }).length;
  });
  const erased = parseReviewDocument(text);
  let target = middle(erased);
  let end = target.value.length;
  const eraseMs = time(15, () => {
    const r = suggestErase(erased, target, end - 1, end, false);
    if (r.ok) {
      // The next character back stands in the text right before the deletion.
      const deletion = r.caret.node.parent!;
      const siblings = (deletion.parent as { children: ReviewNode[] }).children;
      const before = siblings[siblings.indexOf(deletion) - 1];
      if (before?.type === "text" && before.value.length > 0) target = before;
      end = target.value.length;
    }
    readOnce(applyEdits(text, collectEdits(erased)));
  });
  if (sink < 0 || flat < 0 || read < 0 || written.length < text.length - 100) throw new Error("unexpected bench result");
  return { bytes: text.length, marks, jsonParseMs, parseMs, parseMinMs, typeMs, eraseMs, typeFlatMs };
}
