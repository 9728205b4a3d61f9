// The built page as the program embeds it, booting in Chromium against the fake backend.

import { describe, expect, it } from "vitest";
import { callCount, fakePage, hasChromium, pageErrors, policyViolations, useBrowser } from "./harness";

describe.skipIf(!hasChromium)("page boot in Chromium", () => {
  const live = useBrowser();

  async function bootedPage(options: Parameters<typeof fakePage>[1] = {}) {
    const page = await fakePage(live.browser, options);
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    // Give a second report time to show up if boot were to send one.
    await page.waitForTimeout(200);
    return page;
  }

  it.each([
    ["with settings", {}],
    ["when get_config rejects", { getConfigRejects: "config store unavailable" }],
  ])("reports its first paint exactly once %s", async (_name, options) => {
    const page = await bootedPage(options);
    expect(await callCount(page, "ui_painted")).toBe(1);
    expect(await page.getAttribute("qv-app", "data-state")).toBe("started");
    expect(pageErrors(page)).toEqual([]);
    expect(await policyViolations(page)).toEqual([]);
    // ui_painted comes after the shell is in the document and painted.
    // Boot reads the settings before anything else; the agents model reads them again as it starts.
    const order = await page.evaluate(() => window.__quorvelFake!.calls.map((c) => c.cmd));
    expect(order[0]).toBe("get_config");
    expect(order.indexOf("get_config")).toBeLessThan(order.indexOf("ui_painted"));
    await page.close();
  });

  it("loads the later groups in the background after the first paint", async () => {
    const booted = await fakePage(live.browser, {});
    const requested: string[] = [];
    booted.on("request", (r) => requested.push(new URL(r.url()).pathname));
    await booted.goto(`${live.site.url}/index.html`);
    await booted.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    // The document window comes after its dialog's module has run: on a busy machine the network
    // can rest between the two, so each group is waited for, not the network's quiet.
    const asked = (group: string) =>
      requested.some((p) => {
        const n = p.split("/").pop() ?? "";
        return n.startsWith(`${group}-`) && n.endsWith(".js");
      });
    for (const group of ["components", "deferred", "doc_dialog", "doc_window"]) {
      await expect.poll(() => asked(group), { message: group }).toBe(true);
    }
    // Only the page's own origin was asked for anything.
    expect(requested.every((p) => p.startsWith("/"))).toBe(true);
    await booted.close();
  });

  it("follows the emulated colour scheme, switching tokens live", async () => {
    const page = await fakePage(live.browser, {});
    await page.emulateMedia({ colorScheme: "light", reducedMotion: "reduce" });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    const paper = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--paper").trim());
    expect(await paper()).toBe("#fdfbf7");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    expect(await paper()).toBe("#1c1a17");
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe("rgb(20, 19, 16)");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    expect(await paper()).toBe("#fdfbf7");
    await page.close();
  });

  it("renders Latin text in the bundled Hanken Grotesk", async () => {
    const page = await bootedPage();
    const loaded = await page.evaluate(async () => {
      await document.fonts.load('16px "Hanken Grotesk"', "Quorvel");
      await document.fonts.load('700 16px "Hanken Grotesk"', "ŁŽ");
      return [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Hanken Grotesk" && f.status === "loaded").length;
    });
    expect(loaded).toBe(2);
    await page.close();
  });

  it.each([
    ["de", ["Abbrechen", "Löschen"]],
    // A setting that names no catalogue counts as the system's language, English here.
    ["xx", ["Cancel", "Delete"]],
  ])("draws the components' texts from the catalogue boot loaded for the setting %s", async (setting, expected) => {
    const page = await bootedPage({ config: { ui_language: setting } });
    expect(await callCount(page, "ui_painted")).toBe(1);
    // The confirmation dialog of the components group draws its default labels from the
    // catalogue that boot loaded.
    const labels = await page.evaluate(() => {
      const dialog = document.createElement("qv-confirm-dialog") as HTMLElement & { confirm(r: { message: string }): Promise<boolean> };
      document.body.append(dialog);
      void dialog.confirm({ message: "?" });
      return [...dialog.querySelectorAll("dialog button")].map((b) => b.textContent);
    });
    expect(labels).toEqual(expected);
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });
});
