// The review parser: blocks, inlines and every review mark form with their source spans, as
// compact golden trees; then the invariants every parse keeps, on random Markdown with marks.

import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { MAX_NESTING, parseReviewDocument, parseReviewHead } from "../../src/review/parse";
import { serializeNode } from "../../src/review/serialize";
import { hasChildren, type ParentNode, type ReviewNode } from "../../src/review/tree";
import { compact, compactBody } from "./compact";

const strip = (s: string): string => s.replace(/^\n/, "").split("\n").map((l) => l.replace(/^ {6}/, "")).join("\n").trimEnd();

// [what it shows, Markdown, the tree: type[span start, end] and the fields that matter]
const GOLDEN: [string, string, string][] = [
  [
    "an opener without a closer is text",
    "a {++b c",
    `
      paragraph[0,8]
        text[0,8] "a {++b c"
    `,
  ],
  [
    "id tags: a bad character or 33 characters are not taken",
    "x {++y++}{#bad.id} {++z++}{#aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa} {==w==}{#ok_1-x}",
    `
      paragraph[0,79]
        text[0,2] "x "
        ins[2,9]
          text[5,6] "y"
        text[9,11] "{#"
        link[11,17] linkify http://bad.id
          text[11,17] "bad.id"
        text[17,19] "} "
        ins[19,26]
          text[22,23] "z"
        text[26,63] "{#aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa} "
        mark[63,79] #ok_1-x
          text[66,67] "w"
    `,
  ],
  [
    "a closer inside a code span still ends the insertion",
    "{++a `++}` b++}",
    `
      paragraph[0,15]
        ins[0,9]
          text[3,6] "a \`"
        text[9,15] "\` b++}"
    `,
  ],
  [
    "a mark inside a code span stays code",
    "`{++a++}`",
    `
      paragraph[0,9]
        codeSpan[0,9] "{++a++}"
    `,
  ],
  [
    "substitutions split at the first arrow; without one the brace is text",
    "{~~a~>b~>c~~} {~~no arrow~~}",
    `
      paragraph[0,28]
        substitution[0,13]
          subOld[3,4]
            text[3,4] "a"
          subNew[6,10]
            text[6,10] "b~>c"
        text[13,15] " {"
        strike[15,27]
          text[17,25] "no arrow"
        text[27,28] "}"
    `,
  ],
  [
    "a comment right after a highlight anchors to it",
    "{==h==}{>>c<<} {==h==} {>>c<<}",
    `
      paragraph[0,30]
        mark[0,7]
          text[3,4] "h"
        comment[7,14] "c" anchored
        text[14,15] " "
        mark[15,22]
          text[18,19] "h"
        text[22,23] " "
        comment[23,30] "c"
    `,
  ],
  [
    "emphasis inside a mark; asterisks across a mark boundary do not pair",
    "{++*em*++} *a{++b*++}",
    `
      paragraph[0,21]
        ins[0,10]
          emphasis[3,7] *
            text[4,6] "em"
        text[10,13] " *a"
        ins[13,21]
          text[16,18] "b*"
    `,
  ],
  [
    "only runs of two tildes strike",
    "~a~ ~~~b~~~ ~~c~~",
    `
      paragraph[0,17]
        text[0,12] "~a~ ~~~b~~~ "
        strike[12,17]
          text[14,15] "c"
    `,
  ],
  [
    "a mark over two lines with an id",
    "a {++first\nsecond++}{#s2} b",
    `
      paragraph[0,27]
        text[0,2] "a "
        ins[2,25] #s2
          text[5,10] "first"
          softBreak[10,11]
          text[11,17] "second"
        text[25,27] " b"
    `,
  ],
  [
    "a comment keeps its line feeds raw",
    "{>>multi\nline<<}",
    `
      paragraph[0,16]
        comment[0,16] "multi\\nline"
    `,
  ],
  [
    "two asterisks opening and one closing",
    "**a*",
    `
      paragraph[0,4]
        text[0,1] "*"
        emphasis[1,4] *
          text[2,3] "a"
    `,
  ],
  [
    "emphasis, strong and intraword underscores",
    "x_y_z *a **b** c* __bold__ ***bold em***",
    `
      paragraph[0,40]
        text[0,6] "x_y_z "
        emphasis[6,17] *
          text[7,9] "a "
          strong[9,14] *
            text[11,12] "b"
          text[14,16] " c"
        text[17,18] " "
        strong[18,26] _
          text[20,24] "bold"
        text[26,27] " "
        emphasis[27,40] *
          strong[28,39] *
            text[30,37] "bold em"
    `,
  ],
  [
    "a pipe line over hyphens is a one-column table",
    "a |\n---",
    `
      table[0,7] -
        tableRow[0,3]
          tableCell[0,1] th
            text[0,1] "a"
    `,
  ],
  [
    "a table interrupts a paragraph",
    "para\nx | y\n--|--\n1 | 2",
    `
      paragraph[0,4]
        text[0,4] "para"
      table[5,22] -,-
        tableRow[5,10]
          tableCell[5,6] th
            text[5,6] "x"
          tableCell[9,10] th
            text[9,10] "y"
        tableRow[17,22]
          tableCell[17,18] td
            text[17,18] "1"
          tableCell[21,22] td
            text[21,22] "2"
    `,
  ],
  [
    "table rows inside a block quote are a paragraph",
    "> a | b\n> --|--\n> c | d",
    `
      blockquote[0,23]
        paragraph[2,23]
          text[2,7] "a | b"
          softBreak[7,10]
          text[10,15] "--|--"
          softBreak[15,18]
          text[18,23] "c | d"
    `,
  ],
  [
    "alignment, missing and extra cells",
    "| h1 | h2 |\n|:--|--:|\n| only |\n| a | b | c |",
    `
      table[0,44] left,right
        tableRow[2,11]
          tableCell[2,4] th left
            text[2,4] "h1"
          tableCell[7,9] th right
            text[7,9] "h2"
        tableRow[24,30]
          tableCell[24,28] td left
            text[24,28] "only"
          tableCell[30,30] td right
        tableRow[33,44]
          tableCell[33,34] td left
            text[33,34] "a"
          tableCell[37,38] td right
            text[37,38] "b"
    `,
  ],
  [
    "an ordered item numbered 2 continues a paragraph",
    "line\n2. two",
    `
      paragraph[0,11]
        text[0,4] "line"
        softBreak[4,5]
        text[5,11] "2. two"
    `,
  ],
  [
    "an ordered item numbered 1 interrupts a paragraph",
    "line\n1. one",
    `
      paragraph[0,4]
        text[0,4] "line"
      list[5,11] ordered start=1 tight
        listItem[5,11] "." padding=3
          paragraph[8,11]
            text[8,11] "one"
    `,
  ],
  [
    "a shortcut reference to a definition further down, in another case",
    "[Foo]\n\n[fOO]: /u",
    `
      paragraph[0,5]
        link[0,5] shortcut /u label="Foo"
          text[1,4] "Foo"
      linkDefinition[7,16] "fOO" /u
    `,
  ],
  [
    "a paragraph of definitions only",
    "[a]: /x\n[b]: /y",
    `
      linkDefinition[0,7] "a" /x
      linkDefinition[8,15] "b" /y
    `,
  ],
  [
    "a definition above a setext underline leaves the underline as text",
    "[a]: b\n===",
    `
      linkDefinition[0,6] "a" b
      paragraph[7,10]
        text[7,10] "==="
    `,
  ],
  [
    "the empty text",
    "",
    `
      
    `,
  ],
  [
    "headings, breaks and inline text spans",
    "# Head #\n\npara\nline two  \nthree\\\nfour",
    `
      heading[0,8] atx1 closing=#
        text[2,6] "Head"
      paragraph[10,37]
        text[10,14] "para"
        softBreak[14,15]
        text[15,23] "line two"
        hardBreak[23,26] spaces
        text[26,31] "three"
        hardBreak[31,33] backslash
        text[33,37] "four"
    `,
  ],
  [
    "setext headings and thematic breaks",
    "setext\n===\n\nSetext two\n---\n\n***\n___\n- - -",
    `
      heading[0,10] setext1
        text[0,6] "setext"
      heading[12,26] setext2
        text[12,22] "Setext two"
      thematicBreak[28,31] *
      thematicBreak[32,35] _
      thematicBreak[36,41] -
    `,
  ],
  [
    "block quotes and lists",
    "> quote\n> more\n\n- a\n- b\n\n1. x\n2. y\n\n3. x\n4. y",
    `
      blockquote[0,14]
        paragraph[2,14]
          text[2,7] "quote"
          softBreak[7,10]
          text[10,14] "more"
      list[16,24] bullet tight
        listItem[16,19] "-" padding=2
          paragraph[18,19]
            text[18,19] "a"
        listItem[20,24] "-" padding=2
          paragraph[22,23]
            text[22,23] "b"
      list[25,45] ordered start=1 loose
        listItem[25,29] "." padding=3
          paragraph[28,29]
            text[28,29] "x"
        listItem[30,35] "." padding=3
          paragraph[33,34]
            text[33,34] "y"
        listItem[36,40] "." padding=3
          paragraph[39,40]
            text[39,40] "x"
        listItem[41,45] "." padding=3
          paragraph[44,45]
            text[44,45] "y"
    `,
  ],
  [
    "loose lists",
    "* a\n\n* b\n\n- a\n  - b\n\n  c",
    `
      list[0,9] bullet loose
        listItem[0,4] "*" padding=2
          paragraph[2,3]
            text[2,3] "a"
        listItem[5,9] "*" padding=2
          paragraph[7,8]
            text[7,8] "b"
      list[10,24] bullet loose
        listItem[10,24] "-" padding=2
          paragraph[12,13]
            text[12,13] "a"
          list[16,20] bullet tight
            listItem[16,20] "-" padding=2
              paragraph[18,19]
                text[18,19] "b"
          paragraph[23,24]
            text[23,24] "c"
    `,
  ],
  [
    "a list inside a block quote",
    "> - one\n>   two\n> - three",
    `
      blockquote[0,25]
        list[2,25] bullet tight
          listItem[2,15] "-" padding=2
            paragraph[4,15]
              text[4,7] "one"
              softBreak[7,12]
              text[12,15] "two"
          listItem[18,25] "-" padding=2
            paragraph[20,25]
              text[20,25] "three"
    `,
  ],
  [
    "a tab after a list marker",
    "-\tx\n\n\tcode",
    `
      list[0,10] bullet loose
        listItem[0,10] "-" padding=4
          paragraph[2,3]
            text[2,3] "x"
          paragraph[6,10]
            text[6,10] "code"
    `,
  ],
  [
    "fenced and indented code",
    "```js\ncode\n```\n\n  ```\n  a\n   b\n  ```\n\n    code\n\n    more\n\n\nb",
    `
      codeBlock[0,14] \`\`\` "js" "code\\n"
      codeBlock[18,36] \`\`\` "" "a\\n b\\n"
      codeBlock[42,58] indented "" "code\\n\\nmore\\n"
      paragraph[59,60]
        text[59,60] "b"
    `,
  ],
  [
    "links, images and definitions",
    "[foo]: /url 'title'\n\nsee [Foo] and [x](http://a.com \"t\") ![alt *em* `c`](/i.png \"T\") [x](<a b> (t)) [y](/p(a(b)c) \"q\")",
    `
      linkDefinition[0,19] "foo" /url "title"
      paragraph[21,118]
        text[21,25] "see "
        link[25,30] shortcut /url "title" label="Foo"
          text[26,29] "Foo"
        text[30,35] " and "
        link[35,56] inline http://a.com "t"
          text[36,37] "x"
        text[56,57] " "
        image[57,84] inline /i.png alt="alt em c"
        text[84,85] " "
        link[85,99] inline a%20b "t"
          text[86,87] "x"
        text[99,100] " "
        link[100,118] inline /p(a(b)c) "q"
          text[101,102] "y"
    `,
  ],
  [
    "references, collapsed and undefined",
    "[r][ref] [c][] [a][missing] [b](x y)\n\n[ref]: /r\n[c]: /c",
    `
      paragraph[0,36]
        link[0,8] reference /r label="ref"
          text[1,2] "r"
        text[8,9] " "
        link[9,14] collapsed /c label="c"
          text[10,11] "c"
        text[14,36] " [a][missing] [b](x y)"
      linkDefinition[38,47] "ref" /r
      linkDefinition[48,55] "c" /c
    `,
  ],
  [
    "links do not nest",
    "[link *a* [inner](/i)](/o)",
    `
      paragraph[0,26]
        text[0,6] "[link "
        emphasis[6,9] *
          text[7,8] "a"
        text[9,10] " "
        link[10,21] inline /i
          text[11,16] "inner"
        text[21,26] "](/o)"
    `,
  ],
  [
    "autolinks and other angle brackets",
    "<http://a.b/c?d&amp;e> <me@x.org> <no space>",
    `
      paragraph[0,44]
        link[0,22] autolink http://a.b/c?d&amp;e
          text[1,21] "http://a.b/c?d&e"
        text[22,23] " "
        link[23,33] autolink mailto:me@x.org
          text[24,32] "me@x.org"
        text[33,44] " <no space>"
    `,
  ],
  [
    "character references and escapes",
    "&copy; &#35; &#x41; &bogus; \\* \\a",
    `
      paragraph[0,33]
        text[0,33] "© # A &bogus; * \\\\a"
    `,
  ],
  [
    "bare domains link; a bare URL ends at an underscore",
    "Visit example.com or http://x.org/a_b today",
    `
      paragraph[0,43]
        text[0,6] "Visit "
        link[6,17] linkify http://example.com
          text[6,17] "example.com"
        text[17,21] " or "
        link[21,35] linkify http://x.org/a
          text[21,35] "http://x.org/a"
        text[35,43] "_b today"
    `,
  ],
  [
    "a heading with an insertion",
    "# Title {++new++}\n\ntext",
    `
      heading[0,17] atx1
        text[2,8] "Title "
        ins[8,17]
          text[11,14] "new"
      paragraph[19,23]
        text[19,23] "text"
    `,
  ],
];

describe("parseReviewDocument", () => {
  test.each(GOLDEN)("%s", (_name, input, tree) => {
    expect(compactBody(parseReviewDocument(input)).trimEnd()).toBe(strip(tree));
  });

  test("every node knows its parent and the document spans the text", () => {
    const doc = parseReviewDocument("> a *b* {++c++}\n\n- d\n");
    expect(doc.span).toEqual({ start: 0, end: doc.source.length });
    const walk = (n: ReviewNode): void => {
      if (hasChildren(n)) for (const c of n.children) {
        expect(c.parent).toBe(n);
        walk(c);
      }
    };
    walk(doc);
    expect(doc.definitions.size).toBe(0);
  });

  test("deep nesting stops at a fixed depth, so no walk over the tree runs out of stack", () => {
    const deep = ["> ".repeat(5000) + "x", "- ".repeat(5000) + "x", "*".repeat(9000) + "a" + "*".repeat(9000),
      "[".repeat(3000) + "a" + "](u)".repeat(3000)];
    for (const text of deep) {
      const doc = parseReviewDocument(text);
      expect(serializeNode(doc, text)).toBe(text);
      let depth = 0;
      for (let n: ReviewNode | undefined = doc; n && hasChildren(n); n = n.children[0]) depth++;
      expect(depth).toBeLessThanOrEqual(MAX_NESTING + 2);
    }
  });

  // Each took about a minute: every link walked back over all the emphasis delimiters before it,
  // every "{~~" searched the rest of the paragraph again for the "~>" at its end, and every "]("
  // read the rest of the run as a destination again.
  test.each([
    ["emphasis and links", "*a* [d](e) ", "", { link: 48_000, emphasis: 48_000 }],
    ["would-be substitutions, with a \"~>\" at the end", "{~~a~~} ", "~>", { strike: 48_000 }],
    ["links whose destinations never close", "[a](", "", { text: 1 }],
  ])("a long paragraph of %s is read in one pass", (_name, unit, tail, counts: Record<string, number>) => {
    const kids = (parseReviewDocument(unit.repeat(48_000) + tail).children[0] as ParentNode).children;
    for (const [type, count] of Object.entries(counts)) expect(kids.filter((n) => n.type === type)).toHaveLength(count);
  }, 15_000);

  test("the first definition of a label wins, later ones still become nodes", () => {
    const doc = parseReviewDocument("[a]: /one\n[A]: /two\n\n[a]");
    expect(doc.children.filter((c) => c.type === "linkDefinition").length).toBe(2);
    expect(doc.definitions.get("A")?.url).toBe("/one");
  });
});

// Random Markdown built from the pieces the parser treats specially, review marks among them.
const piece = fc.constantFrom(
  "a", "word", " ", "  ", "\n", "\n\n", "\t", "*", "**", "_", "~~", "~", "`", "``", "\\", "\\*", "&amp;", "&#x41;",
  "&bogus;", "[", "]", "](/u)", "![", "(", ")", "<", ">", "<http://a.b>", "x.com", "#", "# ", "> ", "- ", "1. ",
  "    ", "```", "|", "---", "===", "{", "}", "{++", "++}", "{--", "--}", "{~~", "~>", "~~}", "{==", "==}", "{>>",
  "<<}", "{#s1}", "é", "😀", "[r]: /x\n",
);
const markdown = fc.array(piece, { maxLength: 60 }).map((parts) => parts.join(""));

function* nodes(n: ReviewNode): Generator<ReviewNode> {
  yield n;
  if (hasChildren(n)) for (const c of n.children) yield* nodes(c);
}

describe("on random Markdown with random marks", () => {
  test("the parser never throws and child spans lie inside their parents", () => {
    fc.assert(fc.property(markdown, (text) => {
      const doc = parseReviewDocument(text);
      for (const n of nodes(doc)) {
        expect(n.span).not.toBeNull();
        expect(n.span!.start).toBeLessThanOrEqual(n.span!.end);
        expect(n.span!.end).toBeLessThanOrEqual(text.length);
        if (n.parent && n.parent.type !== "document") {
          expect(n.span!.start).toBeGreaterThanOrEqual(n.parent.span!.start);
          expect(n.span!.end).toBeLessThanOrEqual(n.parent.span!.end);
        }
      }
    }), { numRuns: 400 });
  });

  test("siblings never overlap and text values match their source", () => {
    fc.assert(fc.property(markdown, (text) => {
      const doc = parseReviewDocument(text);
      for (const n of nodes(doc)) {
        if (hasChildren(n)) {
          for (let i = 1; i < n.children.length; i++) {
            expect(n.children[i]!.span!.start).toBeGreaterThanOrEqual(n.children[i - 1]!.span!.end);
          }
        }
        if (n.type !== "text" || n.parent?.type === "link" && n.parent.style === "autolink") continue;
        const source = text.slice(n.span!.start, n.span!.end);
        // Escapes and references are the only places where a value differs from its source.
        const decoded = source.replace(/\\([!-/:-@[-`{-~])|&(?:#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z][a-zA-Z0-9]{1,31});/g,
          (m, escaped: string | undefined) => escaped ?? (m === "&amp;" ? "&" : m === "&#x41;" ? "A" : m));
        expect(n.value).toBe(decoded);
      }
    }), { numRuns: 400 });
  });
});

describe("parseReviewHead", () => {
  /** The head's blocks beside the whole parse's first blocks, and the finished document beside a whole parse. */
  function agrees(text: string, length: number): boolean {
    const whole = parseReviewDocument(text);
    const split = parseReviewHead(text, length);
    const head = split.head;
    if (head) {
      expect(head.children.length).toBeGreaterThan(0);
      expect(head.children.map((c) => compact(c)).join("")).toBe(whole.children.slice(0, head.children.length).map((c) => compact(c)).join(""));
      expect(split.rest).toBe(text.length - head.span!.end);
    }
    const done = split.finish();
    expect(compactBody(done)).toBe(compactBody(whole));
    expect([...done.definitions.keys()]).toEqual([...whole.definitions.keys()]);
    // The head's nodes are the finished document's own: what was drawn of them stays.
    if (head) head.children.forEach((c, i) => expect(done.children[i]).toBe(c));
    expect(split.finish()).toBe(done);
    return head !== null;
  }

  test.each([
    // A loose list goes on past a blank line: the head ends before the list, which is still open.
    ["a list loose across a blank line", "para\n\n- a\n\n- b\n\n- c\n", 8, true],
    ["a fence with blank lines in it", "p\n\n```\na\n\nb\n\nc\n```\n\nq\n", 5, true],
    ["a table read ahead", "p\n\n| a | b |\n|---|---|\n| c | d |\n| e | f |\n\nq\n", 14, true],
    ["a setext heading underlined after the limit", "p\n\nline\n===\n\nq\n", 7, true],
    ["a paragraph whose definition comes after the limit", "p\n\n[r]: /x\nmore\n\n[r]\n", 5, false],
    // A reference at the top and its definition at the bottom: the head would show no link.
    ["a definition at the end", "[r] and [r][]\n\ntext\n\nmore\n\n[r]: /x\n", 16, false],
    ["a definition in the head", "[r]: /x\n\n[r]\n\ntext\n\nmore\n", 9, true],
    ["the limit past the end", "a\n\nb\n", 100, false],
  ])("%s", (_name, text, length, hasHead) => {
    expect(agrees(text, length)).toBe(hasHead);
  });

  test("on random Markdown cut anywhere, the head and the finished document match a whole parse", () => {
    fc.assert(fc.property(markdown, markdown, fc.nat(200), (a, b, length) => {
      agrees(a + "\n\n" + b, length);
    }), { numRuns: 400 });
  });
});
