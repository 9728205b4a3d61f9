// The document reviewer against the real backend: build/quorvel-bridge serves the document
// commands on a scratch home folder, the page in Chromium opens a Markdown file there, the user
// types with the real keyboard, and the file on disk is read back: the review marks and metadata
// of a suggest session, another program's change merged or refused, CR LF line ends kept, files
// it refuses or cannot read, and seeded random sessions while another program rewrites the file.

import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { BridgeProcess, copySite, hasBridge, openStartedPage, writeDoneConfig, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

describe.skipIf(!hasChromium || !hasBridge)("the document reviewer against the real backend", () => {
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-doc-live-"));
    writeDoneConfig(home, "tiny");
    mkdirSync(path.join(home, "notes"), { recursive: true });
    token = randomBytes(24).toString("base64url");
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
    bridge = BridgeProcess.start(home, token, copySite(home));
    origin = await bridge.origin();
  });

  afterEach(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    rmSync(home, { recursive: true, force: true });
  });

  /** Writes the file and opens it in the reviewer, as the page's own dialog model does. */
  async function review(name: string, text: string): Promise<string> {
    const file = path.join(home, "notes", name);
    writeFileSync(file, text);
    ({ page, errors } = await openStartedPage(browser, origin, token));
    await page.evaluate(async (p) => {
      const request = { key: "DocDialogModel", answered: false, value: undefined as unknown };
      document.querySelector("qv-app")!.firstElementChild!.dispatchEvent(new CustomEvent("qv-inject", { detail: request, bubbles: true }));
      await (request.value as { open(path: string): Promise<void> }).open(p);
    }, file);
    await expect.poll(() => page.locator("qv-doc-window .qv-doc-body").textContent()).not.toBe("");
    return file;
  }

  const caretBefore = (needle: string, after = 0): Promise<void> => page.evaluate(([n, a]) => {
    const root = document.querySelector(".qv-doc-body") as HTMLElement;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) {
      const at = t.data.indexOf(n as string);
      if (at >= 0) {
        root.focus();
        document.getSelection()!.collapse(t, at + (a as number));
        return;
      }
    }
    throw new Error(`no text holds ${n}`);
  }, [needle, after] as const);
  const disk = (file: string): string => readFileSync(file, "utf8");
  const AT = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";

  it("a suggest session leaves its marks, a comment and their metadata in the file", async () => {
    const file = await review("plan.md", "# Plan\n\nShip the tool on Thursday.\n");
    await caretBefore("Thursday");
    await page.keyboard.type("next ");
    await caretBefore("tool", 4);
    for (let i = 0; i < 5; i++) await page.keyboard.press("Backspace");
    await caretBefore("Ship");
    for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowRight");
    await page.locator('[data-act="doc-comment-start"]').click();
    await page.keyboard.type("Who ships?");
    await page.locator('[data-act="doc-comment-submit"]').click();
    await expect.poll(() => disk(file)).toContain("{#c1}");
    expect(disk(file)).toMatch(new RegExp(
      "^# Plan\\n\\n\\{==Ship==\\}\\{>>Who ships\\?<<\\}\\{#c1\\} the\\{-- tool--\\}\\{#s\\d\\} on \\{\\+\\+next \\+\\+\\}\\{#s\\d\\}Thursday\\.\\n\\n---\\n" +
      `(?:comments:\\n  c1:\\n    by: You\\n    at: ${AT}\\n|suggestions:\\n  s\\d:\\n    by: You\\n    at: ${AT}\\n  s\\d:\\n    by: You\\n    at: ${AT}\\n){2}$`));
  });

  it("another program's change in another paragraph is merged; one in the same text ends in the banner", async () => {
    const file = await review("merge.md", "First paragraph.\n\nSecond paragraph.\n");
    await caretBefore("Second");
    await page.keyboard.type("My ");
    writeFileSync(file, "First paragraph, changed.\n\nSecond paragraph.\n");
    await expect.poll(() => disk(file)).toMatch(/^First paragraph, changed\.\n\n\{\+\+My \+\+\}\{#s1\}Second paragraph\.\n/);
    await expect.poll(() => page.locator(".qv-doc-body").textContent()).toContain("First paragraph, changed.");
    expect(await page.locator(".qv-doc-banner").isHidden()).toBe(true);

    await caretBefore("paragraph, changed", 9);
    await page.keyboard.type("!");
    // The very text the insertion follows is rewritten, twice over: the edit no longer fits.
    const theirs = "First paragraph paragraph, changed again.\n\nSecond paragraph.\n";
    writeFileSync(file, theirs);
    await expect.poll(() => page.locator(".qv-doc-banner").textContent()).toContain("changed underneath");
    expect(disk(file)).toBe(theirs);
    // The user's text stays in view until they take the file as it now is.
    expect(await page.locator(".qv-doc-body").textContent()).toContain("First paragraph!, changed.");
    await page.locator('[data-act="doc-theirs"]').click();
    await expect.poll(() => page.locator(".qv-doc-body").textContent()).toContain("changed again");
    expect(await page.locator(".qv-doc-banner").isHidden()).toBe(true);
  });

  it("a reload within the idle second writes what was typed first", async () => {
    const file = await review("reload.md", "Draft.\n");
    await caretBefore("Draft", 5);
    await page.keyboard.type(" More");
    await page.reload();
    await expect.poll(() => disk(file)).toMatch(/^Draft\{\+\+ More\+\+\}\{#s1\}\.\n\n---\nsuggestions:\n  s1:\n/);
  });

  it("a file with CR LF line ends keeps them", async () => {
    const file = await review("crlf.md", "# Notes\r\n\r\nOne line.\r\nTwo lines.\r\n");
    await caretBefore("Two");
    await page.keyboard.type("And ");
    await expect.poll(() => disk(file)).toContain("{#s1}");
    const bytes = disk(file);
    expect(bytes.replace(/\r\n/g, "")).not.toContain("\n");
    expect(bytes).toMatch(new RegExp(`^# Notes\\r\\n\\r\\nOne line\\.\\r\\n\\{\\+\\+And \\+\\+\\}\\{#s1\\}Two lines\\.\\r\\n\\r\\n---\\r\\nsuggestions:\\r\\n  s1:\\r\\n    by: You\\r\\n    at: ${AT}\\r\\n$`));
  });

  it("a file it cannot review shows why and takes no typing; a link to a file that is not Markdown is refused", async () => {
    const big = path.join(home, "notes", "big.md");
    writeFileSync(big, "x".repeat(2 * 1024 * 1024 + 1));
    const latin1 = path.join(home, "notes", "latin1.md");
    writeFileSync(latin1, Buffer.from([0x43, 0x61, 0x66, 0xe9, 0x0a]));
    const dotfile = path.join(home, ".profile");
    writeFileSync(dotfile, "export PATH\n");
    symlinkSync(dotfile, path.join(home, "notes", "x.md"));
    ({ page, errors } = await openStartedPage(browser, origin, token));
    const open = (p: string) => page.evaluate(async (file) => {
      const request = { key: "DocDialogModel", answered: false, value: undefined as unknown };
      document.querySelector("qv-app")!.firstElementChild!.dispatchEvent(new CustomEvent("qv-inject", { detail: request, bubbles: true }));
      const model = request.value as { open(path: string): Promise<void>; openOp: { error: unknown } };
      await model.open(file);
      return String((model.openOp as { error?: unknown }).error ?? "");
    }, p);
    for (const [file, why] of [[big, "too large to review"], [latin1, "isn’t UTF-8 text"]] as const) {
      await open(file);
      await expect.poll(() => page.locator(".qv-doc-banner").textContent()).toContain(why);
      expect(await page.locator(".qv-doc-body").getAttribute("contenteditable")).not.toBe("true");
      await page.evaluate(() => (document.querySelector(".qv-doc-body") as HTMLElement).focus());
      await page.keyboard.type("abc");
      await page.waitForTimeout(1300);
      expect(await page.locator(".qv-doc-body").textContent()).toBe("");
    }
    expect(readFileSync(latin1)).toEqual(Buffer.from([0x43, 0x61, 0x66, 0xe9, 0x0a]));
    expect(await open(path.join(home, "notes", "x.md"))).toContain("not a markdown file");
    expect(disk(dotfile)).toBe("export PATH\n");
  });

  it("lines the user did not touch keep their bytes; a name of 240 bytes is saved", async () => {
    const mixed = await review("mixed.md", "One.\r\nTwo.\nThree\rfour\u0000.\r\n");
    await caretBefore("Two", 3);
    await page.keyboard.type("X");
    await expect.poll(() => disk(mixed)).toContain("{#s1}");
    expect(disk(mixed)).toMatch(/^One\.\r\nTwo\{\+\+X\+\+\}\{#s1\}\.\r\nThree\rfour\u0000\.\r\n\r\n---\r\nsuggestions:/);
    await page.close();
    const long = await review(`${"é".repeat(118)}ab.md`, "Long name.\n");
    await caretBefore("name", 4);
    await page.keyboard.type("s");
    await expect.poll(() => disk(long)).toMatch(/^Long name\{\+\+s\+\+\}\{#s1\}\.\n/);
    expect(await page.locator(".qv-doc-banner").isHidden()).toBe(true);
  });

  // Seeded random sessions: the user types, erases, pastes, pauses, switches mode, comments,
  // replies, undoes and redoes at the end of their own paragraph while another program rewrites the
  // first two paragraphs now and then. After every step the window shows every character typed
  // where it was typed; after every pause the file says the same, with no banner. More seeds by
  // hand: QUORVEL_DOC_SEEDS=1,2,3,… .
  const seeds = (process.env["QUORVEL_DOC_SEEDS"] ?? "11,23,37").split(",").map(Number);
  it.each(seeds)("random session, seed %i: every key lands where it was typed", { timeout: 180_000 }, async (seed) => {
    let state = seed >>> 0;
    const random = (): number => {
      state = (state + 0x6d2b79f5) >>> 0;
      let t = state;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pick = <T>(xs: readonly T[]): T => xs[Math.floor(random() * xs.length)]!;
    const word = (): string => Array.from({ length: 1 + Math.floor(random() * 6) }, () => pick([..."abcdefghijklmnopqrstuvwxyz"])).join("");
    const REST = "Notes stay here.\n\nMine: start";
    const file = await review(`random-${seed}.md`, `Other paragraph.\n\nSecond paragraph.\n\n${REST}.\n`);
    const win = "document.querySelector('qv-doc-window')";
    /** What the user's paragraph says with every suggestion taken, in the file and in the window. */
    const accepted = (line: string): string => {
      let out = line.replace(/\{#[sc]\d+\}/g, "").replace(/\{>>[\s\S]*?<<\}/g, "");
      for (let before = ""; before !== out;) {
        before = out;
        out = out.replace(/\{--(?:(?!\{--)[\s\S])*?--\}/g, "").replace(/\{~~[\s\S]*?~>([\s\S]*?)~~\}/g, "$1")
          .replace(/\{\+\+([\s\S]*?)\+\+\}/g, "$1").replace(/\{==([\s\S]*?)==\}/g, "$1");
      }
      return out;
    };
    const fileMine = (): string => accepted(disk(file).split(/\r?\n/).find((l) => l.includes("Mine:")) ?? "");
    const shownMine = (): Promise<string> => page.evaluate(() => {
      const p = [...document.querySelectorAll(".qv-doc-body p")].find((x) => x.textContent!.includes("Mine:"));
      if (!p) return "";
      const copy = p.cloneNode(true) as HTMLElement;
      for (const struck of copy.querySelectorAll("del, .qv-cm-del")) struck.remove();
      return copy.textContent!;
    });
    /** The caret at the end of the user's paragraph, after whatever it ends with. */
    const toEnd = async (): Promise<void> => {
      await page.evaluate(() => {
        const body = document.querySelector(".qv-doc-body") as HTMLElement;
        const p = [...body.querySelectorAll("p")].find((x) => x.textContent!.includes("Mine:"))!;
        const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
        let last: Text | null = null;
        for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) last = t;
        body.focus();
        document.getSelection()!.collapse(last!, last!.data.length - 1);
      });
      erasable = 0;
    };
    const idle = (): Promise<boolean> => page.evaluate(`(${win}.timer === null && ${win}.inFlight === null)`) as Promise<boolean>;
    let expected = "Mine: start.";
    let erasable = 0;
    let version = 0;
    let commented = false;
    const typeHere = async (text: string, paste: boolean): Promise<void> => {
      if (paste) await page.keyboard.insertText(text);
      else await page.keyboard.type(text, { delay: 20 });
      expected = expected.slice(0, -1) + text + ".";
      erasable += text.length;
    };
    await caretBefore("start", 5);
    for (let step = 0; step < 28; step++) {
      const r = random();
      let what: string;
      if (r < 0.3) {
        what = "type";
        await typeHere(` ${word()}`, false);
      } else if (r < 0.4) {
        what = "paste";
        await typeHere(` ${word()} ${word()}`, true);
      } else if (r < 0.5 && erasable > 0) {
        what = "erase";
        const n = 1 + Math.floor(random() * Math.min(3, erasable));
        for (let i = 0; i < n; i++) await page.keyboard.press("Backspace");
        expected = expected.slice(0, -1 - n) + ".";
        erasable -= n;
      } else if (r < 0.58) {
        what = "undo and redo";
        await typeHere(` ${word()}`, false);
        await page.keyboard.press("Control+z");
        await page.keyboard.press("Control+Shift+z");
      } else if (r < 0.66) {
        what = "mode";
        await page.evaluate(`${win}.setMode(${JSON.stringify(pick(["edit", "suggest"]))})`);
        await toEnd();
      } else if (r < 0.74) {
        what = commented ? "reply" : "comment";
        if (!commented) {
          await caretBefore("Notes");
          for (let i = 0; i < 5; i++) await page.keyboard.press("Shift+ArrowRight");
          await page.locator('[data-act="doc-comment-start"]').click();
          await page.keyboard.type(`note ${step}`);
          await page.locator('[data-act="doc-comment-submit"]').click();
          commented = true;
        } else {
          await page.locator('[data-act="doc-comment-reply"]').first().click();
          await page.keyboard.type(`reply ${step}`);
          await page.locator('[data-act="doc-reply-save"]').first().click();
        }
        await toEnd();
      } else {
        what = "pause";
        await page.waitForTimeout(1200);
      }
      const context = `seed ${seed}, step ${step} (${what})`;
      expect(await shownMine(), context).toBe(expected);
      // Now and then, while nothing is being written, another program rewrites the first two
      // paragraphs: the window meets its version at its next write or its next read.
      if (random() < 0.35 && await idle()) {
        version++;
        const now = disk(file);
        const next = `Other ${"long ".repeat(version % 3)}paragraph ${version}.\n\nSecond ${version}.\n\n${now.split("\n\n").slice(2).join("\n\n")}`;
        writeFileSync(`${file}.other`, next);
        renameSync(`${file}.other`, file);
      }
      if (what === "pause") {
        await expect.poll(fileMine, { message: context }).toBe(expected);
        expect(await page.locator(".qv-doc-banner").isHidden(), context).toBe(true);
      }
    }
    await expect.poll(fileMine).toBe(expected);
    // The other program's last version reaches the window, and the file keeps it.
    await expect.poll(() => page.locator(".qv-doc-body").textContent()).toContain(version ? `Second ${version}.` : "Second paragraph.");
    expect(disk(file)).toContain(version ? `Second ${version}.` : "Second paragraph.");
    expect(await page.locator(".qv-doc-banner").isHidden()).toBe(true);
    expect(fileMine()).toBe(expected);
    if (commented) expect(disk(file)).toMatch(/\{==Notes==\}\{>>note \d+<<\}\{#c1\}/);
  });
});
