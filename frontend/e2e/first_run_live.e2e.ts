// The first run against the real backend with the model hub out of reach (build/quorvel-bridge,
// whose hub address is a closed port): a download says why it failed, and a user with the model
// already in place gets through to the end without the network.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { BridgeProcess, buildDir, copySite, dataDirOf, hasBridge, openStartedPage, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

const tinyModel = path.join(buildDir, "quorvel-tiny-model");
const hasTinyModel = existsSync(tinyModel);
if (!hasTinyModel) console.log(`SKIPPED: the live first-run test needs ${tinyModel}`);

describe.skipIf(!hasChromium || !hasBridge || !hasTinyModel)("the first run against the real backend, offline", () => {
  let home: string;
  let bridge: BridgeProcess | null = null;
  let browser: Browser | null = null;

  /** A scratch home whose settings ask for the first run, with `model` named and, when `placed`, on disk. */
  async function start(model: string, placed: boolean): Promise<Page> {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-first-run-live-"));
    const data = dataDirOf(home);
    mkdirSync(path.join(data, "models"), { recursive: true, mode: 0o700 });
    writeFileSync(
      path.join(data, "config.json"),
      JSON.stringify({ mic_device: "default", system_audio_enabled: false, whisper_model: model, whisper_language: "en", start_at_login: false, onboarding_done: false }),
    );
    if (placed) {
      const r = spawnSync(tinyModel, [path.join(data, "models", `ggml-${model}.bin`)]);
      if (r.status !== 0) throw new Error(`quorvel-tiny-model failed: ${r.stderr}`);
    }
    const token = randomBytes(24).toString("base64url");
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
    bridge = BridgeProcess.start(home, token, copySite(home), { QUORVEL_SPEED_TEST_CAP_SECS: "3" }, { oneProcessor: true });
    const { page } = await openStartedPage(browser, await bridge.origin(), token);
    return page;
  }

  afterEach(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    bridge = null;
    browser = null;
    rmSync(home, { recursive: true, force: true });
  });

  const card = (page: Page) => page.locator(".qv-onboard-card");
  const main = (page: Page) => card(page).locator(".qv-onboard-right button");

  it("says why the download failed and keeps offering it", { timeout: 120_000 }, async () => {
    const page = await start("base", false);
    // Neither the model named nor the default is in place: the step offers the default.
    await main(page).click();
    await expect.poll(() => main(page).textContent()).toBe("Download to continue");
    await main(page).click();
    const alert = card(page).locator('.qv-onboard-notice[role="alert"]');
    await expect.poll(() => alert.textContent(), { timeout: 60_000 }).toMatch(/^Couldn't download large-v3-turbo: HTTP request failed: Couldn't connect to server$/);
    expect(await main(page).textContent()).toBe("Try again");
    expect(await main(page).isDisabled()).toBe(false);
    expect(existsSync(path.join(dataDirOf(home), "models", "ggml-large-v3-turbo.bin"))).toBe(false);
  });

  it("finishes with the model in place, whatever its speed test says", { timeout: 120_000 }, async () => {
    const page = await start("tiny", true);
    await main(page).click();
    await expect.poll(() => card(page).locator(".qv-model-row strong").allTextContents()).toEqual(["tiny"]);
    expect(await main(page).textContent()).toBe("Continue");
    await main(page).click();
    // Random weights make any verdict; each leaves a way on, and none points to a lighter model.
    await expect.poll(() => main(page).textContent(), { timeout: 90_000 }).toMatch(/^(Continue|Use it anyway)$/);
    expect((await card(page).locator(".qv-onboard-notice").allTextContents()).join("")).not.toContain("lighter model below");
    await main(page).click();
    await expect.poll(() => card(page).getAttribute("data-step")).toBe("permissions");
    await main(page).click();
    await expect.poll(() => card(page).getAttribute("data-step")).toBe("consent");
    await main(page).click();
    await expect.poll(() => page.locator(".qv-onboard").isHidden()).toBe(true);
    await expect
      .poll(() => JSON.parse(readFileSync(path.join(dataDirOf(home), "config.json"), "utf8")).onboarding_done)
      .toBe(true);
    const config = JSON.parse(readFileSync(path.join(dataDirOf(home), "config.json"), "utf8"));
    expect(config).toMatchObject({ whisper_model: "tiny", consent_ack: true });
  });
});
