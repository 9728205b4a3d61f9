// Review operations, judged by the file they write: suggesting (typing, erasing, substituting,
// restoring struck text), comments, direct edits, refusals, and the writer keeping every byte
// that did not change.

import fc from "fast-check";
import { describe, expect, test } from "vitest";
import * as ops from "../../src/review/ops";
import { parseReviewDocument } from "../../src/review/parse";
import { applyEdits, collectEdits, diffTexts } from "../../src/review/serialize";
import { descendants, type CommentNode, type DocumentNode, type TextNode } from "../../src/review/tree";

const write = (doc: DocumentNode): string => applyEdits(doc.source, collectEdits(doc));

/** The text node holding `needle`, and the offset just after `before` inside it. */
function find(doc: DocumentNode, needle: string): TextNode {
  const hit = [...descendants(doc)].find((n): n is TextNode => n.type === "text" && n.value.includes(needle));
  if (!hit) throw new Error(`no text holds ${JSON.stringify(needle)}`);
  return hit;
}
const offsetOf = (node: TextNode, needle: string): number => node.value.indexOf(needle);

type Step = (doc: DocumentNode, last: ops.OpResult | null) => ops.OpResult;

/** Continues at the caret the last operation left. */
const caret = (last: ops.OpResult | null): { node: TextNode; offset: number } => {
  if (!last?.ok) throw new Error("the last step left no caret");
  return { node: last.caret.node as TextNode, offset: last.caret.offset };
};
const typeAt = (needle: string, text: string, after = 0): Step => (doc) => {
  const n = find(doc, needle);
  return ops.suggestInsert(doc, n, offsetOf(n, needle) + after, text);
};
const typeOn = (text: string): Step => (doc, last) => ops.suggestInsert(doc, caret(last).node, caret(last).offset, text);
const eraseBack = (): Step => (doc, last) => {
  const { node, offset } = caret(last);
  if (offset > 0) return ops.suggestErase(doc, node, offset - 1, offset, false);
  // The character before the caret stands in the text before the node's mark.
  const texts = [...descendants(doc)].filter((n): n is TextNode => n.type === "text" && n.value !== "");
  const prev = texts[texts.indexOf(node) - 1]!;
  return ops.suggestErase(doc, prev, prev.value.length - 1, prev.value.length, false);
};
const eraseForward = (): Step => (doc, last) => {
  const { node, offset } = caret(last);
  if (offset < node.value.length) return ops.suggestErase(doc, node, offset, offset + 1, true);
  const texts = [...descendants(doc)].filter((n): n is TextNode => n.type === "text" && n.value !== "");
  const next = texts[texts.indexOf(node) + 1]!;
  return ops.suggestErase(doc, next, 0, 1, true);
};
const erase = (needle: string, forward = false): Step => (doc) => {
  const n = find(doc, needle);
  const at = offsetOf(n, needle);
  return ops.suggestErase(doc, n, at, at + needle.length, forward);
};
const replace = (needle: string, text: string): Step => (doc) => {
  const n = find(doc, needle);
  const at = offsetOf(n, needle);
  return ops.suggestReplace(doc, n, at, at + needle.length, text);
};

function run(markdown: string, steps: Step[]): { doc: DocumentNode; results: ops.OpResult[] } {
  const doc = parseReviewDocument(markdown);
  const results: ops.OpResult[] = [];
  for (const step of steps) results.push(step(doc, results[results.length - 1] ?? null));
  return { doc, results };
}

describe("suggesting", () => {
  // [what it shows, Markdown, steps, the file written]
  const cases: [string, string, Step[], string][] = [
    ["a typed character splits the word; the next one joins the insertion", "Hello world\n",
      [typeAt("llo", "X"), typeOn("Y")], "He{++XY++}llo world\n"],
    ["erasing backwards three times grows one deletion", "abcdef\n",
      [typeAt("def", "", 0), eraseBackFrom("def"), eraseBack(), eraseBack()], "{--abc--}def\n"],
    ["erasing forwards three times grows one deletion", "abcdef\n",
      [atStart("abcdef"), eraseForward(), eraseForward(), eraseForward()], "{--abc--}def\n"],
    ["typing over a selection gives one substitution", "one two three\n", [replace("two", "2")], "one {~~two~>2~~} three\n"],
    ["typing after erasing backwards gives an insertion and a deletion", "abc\n",
      [eraseBackFrom("c"), typeOn("Z")], "a{++Z++}{--b--}c\n"],
    ["typing after erasing forwards gives a substitution", "abc\n",
      [erase("b", true), typeOn("Z")], "a{~~b~>Z~~}c\n"],
    ["erasing the middle of a deletion takes it back there", "x {--abcdef--}{#s3} y\n",
      [erase("cd")], "x {--ab--}{#s3}cd{--ef--}{#s3} y\n"],
    ["a backtick taken back out of a deletion is escaped, or it would open a code span", "{--`--}{#s1}\\` word\n",
      [erase("`")], "\\`\\` word\n"],
    ["erasing all of a pending insertion leaves no trace", "abc\n",
      [typeAt("c", "XY"), erase("XY")], "abc\n"],
    ["erasing over one's own insertion removes those characters", "abc {++new++}{#s1}\n",
      [erase("ew")], "abc {++n++}{#s1}\n"],
    ["typing inside an uncommented highlight changes its text", "a {==hi==} b\n",
      [typeAt("hi", "!", 2)], "a {==hi!==} b\n"],
    ["typing at the start of struck text goes before the deletion", "a {--gone--} b\n",
      [typeAt("gone", "X")], "a {++X++}{--gone--} b\n"],
    ["typing inside struck text goes after the deletion", "a {--gone--} b\n",
      [typeAt("gone", "X", 2)], "a {--gone--}{++X++} b\n"],
    ["typing inside one's own pending deletion makes it a substitution", "a gone b\n",
      [erase("gone"), typeAt("gone", "X", 2)], "a {~~gone~>X~~} b\n"],
    ["an escape before the insertion keeps its source form", "a \\*b\\* c\n",
      [typeAt("* c", "X", 1)], "a \\*b\\*{++X++} c\n"],
    ["a character reference kept whole when a deletion starts at it", "x &amp; y\n",
      [erase("& y")], "x {--&amp; y--}\n"],
    ["a quoted paragraph keeps its prefixes; other blocks are not edited", "first\n\n> one\n> two\n\nlast\n",
      [typeAt("two", "X")], "first\n\n> one\n> {++X++}two\n\nlast\n"],
    ["untouched line ends and escapes elsewhere stay byte for byte", "a\\_b\r\n\r\nedit me\r\n",
      [typeAt("me", "X")], "a\\_b\r\n\r\nedit {++X++}me\r\n"],
  ];
  test.each(cases)("%s", (_name, markdown, steps, expected) => {
    expect(write(run(markdown, steps).doc)).toBe(expected);
  });

  test("the caret stays before a deletion grown backwards and after one grown forwards", () => {
    const back = run("abcdef\n", [eraseBackFrom("def"), eraseBack(), eraseBack()]).results.at(-1)!;
    expect(back.ok && [(back.caret.node as TextNode).value, back.caret.offset]).toEqual(["abc", 0]);
    const fwd = run("abcdef\n", [atStart("abcdef"), eraseForward(), eraseForward()]).results.at(-1)!;
    expect(fwd.ok && [(fwd.caret.node as TextNode).value, fwd.caret.offset]).toEqual(["ab", 2]);
  });

  test("a commented highlight refuses every suggestion and edit", () => {
    const doc = parseReviewDocument("a {==hi==}{>>why<<}{#c1} b\n");
    const hi = find(doc, "hi");
    expect(ops.suggestInsert(doc, hi, 1, "x")).toEqual({ ok: false, reason: "anchored" });
    expect(ops.suggestErase(doc, hi, 0, 1, false)).toEqual({ ok: false, reason: "anchored" });
    expect(ops.suggestEraseRanges(doc, [{ node: find(doc, "a "), start: 0, end: 1 }, { node: hi, start: 0, end: 1 }], true))
      .toEqual({ ok: false, reason: "anchored" });
    expect(ops.directInsert(hi, 1, "x")).toEqual({ ok: false, reason: "anchored" });
    expect(ops.directReplaceRanges([{ node: hi, start: 0, end: 2 }], "x")).toEqual({ ok: false, reason: "anchored" });
    expect(collectEdits(doc)).toEqual([]);
  });

  test("struck text that cannot be taken back refuses", () => {
    const doc = parseReviewDocument("{--*em*--}\n");
    expect(ops.suggestErase(doc, find(doc, "em"), 0, 1, false)).toEqual({ ok: false, reason: "in-deletion" });
    expect(ops.suggestInsert(doc, find(doc, "em"), 0, "")).toEqual({ ok: false, reason: null });
    expect(collectEdits(doc)).toEqual([]);
  });

  test("one key press over three text nodes makes deletions of one group", () => {
    const doc = parseReviewDocument("one *two* three\n\nfour\n");
    const ranges = [
      { node: find(doc, "one"), start: 2, end: 4 },
      { node: find(doc, "two"), start: 0, end: 3 },
      { node: find(doc, "three"), start: 0, end: 3 },
    ];
    const r = ops.suggestEraseRanges(doc, ranges, false);
    expect(r.ok).toBe(true);
    const groups = [...descendants(doc)].filter((n) => n.type === "del").map((n) => (n as { group?: string }).group);
    expect(groups.length).toBe(3);
    expect(new Set(groups).size).toBe(1);
    expect(groups[0]).toMatch(/^press-\d+$/);
    expect(write(doc)).toBe("on{--e --}*{--two--}*{-- th--}ree\n\nfour\n");
    // Typing then makes it a substitution at the end of the last range.
    const again = parseReviewDocument("ab cd\n");
    const t = find(again, "ab cd");
    expect(write((ops.suggestReplaceRanges(again, [{ node: t, start: 1, end: 4 }], "X"), again))).toBe("a{~~b c~>X~~}d\n");
  });
});

function eraseBackFrom(needle: string): Step {
  return (doc) => {
    const n = find(doc, needle);
    const at = offsetOf(n, needle);
    return ops.suggestErase(doc, n, at - 1 < 0 ? 0 : at - 1, at, false);
  };
}
function atStart(needle: string): Step {
  return (doc) => ({ ok: true, caret: { node: find(doc, needle), offset: 0 } });
}

describe("comments", () => {
  const comment = (doc: DocumentNode): CommentNode =>
    [...descendants(doc)].find((n): n is CommentNode => n.type === "comment")!;

  test("a comment wraps the selection in a highlight; its text is kept on one line", () => {
    const doc = parseReviewDocument("some text here\n");
    const t = find(doc, "some");
    const r = ops.addComment(t, 5, 9, "a\n   b");
    expect(r.ok).toBe(true);
    expect(write(doc)).toBe("some {==text==}{>>a b<<} here\n");
    expect(r.ok && r.comment.anchor?.type).toBe("mark");
    expect(ops.editComment(comment(doc), "better")).toBe(true);
    expect(ops.editComment(comment(doc), "  ")).toBe(false);
    expect(ops.editComment(comment(doc), "ends <<} early")).toBe(false);
    expect(write(doc)).toBe("some {==text==}{>>better<<} here\n");
    ops.removeComment(comment(doc));
    expect(write(doc)).toBe("some text here\n");
  });

  test("refusals, in their order", () => {
    const doc = parseReviewDocument("plain a==}b {--gone--} {==hi==}{>>c<<}\n");
    const plain = find(doc, "plain");
    const cases: [TextNode, number, number, string, string][] = [
      [plain, 2, 2, "x", "empty-range"],
      [plain, 0, 5, " \n ", "empty-body"],
      [plain, 0, 5, "see <<} here", "body-unwrappable"],
      [plain, 6, 10, "x", "range-unwrappable"],
      [find(doc, "gone"), 0, 2, "x", "empty-range"],
      [find(doc, "hi"), 0, 2, "x", "empty-range"],
    ];
    for (const [node, start, end, text, reason] of cases) {
      expect(ops.addComment(node, start, end, text)).toEqual({ ok: false, reason });
    }
    expect(collectEdits(doc)).toEqual([]);
  });

  test("removing a comment read from the file drops the highlight's delimiters and tag", () => {
    const doc = parseReviewDocument("keep {==th\\*is==}{#h1}{>>note<<}{#c2} ok\n");
    ops.removeComment(comment(doc));
    expect(write(doc)).toBe("keep th\\*is ok\n");
  });

  test("a backtick of a removed highlight is escaped, or it would open a code span", () => {
    const doc = parseReviewDocument("{==`==}{>>note<<}{#c1}\\` word\n");
    ops.removeComment(comment(doc));
    expect(write(doc)).toBe("\\`\\` word\n");
  });

  test("a highlight whose code span would meet another stays, without its comment", () => {
    const doc = parseReviewDocument("`a`{==`b`==}{>>note<<}{#c1} and `c`{==`d` x==}{>>more<<}{#c2}\n");
    for (const c of [...descendants(doc)].filter((n): n is CommentNode => n.type === "comment")) ops.removeComment(c);
    expect(write(doc)).toBe("`a`{==`b`==} and `c`{==`d` x==}\n");
  });
});

describe("editing", () => {
  const cases: [string, string, (doc: DocumentNode) => ops.OpResult, string][] = [
    ["erasing the only word of an emphasis removes its asterisks", "a *em* b\n",
      (d) => ops.directErase(find(d, "em"), 0, 2), "a  b\n"],
    ["erasing the text of an insertion removes its delimiters and tag", "a {++new++}{#s1} b\n",
      (d) => ops.directErase(find(d, "new"), 0, 3), "a  b\n"],
    ["a character reference keeps its source when the change lies elsewhere", "x &amp; y z\n",
      (d) => ops.directInsert(find(d, "y z"), find(d, "y z").value.length, "!"), "x &amp; y z!\n"],
    ["edits inside a deletion change the struck text itself", "a {--abc--} b\n",
      (d) => ops.directReplace(find(d, "abc"), 1, 2, "X"), "a {--aXc--} b\n"],
    ["replacing over ranges keeps the first range's place", "one *two* three\n",
      (d) => ops.directReplaceRanges([
        { node: find(d, "one"), start: 2, end: 4 }, { node: find(d, "two"), start: 0, end: 3 },
        { node: find(d, "three"), start: 0, end: 2 }], "X"), "onXhree\n"],
  ];
  test.each(cases)("%s", (_name, markdown, op, expected) => {
    const doc = parseReviewDocument(markdown);
    expect(op(doc).ok).toBe(true);
    expect(write(doc)).toBe(expected);
  });

  // Touching code spans read back as one ("`a``b`" is a single span holding "a``b"), and no
  // Markdown writes two of them with nothing between: such edits are refused, the tree untouched.
  const touching: [string, string, (doc: DocumentNode) => ops.OpResult][] = [
    ["erasing the space between them", "`a` `b`\n", (d) => ops.directErase(find(d, " "), 0, 1)],
    ["replacing it with nothing", "`a` `b`\n", (d) => ops.directReplace(find(d, " "), 0, 1)],
    ["erasing the text of an emphasis between them", "`a`*x*`b`\n", (d) => ops.directErase(find(d, "x"), 0, 1)],
    ["cutting over text and emphasis", "`a` *x* `b`\n", (d) => ops.directReplaceRanges([
      { node: find(d, " "), start: 0, end: 1 }, { node: find(d, "x"), start: 0, end: 1 },
      { node: [...descendants(d)].filter((n): n is TextNode => n.type === "text")[2]!, start: 0, end: 1 }])],
    ["suggesting the erasure of all an insertion adds", "`a`{++x++}{#s1}`b`\n", (d) => ops.suggestErase(d, find(d, "x"), 0, 1, false)],
    ["suggesting it over ranges", "`a`{++x++}{#s1}`b`\n", (d) => ops.suggestEraseRanges(d, [{ node: find(d, "x"), start: 0, end: 1 }], true)],
    ["suggesting the erasure of a plain highlight's text", "`a`{==x==}`b`\n", (d) => ops.suggestErase(d, find(d, "x"), 0, 1, true)],
  ];
  test.each(touching)("two code spans never come to touch: %s", (_name, markdown, op) => {
    const doc = parseReviewDocument(markdown);
    expect(op(doc)).toEqual({ ok: false, reason: "bad-input" });
    expect(write(doc)).toBe(markdown);
  });

  test.each([
    ["read from the file", "`a`{++x++}{#s1}`b`\n", "`a`{++y++}`b`\n"],
    ["pending", "`a`{++x++}`b`\n", "`a`{++y++}`b`\n"],
  ])("typing over all an insertion adds between code spans keeps the typed text: %s", (_name, markdown, expected) => {
    const doc = parseReviewDocument(markdown);
    expect(ops.suggestReplace(doc, find(doc, "x"), 0, 1, "y").ok).toBe(true);
    expect(write(doc)).toBe(expected);
  });

  test.each([
    ["after a code span", "`a` *x*`` b\n", "x", "`a`\\`\\` b\n"],
    ["before a code span", "a ``*x* `b`\n", "x", "a \\`\\``b`\n"],
  ])("a literal backtick run brought next to a code span is escaped: %s", (_name, markdown, needle, expected) => {
    const doc = parseReviewDocument(markdown);
    const texts = [...descendants(doc)].filter((n): n is TextNode => n.type === "text");
    const x = texts.findIndex((n) => n.value === needle);
    // The word goes, and the space that kept the backtick run from the code span.
    const ranges = [x - 1, x, x + 1].map((i) => texts[i]!).filter((n) => /^ ?x? ?$/.test(n.value))
      .map((node) => ({ node, start: 0, end: node.value.length }));
    expect(ops.directReplaceRanges(ranges).ok).toBe(true);
    expect(write(doc)).toBe(expected);
  });
});

describe("applying edits", () => {
  test("edits apply from the last to the first; insertions at one place keep their order", () => {
    expect(applyEdits("abcdef", [{ start: 4, end: 5, text: "E" }, { start: 0, end: 1, text: "A" },
      { start: 2, end: 2, text: "1" }, { start: 2, end: 2, text: "2" }])).toBe("Ab12cdEf");
  });
  test("overlapping or out-of-range edits throw and change nothing", () => {
    expect(() => applyEdits("abcdef", [{ start: 3, end: 5, text: "", label: "paragraph" },
      { start: 1, end: 4, text: "" }])).toThrow("overlapping edits: edit [1, 4) and paragraph [3, 5)");
    expect(() => applyEdits("abc", [{ start: 2, end: 4, text: "", label: "endmatter" }]))
      .toThrow("edit out of range: endmatter [2, 4) in 3 chars");
  });
  test("a diff replaces only the changed middle", () => {
    expect(diffTexts("hello world", "hello brave world")).toEqual({ start: 6, end: 6, text: "brave ", label: "restore" });
    expect(diffTexts("aaa", "aa", "frontmatter")).toEqual({ start: 2, end: 3, text: "", label: "frontmatter" });
  });
});

// Random paragraphs whose text nodes hold escapes, references and marks.
const paragraph = fc.array(fc.constantFrom("word", " ", "\\*", "&amp;", "é", "*em*", "{++in++}", "{--out--}{#s2}",
  "`code`", "[l](/u)", "\n", "x_y"), { minLength: 1, maxLength: 20 }).map((p) => p.join("").trim() + "\n\nafter\n");

function plainTexts(doc: DocumentNode): TextNode[] {
  return [...descendants(doc)].filter((n): n is TextNode =>
    n.type === "text" && n.value.length > 0 && ops.reviewMarkOf(n) === null);
}

describe("an operation and its inverse give back the same bytes", () => {
  test("suggesting an insertion and erasing it", () => {
    fc.assert(fc.property(paragraph, fc.nat(), fc.nat(), (text, pick, at) => {
      const doc = parseReviewDocument(text);
      const texts = plainTexts(doc);
      if (texts.length === 0) return;
      const node = texts[pick % texts.length]!;
      const r = ops.suggestInsert(doc, node, at % (node.value.length + 1), "Q");
      expect(r.ok).toBe(true);
      if (!r.ok) return;
      ops.suggestErase(doc, r.caret.node as TextNode, r.caret.offset - 1, r.caret.offset, false);
      expect(write(doc)).toBe(text);
    }), { numRuns: 300 });
  });

  test("suggesting a deletion and erasing over it again", () => {
    fc.assert(fc.property(paragraph, fc.nat(), fc.nat(), fc.nat(), (text, pick, a, b) => {
      const doc = parseReviewDocument(text);
      const texts = plainTexts(doc);
      if (texts.length === 0) return;
      const node = texts[pick % texts.length]!;
      const start = a % node.value.length;
      const end = start + 1 + (b % (node.value.length - start));
      const r = ops.suggestErase(doc, node, start, end, true);
      expect(r.ok).toBe(true);
      const struck = [...descendants(doc)].find((n): n is TextNode => n.type === "text" && n.parent?.type === "del" &&
        (n.parent as { provisional: boolean }).provisional)!;
      ops.suggestErase(doc, struck, 0, struck.value.length, true);
      expect(write(doc)).toBe(text);
    }), { numRuns: 300 });
  });

  test("a direct insertion and its erasure", () => {
    fc.assert(fc.property(paragraph, fc.nat(), fc.nat(), fc.string({ minLength: 1, maxLength: 3 }), (text, pick, at, typed) => {
      const doc = parseReviewDocument(text);
      const texts = [...descendants(doc)].filter((n): n is TextNode => n.type === "text" && n.value.length > 0 &&
        ops.reviewMarkOf(n)?.type !== "mark");
      if (texts.length === 0) return;
      const node = texts[pick % texts.length]!;
      const offset = at % (node.value.length + 1);
      ops.directInsert(node, offset, typed);
      ops.directErase(node, offset, offset + typed.length);
      expect(write(doc)).toBe(text);
    }), { numRuns: 300 });
  });
});
