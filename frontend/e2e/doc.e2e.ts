// The document reviewer in Chromium against the fake backend: opened from a file chip and from an
// agent's output, typed into with the real keyboard in each mode, commented, replied to, its
// properties changed, undone and redone, used from the keyboard alone, and checked by axe in both
// colour schemes. Each journey reads the file the fake holds.

import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { axeViolations, focusRing, unexpectedViolations, useScheme } from "./a11y";
import { hms, lines, span, spanIdOf } from "./day_fixture";
import { closeCheckedPage, hasChromium, LIGHT_STILL, openFakePage, useBrowser } from "./harness";

const NOW = new Date(2025, 2, 3, 11, 18, 0);
const TODAY = "2025-03-03";
const todayLines = lines(TODAY, hms(10, 0), 4, 60);
const standup = span(spanIdOf(todayLines[0]!.t), "Stand-up", todayLines[0]!, todayLines[3]!);
const FOLDER = "/home/user/notes";
const PLAN = `${FOLDER}/plan.md`;
const PLAN_TEXT = "---\ntitle: Launch plan\ndraft: true\n---\n# Plan\n\nShip the review tool on Thursday.\n\nKeep the old endpoint.\n";
const mine = { id: "agent-mine", name: "Mine", command: "my-agent", args: ["--acp"], env: [] as [string, string][] };

describe.skipIf(!hasChromium)("the document reviewer", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions = {}, files: Record<string, string> = { [PLAN]: PLAN_TEXT }): Promise<Page> {
    page = await openFakePage(live, {
      days: { [TODAY]: todayLines }, spans: [standup], files, agentStepMs: 20,
      sessions: { [standup.id]: [{ id: "20250303T100000000", name: "Notes", status: "idle", outputs: Object.keys(files) }] },
      ...options,
      config: { agents: [mine], last_agent_id: "agent-mine", last_cwd: FOLDER, recent_cwds: [FOLDER], ...options.config },
    }, { now: NOW, media: LIGHT_STILL });
    return page;
  }

  afterEach(() => closeCheckedPage(page));

  const file = (path = PLAN): Promise<string> => page.evaluate((p) => window.__quorvelFake!.files[p]!, path);
  const calls = (cmd: string) => page.evaluate((c) => window.__quorvelFake!.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const win = () => page.locator("qv-doc-window");
  const body = () => win().locator(".qv-doc-body");
  /** The file without ids and review metadata. */
  const prose = async (path = PLAN): Promise<string> => (await file(path)).replace(/\n\n---\n(?:comments|suggestions):[\s\S]*$/, "\n").replace(/\{#[sc]\d+\}/g, "");
  /**
   * Waits for the idle write and answers the file. The fake logs a call when it is made and answers
   * it a task later, so the write counts only once the file holds the text it sent.
   */
  const written = async (path = PLAN): Promise<string> => {
    const before = (await calls("doc_write")).length;
    await expect.poll(() => page.evaluate(([p, n]) => {
      const fake = window.__quorvelFake!;
      const writes = fake.calls.filter((c) => c.cmd === "doc_write");
      return writes.length > n && fake.files[p] === (writes[writes.length - 1]!.args as { text: string }).text;
    }, [path, before] as const)).toBe(true);
    return prose(path);
  };
  /** Puts the caret right before `needle` in the body, with a real click and arrows. */
  const caretBefore = async (needle: string, after = 0): Promise<void> => {
    await page.evaluate(([n, a]) => {
      const root = document.querySelector(".qv-doc-body")!;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) {
        const at = t.data.indexOf(n as string);
        if (at >= 0) {
          (root as HTMLElement).focus();
          document.getSelection()!.collapse(t, at + (a as number));
          return;
        }
      }
      throw new Error(`no text holds ${n}`);
    }, [needle, after] as const);
  };
  const select = async (needle: string): Promise<void> => {
    await caretBefore(needle);
    for (let i = 0; i < needle.length; i++) await page.keyboard.press("Shift+ArrowRight");
  };
  const openPlan = async (): Promise<void> => {
    await page.locator(`.qv-span-box[data-span-id="${standup.id}"] [data-act="open-output"]`).first().click();
    await expect.poll(async () => (await body().count()) > 0 && (await body().textContent()) !== "").toBe(true);
  };

  it("opens a Markdown output from its file chip and from the agent's Review action", async () => {
    await open();
    await openPlan();
    expect(await calls("doc_open")).toEqual([{ path: PLAN }]);
    expect(await calls("usage_count")).toEqual([{ counter: "doc_opened" }]);
    expect(await win().locator(".qv-doc-name").textContent()).toBe("plan.md");
    expect(await win().getAttribute("data-mode")).toBe("suggest");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("dialog.qv-doc-dialog").evaluate((d) => (d as HTMLDialogElement).open)).toBe(false);

  });

  it("opens a Markdown file an agent wrote from the Review action of its step", async () => {
    await open({ sessions: {} });
    await page.locator(`[data-span-id="${standup.id}"] [data-act="open-span"], [data-act="open-span"]`).first().click();
    const draft = page.locator('qv-agent-composer [data-field="draft"]');
    await draft.click();
    await page.keyboard.type("work");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator("qv-agent-stream .qv-stream-cursor").isHidden()).toBe(true);
    await page.locator("qv-agent-stream .qv-tools-head").click();
    await page.locator("qv-agent-stream .qv-step").nth(0).locator(".qv-step-head").click();
    await page.locator('qv-agent-stream [data-act="review-file"]').first().click();
    await expect.poll(() => calls("doc_open")).toEqual([{ path: `${FOLDER}/out.md` }]);
    await expect.poll(() => body().textContent()).toBe("notes");
    expect(await calls("agent_open_output")).toEqual([]);
  });

  it("in suggest mode, typing, erasing and pasting become marks; Enter does nothing", async () => {
    await open();
    await openPlan();
    await caretBefore("Thursday");
    await page.keyboard.type("next ");
    await caretBefore("old endpoint", 3);
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Enter");
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.evaluate(() => navigator.clipboard.writeText("new\nand\r\nshiny "));
    await caretBefore("review");
    await page.keyboard.press("Control+v");
    expect(await written()).toBe("---\ntitle: Launch plan\ndraft: true\n---\n# Plan\n\nShip the {++new and shiny ++}review tool on {++next ++}Thursday.\n\nKeep the {--old--} endpoint.\n");
    expect(await file()).toMatch(/\n---\nsuggestions:\n  s1:\n    by: You\n    at: \S+\n/);
  });

  it("a long document shows its first screens at once; a key typed before the rest is read lands in the whole", async () => {
    const count = 3000;
    const long = "# Plan\n\n" + Array.from({ length: count }, (_, i) => `Paragraph ${i} with *some* text.`).join("\n\n") + "\n";
    await open({}, { [PLAN]: long });
    // No frame comes after the first paint: the rest waits for the key.
    await page.evaluate(() => {
      const w = window as unknown as { __frames: FrameRequestCallback[] };
      w.__frames = [];
      window.requestAnimationFrame = (cb) => w.__frames.push(cb);
    });
    await openPlan();
    const paragraphs = () => body().locator("p").count();
    expect(await paragraphs()).toBeLessThan(count / 4);
    expect(await body().locator(".qv-doc-chunk").last().evaluate((c) => c.childNodes.length)).toBe(0);
    await caretBefore("Paragraph 2 with");
    await page.keyboard.type("New ");
    expect(await written()).toBe(long.replace("\n\nParagraph 2 with", "\n\n{++New ++}Paragraph 2 with"));
    await expect.poll(() => body().locator(".qv-doc-chunk:empty").count()).toBe(0);
    expect(await paragraphs()).toBe(count);
    expect(await body().locator("p").last().textContent()).toBe(`Paragraph ${count - 1} with some text.`);
  });

  it("a suggestion is taken back by erasing it, and a deletion accepted in edit mode", async () => {
    await open({}, { [PLAN]: "Keep {--the old--}{#s4} endpoint {++now++}{#s5}.\n\n---\nsuggestions:\n  s4:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n  s5:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n" });
    await openPlan();
    // Erasing an insertion takes it back; its entry goes with it.
    await caretBefore("now", 3);
    for (let i = 0; i < 3; i++) await page.keyboard.press("Backspace");
    expect(await written()).toBe("Keep {--the old--} endpoint .\n");
    expect(await file()).not.toContain("s5:");
    // In edit mode, erasing the struck text accepts the deletion: text, marks and entry go.
    await win().locator('[data-act="doc-mode-menu"]').click();
    await win().locator('[data-act="doc-mode"][data-mode="edit"]').click();
    await select("the old");
    await page.keyboard.press("Delete");
    expect(await written()).toBe("Keep  endpoint .\n");
    expect(await file()).toBe("Keep  endpoint .\n");
  });

  it("edit mode changes the text itself; view mode refuses every key", async () => {
    await open();
    await openPlan();
    await win().locator('[data-act="doc-mode-menu"]').click();
    await win().locator('[data-act="doc-mode"][data-mode="edit"]').click();
    await caretBefore("Thursday");
    await page.keyboard.type("*next* ");
    await caretBefore("Keep the old endpoint.", 22);
    await page.keyboard.press("Enter");
    await page.keyboard.type("Then ship.");
    expect(await written()).toBe("---\ntitle: Launch plan\ndraft: true\n---\n# Plan\n\nShip the review tool on \\*next\\* Thursday.\n\nKeep the old endpoint.\n\nThen ship.\n");
    await win().locator('[data-act="doc-mode-menu"]').click();
    await win().locator('[data-act="doc-mode"][data-mode="view"]').click();
    const before = await file();
    await caretBefore("Ship");
    await page.keyboard.type("xyz");
    await page.keyboard.press("Backspace");
    await page.waitForTimeout(1300);
    expect(await file()).toBe(before);
    expect(await body().getAttribute("contenteditable")).toBe("false");
  });

  // Keys where the file's own syntax stands, with the real keyboard: [name, file, mode, caret
  // before, after, keys (a "|" is a pause in which the idle write runs), the file's prose after].
  const NOTE = `${FOLDER}/note.md`;
  const rows: [string, string, "edit" | "suggest", string, number, string, string][] = [
    ["a key in a code span, suggest: refused", "Run `npm test` now.\n", "suggest", "npm", 1, "X", "Run `npm test` now.\n"],
    ["a key in a code span, edit: the code changes", "Run `npm test` now.\n", "edit", "npm", 1, "X", "Run `nXpm test` now.\n"],
    ["a key in a fenced block, edit", "Intro.\n\n```sh\nmake all\n```\n", "edit", "make", 2, "X", "Intro.\n\n```sh\nmaXke all\n```\n"],
    ["a space at a paragraph's end, a pause, a key", "Plain words here.\n\nNext.\n", "edit", "here.", 5, " |x", "Plain words here. x\n\nNext.\n"],
    ["a space at a line's end, a pause, a key", "Line one\nline two\n", "edit", "Line one", 8, " |x", "Line one x\nline two\n"],
    ["a backtick after an unmatched one, suggest", "One ` tick\n", "suggest", "tick", 4, "x`y", "One ` tick{++x&#96;y++}\n"],
    ["Backspace after a hard break, edit", "Line one\\\nline two\n", "edit", "line two", 0, "\b", "Line one line two\n"],
  ];
  it.each(rows)("%s", async (_name, text, mode, needle, after, keys, prosed) => {
    await open({}, { [NOTE]: text });
    await page.evaluate(async (p) => {
      const request = { key: "DocDialogModel", answered: false, value: undefined as unknown };
      document.querySelector("qv-app")!.firstElementChild!.dispatchEvent(new CustomEvent("qv-inject", { detail: request, bubbles: true }));
      await (request.value as { open(path: string): Promise<void> }).open(p);
    }, NOTE);
    await expect.poll(() => body().textContent()).not.toBe("");
    await page.evaluate((m) => (document.querySelector("qv-doc-window") as unknown as { setMode(m: string): Promise<void> }).setMode(m), mode);
    await caretBefore(needle, after);
    for (const key of keys) {
      if (key === "|") await page.waitForTimeout(1300);
      else if (key === "\b") await page.keyboard.press("Backspace");
      else await page.keyboard.type(key);
    }
    await page.waitForTimeout(1300);
    expect(await prose(NOTE)).toBe(prosed);
  });

  it("comments with a reply, property edits, undo and redo", async () => {
    // Answers delayed as a busy disk would: changes land while writes are on their way, and each
    // undo is written a second after it plus that delay.
    await open({ latencyMs: 150 });
    await openPlan();
    await select("review tool");
    // Pressed as a hand presses, held a little: the selection moves into the button before the
    // release, and the comment is still on the text chosen.
    await win().locator('[data-act="doc-comment-start"]').click({ delay: 150 });
    await page.keyboard.type("Which one?");
    await win().locator('[data-act="doc-comment-submit"]').click();
    await written();
    expect(await file()).toContain("Ship the {==review tool==}{>>Which one?<<}{#c1} on Thursday.");
    await win().locator('.qv-doc-comment [data-act="doc-comment-reply"]').click();
    await page.keyboard.type("The new one.");
    await win().locator('[data-act="doc-reply-save"]').click();
    await written();
    expect(await file()).toMatch(/  c2:\n    by: You\n    at: \S+\n    re: c1\n    body: The new one\.\n$/);
    expect(await win().locator(".qv-doc-reply .qv-doc-comment-body").textContent()).toBe("The new one.");

    await win().locator('[data-act="doc-mode-menu"]').click();
    await win().locator('[data-act="doc-mode"][data-mode="edit"]').click();
    await win().locator('input[data-key="draft"]').click();
    await expect.poll(() => file()).toContain("draft: false");
    const title = win().locator('input[data-key="title"]');
    await title.fill("Launch plan v2");
    await title.press("Enter");
    await expect.poll(() => file()).toContain("title: Launch plan v2");

    await body().click();
    await page.keyboard.press("Control+z");
    await expect.poll(() => file()).toContain("title: Launch plan\n");
    await page.keyboard.press("Control+z");
    await expect.poll(() => file()).toContain("draft: true");
    await page.keyboard.press("Control+y");
    await expect.poll(() => file()).toContain("draft: false");
  });

  it("in a long document, cards far down stand beside their marks and take clicks", async () => {
    const words = "the plan keeps the old endpoint while the new one ships ".repeat(14);
    const count = 48;
    let text = "";
    let entries = "\n---\ncomments:\n";
    for (let i = 1; i <= count; i++) {
      text += `Part ${i}: {==note ${i}==}{>>why ${i}?<<}{#c${i}} ${words}\n\n`;
      entries += `  c${i}:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n`;
    }
    const LONG = `${FOLDER}/long.md`;
    await open({}, { [LONG]: text + entries });
    await openPlan();
    await expect.poll(() => win().locator(".qv-doc-comment").count()).toBe(count);
    for (const id of ["c40", "c41"]) {
      await page.evaluate((i) => document.querySelector(`mark[data-cm-id="${i}"]`)!.scrollIntoView({ block: "center" }), id);
      // The card's top, less its mark's: the cards follow the scroll a frame later.
      await expect.poll(() => page.evaluate((i) => {
        const card = document.querySelector(`.qv-doc-comment[data-cm-id="${i}"]`)!.getBoundingClientRect();
        const mark = document.querySelector(`mark[data-cm-id="${i}"]`)!.getBoundingClientRect();
        return Math.abs(card.top - mark.top) <= 1 && card.height > 0;
      }, id)).toBe(true);
    }
    await win().locator('.qv-doc-comment[data-cm-id="c41"] [data-act="doc-comment-edit"]').click();
    expect(await win().locator('.qv-doc-comment[data-cm-id="c41"] [data-field="doc-comment-draft"]').count()).toBe(1);
  });

  it("is used from the keyboard alone: the mode menu, Escape twice, and a ring on every stop", async () => {
    await open();
    await openPlan();
    const rings: string[] = [];
    const seen = new Set<string>();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      // Past the dialog's last stop the browser's own controls take the focus.
      if (!(await page.evaluate(() => !!document.activeElement?.closest("dialog.qv-doc-dialog")))) break;
      const r = await focusRing(page);
      if (seen.has(r.what)) break;
      seen.add(r.what);
      if (r.problem && !r.what.startsWith("div.qv-doc-body")) rings.push(`${r.what}: ${r.problem}`);
    }
    expect(rings).toEqual([]);
    await win().locator("button.qv-doc-mode-trigger").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-mode"))).toBe("suggest");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await expect.poll(() => win().getAttribute("data-mode")).toBe("edit");
    await win().locator("button.qv-doc-mode-trigger").focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    await expect.poll(() => win().locator(".qv-doc-mode-menu").count()).toBe(0);
    expect(await page.locator("dialog.qv-doc-dialog").evaluate((d) => (d as HTMLDialogElement).open)).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("dialog.qv-doc-dialog").evaluate((d) => (d as HTMLDialogElement).open)).toBe(false);
  });

  it.each(["light", "dark"] as const)("axe finds no fault with comments, a suggestion, properties and the menu open (%s)", async (scheme) => {
    await open({}, { [PLAN]: "---\ntitle: Plan\ndraft: true\n---\n# Plan\n\nShip {++now ++}{#s1}the {--old --}{#s2}{==tool==}{>>Which?<<}{#c1}.\n\n---\ncomments:\n  c1:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n  c2:\n    by: Bob\n    at: 2025-03-01T11:00:00.000Z\n    re: c1\n    body: This one.\nsuggestions:\n  s1:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n  s2:\n    by: Ann\n    at: 2025-03-01T10:00:00.000Z\n" });
    await openPlan();
    await useScheme(page, scheme);
    await win().locator('[data-act="doc-mode-menu"]').click();
    // Deletions in the danger colour on its tile, as the theme gives them (docs/page.md).
    expect(unexpectedViolations(scheme, await axeViolations(page, "dialog.qv-doc-dialog"), ["#c0584c on #f5d9d4"])).toEqual([]);
  });
});
