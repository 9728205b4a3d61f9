// Marks must never change what the file says: every change written by the operations reads back
// as the text the window showed, with the same marks, links, emphasis and table cells, and typed
// text reads back as typed.

import { describe, expect, test } from "vitest";
import * as em from "../../src/review/endmatter";
import * as fm from "../../src/review/frontmatter";
import * as ops from "../../src/review/ops";
import { parseReviewDocument } from "../../src/review/parse";
import { applyEdits, collectEdits } from "../../src/review/serialize";
import { descendants, type DocumentNode, type TextNode } from "../../src/review/tree";
import { shownText } from "./shown";

const write = (doc: DocumentNode): string => applyEdits(doc.source, collectEdits(doc));

function find(doc: DocumentNode, needle: string): TextNode {
  const hit = [...descendants(doc)].find((n): n is TextNode => n.type === "text" && n.value.includes(needle));
  if (!hit) throw new Error(`no text holds ${JSON.stringify(needle)}`);
  return hit;
}

type Op = (doc: DocumentNode) => ops.OpResult;
/** Types `text` in the suggesting mode `after` characters into the first text holding `needle`. */
const suggest = (needle: string, after: number, text: string): Op => (d) => {
  const n = find(d, needle);
  return ops.suggestInsert(d, n, n.value.indexOf(needle) + after, text);
};
const erase = (needle: string): Op => (d) => {
  const n = find(d, needle);
  const at = n.value.indexOf(needle);
  return ops.suggestErase(d, n, at, at + needle.length, false);
};
const direct = (needle: string, after: number, text: string): Op => (d) => {
  const n = find(d, needle);
  return ops.directInsert(n, n.value.indexOf(needle) + after, text);
};
const comment = (needle: string): Op => (d) => {
  const n = find(d, needle);
  const at = n.value.indexOf(needle);
  const r = ops.addComment(n, at, at + needle.length, "note");
  return r.ok ? { ok: true, caret: { node: n, offset: 0 } } : r;
};

describe("a change reads back as the window shows it", () => {
  // [what breaks otherwise, Markdown, operation, the file written]
  const cases: [string, string, Op, string][] = [
    ["typing before a heading's first deletion stays after the #", "# {--old--} title\n",
      suggest("old", 0, "X"), "# {++X++}{--old--} title\n"],
    ["typing before a list item's first deletion stays after the marker", "- {--old--} item\n",
      suggest("old", 0, "X"), "- {++X++}{--old--} item\n"],
    ["a literal backslash before a new insertion stays a backslash", "C:\\ path\n",
      suggest("\\ path", 1, "X"), "C:\\\\{++X++} path\n"],
    ["a literal backslash before a new deletion stays a backslash", "C:\\old\n",
      erase("old"), "C:\\\\{--old--}\n"],
    ["an insertion at the start of intraword bold keeps the bold", "日本**語**です\n",
      suggest("語", 0, "X"), "日本{++**X**++}**語**です\n"],
    ["an insertion at the end of intraword bold keeps the bold", "日本**語**です\n",
      suggest("語", 1, "X"), "日本**語**{++**X**++}です\n"],
    ["a deletion of intraword bold's first letter keeps the bold", "日本**語x**です\n",
      erase("語"), "日本{--**語**--}**x**です\n"],
    ["a deletion of all of an intraword emphasis", "a*b*c\n",
      erase("b"), "a{--*b*--}c\n"],
    ["bold between spaces needs no change", "a **b** c\n", suggest("b", 0, "X"), "a **{++X++}b** c\n"],
    ["a split double backtick makes no code span", "a `` b\n",
      suggest("``", 1, "X"), "a \\`{++X++}\\` b\n"],
    ["a split backtick run pairs with no later run", "x ``` y ` z\n",
      suggest("```", 2, "X"), "x \\`\\`{++X++}\\` y ` z\n"],
    ["a suggestion inside an autolink keeps the link", "see <https://example.com/a> now\n",
      suggest("example", 7, "X"), "see [https://example{++X++}.com/a](<https://example.com/a>) now\n"],
    ["a suggestion inside a bare URL keeps the link", "see https://example.com/a now\n",
      suggest("example", 7, "X"), "see [https://example{++X++}.com/a](<https://example.com/a>) now\n"],
    ["a suggestion inside a shortcut reference keeps the link", "[foo] bar\n\n[foo]: /u\n",
      suggest("foo", 1, "X"), "[f{++X++}oo][foo] bar\n\n[foo]: /u\n"],
    ["a suggestion inside a collapsed reference keeps the link", "[foo][] bar\n\n[foo]: /u\n",
      suggest("foo", 1, "X"), "[f{++X++}oo][foo] bar\n\n[foo]: /u\n"],
    ["a comment inside an autolink keeps the link", "see <https://example.com> now\n",
      comment("example"), "see [https://{==example==}{>>note<<}.com](<https://example.com>) now\n"],
    ["a typed | stays in its table cell", "| a | b |\n|---|---|\n| c | d |\n",
      suggest("c", 1, "|"), "| a | b |\n|---|---|\n| c{++\\|++} | d |\n"],
    ["a typed closing sequence does not end the insertion", "ab\n",
      suggest("ab", 1, "x++}y"), "a{++x++&#125;y++}b\n"],
    ["struck text holding ~> keeps the substitution's halves", "a~>b\n",
      (d) => ops.suggestReplace(d, find(d, "a~>b"), 0, 4, "X"), "{~~a~&gt;b~>X~~}\n"],
    ["typed Markdown reads back as typed", "ab\n",
      suggest("ab", 1, "*x* `y` [z] \\"), "a{++\\*x\\* &#96;y&#96; \\[z\\] \\\\++}b\n"],
    ["a typed mark opener in the editing mode stays text", "ab\n",
      direct("ab", 1, "{++x++}"), "a\\{++x++}b\n"],
    ["a typed heading marker at a line start stays text", "ab\n",
      direct("ab", 0, "# "), "\\# ab\n"],
    ["a typed list marker after a soft break stays text", "ab\ncd\n",
      direct("cd", 0, "1. "), "ab\n1\\. cd\n"],
    ["a direct edit between literal backticks makes no code span", "`` a|b\n",
      direct("``", 1, "a"), "\\`a\\` a|b\n"],
    ["emphasis whose delimiters no longer open keeps its text", "日本**語**です\n",
      (d) => ops.directReplace(find(d, "語"), 0, 1, "]"), "日本\\]です\n"],
    ["an emphasis beside a direct edit is judged anew", "a *(b)*\n",
      (d) => ops.directErase(find(d, "a "), 1, 2), "a(b)\n"],
    ["a typed | in an autolink in a table cell", "| h |\n|---|\n| <https://e.com/x> |\n",
      direct("https", 6, "|"), "| h |\n|---|\n| [https:\\|//e.com/x](<https://e.com/x>) |\n"],
    ["a direct edit in a shortcut reference keeps the link", "[foo] bar\n\n[foo]: /u\n",
      direct("foo", 1, "X"), "[fXoo][foo] bar\n\n[foo]: /u\n"],
    // Two spaces before a line end make a hard break: what stood between them and the line end
    // is gone, and the spaces must not turn the soft break the window shows into a hard one.
    ["spaces left before a line end by a direct erase make no hard break", "word   x\nnext\n",
      (d) => ops.directErase(find(d, "word"), 7, 8), "word \nnext\n"],
    ["spaces before a line end that keeps one of its own make no hard break", "word  x \nnext\n",
      (d) => ops.directErase(find(d, "word"), 6, 7), "word \nnext\n"],
    ["spaces left before a line end by a cut highlight make no hard break", "word   {==plain==}\nnext\n",
      erase("plain"), "word \nnext\n"],
  ];
  test.each(cases)("%s", (_name, markdown, op, expected) => {
    const doc = parseReviewDocument(markdown);
    const r = op(doc);
    expect(r.ok).toBe(true);
    const shown = shownText(doc);
    const written = write(doc);
    expect(written).toBe(expected);
    expect(shownText(parseReviewDocument(written))).toBe(shown);
  });
});

describe("comments cannot nest in marks", () => {
  test.each([
    ["an insertion", "a {++new++} b\n", "new"],
    ["a substitution's new text", "a {~~old~>new~~} b\n", "new"],
    ["a highlight", "a {==lit==} b\n", "lit"],
  ])("a comment on text inside %s is refused and writes nothing", (_name, markdown, needle) => {
    const doc = parseReviewDocument(markdown);
    const t = find(doc, needle);
    expect(ops.addComment(t, 1, 2, "note")).toEqual({ ok: false, reason: "bad-input" });
    expect(collectEdits(doc)).toEqual([]);
  });
});

test("a comment in a table cell may not hold a \"|\": its text is raw and would end the cell", () => {
  const doc = parseReviewDocument("| h |\n|---|\n| cell |\n");
  expect(ops.addComment(find(doc, "cell"), 0, 4, "a|b")).toEqual({ ok: false, reason: "body-unwrappable" });
});

describe("a byte-order mark", () => {
  test("hides neither the frontmatter nor the first heading", () => {
    const text = "\uFEFF---\ntitle: Plan\n---\n# Head\n";
    const front = fm.findFrontmatter(text);
    expect(front && fm.frontProperties(front)).toEqual([{ key: "title", kind: "text", value: "Plan" }]);
    const doc = parseReviewDocument(fm.maskFrontmatter(text, front));
    expect(doc.children.map((c) => c.type)).toEqual(["heading"]);
    expect(parseReviewDocument("\uFEFF# Head\n").children.map((c) => c.type)).toEqual(["heading"]);
    const masked = fm.maskFrontmatter(text, front);
    expect(masked.length).toBe(text.length);
  });
});

describe("review ids", () => {
  test("a number past the safe integers counts on exactly", () => {
    expect(em.nextReviewId("c", ["c9999999999999999999999"])).toBe("c10000000000000000000000");
    expect(em.nextReviewId("s", ["s9007199254740993", "s9007199254740994"])).toBe("s9007199254740995");
  });
});

describe("a new endmatter", () => {
  test("after an unclosed fence closes the fence first", () => {
    const text = "Intro\n\n```js\nlet a = 1;\n";
    const doc = parseReviewDocument(text);
    const endmatter = em.emptyEndmatter();
    ops.addComment(find(doc, "Intro"), 0, 5, "why");
    em.allocateIds(doc, endmatter, "You", "2025-03-01T10:00:00.000Z");
    const written = applyEdits(text, [...collectEdits(doc), em.endmatterEdit(endmatter, text, doc)]);
    expect(written).toBe("{==Intro==}{>>why<<}{#c1}\n\n```js\nlet a = 1;\n```\n\n---\ncomments:\n  c1:\n    by: You\n    at: 2025-03-01T10:00:00.000Z\n");
    const found = em.findEndmatter(written);
    expect(found.kind).toBe("ok");
    const reread = parseReviewDocument(written.slice(0, found.kind === "ok" ? found.endmatter.start : 0));
    expect(reread.children.map((c) => c.type)).toEqual(["paragraph", "codeBlock"]);
  });
});
