// The document session: reading, noticing outside changes, writing after the idle pause with the
// digest last seen, one rebase onto a newer file, conflicts, and never losing typed text.

import { afterEach, describe, expect, test } from "vitest";
import fc from "fast-check";
import { diffHunks, rebaseEdits, relocateEdit } from "../../src/doc/save";
import { applyEdits } from "../../src/review/serialize";
import { caretAt, done, HOME, input, openDoc, type, type DocFixture } from "./fixture";
import { faults } from "./random_inputs";

afterEach(done);

const PATH = `${HOME}/notes/plan.md`;
const ID = /\{#s\d+\}/g;
/** The file without ids and review metadata, to compare texts. */
const prose = (text: string): string => text.replace(/\n\n---\n[\s\S]*$/, "\n").replace(ID, "");

describe("moving an edit onto a newer text", () => {
  const old = "alpha beta gamma\n";
  test.each([
    ["a replacement still in place", "alpha beta gamma delta\n", 6, 10, { ok: true, start: 6, end: 10, moved: false }],
    ["a replacement found once elsewhere", "new alpha beta gamma\n", 6, 10, { ok: true, start: 10, end: 14, moved: true }],
    ["a replacement gone", "alpha BETA gamma\n", 6, 10, { ok: false, reason: "missing" }],
    ["a replacement found twice", "xx beta alpha beta gamma\n", 6, 10, { ok: false, reason: "ambiguous" }],
    ["an insertion follows the text before it", "new alpha beta gamma\n", 6, 6, { ok: true, start: 10, end: 10, moved: true }],
    ["an insertion whose text before it is gone", "ALPHA BETA gamma\n", 11, 11, { ok: false, reason: "missing" }],
    ["an edit that ran to the end runs to the new end", "alpha beta gamma\nmore\n", 16, 17, { ok: true, start: 21, end: 22, moved: true }],
  ] as const)("%s", (_name, text, start, end, expected) => {
    expect(relocateEdit(text, start, end, old.slice(start, end), old)).toEqual(expected);
  });
});

describe("the edits between two texts", () => {
  test("turn the one into the other, whatever lines they share", () => {
    const line = fc.constantFrom("a\n", "b\n", "cc\n", "\n", "d");
    fc.assert(fc.property(fc.array(line, { maxLength: 12 }), fc.array(line, { maxLength: 12 }), (x, y) => {
      const [a, b] = [x.join(""), y.join("")];
      expect(applyEdits(a, diffHunks(a, b))).toBe(b);
    }), { numRuns: 3000 });
  });

  test("a new mark near the top and its metadata at the bottom move apart onto a text changed between them", () => {
    const mine = "one {++A++}{#s1}two\n\nthree\n\n---\nsuggestions:\n  s1:\n    by: You\n";
    const edits = diffHunks(mine, "one two\n\nthree\n");
    expect(edits.map((e) => mine.slice(e.start, e.end))).toEqual(["{++A++}{#s1}", "\n---\nsuggestions:\n  s1:\n    by: You\n"]);
    expect(rebaseEdits(mine, mine.replace("three", "THREE"), edits)).toBe("one two\n\nTHREE\n");
  });
});

describe("reading and noticing changes", () => {
  test("a change made elsewhere while nothing is pending shows within the poll and empties undo", async () => {
    const f = await openDoc({ [PATH]: "One.\n" });
    caretAt(f.body(), "One", 3);
    type(f.body(), "X");
    await f.pass(1100);
    expect(prose(f.file())).toBe("One{++X++}.\n");
    f.fake.files[PATH] = "Two.\n";
    await f.pass(1999);
    await f.pass(50);
    expect(f.body().textContent).toBe("Two.");
    expect(f.win().history.past).toEqual([]);
    // Undo has nothing to take back: the file stays as the other program left it.
    input(f.body(), "historyUndo");
    await f.pass(1100);
    expect(f.file()).toBe("Two.\n");
  });

  test("a page becoming visible looks at once", async () => {
    const f = await openDoc({ [PATH]: "One.\n" });
    f.fake.files[PATH] = "Two.\n";
    document.dispatchEvent(new Event("visibilitychange"));
    await f.pass(10);
    expect(f.body().textContent).toBe("Two.");
  });

  test.each([
    ["too large", `file too large to review: ${PATH}`, "This file is too large to review: the reviewer opens files of up to 2 MiB."],
    ["not valid UTF-8", "stream did not contain valid UTF-8", "This file isn’t UTF-8 text, so it can’t be reviewed."],
    ["gone", `file no longer exists: ${PATH}`, `Quorvel couldn’t read this file: file no longer exists: ${PATH}`],
  ])("a file %s shows why it cannot be read and takes no typing", async (_name, error, shown) => {
    const f = await openDoc({ [PATH]: "ok\n" });
    f.fake.fail("doc_read", error, 99);
    f.model.close();
    await f.pass();
    await f.wait(f.model.open(PATH));
    await f.pass(50);
    expect(f.banner()).toBe(shown);
    expect(f.body().textContent).toBe("");
    expect(f.body().getAttribute("contenteditable")).not.toBe("true");
    document.getSelection()!.collapse(f.body(), 0);
    input(f.body(), "insertText", "abc");
    expect(f.body().textContent).toBe("");
    await f.pass(1100);
    expect(f.fake.calls.filter((c) => c.cmd === "doc_write")).toEqual([]);
    // Once the file reads, it is shown and takes typing.
    f.fake.clearFailures();
    document.dispatchEvent(new Event("visibilitychange"));
    await f.pass(50);
    expect(f.body().textContent).toBe("ok");
    expect(f.banner()).toBe("");
    expect(f.body().getAttribute("contenteditable")).toBe("true");
  });
});

describe("writing", () => {
  test("lines the user did not touch keep their own line ends, lone CRs and NULs", async () => {
    const f = await openDoc({ [PATH]: "One.\r\nTwo.\nThree\rfour\u0000.\r\n" });
    await f.wait(f.win().setMode("edit"));
    caretAt(f.body(), "Two", 3);
    type(f.body(), "X");
    await f.pass(1100);
    expect(f.file()).toBe("One.\r\nTwoX.\r\nThree\rfour\u0000.\r\n");
  });

  test("keys less than a second apart are written once; closing before that writes at once", async () => {
    const f = await openDoc({ [PATH]: "Ship it.\n" });
    caretAt(f.body(), "it", 0);
    for (const ch of "now ") {
      type(f.body(), ch);
      await f.pass(900);
    }
    expect(f.fake.calls.filter((c) => c.cmd === "doc_write")).toEqual([]);
    type(f.body(), "!");
    await f.wait(f.dialog.requestClose());
    expect(prose(f.file())).toBe("Ship {++now !++}it.\n");
    expect(f.fake.calls.filter((c) => c.cmd === "doc_write")).toHaveLength(1);
    expect(f.dialog.querySelector("dialog")!.open).toBe(false);
  });

  test("CR LF line ends stay; the window only sees LF", async () => {
    const f = await openDoc({ [PATH]: "# Plan\r\n\r\nShip it.\r\n" });
    expect(f.win().baseText).toBe("# Plan\n\nShip it.\n");
    caretAt(f.body(), "it", 0);
    type(f.body(), "X");
    await f.pass(1100);
    expect(f.file()).toMatch(/^# Plan\r\n\r\nShip \{\+\+X\+\+\}\{#s1\}it\.\r\n\r\n---\r\nsuggestions:\r\n  s1:\r\n    by: You\r\n    at: \S+\r\n$/);
  });

  test("undoing back to the file's own text writes nothing", async () => {
    const f = await openDoc({ [PATH]: "abc\n" });
    caretAt(f.body(), "abc", 1);
    type(f.body(), "XY");
    input(f.body(), "historyUndo");
    await f.pass(1100);
    expect(f.fake.calls.filter((c) => c.cmd === "doc_write")).toEqual([]);
    expect(f.file()).toBe("abc\n");
  });

  test("typing while a write runs is written next, against the new digest", async () => {
    const f = await openDoc({ [PATH]: "one two\n" });
    caretAt(f.body(), "two", 0);
    type(f.body(), "A");
    const release = f.fake.hold("doc_write");
    await f.pass(1100);
    expect(f.win().inFlight).not.toBeNull();
    type(f.body(), "B");
    release();
    await f.pass(10);
    await f.pass(1100);
    expect(prose(f.file())).toBe("one {++AB++}two\n");
    expect(f.win().querySelector(".qv-doc-banner")!.hasAttribute("hidden")).toBe(true);
  });

  test("unreadable review metadata: typing changes the window, never the file", async () => {
    const text = "Body\n\n---\ncomments: [\n";
    const f = await openDoc({ [PATH]: text });
    const banner = f.win().querySelector(".qv-doc-banner")!;
    expect(banner.textContent).toContain("couldn't read");
    caretAt(f.body(), "Body", 4);
    type(f.body(), "X");
    expect(f.body().textContent).toBe("BodyX");
    await f.pass(1100);
    expect(f.file()).toBe(text);
  });

  test("a refused write shows why, keeps the text and the dialog once, and tries again on request", async () => {
    const f = await openDoc({ [PATH]: "abc\n" });
    f.fake.readOnly.add(PATH);
    caretAt(f.body(), "abc", 3);
    type(f.body(), "X");
    await f.pass(1100);
    const banner = f.win().querySelector(".qv-doc-banner")!;
    expect(banner.textContent).toContain(`the file is read-only, so Quorvel won't change it: ${PATH}`);
    await f.wait(f.dialog.requestClose());
    expect(f.dialog.querySelector("dialog")!.open).toBe(true);
    expect(f.body().textContent).toBe("abcX");
    f.fake.readOnly.delete(PATH);
    (banner.querySelector('[data-act="doc-retry"]') as HTMLElement).click();
    await f.pass(10);
    expect(prose(f.file())).toBe("abc{++X++}\n");
    expect(banner.hasAttribute("hidden")).toBe(true);
  });

  test("a page going away sends what is pending, after a write still running", async () => {
    const f = await openDoc({ [PATH]: "one two\n" });
    caretAt(f.body(), "two", 0);
    type(f.body(), "A");
    const release = f.fake.hold("doc_write");
    await f.pass(1100);
    type(f.body(), "B");
    window.dispatchEvent(new Event("pagehide"));
    release();
    await f.pass(10);
    expect(prose(f.file())).toBe("one {++AB++}two\n");
  });
});

describe("another program rewriting other paragraphs while the user types", () => {
  const FILE = "First paragraph.\n\nSecond paragraph.\n\nThird line here.\n";
  const TYPED = "abcdefghijklmnopqrstuvwxyz0123";
  /** The first two paragraphs of what the file holds now, rewritten to another length each time. */
  const rewrite = (text: string, n: number): string =>
    `First ${"long ".repeat(n % 4)}paragraph ${n}.\n\nSecond ${"x".repeat((n * 5) % 11)} paragraph.\n\n` + text.slice(text.indexOf("Third line"));
  /** The third paragraph as the file writes it, its marks' delimiters and ids taken out. */
  const third = (text: string): string => {
    const line = text.slice(text.indexOf("Third line")).split("\n")[0]!;
    return line.replace(/\{#s\d+\}/g, "").replace(/\{\+\+|\+\+\}/g, "");
  };

  test("with nothing being written, a new version leaves the caret where it was", async () => {
    const f = await openDoc({ [PATH]: FILE });
    caretAt(f.body(), "here", 4);
    f.fake.files[PATH] = rewrite(FILE, 3);
    await f.pass(2100);
    expect(f.body().textContent).toContain("First long long long paragraph 3.");
    type(f.body(), "xyz");
    await f.pass(1100);
    expect(prose(f.file())).toBe(rewrite(FILE, 3).replace("here.", "here{++xyz++}."));
  });

  test("keys typed while a write is rebased are applied after it", async () => {
    const f = await openDoc({ [PATH]: FILE });
    caretAt(f.body(), "here", 4);
    type(f.body(), "A");
    const release = f.fake.hold("doc_write");
    await f.pass(1100);
    f.fake.files[PATH] = rewrite(FILE, 1);
    type(f.body(), "B");
    release();
    await f.pass(20);
    await f.pass(20);
    type(f.body(), "C");
    await f.pass(1100);
    expect(third(f.file())).toBe("Third line hereABC.");
    expect(f.file().startsWith("First long paragraph 1.")).toBe(true);
    expect(f.banner()).toBe("");
  });

  test.each([["suggest", 450], ["suggest", 1500], ["edit", 450], ["edit", 1500]] as const)(
    "in %s, rewritten every %i ms: every key lands where it was typed", async (mode, every) => {
      const f = await openDoc({ [PATH]: FILE }, PATH, { latencyMs: 60 });
      await f.wait(f.win().setMode(mode));
      caretAt(f.body(), "here", 4);
      let clock = 0;
      let n = 0;
      let due = every;
      const advance = async (ms: number): Promise<void> => {
        for (let t = 0; t < ms; t += 10) {
          await f.pass(10);
          clock += 10;
          if (clock >= due) {
            f.fake.files[PATH] = rewrite(f.file(), ++n);
            due += every;
          }
        }
      };
      // About ten keys a second, with a pause after every six in which the idle write runs.
      for (let i = 0; i < TYPED.length; i++) {
        type(f.body(), TYPED[i]!);
        await advance(100);
        if (i % 6 === 5) await advance(1150);
      }
      await advance(1500);
      await f.wait(f.win().settle());
      await f.pass(2100);
      expect(n).toBeGreaterThan(0);
      expect(third(f.file())).toBe(`Third line here${TYPED}.`);
      if (mode === "suggest") expect(f.file()).toMatch(/Third line here(\{\+\+[a-z0-9]+\+\+\}\{#s\d+\})+\./);
      expect(faults(f.file())).toEqual([]);
      expect(f.banner()).toBe("");
      expect(f.body().textContent).toContain(`Third line here${TYPED}.`);
    });
});

describe("a file changed underneath", () => {
  test("edits in another paragraph are moved onto it: one more write, no banner", async () => {
    const f = await openDoc({ [PATH]: "First paragraph.\n\nSecond paragraph.\n" });
    caretAt(f.body(), "Second", 0);
    type(f.body(), "My ");
    f.fake.files[PATH] = "First paragraph, changed.\n\nSecond paragraph.\n";
    await f.pass(1100);
    expect(prose(f.file())).toBe("First paragraph, changed.\n\n{++My ++}Second paragraph.\n");
    expect(f.body().textContent).toContain("First paragraph, changed.");
    expect(f.win().querySelector(".qv-doc-banner")!.hasAttribute("hidden")).toBe(true);
    expect(f.fake.calls.filter((c) => c.cmd === "doc_write")).toHaveLength(2);
  });

  test.each([
    ["the very text the edit replaces changed", "Keep one and two.\n", "Keep uno and two.\n"],
    ["the replaced text now stands twice", "Keep one and two.\n", "Keep: one, one and two.\n"],
  ])("%s: the file stays theirs, the window keeps the user's text with the banner", async (_name, before, after) => {
    const f = await openDoc({ [PATH]: before });
    caretAt(f.body(), "one", 0);
    input(f.body(), "deleteContentForward", null, {
      target: { startContainer: f.body().querySelector("p")!.firstChild!, startOffset: 5,
        endContainer: f.body().querySelector("p")!.firstChild!, endOffset: 8 },
    });
    f.fake.files[PATH] = after;
    await f.pass(1100);
    expect(f.file()).toBe(after);
    expect(f.banner()).toContain("changed underneath");
    // What the user did stays in view, and so does their next key.
    expect(f.body().textContent).toBe("Keep one and two.");
    caretAt(f.body(), "two", 0);
    type(f.body(), "Z");
    await f.pass(1100);
    expect(f.file()).toBe(after);
    expect(f.body().textContent).toBe("Keep one and Ztwo.");
    // Copied, then the file as it now is taken in: the banner goes, the next write lands.
    (f.win().querySelector('[data-act="doc-copy"]') as HTMLElement).click();
    await f.pass(10);
    const copied = f.fake.calls.filter((c) => c.cmd === "plugin:clipboard-manager|write_text").map((c) => c.args["text"]);
    expect(copied).toHaveLength(1);
    expect(prose(copied[0] as string)).toBe("Keep {--one--} and {++Z++}two.\n");
    (f.win().querySelector('[data-act="doc-theirs"]') as HTMLElement).click();
    await f.pass(10);
    expect(f.body().textContent).toBe(after.trimEnd());
    expect(f.banner()).toBe("");
    caretAt(f.body(), "two", 0);
    type(f.body(), "Y");
    await f.pass(1100);
    expect(prose(f.file())).toBe(after.replace("two", "{++Y++}two"));
  });

  test("a rebase that meets yet another version is tried again, and written once it fits", async () => {
    const f = await openDoc({ [PATH]: "Alpha beta.\n\nGamma delta.\n" });
    caretAt(f.body(), "delta", 0);
    type(f.body(), "very ");
    f.fake.files[PATH] = "Alpha beta.\n\nGamma delta.\n\nAppended.\n";
    // Between the two writes of the rebase the other program changes the file again.
    const invoke = f.fake.invoke.bind(f.fake);
    let writes = 0;
    f.fake.invoke = (cmd, args) => {
      if (cmd === "doc_write" && ++writes === 2) f.fake.files[PATH] = "Alpha BETA.\n\nGamma delta.\n\nAppended.\n";
      return invoke(cmd, args);
    };
    await f.pass(1100);
    expect(writes).toBe(2);
    expect(f.file()).toBe("Alpha BETA.\n\nGamma delta.\n\nAppended.\n");
    expect(f.body().textContent).toContain("Gamma very delta.");
    await f.pass(1100);
    expect(prose(f.file())).toBe("Alpha BETA.\n\nGamma {++very ++}delta.\n\nAppended.\n");
    expect(f.banner()).toBe("");
  });

  test("an undo after a conflict never takes the other program's text back", async () => {
    const f = await openDoc({ [PATH]: "Alpha beta.\n\nGamma delta.\n" });
    caretAt(f.body(), "delta", 0);
    type(f.body(), "very ");
    f.fake.files[PATH] = "Alpha BETA.\n\nGamma  delta.\n";
    await f.pass(1100);
    expect(f.file()).toBe("Alpha BETA.\n\nGamma  delta.\n");
    input(f.body(), "historyUndo");
    await f.pass(1100);
    await f.pass(2100);
    expect(f.file()).toBe("Alpha BETA.\n\nGamma  delta.\n");
    expect(f.body().textContent).toBe("Alpha BETA.Gamma  delta.");
  });
});

describe("closing", () => {
  test.each([
    ["read-only", (f: DocFixture) => f.fake.readOnly.add(PATH), "the file is read-only"],
    ["deleted", (f: DocFixture) => delete f.fake.files[PATH], "file no longer exists"],
  ])("a %s file: the first close shows why, the second asks before the text is thrown away", async (_name, spoil, why) => {
    const f = await openDoc({ [PATH]: "abc\n" });
    caretAt(f.body(), "abc", 3);
    spoil(f);
    type(f.body(), "X");
    const dialog = f.dialog.querySelector("dialog")!;
    await f.wait(f.dialog.requestClose());
    expect(dialog.open).toBe(true);
    expect(f.banner()).toContain(why);
    await f.wait(f.dialog.requestClose());
    expect(dialog.open).toBe(true);
    expect(f.banner()).toContain("Close without saving");
    (f.win().querySelector('[data-act="doc-copy"]') as HTMLElement).click();
    await f.pass(10);
    const copied = f.fake.calls.filter((c) => c.cmd === "plugin:clipboard-manager|write_text").map((c) => c.args["text"]);
    expect(prose(copied[0] as string)).toBe("abc{++X++}\n");
    expect(dialog.open).toBe(true);
    (f.win().querySelector('[data-act="doc-discard"]') as HTMLElement).click();
    await f.pass(10);
    expect(dialog.open).toBe(false);
  });

  test("opening another file writes the first one's pending typing before letting it go", async () => {
    const f = await openDoc({ [PATH]: "abc\n", [`${HOME}/b.md`]: "b\n" });
    caretAt(f.body(), "abc", 3);
    type(f.body(), "X");
    await f.wait(f.model.open(`${HOME}/b.md`));
    await f.pass(50);
    expect(prose(f.file())).toBe("abc{++X++}\n");
    expect(f.body().textContent).toBe("b");
  });
});

describe("a change made while a write is on its way", () => {
  const FILE = "---\ntitle: T\n---\none two\n\nthree\n";
  /** Another program's change, away from everything the cases touch. */
  const theirs = (text: string): string => text.replace("three", "THREE");
  const history = (f: DocFixture, direction: "undo" | "redo"): void =>
    void input(f.body(), direction === "undo" ? "historyUndo" : "historyRedo");
  const title = (f: DocFixture, value: string): void => {
    const field = f.win().querySelector<HTMLInputElement>('input[data-key="title"]')!;
    field.value = value;
    field.dispatchEvent(new Event("change", { bubbles: true }));
  };
  interface Case {
    /** What is done and left to be written while the write is held. */
    first(f: DocFixture): Promise<void>;
    /** `first` is written at once, without the idle pause. */
    atOnce?: boolean;
    /** The change that lands while that write is on its way. */
    meanwhile(f: DocFixture): void;
    /** The file's prose once everything is written, before another program's change. */
    prose: string;
    /** Then redo (or undo) once more: the file's prose after it. */
    again?: ["undo" | "redo", string];
  }
  const cases: Record<string, Case> = {
    "typing": {
      first: async (f) => { caretAt(f.body(), "two", 0); type(f.body(), "A"); },
      meanwhile: (f) => { caretAt(f.body(), "three", 0); type(f.body(), "B"); },
      prose: "---\ntitle: T\n---\none {++A++}two\n\n{++B++}three\n",
      again: ["undo", "---\ntitle: T\n---\none {++A++}two\n\nthree\n"],
    },
    "an undo": {
      first: async (f) => { caretAt(f.body(), "two", 0); type(f.body(), "A"); },
      meanwhile: (f) => history(f, "undo"),
      prose: FILE,
      again: ["redo", "---\ntitle: T\n---\none {++A++}two\n\nthree\n"],
    },
    "a redo": {
      first: async (f) => {
        caretAt(f.body(), "two", 0);
        type(f.body(), "A");
        await f.pass(1100);
        history(f, "undo");
      },
      meanwhile: (f) => history(f, "redo"),
      prose: "---\ntitle: T\n---\none {++A++}two\n\nthree\n",
      again: ["undo", FILE],
    },
    "a property edit": {
      first: async (f) => {
        await f.wait(f.win().setMode("edit"));
        caretAt(f.body(), "two", 0);
        type(f.body(), "A");
      },
      meanwhile: (f) => title(f, "U"),
      prose: "---\ntitle: U\n---\none Atwo\n\nthree\n",
    },
    "an undo of a property edit": {
      first: async (f) => title(f, "U"),
      atOnce: true,
      meanwhile: (f) => history(f, "undo"),
      prose: FILE,
      again: ["redo", "---\ntitle: U\n---\none two\n\nthree\n"],
    },
  };
  const answers = ["written", "stale", "failed"] as const;
  const table = Object.keys(cases).flatMap((name) => answers.map((answer) => [name, answer] as const));

  test.each(table)("%s, the write's answer %s: nothing is lost, nothing is written twice", async (name, answer) => {
    const c = cases[name]!;
    const f = await openDoc({ [PATH]: FILE });
    if (c.atOnce) await f.wait(f.win().setMode("edit"));
    else await c.first(f);
    const release = f.fake.hold("doc_write");
    if (c.atOnce) await c.first(f);
    await f.pass(1100);
    expect(f.win().inFlight).not.toBeNull();
    c.meanwhile(f);
    if (answer === "stale") f.fake.files[PATH] = theirs(f.file());
    if (answer === "failed") f.fake.fail("doc_write", "the disk is full");
    release();
    await f.pass(10);
    await f.pass(1100);
    await f.pass(1100);
    const expected = answer === "stale" ? theirs(c.prose) : c.prose;
    expect(prose(f.file())).toBe(expected);
    expect(faults(f.file())).toEqual([]);
    expect(f.win().writeError).toBeNull();
    if (!c.again) return;
    const [direction, after] = c.again;
    history(f, direction);
    await f.pass(1100);
    expect(prose(f.file())).toBe(answer === "stale" ? theirs(after) : after);
    expect(faults(f.file())).toEqual([]);
  });
});
