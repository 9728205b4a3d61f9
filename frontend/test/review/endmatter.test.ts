// Review metadata at the end of a file: finding it, giving ids at commit, pruning, replies, and
// the exact text written.

import { describe, expect, test } from "vitest";
import * as em from "../../src/review/endmatter";
import * as ops from "../../src/review/ops";
import { parseReviewDocument } from "../../src/review/parse";
import { applyEdits, collectEdits } from "../../src/review/serialize";
import { descendants, type DocumentNode, type TextNode } from "../../src/review/tree";

const AT = "2025-03-01T10:00:00.000Z";

/** What a commit writes: ids for pending marks, pruned entries, the body's edits and the endmatter's. */
function commit(text: string, change: (doc: DocumentNode) => void): string {
  const found = em.findEndmatter(text);
  const endmatter = found.kind === "ok" ? found.endmatter : em.emptyEndmatter();
  const prose = found.kind === "ok" ? text.slice(0, endmatter.start) : text;
  const doc = parseReviewDocument(prose);
  const seen = em.treeIds(doc);
  change(doc);
  if (em.hasPending(doc)) em.allocateIds(doc, endmatter, "You", AT);
  em.pruneEntries(doc, endmatter, seen);
  const edits = collectEdits(doc);
  edits.push(em.endmatterEdit(endmatter, text));
  return applyEdits(text, edits);
}

const text = (doc: DocumentNode, needle: string): TextNode =>
  [...descendants(doc)].find((n): n is TextNode => n.type === "text" && n.value.includes(needle))!;

describe("finding the endmatter", () => {
  const cases: [string, string, string][] = [
    ["a mapping of our sections", "Text\n\n---\ncomments:\n  c1:\n    by: You\n", "ok"],
    ["a foreign key next to ours is unreadable", "Text\n\n---\ncomments: {}\nother: 1\n", "unreadable"],
    ["only a foreign key is prose", "Text\n\n---\nother: 1\n", "none"],
    ["a YAML error is unreadable", "Text\n\n---\ncomments: [\n", "unreadable"],
    ["a scalar, an empty mapping or blank text is prose", "Text\n\n---\njust words\n", "none"],
    ["an empty mapping", "Text\n\n---\n{}\n", "none"],
    ["nothing after the line", "Text\n\n---\n\n", "none"],
    ["a line right after text is a heading underline", "Text\n---\ncomments: {}\n", "none"],
    ["the first line never opens one", "---\ncomments: {}\n", "none"],
  ];
  test.each(cases)("%s", (_name, input, kind) => {
    expect(em.findEndmatter(input).kind).toBe(kind);
  });

  test("it is searched for after the frontmatter only", () => {
    expect(em.findEndmatter("---\n\n---\ncomments: {c1: {by: You}}\n", 12).kind).toBe("none");
    const found = em.findEndmatter("a\n\n---\nsuggestions:\n  s1: {by: X}\n");
    expect(found.kind === "ok" && [found.endmatter.start, found.endmatter.yamlStart]).toEqual([3, 7]);
  });
});

describe("ids", () => {
  test("the next id passes every id in use", () => {
    expect(em.nextReviewId("c", ["c1", "c2", "s7"])).toBe("c3");
    expect(em.nextReviewId("s", ["c1", "c2", "s7"])).toBe("s8");
    expect(em.nextReviewId("c", ["c1", "c3"])).toBe("c4");
    expect(em.nextReviewId("c", ["cx", "c01"])).toBe("c2");
    expect(em.nextReviewId("s", [])).toBe("s1");
  });
});

describe("commits", () => {
  test("a file's first suggestion and comment write a new endmatter after one blank line", () => {
    const out = commit("Some words here.\n\n\n", (doc) => {
      ops.addComment(text(doc, "Some"), 0, 4, "why?");
      const t = text(doc, "words");
      ops.suggestErase(doc, t, 1, 6, false);
    });
    expect(out).toBe(
      "{==Some==}{>>why?<<}{#c1} {--words--}{#s1} here.\n" +
      "\n---\ncomments:\n  c1:\n    by: You\n    at: 2025-03-01T10:00:00.000Z\n" +
      "suggestions:\n  s1:\n    by: You\n    at: 2025-03-01T10:00:00.000Z\n");
  });

  test("deletions of one key press over two paragraphs share one id and one entry", () => {
    const out = commit("one two\n\nthree four\n", (doc) => {
      ops.suggestEraseRanges(doc, [{ node: text(doc, "one two"), start: 4, end: 7 },
        { node: text(doc, "three"), start: 0, end: 5 }], true);
    });
    expect(out).toBe("one {--two--}{#s1}\n\n{--three--}{#s1} four\n\n---\nsuggestions:\n  s1:\n    by: You\n" +
      "    at: 2025-03-01T10:00:00.000Z\n");
  });

  test("taking back the only suggestion removes the endmatter and its blank line", () => {
    const file = "Keep {--this--}{#s1} text.\n\n---\nsuggestions:\n  s1:\n    by: You\n    at: x\n";
    const out = commit(file, (doc) => {
      const struck = text(doc, "this");
      ops.suggestErase(doc, struck, 0, 4, true);
    });
    expect(out).toBe("Keep this text.\n");
  });

  test("an endmatter read from the file keeps its comments and quoting when rewritten", () => {
    const file = "A {++b++}{#s1} c\n\n---\n# review notes\nsuggestions:\n  s1: {by: 'Ann', at: x, extra: 1}\n";
    const out = commit(file, (doc) => {
      ops.suggestInsert(doc, text(doc, " c"), 2, "!");
    });
    expect(out).toBe("A {++b++}{#s1} c{++!++}{#s2}\n\n---\n# review notes\nsuggestions:\n" +
      "  s1: { by: 'Ann', at: x, extra: 1 }\n  s2:\n    by: You\n    at: 2025-03-01T10:00:00.000Z\n");
  });
});

describe("replies", () => {
  test("a reply to a reply points to it; deleting the first comment deletes the thread", () => {
    const doc = parseReviewDocument("{==a==}{>>first<<}{#c1}\n");
    const endmatter = em.emptyEndmatter();
    em.setEndmatterEntry(endmatter, "comments", "c1", { by: "You", at: AT });
    const r1 = em.addReply(doc, endmatter, "c1", "one", "You", AT)!;
    const r2 = em.addReply(doc, endmatter, r1, "two", "You", AT)!;
    expect([r1, r2]).toEqual(["c2", "c3"]);
    expect(em.endmatterEntry(endmatter, "comments", r2)).toEqual({ by: "You", at: AT, re: "c2", body: "two" });
    expect(em.addReply(doc, endmatter, "c1", "  ", "You", AT)).toBeNull();
    expect(em.replyThread(endmatter, "c1")).toEqual(["c2", "c3"]);
    em.deleteCommentEntries(endmatter, "c1");
    expect(em.endmatterIds(endmatter)).toEqual([]);
    expect(em.endmatterEdit(endmatter, "x\n")).toEqual({ start: 2, end: 2, text: "", label: "endmatter" });
  });

  test("pruning drops entries of marks that left the tree, with their replies, and nothing else", () => {
    const doc = parseReviewDocument("{==a==}{>>c<<}{#c1} {++b++}{#s1}\n");
    const endmatter = em.emptyEndmatter();
    for (const [s, id, v] of [["comments", "c1", {}], ["comments", "c2", { re: "c1" }], ["suggestions", "s1", {}],
      ["suggestions", "s9", {}]] as const) em.setEndmatterEntry(endmatter, s, id, { by: "You", ...v });
    const seen = em.treeIds(doc);
    expect(em.pruneEntries(doc, endmatter, seen)).toBe(false);
    ops.removeComment([...descendants(doc)].find((n) => n.type === "comment") as never);
    expect(em.pruneEntries(doc, endmatter, seen)).toBe(true);
    expect(em.endmatterIds(endmatter)).toEqual(["s1", "s9"]);
  });
});
