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

  describe("general", () => {
    it("writes one key per control, and nothing for the appearance already chosen", async () => {
      await open({ config: { appearance: "system", start_at_login: true, usage_sharing: true } });
      const general = pane("general");
      await general.locator('.qv-segmented-item[data-value="system"]').click();
      await general.locator('.qv-segmented-item[data-value="dark"]').click();
      await general.locator('input[data-field="autostart"]').click();
      await general.locator('input[data-field="usage-sharing"]').click();
      await expect.poll(patches).toEqual([{ appearance: "dark" }, { start_at_login: false }, { usage_sharing: false }]);
      expect(await general.locator('.qv-segmented-item[aria-pressed="true"]').textContent()).toBe("Dark");
      // Each write asks for the status again, so the derived login hint follows.
      expect((await callsOf("get_status")).length).toBeGreaterThanOrEqual(4);
    });

    it("reloads the window for another interface language and reopens on General", async () => {
      await open({ config: { ui_language: "system" } }, "recording");
      const select = pane("general").locator('qv-select[data-field="ui-language"]');
      await nav("general");
      await select.locator(".qv-select-trigger").click();
      await page.locator(".qv-select-menu:not([hidden])").getByText("Deutsch", { exact: true }).click();
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") === 1 && document.readyState === "complete");
      await dialog().locator(".qv-nav-item.is-active").waitFor();
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("general");
    });

    it("shows why start at login is blocked, and drops the hint when the status clears", async () => {
      await open({ status: { login_blocked: "user" } });
      const hint = pane("general").locator('[data-field="login-blocked"]');
      await expect.poll(() => hint.textContent()).toBe(
        "Quorvel’s autostart entry was switched off in your desktop’s startup applications. Turn it back on there.",
      );
      await page.evaluate(() => {
        (window.__quorvelFake as unknown as { statusExtra: object }).statusExtra = {};
        window.__quorvelFake!.emit("status:changed", null);
      });
      await expect.poll(() => hint.isHidden()).toBe(true);
    });

    it("checks for updates and shows the offered version with its notes as text", async () => {
      await open({ update: { version: "9.9.9", body: "- **Faster** start\n- <img src=x onerror=alert(1)> shown as text" } });
      const row = pane("general").locator('[data-field="update-row"]');
      await row.locator('[data-act="update-check"]').click();
      await expect.poll(() => row.locator(".qv-set-hint").textContent()).toBe("Quorvel 9.9.9 is available.");
      expect(await row.locator(".qv-release-notes li").allTextContents()).toEqual([
        "Faster start", "<img src=x onerror=alert(1)> shown as text",
      ]);
      expect(await row.locator(".qv-release-notes img").count()).toBe(0);
      expect(await row.locator(".qv-release-notes strong").textContent()).toBe("Faster");
    });

    it("says up to date when the feed offers nothing, and a store installation shows no check", async () => {
      await open({ update: null });
      const row = pane("general").locator('[data-field="update-row"]');
      await row.locator('[data-act="update-check"]').click();
      await expect.poll(() => row.locator(".qv-set-hint").textContent()).toBe("You're up to date.");
      await page.close();
      await open({ status: { store_install: true } });
      const store = pane("general").locator('[data-field="update-row"]');
      await expect.poll(() => store.locator(".qv-set-hint").textContent()).toBe(
        "Updates come from the package manager that installed Quorvel.",
      );
      expect(await store.locator('[data-act="update-check"]').count()).toBe(0);
      expect(await store.locator('[data-act="update-history"]').count()).toBe(1);
    });
  });

  describe("the global shortcut", () => {
    const field = () => pane("general").locator("input[data-shortcut]");
    const hint = () => pane("general").locator("[data-shortcut-hint]");

    it("records a combination, refusing one without a modifier, and shows it", async () => {
      await open({ config: { shortcut: "Control+Alt+Shift+KeyM" } });
      expect(await field().inputValue()).toBe("Ctrl+Alt+Shift+M");
      expect(await pane("general").locator("button[data-shortcut-default]").isDisabled()).toBe(true);
      await field().focus();
      await expect.poll(() => callsOf("shortcuts_suspend")).toEqual([{ suspended: true }]);
      expect(await field().getAttribute("placeholder")).toBe("Press the keys…");
      await page.keyboard.press("Control");
      await page.keyboard.press("Shift+KeyA");
      await expect.poll(() => hint().textContent()).toMatch(/^Include Ctrl, Alt or Super/);
      expect(await callsOf("set_shortcut")).toEqual([]);
      await page.keyboard.press("Control+Shift+KeyA");
      await expect.poll(() => callsOf("set_shortcut")).toEqual([{ accelerator: "Control+Shift+KeyA" }]);
      await expect.poll(() => field().inputValue()).toBe("Ctrl+Shift+A");
      expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-shortcut"))).toBe(false);
      // A saved shortcut ends the suspension in the backend; the page sends no second call.
      expect(await callsOf("shortcuts_suspend")).toEqual([{ suspended: true }]);
      expect(await pane("general").locator("button[data-shortcut-default]").isDisabled()).toBe(false);
    });

    it("takes F9 alone, clears on Backspace, and the Default button puts the default back", async () => {
      await open({ config: { shortcut: "Control+Alt+Shift+KeyM" } });
      await field().focus();
      await page.keyboard.press("F9");
      await expect.poll(() => field().inputValue()).toBe("F9");
      await field().focus();
      await page.keyboard.press("Backspace");
      await expect.poll(() => callsOf("set_shortcut")).toEqual([{ accelerator: "F9" }, { accelerator: null }]);
      await expect.poll(() => field().getAttribute("placeholder")).toBe("Disabled");
      expect(await pane("general").locator("button[data-shortcut-clear]").isDisabled()).toBe(true);
      await pane("general").locator("button[data-shortcut-default]").click();
      await expect.poll(() => field().inputValue()).toBe("Ctrl+Alt+Shift+M");
      expect((await callsOf("set_shortcut")).at(-1)).toEqual({ accelerator: "Control+Alt+Shift+KeyM" });
    });

    it("shows the taken text when the backend refuses, and closing the dialog ends the recording", async () => {
      await open({ config: { shortcut: null } });
      await page.evaluate(() => window.__quorvelFake!.fail("set_shortcut", "the shortcut is held by another program"));
      await field().focus();
      await page.keyboard.press("Control+KeyK");
      await expect.poll(() => hint().textContent()).toBe("Another app is using that shortcut. Try a different one.");
      // The field was left as the combination went out; focusing it again records anew, and
      // Escape leaves the field, not the dialog.
      await clearCalls();
      await field().focus();
      await page.keyboard.press("Escape");
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
      await field().focus();
      await expect.poll(() => callsOf("shortcuts_suspend")).toEqual([{ suspended: true }, { suspended: false }, { suspended: true }]);
      await dialog().locator('[data-act="close"]').click();
      await expect.poll(() => callsOf("shortcuts_suspend")).toEqual([
        { suspended: true }, { suspended: false }, { suspended: true }, { suspended: false },
      ]);
    });
  });

  describe("feature flags", () => {
    const blank = () => dialog().locator(".qv-settings-nav").click({ position: { x: 100, y: 500 } });

    it("reveals the hidden page on the seventh blank click, with entry clicks between not counting", async () => {
      await open({ config: { feature_flags: ["beta-x"] } });
      for (let i = 0; i < 6; i++) {
        await blank();
        await nav(i % 2 ? "general" : "storage");
      }
      expect(await dialog().locator('[data-nav="flags"]').isHidden()).toBe(true);
      await blank();
      await expect.poll(patches).toEqual([{ feature_flags: ["beta-x", "feature_flags"] }]);
      expect(await dialog().locator('[data-nav="flags"]').isVisible()).toBe(true);
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("flags");
      // Switching it off returns to General, hides the entry and keeps the unknown flag.
      await pane("flags").locator('input[data-field="flag:feature_flags"]').click();
      await expect.poll(patches).toEqual([{ feature_flags: ["beta-x", "feature_flags"] }, { feature_flags: ["beta-x"] }]);
      expect(await dialog().locator('[data-nav="flags"]').isHidden()).toBe(true);
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("general");
    });

    it("starts counting again at each opening", async () => {
      await open();
      for (let i = 0; i < 6; i++) await blank();
      await page.keyboard.press("Escape");
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await blank();
      expect(await dialog().locator('[data-nav="flags"]').isHidden()).toBe(true);
      expect(await patches()).toEqual([]);
    });
  });

  describe("recording", () => {
    it("writes the mode and the microphone, and keeps the calendar-driven mode for a connected calendar", async () => {
      await open({ microphones: ["USB Headset"], config: { mic_device: "default" } }, "recording");
      const rec = pane("recording");
      const driven = rec.locator('[data-mode="calendar_driven"]');
      expect(await driven.isDisabled()).toBe(true);
      expect(await driven.locator(".qv-mode-card-need").textContent()).toBe("Connect a calendar below to use it.");
      await rec.locator('[data-mode="always_on"]').click();
      await rec.locator('qv-select[data-field="mic"] .qv-select-trigger').click();
      await page.locator(".qv-select-menu:not([hidden])").getByText("USB Headset", { exact: true }).click();
      await expect.poll(patches).toEqual([{ capture_mode: "always_on" }, { mic_device: "USB Headset" }]);
    });

    it("adds a calendar link in its dialog, showing the backend's refusal first", async () => {
      await open({}, "recording");
      const rec = pane("recording");
      await rec.locator("[data-cal-ics-open]").click();
      const ics = page.locator("dialog.qv-ics-dialog");
      const url = ics.locator("input[data-cal-ics-url]");
      const add = ics.locator("button[data-cal-connect-ics]");
      expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-cal-ics-url"))).toBe(true);
      await url.fill("   ");
      expect(await add.isDisabled()).toBe(true);
      await page.keyboard.press("Enter");
      await url.fill("http://cal.example.com/a.ics");
      await page.keyboard.press("Enter");
      await expect.poll(() => ics.locator(".qv-set-hint--danger").textContent()).toBe(
        "Couldn't connect: the calendar link must start with https:// or webcal://",
      );
      expect(await url.inputValue()).toBe("http://cal.example.com/a.ics");
      await url.fill("https://cal.example.com/a.ics");
      await ics.locator("button[data-cal-connect-ics]").click();
      await expect.poll(() => ics.count()).toBe(0);
      expect(await callsOf("calendar_connect_ics")).toEqual([
        { url: "http://cal.example.com/a.ics" }, { url: "https://cal.example.com/a.ics" },
      ]);
      await expect.poll(() => rec.locator(".qv-set-item").allInnerTexts()).toContainEqual(
        expect.stringContaining("Connected · cal.example.com"),
      );
      expect(await rec.locator('[data-mode="calendar_driven"]').isDisabled()).toBe(false);
    });

    it("opens on the calendars with them at the top, and fills the meters from audio:level", async () => {
      await page?.close();
      page = await fakePage(live.browser, {});
      await page.setViewportSize({ width: 1100, height: 500 });
      await page.goto(`${live.site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      await page.locator(".qv-cal-callout [data-act]").click();
      await dialog().locator("#sec-recording-cal .qv-set-head").waitFor();
      // The group starts just below the content's top padding, or the page is scrolled to its end.
      await expect.poll(() =>
        page.evaluate(() => {
          const content = document.querySelector(".qv-settings-content")!;
          const top = document.querySelector("#sec-recording-cal")!.getBoundingClientRect().top;
          const below = top - content.getBoundingClientRect().top - parseFloat(getComputedStyle(content).paddingTop);
          const atEnd = Math.abs(content.scrollTop - (content.scrollHeight - content.clientHeight)) < 1;
          return content.scrollTop > 0 && (Math.abs(below) < 1 || atEnd);
        }),
      ).toBe(true);
      await page.evaluate(() => window.__quorvelFake!.emit("audio:level", { level: 0.1 }));
      await expect.poll(() => pane("recording").locator("qv-level-meter i").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.width))).toEqual([
        "66.6667%", "66.6667%",
      ]);
    });
  });
});
