// The input controller: each input the browser sends, in each mode, judged by the file written.

import { afterEach, describe, expect, test } from "vitest";
import type { DocMode } from "../../src/doc/doc_model";
import { around, caretAt, done, HOME, input, openDoc, selectionTarget, selectText, type DocFixture } from "./fixture";

afterEach(done);

const PATH = `${HOME}/notes/plan.md`;
const prose = (text: string): string => text.replace(/\n\n---\n[\s\S]*$/, "\n").replace(/\{#s\d+\}/g, "");

type Step = (f: DocFixture) => void | Promise<void>;
const at = (needle: string, after = 0): Step => (f) => caretAt(f.body(), needle, after);
const sel = (needle: string): Step => (f) => selectText(f.body(), needle);
const send = (type: string, data: string | null = null, transfer?: Record<string, string>): Step => (f) =>
  void input(f.body(), type, data, transfer ? { transfer } : {});
const erase = (type: string, count: number, forward: boolean): Step => (f) =>
  void input(f.body(), type, null, { target: around(count, forward) });
const overSelection = (type: string, data: string | null = null): Step => (f) =>
  void input(f.body(), type, data, { target: selectionTarget() });
/** The idle second passes and the write lands. */
const commitPause: Step = (f) => f.pass(1100);
/** Backspace (or Delete) over the line break next to the caret, as the browser's target range gives it. */
const breakErase = (forward: boolean): Step => (f) => {
  const sel = document.getSelection()!;
  const node = sel.focusNode!;
  const br = f.body().querySelector("br");
  const broken = br ?? [...f.body().querySelectorAll("p")].flatMap((p) => [...p.childNodes]).find((n) => n.textContent === "\n")!;
  const parent = broken.parentNode!;
  const index = [...parent.childNodes].indexOf(broken as ChildNode);
  input(f.body(), forward ? "deleteContentForward" : "deleteContentBackward", null, {
    target: forward ? { startContainer: node, startOffset: sel.focusOffset, endContainer: parent, endOffset: index + 1 }
      : { startContainer: parent, startOffset: index, endContainer: node, endOffset: sel.focusOffset },
  });
};

const DOC = "Ship the plan today.\n\nSecond line.\n";

// [input, steps, file written in "suggest", in "edit"]; "view" never writes.
const cases: [string, Step[], string, string][] = [
  ["insertText", [at("plan", 0), send("insertText", "new ")],
    "Ship the {++new ++}plan today.\n\nSecond line.\n", "Ship the new plan today.\n\nSecond line.\n"],
  ["insertFromPaste of three lines joins them", [at("today", 0), send("insertFromPaste", null, { "text/plain": "a\r\nb\n  c " })],
    "Ship the plan {++a b c ++}today.\n\nSecond line.\n", "Ship the plan a b c today.\n\nSecond line.\n"],
  ["insertFromPaste of HTML only takes its text", [at("today", 0), send("insertFromPaste", null, { "text/html": "<b>bold</b> <i>x</i>" })],
    "Ship the plan {++bold x++}today.\n\nSecond line.\n", "Ship the plan bold xtoday.\n\nSecond line.\n"],
  ["insertFromDrop", [at("plan", 4), send("insertFromDrop", null, { "text/plain": "s" })],
    "Ship the plan{++s++} today.\n\nSecond line.\n", "Ship the plans today.\n\nSecond line.\n"],
  ["insertReplacementText over a selection", [sel("plan"), overSelection("insertReplacementText", "plot")],
    "Ship the {~~plan~>plot~~} today.\n\nSecond line.\n", "Ship the plot today.\n\nSecond line.\n"],
  ["insertFromYank", [at("today", 0), send("insertFromYank", "now ")],
    "Ship the plan {++now ++}today.\n\nSecond line.\n", "Ship the plan now today.\n\nSecond line.\n"],
  ["deleteContentBackward", [at("plan", 4), erase("deleteContentBackward", 1, false)],
    "Ship the pla{--n--} today.\n\nSecond line.\n", "Ship the pla today.\n\nSecond line.\n"],
  ["deleteContentForward", [at("plan", 0), erase("deleteContentForward", 1, true)],
    "Ship the {--p--}lan today.\n\nSecond line.\n", "Ship the lan today.\n\nSecond line.\n"],
  ["deleteWordBackward", [at("plan", 4), erase("deleteWordBackward", 4, false)],
    "Ship the {--plan--} today.\n\nSecond line.\n", "Ship the  today.\n\nSecond line.\n"],
  ["deleteByCut of a selection over two paragraphs", [(f) => {
    const [p1, p2] = [...f.body().querySelectorAll("p")];
    document.getSelection()!.setBaseAndExtent(p1!.firstChild!, 14, p2!.firstChild!, 6);
  }, overSelection("deleteByCut")],
    "Ship the plan {--today.--}\n\n{--Second--} line.\n", "Ship the plan \n\n line.\n"],
  ["typing over a selection", [sel("the"), overSelection("insertText", "our")],
    "Ship {~~the~>our~~} plan today.\n\nSecond line.\n", "Ship our plan today.\n\nSecond line.\n"],
  ["Backspace at the start of a paragraph joins nothing", [at("Second", 0), (f) => {
    const p1 = f.body().querySelector("p")!.firstChild!;
    input(f.body(), "deleteContentBackward", null, { target: { startContainer: p1, startOffset: 20, endContainer: f.body().querySelectorAll("p")[1]!.firstChild!, endOffset: 0 } });
  }], DOC, DOC],
  ["Enter inside a paragraph", [at("today", 0), send("insertParagraph")],
    DOC, "Ship the plan \n\ntoday.\n\nSecond line.\n"],
  ["Shift+Enter does nothing", [at("today", 0), send("insertLineBreak")], DOC, DOC],
  ["a formatting command does nothing", [sel("plan"), send("formatBold")], DOC, DOC],
];

async function run(mode: DocMode, steps: Step[]): Promise<DocFixture> {
  const f = await openDoc({ [PATH]: DOC });
  await f.wait(f.win().setMode(mode));
  for (const step of steps) await step(f);
  await f.pass(1100);
  return f;
}

describe.each(["suggest", "edit", "view"] as const)("in %s", (mode) => {
  test.each(cases)("%s", async (_name, steps, suggested, edited) => {
    const f = await run(mode, steps);
    expect(prose(f.file())).toBe(mode === "suggest" ? suggested : mode === "edit" ? edited : DOC);
  });
});

describe("paragraph breaks in edit", () => {
  test("Enter between two words drops the blanks and puts the caret at the new paragraph's start", async () => {
    const f = await openDoc({ [PATH]: "one  two\n" });
    await f.wait(f.win().setMode("edit"));
    caretAt(f.body(), "one", 3);
    input(f.body(), "insertParagraph");
    const sel = document.getSelection()!;
    expect([sel.focusNode!.textContent, sel.focusOffset]).toEqual(["two", 0]);
    await f.pass(1100);
    expect(f.file()).toBe("one\n\ntwo\n");
  });

  test.each([
    ["typing right after Enter at a paragraph's end starts a new paragraph", [at("today.", 6), send("insertParagraph"), send("insertText", "N")],
      "Ship the plan today.\n\nN\n\nSecond line.\n"],
    ["moving the caret first types where it now is", [at("today.", 6), send("insertParagraph"), at("plan", 0), send("insertText", "N")],
      "Ship the Nplan today.\n\nSecond line.\n"],
  ])("%s", async (_name, steps, expected) => {
    const f = await run("edit", steps);
    expect(f.file()).toBe(expected);
  });

  test("Enter at the end widens the paragraph's margin until the next key", async () => {
    const f = await run("edit", [at("today.", 6), send("insertParagraph")]);
    expect(f.body().querySelector("p")!.classList.contains("is-breaking")).toBe(true);
    send("insertText", "X")(f);
    expect(f.body().querySelector(".is-breaking")).toBeNull();
  });
});

describe("where the file's own syntax stands", () => {
  // [name, file, mode, steps, file written, banner]: code holds no suggestion, a typed backtick
  // never pairs with one of the file's, a hard break is erased like a character, a heading's
  // underline goes with its text, and a space typed at a line's end stays where it was typed.
  const CODE = "Run `npm test` now.\n\n```sh\nmake all\n```\n\n    indented code\n\nEnd.\n";
  const IN_CODE = "Code can’t hold suggestions or comments.";
  const rows: [string, string, DocMode, Step[], string, string][] = [
    ["a key in a code span, suggest", CODE, "suggest", [at("npm", 1), send("insertText", "X")], CODE, IN_CODE],
    ["a key in a fenced block, suggest", CODE, "suggest", [at("make", 2), send("insertText", "X")], CODE, IN_CODE],
    ["a key in an indented block, suggest", CODE, "suggest", [at("indented", 0), send("insertText", "X")], CODE, IN_CODE],
    ["a key in a code span, edit", CODE, "edit", [at("npm", 1), send("insertText", "X")], CODE.replace("npm", "nXpm"), ""],
    ["a key in a fenced block, edit", CODE, "edit", [at("make", 2), send("insertText", "X")], CODE.replace("make", "maXke"), ""],
    ["a key in an indented block, edit", CODE, "edit", [at("indented", 0), send("insertText", "X")], CODE.replace("    indented", "    Xindented"), ""],
    ["a backtick in a code span, edit", CODE, "edit", [at("npm", 0), send("insertText", "`")], CODE.replace("`npm test`", "`` `npm test ``"), ""],
    ["erasing in a fenced block, edit", CODE, "edit", [at("make", 4), erase("deleteContentBackward", 1, false)], CODE.replace("make", "mak"), ""],
    ["a typed backtick after an unmatched one, suggest", "One ` tick\n", "suggest", [at("tick", 4), send("insertText", "x`y")],
      "One ` tick{++x&#96;y++}\n", ""],
    ["a typed backtick after an unmatched one, edit", "One ` tick\n", "edit", [at("tick", 4), send("insertText", "x`y")],
      "One ` tickx&#96;y\n", ""],
    ["Backspace after a backslash break, edit", "Line one\\\nline two\n", "edit", [at("line two", 0), breakErase(false)],
      "Line one line two\n", ""],
    ["Delete before a spaces break, edit", "Line one  \nline two\n", "edit", [at("Line one", 8), breakErase(true)],
      "Line one line two\n", ""],
    ["Backspace after a backslash break, suggest", "Line one\\\nline two\n", "suggest", [at("line two", 0), breakErase(false)],
      "Line one{--\\\n--}line two\n", ""],
    ["erasing a setext heading's text takes its underline, edit", "Title\n=====\n\nNext.\n", "edit",
      [sel("Title"), overSelection("deleteContentBackward")], "\n\nNext.\n", ""],
    ["a setext heading typed again keeps its underline, edit", "Title\n-----\n\nNext.\n", "edit",
      [sel("Title"), overSelection("deleteContentBackward"), send("insertText", "New")], "New\n-----\n\nNext.\n", ""],
    ["a space at a paragraph's end, then a key after the write, edit", "Plain words here.\n\nNext.\n", "edit",
      [at("here.", 5), send("insertText", " "), commitPause, send("insertText", "x")], "Plain words here. x\n\nNext.\n", ""],
    ["a space at a line's end, then a key after the write, edit", "Line one\nline two\n", "edit",
      [at("Line one", 8), send("insertText", " "), commitPause, send("insertText", "x")], "Line one x\nline two\n", ""],
    ["a space at a cell's end, then a key after the write, edit", "| a | b |\n|---|---|\n| c | d |\n", "edit",
      [at("c", 1), send("insertText", " "), commitPause, send("insertText", "x")], "| a | b |\n|---|---|\n| c x | d |\n", ""],
    ["a space at a paragraph's end, then a key after the write, suggest", "Plain words here.\n\nNext.\n", "suggest",
      [at("here.", 5), send("insertText", " "), commitPause, send("insertText", "x")], "Plain words here.{++ x++}\n\nNext.\n", ""],
    ["a pasted text keeps its paragraphs, edit", "Start end.\n", "edit",
      [at("end", 0), send("insertFromPaste", null, { "text/plain": "one\ntwo\n\n# three\r\n\r\nfour " })],
      "Start one two\n\n\\# three\n\nfour end.\n", ""],
    ["a pasted text is one suggestion, suggest", "Start end.\n", "suggest",
      [at("end", 0), send("insertFromPaste", null, { "text/plain": "one\n\ntwo " })], "Start {++one two ++}end.\n", ""],
  ];

  test.each(rows)("%s", async (_name, text, mode, steps, written, banner) => {
    const f = await openDoc({ [PATH]: text });
    await f.wait(f.win().setMode(mode));
    for (const step of steps) await step(f);
    expect(f.banner()).toBe(banner);
    await f.pass(1100);
    expect(prose(f.file())).toBe(written);
  });

  test("typing into an empty document still makes its first paragraph, and only there", async () => {
    const f = await openDoc({ [PATH]: "---\n\nafter\n" });
    document.getSelection()!.collapse(f.body().querySelector("hr")!, 0);
    input(f.body(), "insertText", "X");
    await f.pass(1100);
    expect(f.file()).toBe("---\n\nafter\n");
    expect(f.banner()).toBe("This spot doesn’t map to the file’s text, so it can’t be changed here.");
  });
});

describe("two code spans", () => {
  // Cutting or erasing the space between them would write "`code``code`": one code span.
  const CODE = "`code` `code`\n\nword\n";
  const space = (f: DocFixture) => {
    const p = f.body().querySelector("p")!;
    const text = [...p.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent === " ")!;
    return { startContainer: text, startOffset: 0, endContainer: text, endOffset: 1 };
  };
  test.each([
    ["deleteByCut", (f: DocFixture) => {
      const t = space(f);
      document.getSelection()!.setBaseAndExtent(t.startContainer, 0, t.endContainer, 1);
      input(f.body(), "deleteByCut", null, { target: t });
    }],
    ["deleteContentBackward", (f: DocFixture) => void input(f.body(), "deleteContentBackward", null, { target: space(f) })],
  ])("%s between them in edit changes nothing", async (_name, step) => {
    const f = await openDoc({ [PATH]: CODE });
    await f.wait(f.win().setMode("edit"));
    step(f);
    await f.pass(1100);
    expect(f.file()).toBe(CODE);
    expect(f.body().querySelector("p")!.textContent).toBe("code code");
  });
});

describe("an empty file", () => {
  test.each(["suggest", "edit"] as const)("typing in %s makes its first paragraph, written at the next commit", async (mode) => {
    const f = await openDoc({ [PATH]: "" });
    await f.wait(f.win().setMode(mode));
    document.getSelection()!.collapse(f.body(), 0);
    input(f.body(), "insertText", "Hi");
    await f.pass(1100);
    expect(prose(f.file())).toBe(mode === "suggest" ? "{++Hi++}\n" : "Hi");
  });
});

describe("an IME composition", () => {
  test("is taken as one insertion when it ends, whatever the browser did meanwhile", async () => {
    const f = await openDoc({ [PATH]: DOC });
    caretAt(f.body(), "plan", 0);
    f.body().dispatchEvent(new CompositionEvent("compositionstart", { data: "" }));
    const e = input(f.body(), "insertCompositionText", "にほ");
    expect(e.defaultPrevented).toBe(false);
    // The browser writes the composition into the DOM itself.
    const t = f.body().querySelector("p")!.firstChild as Text;
    t.insertData(9, "にほ");
    f.body().dispatchEvent(new CompositionEvent("compositionend", { data: "日本" }));
    await f.pass(1100);
    expect(prose(f.file())).toBe("Ship the {++日本++}plan today.\n\nSecond line.\n");
    expect(f.body().textContent).toBe("Ship the 日本plan today.Second line.");
  });
});
