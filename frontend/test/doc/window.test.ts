// The document window: undo and redo across typing, notes, properties and breaks; the modes and
// their menu; the keyboard; the comment rail; the properties panel.

import { afterEach, describe, expect, test, vi } from "vitest";
import { EditHistory } from "../../src/doc/history";
import { caretAt, done, HOME, input, openDoc, selectText, type, type DocFixture } from "./fixture";

afterEach(done);

const PATH = `${HOME}/notes/plan.md`;
const prose = (text: string): string => text.replace(/\n\n---\n[\s\S]*$/, "\n").replace(/\{#[sc]\d+\}/g, "");
const key = (init: KeyboardEventInit, target: EventTarget = document.body): KeyboardEvent => {
  const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  return e;
};
const click = (root: Element, selector: string): void => (root.querySelector(selector) as HTMLElement).click();
const act = (f: DocFixture, name: string, at?: number): void =>
  click(f.win(), at === undefined ? `[data-act="${name}"]` : `[data-at="${at}"] [data-act="${name}"]`);

describe("the history", () => {
  const snap = (text: string, caret: number | null = null) => ({ text, caret, base: "" });

  test("a run of one kind with the caret unmoved is one step; anything else starts a new one", () => {
    const h = new EditHistory(snap("", 0));
    h.record("type", 0, snap("a", 1));
    h.record("type", 1, snap("ab", 2));
    h.record("type", 5, snap("abX", 6));
    h.record("erase", 6, snap("ab", 5));
    h.record("note", null, snap("ab+n"));
    h.record("note", null, snap("ab+n+m"));
    expect(h.past.map((s) => s.text)).toEqual(["", "ab", "abX", "ab", "ab+n"]);
    expect(h.undo()!.text).toBe("ab+n");
    expect(h.redo()!.text).toBe("ab+n+m");
    expect(h.redo()).toBeNull();
    h.record("type", 3, snap("new"));
    expect(h.future).toEqual([]);
  });

  test("three letters undo in one step; the second undo goes to the group before", async () => {
    const f = await openDoc({ [PATH]: "abc def\n" });
    caretAt(f.body(), "def", 0);
    type(f.body(), "xy ");
    caretAt(f.body(), "abc", 0);
    type(f.body(), "123");
    key({ key: "z", ctrlKey: true });
    expect(f.body().textContent).toBe("abc xy def");
    key({ key: "z", ctrlKey: true });
    expect(f.body().textContent).toBe("abc def");
    key({ key: "y", ctrlKey: true });
    expect(f.body().textContent).toBe("abc xy def");
    await f.pass(1100);
    expect(prose(f.file())).toBe("abc {++xy ++}def\n");
  });

  test.each([
    ["Control+Y redoes", { key: "y", ctrlKey: true }, "redo"],
    ["Command+Shift+Z redoes", { key: "Z", metaKey: true, shiftKey: true }, "redo"],
    ["Control+Z undoes", { key: "z", ctrlKey: true }, "undo"],
    ["Command+Y does nothing", { key: "y", metaKey: true }, null],
    ["Control+Alt+Z does nothing", { key: "z", ctrlKey: true, altKey: true }, null],
  ])("%s", async (_name, init, what) => {
    const f = await openDoc({ [PATH]: "abc\n" });
    caretAt(f.body(), "abc", 3);
    type(f.body(), "X");
    if (what === "redo") key({ key: "z", ctrlKey: true });
    const e = key(init);
    expect(e.defaultPrevented).toBe(what !== null);
    expect(f.body().textContent).toBe(what === "undo" ? "abc" : "abcX");
  });

  test("Control+Z in a text field is the field's own", async () => {
    const f = await openDoc({ [PATH]: "abc\n" });
    caretAt(f.body(), "abc", 3);
    type(f.body(), "X");
    selectText(f.body(), "ab");
    click(f.win(), '[data-act="doc-comment-start"]');
    const field = f.win().querySelector<HTMLInputElement>('[data-field="doc-comment-note"]')!;
    expect(key({ key: "z", ctrlKey: true }, field).defaultPrevented).toBe(false);
    expect(f.body().textContent).toBe("abcX");
  });

  test("undo after switching to view still restores and writes", async () => {
    const f = await openDoc({ [PATH]: "abc\n" });
    caretAt(f.body(), "abc", 3);
    type(f.body(), "X");
    await f.wait(f.win().setMode("view"));
    expect(prose(f.file())).toBe("abc{++X++}\n");
    key({ key: "z", ctrlKey: true });
    await f.pass(1100);
    expect(f.file()).toBe("abc\n");
  });

  test("a paragraph break is one step of its own", async () => {
    const f = await openDoc({ [PATH]: "one two\n" });
    await f.wait(f.win().setMode("edit"));
    caretAt(f.body(), "two", 0);
    input(f.body(), "insertParagraph");
    expect(f.body().querySelectorAll("p")).toHaveLength(2);
    key({ key: "z", ctrlKey: true });
    expect(f.body().querySelectorAll("p")).toHaveLength(1);
    await f.pass(1100);
    expect(f.file()).toBe("one two\n");
  });
});

describe("modes", () => {
  test("the menu lists edit, suggest and view; choosing writes what is pending first and reports the mode", async () => {
    const f = await openDoc({ [PATH]: "abc\n" });
    caretAt(f.body(), "abc", 3);
    await f.wait(f.win().setMode("edit"));
    type(f.body(), "X");
    click(f.win(), '[data-act="doc-mode-menu"]');
    const items = [...f.win().querySelectorAll<HTMLElement>('[data-act="doc-mode"]')];
    expect(items.map((i) => [i.dataset["mode"], i.getAttribute("aria-checked")])).toEqual([
      ["edit", "true"], ["suggest", "false"], ["view", "false"]]);
    expect(document.activeElement).toBe(items[0]);
    items[2]!.click();
    await f.pass(10);
    expect(f.file()).toBe("abcX\n");
    expect(f.win().getAttribute("data-mode")).toBe("view");
    expect(f.fake.calls.filter((c) => c.cmd === "usage_event").map((c) => c.args["event"]))
      .toEqual([{ name: "doc_mode_changed", mode: "edit" }, { name: "doc_mode_changed", mode: "view" }]);
  });

  test("view refuses every input, shows no composer and no card actions", async () => {
    const f = await openDoc({ [PATH]: "a {==b==}{>>n<<}{#c1} c\n\n---\ncomments:\n  c1:\n    by: Ann\n" });
    await f.wait(f.win().setMode("view"));
    expect(f.body().getAttribute("contenteditable")).toBe("false");
    caretAt(f.body(), "c", 0);
    expect(input(f.body(), "insertText", "X").defaultPrevented).toBe(true);
    selectText(f.body(), " c");
    expect(f.win().querySelector<HTMLElement>(".qv-doc-box")!.hidden).toBe(true);
    expect(f.win().querySelector(".qv-doc-comment-acts")).toBeNull();
    await f.pass(1100);
    expect(f.fake.calls.filter((c) => c.cmd === "doc_write")).toEqual([]);
  });

  test("Escape with the menu open closes the menu only; the next Escape closes the dialog", async () => {
    const f = await openDoc({ [PATH]: "abc\n" });
    click(f.win(), '[data-act="doc-mode-menu"]');
    const dialog = f.dialog.querySelector("dialog")!;
    const closes = vi.spyOn(f.dialog, "requestClose");
    const first = key({ key: "Escape" });
    dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(first.defaultPrevented).toBe(true);
    expect(f.win().modesOpen).toBe(false);
    expect(document.activeElement?.classList.contains("qv-doc-mode-trigger")).toBe(true);
    expect(closes).not.toHaveBeenCalled();
    // No timer runs between the two presses, as on a busy machine, where input comes first.
    key({ key: "Escape" });
    dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(closes).toHaveBeenCalledTimes(1);
    await f.pass(10);
    expect(dialog.open).toBe(false);
  });

  test("Escape in the composer's field leaves the dialog open", async () => {
    const f = await openDoc({ [PATH]: "Some text.\n" });
    selectText(f.body(), "text");
    act(f, "doc-comment-start");
    f.win().querySelector<HTMLInputElement>('[data-field="doc-comment-note"]')!.focus();
    const dialog = f.dialog.querySelector("dialog")!;
    dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
    await f.pass(10);
    expect(dialog.open).toBe(true);
  });

  test("a newly opened file starts in suggest whatever the last one was left in", async () => {
    const f = await openDoc({ [PATH]: "abc\n", [`${HOME}/b.md`]: "b\n" });
    await f.wait(f.win().setMode("edit"));
    await f.wait(f.model.open(`${HOME}/b.md`));
    await f.pass(50);
    expect(f.win().mode).toBe("suggest");
    expect(f.body().textContent).toBe("b");
  });
});

describe("the comment rail", () => {
  const WITH_THREAD = "Alpha {==beta==}{>>why?<<}{#c1} gamma.\n\n---\ncomments:\n  c1:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n" +
    "  c2:\n    by: Bob\n    at: 2025-03-01T11:00:00.000Z\n    re: c1\n    body: because\n" +
    "  c3:\n    by: Ann\n    at: 2025-03-01T12:00:00.000Z\n    re: c2\n    body: fine\n";

  test("a card per comment with its anchor, meta line, text and replies", async () => {
    const f = await openDoc({ [PATH]: WITH_THREAD });
    const card = f.win().querySelector<HTMLElement>(".qv-doc-comment")!;
    expect(card.dataset["cmId"]).toBe("c1");
    expect(card.querySelector(".qv-doc-comment-anchor")!.textContent).toBe("beta");
    expect(card.querySelector(".qv-doc-comment-meta")!.textContent).toMatch(/^Ann · .+/);
    expect(card.querySelector(".qv-doc-comment-body")!.textContent).toBe("why?");
    expect([...card.querySelectorAll(".qv-doc-reply .qv-doc-comment-body")].map((b) => b.textContent)).toEqual(["because", "fine"]);
  });

  test("selecting inside one word offers the prompt; across bold it does not", async () => {
    const f = await openDoc({ [PATH]: "Plain **bold** text.\n" });
    const box = f.win().querySelector<HTMLElement>(".qv-doc-box")!;
    selectText(f.body(), "lai");
    expect(box.hidden).toBe(false);
    expect(box.classList.contains("is-prompt")).toBe(true);
    const plain = f.body().querySelector("p")!.firstChild!;
    const after = f.body().querySelector("strong")!.nextSibling!;
    document.getSelection()!.setBaseAndExtent(plain, 2, after, 3);
    document.dispatchEvent(new Event("selectionchange"));
    expect(box.hidden).toBe(true);
  });

  test("a note is refused while empty, then written with an id and an entry; its card stays in view", async () => {
    const f = await openDoc({ [PATH]: "Some text here.\n" });
    selectText(f.body(), "text");
    act(f, "doc-comment-start");
    act(f, "doc-comment-submit");
    expect(f.win().querySelector(".qv-doc-box-error")!.textContent).toBe("Type something first.");
    const field = f.win().querySelector<HTMLInputElement>('[data-field="doc-comment-note"]')!;
    field.value = "why not";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    act(f, "doc-comment-submit");
    expect(f.win().rail.reading).toBe("the note just written");
    await f.pass(1100);
    expect(f.file()).toMatch(/^Some \{==text==\}\{>>why not<<\}\{#c1\} here\.\n\n---\ncomments:\n  c1:\n    by: You\n    at: \S+Z\n$/);
    expect(f.win().rail.reading).toBe("note c1");
  });

  test("edit, reply and delete, each in the file; one undo brings a deleted thread back", async () => {
    const f = await openDoc({ [PATH]: WITH_THREAD });
    act(f, "doc-comment-edit", 0);
    const draft = f.win().querySelector<HTMLInputElement>('[data-field="doc-comment-draft"]')!;
    draft.value = "why not?";
    act(f, "doc-comment-save", 0);
    act(f, "doc-comment-reply", 0);
    f.win().querySelector<HTMLInputElement>('[data-field="doc-reply-draft"]')!.value = "ok then";
    act(f, "doc-reply-save", 0);
    await f.pass(1100);
    expect(f.file()).toContain("{==beta==}{>>why not?<<}{#c1}");
    expect(f.file()).toMatch(/  c4:\n    by: You\n    at: \S+\n    re: c1\n    body: ok then\n$/);
    act(f, "doc-comment-delete", 0);
    await f.pass(1100);
    expect(f.file()).toBe("Alpha beta gamma.\n");
    key({ key: "z", ctrlKey: true });
    await f.pass(1100);
    expect(f.file()).toContain("{==beta==}{>>why not?<<}{#c1}");
    expect(f.file()).toContain("body: ok then");
    expect(f.file()).toContain("body: fine");
  });

  test.each([
    ["reply", "doc-comment-reply", "doc-reply-draft", "doc-reply-save", /    re: c1\n    body: half a thought\n/],
    ["edit", "doc-comment-edit", "doc-comment-draft", "doc-comment-save", /\{>>half a thought<<\}\{#c1\}/],
  ] as const)("an open %s form keeps its draft through a write and another program's change", async (_name, open, field, save, written) => {
    const text = "Intro line.\n\n" + WITH_THREAD;
    const f = await openDoc({ [PATH]: text });
    act(f, open, 0);
    const draft = (): HTMLInputElement => f.win().querySelector<HTMLInputElement>(`[data-field="${field}"]`)!;
    draft().value = "half a thought";
    draft().dispatchEvent(new Event("input", { bubbles: true }));
    // A write of typing elsewhere draws the rail again.
    caretAt(f.body(), "gamma", 0);
    type(f.body(), "X");
    await f.pass(1100);
    expect(draft().value).toBe("half a thought");
    // Another program's version waits while the form is open.
    f.fake.files[PATH] = f.file().replace("Intro line.", "Intro line, changed.");
    await f.pass(2100);
    expect(draft().value).toBe("half a thought");
    act(f, save, 0);
    await f.pass(1100);
    expect(f.file()).toMatch(written);
    expect(f.file()).toContain("Intro line, changed.");
    await f.pass(2100);
    expect(f.body().textContent).toContain("Intro line, changed.");
  });

  test("the comment under the caret is the one active, mark and card, through a redraw of its block", async () => {
    const f = await openDoc({ [PATH]: "Alpha {==beta==}{>>one<<}{#c1} gamma {==delta==}{>>two<<}{#c2} end.\n" });
    const active = () => ({
      marks: [...f.body().querySelectorAll("mark.is-active")].map((m) => m.textContent),
      cards: [...f.win().querySelectorAll<HTMLElement>(".qv-doc-comment.is-active")].map((c) => c.dataset["cmId"]),
    });
    caretAt(f.body(), "beta", 2);
    expect(active()).toEqual({ marks: ["beta"], cards: ["c1"] });
    // Drawing the block again writes its marks' classes anew, keeping the elements.
    f.win().refreshBody();
    document.dispatchEvent(new Event("selectionchange"));
    expect(active()).toEqual({ marks: ["beta"], cards: ["c1"] });
    caretAt(f.body(), "delta", 1);
    expect(active()).toEqual({ marks: ["delta"], cards: ["c2"] });
    f.win().rail.render();
    expect(active()).toEqual({ marks: ["delta"], cards: ["c2"] });
    caretAt(f.body(), "end", 1);
    expect(active()).toEqual({ marks: [], cards: [] });
  });

  test("comments cannot go inside a suggestion: no prompt there", async () => {
    const f = await openDoc({ [PATH]: "a {++inserted++} b\n" });
    selectText(f.body(), "sert");
    expect(f.win().querySelector<HTMLElement>(".qv-doc-box")!.hidden).toBe(true);
  });

  test("while the metadata cannot be read, no composer and no replies", async () => {
    const f = await openDoc({ [PATH]: "a {==b==}{>>n<<}{#c1} c\n\n---\ncomments: [\n" });
    selectText(f.body(), " c");
    expect(f.win().querySelector<HTMLElement>(".qv-doc-box")!.hidden).toBe(true);
    expect(f.win().querySelector(".qv-doc-comment-meta")).toBeNull();
  });
});

describe("the properties panel", () => {
  const FRONT = "---\ntitle: 'Plan'\ndraft: true\ncount: 3\ntags: [a, b]\nempty:\nnotes: |\n  line\n---\n# Body\n";

  test("shown as text outside edit: yes and no, a dash for nothing, raw for the rest", async () => {
    const f = await openDoc({ [PATH]: FRONT });
    const rows = [...f.win().querySelectorAll(".qv-doc-prop-key")].map((k) => [k.textContent, k.nextElementSibling!.textContent]);
    expect(rows).toEqual([["title", "Plan"], ["draft", "Yes"], ["count", "3"], ["tags", "a, b"], ["empty", "–"], ["notes", "line\n"]]);
    expect(f.win().querySelector(".qv-doc-prop-raw")!.textContent).toBe("line\n");
    expect(f.body().textContent).toBe("Body");
  });

  test.each([
    ["a yes/no property", "draft", false, "draft: false"],
    ["a quoted text", "title", "Don't", "title: 'Don''t'"],
    ["a number", "count", "4", "count: 4"],
    ["a list", "tags", "a, b, c", "tags: [ a, b, c ]"],
    ["an empty one", "empty", "now", "empty: now"],
  ])("in edit, %s is written at once and one undo takes it back", async (_name, name, value, line) => {
    const f = await openDoc({ [PATH]: FRONT });
    await f.wait(f.win().setMode("edit"));
    const control = f.win().querySelector<HTMLInputElement>(`input[data-key="${name}"]`)!;
    if (typeof value === "boolean") control.checked = value;
    else control.value = value;
    control.dispatchEvent(new Event("change", { bubbles: true }));
    await f.pass(10);
    expect(f.file()).toContain(`${line}\n`);
    expect(f.file()).toContain("# Body\n");
    key({ key: "z", ctrlKey: true });
    await f.pass(1100);
    expect(f.file()).toBe(FRONT);
  });

  test("a file without frontmatter shows no panel; a field being typed in is not redrawn", async () => {
    const f = await openDoc({ [PATH]: FRONT, [`${HOME}/plain.md`]: "x\n" });
    await f.wait(f.win().setMode("edit"));
    const field = f.win().querySelector<HTMLInputElement>('input[data-key="title"]')!;
    field.focus();
    field.value = "typing";
    await f.wait(f.win().setMode("suggest"));
    expect(f.win().querySelector('input[data-key="title"]')).toBe(field);
    await f.wait(f.model.open(`${HOME}/plain.md`));
    await f.pass(50);
    expect(f.win().querySelector<HTMLElement>(".qv-doc-front")!.hidden).toBe(true);
  });
});
