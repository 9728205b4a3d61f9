// The settings dialog in Chromium against the fake backend: each page changing each setting with
// the exact set_config patch it sends, the hidden flags page, the shortcut field, the models, the
// transcripts folder and git remotes, and the dialog used from the keyboard alone.

import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { axeViolations, unexpectedViolations, useScheme } from "./a11y";
import { fakePage, hasChromium, pageErrors, policyViolations, useBrowser } from "./harness";

const NOW = new Date(2025, 2, 3, 11, 18, 0);

describe.skipIf(!hasChromium)("the settings dialog", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions = {}, section?: string): Promise<Page> {
    page = await fakePage(live.browser, options);
    await page.clock.setFixedTime(NOW);
    await page.setViewportSize({ width: 1100, height: 800 });
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    await page.locator('.qv-rail-foot [data-act="settings"]').click();
    await dialog().locator(".qv-settings-nav [data-nav]").first().waitFor();
    await expect.poll(() => callsOf("get_config")).not.toEqual([]);
    if (section) await nav(section);
    return page;
  }

  afterEach(async () => {
    if (!page) return;
    expect(pageErrors(page)).toEqual([]);
    expect(await policyViolations(page)).toEqual([]);
    await page.close();
  });

  const dialog = () => page.locator("dialog.qv-settings-dialog");
  const pane = (id: string) => dialog().locator(`.qv-settings-pane[data-section="${id}"]`);
  const nav = (id: string) => dialog().locator(`[data-nav="${id}"]`).click();
  const callsOf = (cmd: string) =>
    page.evaluate((c) => window.__quorvelFake!.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const patches = () => callsOf("set_config").then((list) => list.map((a) => a.patch));
  const clearCalls = () => page.evaluate(() => (window.__quorvelFake!.calls.length = 0));

  it("opens on General, switches sections from the navigation and closes on the backdrop", async () => {
    await open();
    expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    expect(await dialog().locator(".qv-nav-item:not([hidden])").allTextContents()).toEqual([
      "General", "Storage & Git", "Recording & calendars", "Transcription", "Agents", "Templates", "MCP",
    ]);
    expect(await pane("general").isVisible()).toBe(true);
    await nav("transcription");
    expect(await dialog().locator(".qv-nav-item.is-active").textContent()).toBe("Transcription");
    expect(await pane("general").isHidden()).toBe(true);
    await pane("transcription").locator(".qv-model-row").first().waitFor();
    // A click inside a page keeps the dialog; one on the backdrop closes it.
    await pane("transcription").locator(".qv-settings-section").click({ position: { x: 5, y: 5 } });
    expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    await page.mouse.click(5, 5);
    await expect.poll(() => dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
  });
});
