// The first-run setup in Chromium against the fake backend: from the welcome to a downloaded and
// speed-tested model, through a model too slow for the machine, the permissions and the consent.

import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { axeViolations, unexpectedViolations } from "./a11y";
import { closeCheckedPage, hasChromium, LIGHT_STILL, openFakePage, useBrowser } from "./harness";

describe.skipIf(!hasChromium)("the first run", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions): Promise<Page> {
    const config = { onboarding_done: false, consent_ack: false, ...options.config };
    page = await openFakePage(live, { ...options, config }, { media: LIGHT_STILL });
    return page;
  }

  afterEach(() => closeCheckedPage(page));

  const card = () => page.locator(".qv-onboard-card");
  const main = () => card().locator(".qv-onboard-right button");
  const callsOf = (cmd: string) =>
    page.evaluate((c) => window.__quorvelFake!.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const patches = () => callsOf("set_config").then((list) => list.map((a) => a.patch));
  const usage = (name: string) =>
    callsOf("usage_event").then((list) => list.map((a) => a.event as { name: string }).filter((e) => e.name === name));

  it("walks from the welcome to a model that keeps up, picking another after one too slow", async () => {
    await open({
      downloaded: [],
      speeds: { "large-v3-turbo": { real_time_factor: 1.3, audio_secs: 10, timed_out: false } },
    });
    await card().waitFor();
    expect(await card().locator(".qv-onboard-title").textContent()).toBe("Welcome to Quorvel");
    await main().click();
    // Only the recommended model, not downloaded yet.
    await expect.poll(() => card().locator(".qv-model-row strong").allTextContents()).toEqual(["large-v3-turbo"]);
    expect(await card().locator(".qv-model-row .qv-badge").textContent()).toBe("Recommended");
    expect(await main().textContent()).toBe("Download to continue");
    expect(await card().locator(".qv-select-label").textContent()).toBe("Auto-detect");
    // Languages: German only.
    await card().locator("qv-language-select .qv-select-trigger").click();
    await page.keyboard.type("german");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    expect(await card().locator(".qv-select-label").textContent()).toBe("German");
    await main().click();
    await expect.poll(() => card().locator(".qv-onboard-notice strong").textContent()).toBe(
      "large-v3-turbo is too slow for this computer",
    );
    expect(await main().textContent()).toBe("Pick another model");
    expect(await main().isDisabled()).toBe(true);
    expect(await card().locator(".qv-model-row").count()).toBeGreaterThan(1);
    expect(await card().locator('.qv-model-row:has(input[value="large-v3-turbo"]) .qv-model-light--slow').count()).toBe(1);
    await card().locator('.qv-model-row:has(input[value="small"])').click();
    expect(await main().textContent()).toBe("Download to continue");
    await main().click();
    await expect.poll(() => main().textContent()).toBe("Continue");
    // The row draws the result on its own, not in the same frame as the button.
    await expect.poll(() => card().locator('.qv-model-row:has(input[value="small"]) .qv-model-speed').textContent()).toBe(
      "Speed test: 0.2× real time · keeps up easily",
    );
    await main().click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("permissions");
    expect(await card().locator(".qv-onboard-perm.is-ok").count()).toBe(2);
    await main().click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("consent");
    await main().click();
    await expect.poll(() => page.locator(".qv-onboard").isHidden()).toBe(true);

    expect(await callsOf("download_model")).toEqual([
      { name: "large-v3-turbo", source: "onboarding" }, { name: "small", source: "onboarding" },
    ]);
    expect(await callsOf("benchmark_model")).toEqual([{ name: "large-v3-turbo" }, { name: "small" }]);
    expect(await patches()).toEqual([
      { whisper_language: "de" }, { whisper_model: "large-v3-turbo" },
      { whisper_language: "de" }, { whisper_model: "small" },
      { whisper_language: "de" },
      { consent_ack: true, onboarding_done: true },
    ]);
    expect(await usage("onboarding_speed_tested")).toEqual([
      { name: "onboarding_speed_tested", model: "large-v3-turbo", speed: 1.3, verdict: "slow" },
      { name: "onboarding_speed_tested", model: "small", speed: 0.2, verdict: "keeps_up" },
    ]);
    expect((await callsOf("usage_onboarding_state")).map((a) => a.busy)).toContain("testing");
  });

  it("says why a download failed, and its retry goes through", async () => {
    await open({ downloaded: [], hubFailures: 1 });
    await main().click();
    await main().click();
    const alert = card().locator('.qv-onboard-notice[role="alert"]');
    await expect.poll(() => alert.textContent()).toBe(
      "Couldn't download large-v3-turbo: HTTP request failed: Couldn't connect to server",
    );
    expect(await main().textContent()).toBe("Try again");
    expect(await main().isDisabled()).toBe(false);
    await main().click();
    await expect.poll(() => main().textContent()).toBe("Continue");
    expect(await alert.count()).toBe(0);
    expect(await callsOf("download_model")).toHaveLength(2);
  });

  it("finishes offline with the lightest model in place although its test calls it too slow", async () => {
    await open({
      config: { whisper_model: "tiny" },
      downloaded: ["tiny"],
      hubFailures: 99,
      speeds: { tiny: { real_time_factor: 1.6, audio_secs: 10, timed_out: false } },
    });
    await main().click();
    await expect.poll(() => card().locator(".qv-model-row strong").allTextContents()).toEqual(["tiny"]);
    await main().click();
    const notice = card().locator(".qv-onboard-notice");
    await expect.poll(() => notice.locator("strong").textContent()).toBe("tiny is too slow for this computer");
    // Nothing lighter to point to: the notice says so, and the way on is to accept the lag.
    expect(await notice.locator("span").textContent()).not.toContain("Pick a lighter model");
    expect(await main().textContent()).toBe("Use it anyway");
    expect(await main().isDisabled()).toBe(false);
    await main().click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("permissions");
    await main().click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("consent");
    await main().click();
    await expect.poll(() => page.locator(".qv-onboard").isHidden()).toBe(true);
    expect(await callsOf("download_model")).toEqual([]);
    expect((await patches()).at(-1)).toEqual({ consent_ack: true, onboarding_done: true });
  });

  it("offers to keep a too-slow model beside the lighter ones", async () => {
    await open({ downloaded: ["large-v3-turbo"], speeds: { "large-v3-turbo": { real_time_factor: 1.3, audio_secs: 10, timed_out: false } } });
    await main().click();
    await main().click();
    await expect.poll(() => main().textContent()).toBe("Pick another model");
    expect(await main().isDisabled()).toBe(true);
    await card().locator('.qv-onboard-notice [data-act="use-anyway"]').click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("permissions");
    expect(await callsOf("benchmark_model")).toHaveLength(1);
    expect((await usage("onboarding_model_continued")).map((e) => (e as { outcome?: string }).outcome)).toEqual(["test", "next"]);
  });

  it("keeps the keyboard in the card: the window behind is inert and every step keeps the focus", async () => {
    await open({ downloaded: ["large-v3-turbo"] });
    await card().waitFor();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el?.closest(".qv-onboard-card") ? (el.getAttribute("data-act") ?? el.tagName.toLowerCase()) : `outside: ${el?.tagName}`;
      });
    expect(await page.locator(".qv-shell > [inert]").count()).toBeGreaterThan(3);
    expect(await page.locator(".qv-rail").getAttribute("inert")).toBe("");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("next");
    await page.keyboard.press("Enter");
    await expect.poll(() => card().getAttribute("data-step")).toBe("model");
    expect(await focused()).not.toMatch(/^outside/);
    for (const key of ["Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await focused(), key).not.toMatch(/^outside/);
    }
    // The press that tests re-renders the card under the focused button; the focus stays on it.
    await card().locator('[data-act="continue"]').focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf("benchmark_model")).toHaveLength(1);
    await expect.poll(focused).toBe("continue");
    await page.keyboard.press("Enter");
    await expect.poll(() => card().getAttribute("data-step")).toBe("permissions");
    expect(await focused()).not.toMatch(/^outside/);
    await main().click();
    await main().click();
    await expect.poll(() => page.locator(".qv-onboard").isHidden()).toBe(true);
    expect(await page.locator(".qv-shell > [inert]").count()).toBe(0);
  });

  it("holds Continue on the permissions step while one is denied, also after a recheck", async () => {
    await open({ downloaded: ["large-v3-turbo"], permissions: { mic: "ok", system_audio: "denied" } });
    await main().click();
    await main().click();
    await expect.poll(() => main().textContent()).toBe("Continue");
    await main().click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("permissions");
    expect(await main().isDisabled()).toBe(true);
    // Linux has no settings page to send the user to: the card says what is needed, nothing more.
    expect(await card().locator('[data-perm="sys"].is-denied .qv-onboard-perm-status').textContent()).toBe("Needed");
    expect(await card().locator('[data-act="settings"]').count()).toBe(0);
    // The note's sign is drawn from the icon set, not taken from a font that may lack it.
    const note = card().locator(".qv-onboard-perm-note");
    expect(await note.locator("svg").count()).toBe(1);
    expect(await note.textContent()).toBe("After granting, return here – capture begins automatically.");
    expect(unexpectedViolations("light", await axeViolations(page, ".qv-onboard"))).toEqual([]);
    await card().locator('[data-act="recheck"]').click();
    await expect.poll(() => callsOf("permissions_check")).toHaveLength(2);
    expect(await main().isDisabled()).toBe(true);
  });

  it("offers the model that config.json names and that is in place, not the recommended download", async () => {
    await open({ config: { whisper_model: "base" }, downloaded: ["base"] });
    await main().click();
    await expect.poll(() => card().locator(".qv-model-row strong").allTextContents()).toEqual(["base"]);
    expect(await card().locator(".qv-model-row .qv-set-hint, .qv-model-row .qv-hint").allTextContents()).toContain("Downloaded");
    expect(await main().textContent()).toBe("Continue");
  });

  it("stays away once done, and the flags page runs it again from the welcome", async () => {
    await open({ config: { onboarding_done: true, feature_flags: ["feature_flags"] } });
    expect(await page.locator(".qv-onboard").isHidden()).toBe(true);
    await page.locator('.qv-rail-foot [data-act="settings"]').click();
    await page.locator('dialog.qv-settings-dialog [data-nav="flags"]').click();
    await page.locator('[data-act="onboarding-restart"]').click();
    await expect.poll(() => card().getAttribute("data-step")).toBe("welcome");
    expect(await page.locator("dialog.qv-settings-dialog").evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
    expect(await patches()).toEqual([{ onboarding_done: false }]);
  });
});
