// The frontmatter: found and hidden from the Markdown parser without moving offsets, listed as
// properties, and rewritten value by value with the smallest change.

import { describe, expect, test } from "vitest";
import * as fm from "../../src/review/frontmatter";
import { parseReviewDocument } from "../../src/review/parse";

describe("finding and masking", () => {
  test("a block closed by ... is a frontmatter; the masked prose keeps every offset", () => {
    const text = "---\ntitle: Plan\n...\n# Head\n";
    const front = fm.findFrontmatter(text)!;
    expect([front.yamlStart, front.yamlEnd, front.end, front.yaml]).toEqual([4, 16, 20, "title: Plan\n"]);
    expect(fm.frontProperties(front)).toEqual([{ key: "title", kind: "text", value: "Plan" }]);
    const masked = fm.maskFrontmatter(text, front);
    expect(masked).toBe("   \n           \n   \n# Head\n");
    const doc = parseReviewDocument(masked);
    expect(doc.children.map((c) => [c.type, c.span])).toEqual([["heading", { start: 20, end: 26 }]]);
  });

  test.each([
    ["no closing line", "---\ntitle: x\n"],
    ["a sequence", "---\n- a\n---\n"],
    ["YAML that does not parse", "---\na: [\n---\n"],
    ["no opening line", "title: x\n---\n"],
  ])("%s is no frontmatter", (_name, text) => {
    expect(fm.findFrontmatter(text)).toBeNull();
    expect(fm.maskFrontmatter(text, null)).toBe(text);
  });

  test("properties by kind", () => {
    const yaml = "t: hi\nnone:\nn: 1.50\nb: true\nl: [a, 2]\nblock: |\n  x\n  y\nmap: {k: v}\nmixed: [a, [b]]\n";
    const front = fm.findFrontmatter(`---\n${yaml}---\n`)!;
    expect(fm.frontProperties(front)).toEqual([
      { key: "t", kind: "text", value: "hi" },
      { key: "none", kind: "text", value: "" },
      { key: "n", kind: "number", value: "1.50" },
      { key: "b", kind: "boolean", value: true },
      { key: "l", kind: "list", value: "a, 2" },
      { key: "block", kind: "other", value: "x\ny\n" },
      { key: "map", kind: "other", value: "{k: v}" },
      { key: "mixed", kind: "other", value: "[a, [b]]" },
    ]);
  });
});

describe("rewriting values", () => {
  const cases: [string, string, Record<string, string | boolean>, string][] = [
    ["a single-quoted value keeps its quotes and doubles an apostrophe", "a: 'x'\n", { a: "it's" }, "a: 'it''s'\n"],
    ["a double-quoted value stays double-quoted", "a: \"x\"\n", { a: "say \"hi\"" }, "a: \"say \\\"hi\\\"\"\n"],
    ["a plain value is written plain when it reads back", "a: x # note\nb: y\n", { a: "new" }, "a: new # note\nb: y\n"],
    ["a value that needs quotes gets them", "a: x\n", { a: "k: v" }, "a: \"k: v\"\n"],
    ["a number edited to text is left alone", "n: 1\n", { n: "many" }, "n: 1\n"],
    ["a number written differently is left alone", "n: 1.5\n", { n: "1.50" }, "n: 1.5\n"],
    ["a number changed", "n: 1.5\n", { n: " 2 " }, "n: 2\n"],
    ["a boolean toggled", "b: true\n", { b: false }, "b: false\n"],
    ["an empty value gets a space after the colon", "e:\nz: 1\n", { e: "now" }, "e: now\nz: 1\n"],
    ["an empty value left empty", "e:\n", { e: "" }, "e:\n"],
    ["list items with other spacing are the same", "l: [a, b]\n", { l: "a ,b" }, "l: [a, b]\n"],
    ["an added item renders the list anew in its style", "l: [a, b]\n", { l: "a, b, c" }, "l: [ a, b, c ]\n"],
    ["a block list stays a block list", "l:\n  - a\n", { l: "a, b" }, "l:\n  - a\n  - b\n"],
    ["a comment line survives a scalar edit", "# keep me\na: x\n", { a: "y" }, "# keep me\na: y\n"],
    ["a long value is one double-quoted line", "a: x\n", { a: "word ".repeat(20).trim() }, `a: ${JSON.stringify("word ".repeat(20).trim())}\n`],
    ["fields apply in order", "a: 1\nb: 2\n", { b: "3", a: "4" }, "a: 4\nb: 3\n"],
    ["an unknown key or a block scalar is left alone", "a: |\n  x\n", { a: "y", q: "z" }, "a: |\n  x\n"],
    ["an explicit key without a value gets one", "? a\nb: 1\n", { a: "v" }, "a: v\nb: 1\n"],
  ];
  test.each(cases)("%s", (_name, yaml, fields, expected) => {
    expect(fm.rewriteFrontmatter(yaml, fields)).toBe(expected);
  });

  test("a one-line scalar for any text", () => {
    expect(fm.yamlScalarText("plain")).toBe("plain");
    expect(fm.yamlScalarText("two\nlines")).toBe('"two\\nlines"');
    expect(fm.yamlScalarText("true")).toBe('"true"');
  });
});
