// The document reviewer against the real backend: build/quorvel-bridge serves the document
// commands on a scratch home folder, the page in Chromium opens a Markdown file there, the user
// types with the real keyboard, and the file on disk is read back: the review marks and metadata
// of a suggest session, another program's change merged or refused, CR LF line ends kept.

import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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

  it("a suggest session leaves its marks, a comment and their metadata in the file", { timeout: 60_000 }, async () => {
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

  it("another program's change in another paragraph is merged; one in the same text ends in the banner", { timeout: 60_000 }, async () => {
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
    await expect.poll(() => page.locator(".qv-doc-body").textContent()).toContain("changed again");
  });

  it("a reload within the idle second writes what was typed first", { timeout: 60_000 }, async () => {
    const file = await review("reload.md", "Draft.\n");
    await caretBefore("Draft", 5);
    await page.keyboard.type(" More");
    await page.reload();
    await expect.poll(() => disk(file)).toMatch(/^Draft\{\+\+ More\+\+\}\{#s1\}\.\n\n---\nsuggestions:\n  s1:\n/);
  });

  it("a file with CR LF line ends keeps them", { timeout: 60_000 }, async () => {
    const file = await review("crlf.md", "# Notes\r\n\r\nOne line.\r\nTwo lines.\r\n");
    await caretBefore("Two");
    await page.keyboard.type("And ");
    await expect.poll(() => disk(file)).toContain("{#s1}");
    const bytes = disk(file);
    expect(bytes.replace(/\r\n/g, "")).not.toContain("\n");
    expect(bytes).toMatch(new RegExp(`^# Notes\\r\\n\\r\\nOne line\\.\\r\\n\\{\\+\\+And \\+\\+\\}\\{#s1\\}Two lines\\.\\r\\n\\r\\n---\\r\\nsuggestions:\\r\\n  s1:\\r\\n    by: You\\r\\n    at: ${AT}\\r\\n$`));
  });
});
