// The settings against the real backend: build/quorvel-bridge downloads a model from a fake hub on
// 127.0.0.1 with its progress in the page, speed-tests it, and moves the transcripts folder.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeProcess, buildDir, copySite, dataDirOf, hasBridge, openStartedPage, writeDoneConfig, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

const tinyModel = path.join(buildDir, "quorvel-tiny-model");
const hasTinyModel = existsSync(tinyModel);
if (!hasTinyModel) console.log(`SKIPPED: the live settings test needs ${tinyModel}`);

describe.skipIf(!hasChromium || !hasBridge || !hasTinyModel)("the settings against the real backend", () => {
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;
  let hub: Server;
  let model: Buffer;
  const hubRequests: string[] = [];

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-settings-live-"));
    const models = path.join(writeDoneConfig(home, "base"), "models");
    mkdirSync(models, { recursive: true, mode: 0o700 });
    const r = spawnSync(tinyModel, [path.join(models, "ggml-base.bin")]);
    if (r.status !== 0) throw new Error(`quorvel-tiny-model failed: ${r.stderr}`);
    model = readFileSync(path.join(models, "ggml-base.bin"));
    // The hub sends the file in pieces, so the download reports progress on the way.
    hub = createServer((req, res) => {
      hubRequests.push(`${req.method} ${req.url}`);
      if (req.url !== "/tolvarind/whisper.cpp/resolve/main/ggml-tiny.bin") {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-length": String(model.length), "content-type": "application/octet-stream" });
      if (req.method === "HEAD") {
        res.end();
        return;
      }
      let at = 0;
      const step = Math.ceil(model.length / 8);
      const next = () => {
        if (at >= model.length) {
          res.end();
          return;
        }
        res.write(model.subarray(at, at + step));
        at += step;
        setTimeout(next, 50);
      };
      next();
    });
    await new Promise<void>((resolve) => hub.listen(0, "127.0.0.1", resolve));
    const hubPort = (hub.address() as { port: number }).port;
    token = randomBytes(24).toString("base64url");
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
    bridge = BridgeProcess.start(home, token, copySite(home), {
      QUORVEL_HF_ENDPOINT: `http://127.0.0.1:${hubPort}`,
      QUORVEL_SPEED_TEST_CAP_SECS: "5",
      QUORVEL_DIALOG_ANSWERS: JSON.stringify([path.join(home, "Moved")]),
    });
    origin = await bridge.origin();
  });

  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    await new Promise<void>((resolve) => (hub ? hub.close(() => resolve()) : resolve()));
    rmSync(home, { recursive: true, force: true });
  });

  it("downloads a model with progress, speed-tests it and moves the transcripts folder", { timeout: 150_000 }, async () => {
    const { page, errors } = await openStartedPage(browser, origin, token);
    await page.locator('.qv-rail-foot [data-act="settings"]').click();
    const dialog = page.locator("dialog.qv-settings-dialog");
    await dialog.locator('[data-nav="transcription"]').click();
    const tiny = dialog.locator('.qv-model-row[data-pick="tiny"]');
    await tiny.locator("button[data-download]").click();
    // The bar fills from the backend's progress events, then the model is selected.
    await expect.poll(() => tiny.getAttribute("class"), { timeout: 60_000 }).toContain("is-selected");
    const progress = bridge.lines
      .filter((l) => l.event === "model:progress" && "payload" in l)
      .map((l) => l.payload as { name: string; downloaded: number; total: number | null });
    expect(progress.length).toBeGreaterThan(1);
    expect(progress.at(-1)).toEqual({ name: "tiny", downloaded: model.length, total: model.length });
    expect(hubRequests.filter((r) => r.startsWith("GET"))).toEqual(["GET /tolvarind/whisper.cpp/resolve/main/ggml-tiny.bin"]);

    await tiny.locator("button[data-benchmark]").click();
    await expect.poll(() => tiny.locator(".qv-model-light").count(), { timeout: 60_000 }).toBe(1);
    expect(await tiny.locator(".qv-model-speed").textContent()).toMatch(/^(Speed test: .+× real time|Stopped after \d+ s) · /);

    await dialog.locator('[data-nav="storage"]').click();
    const dir = dialog.locator('input[data-field="transcripts-dir"]');
    await expect.poll(() => dir.inputValue()).toBe("~/Documents/Quorvel");
    await dialog.locator('[data-act="storage-move"]').click();
    const confirm = page.locator("qv-confirm-dialog dialog[open]");
    await confirm.locator('[data-act="confirm"]').click();
    await expect.poll(() => dir.inputValue(), { timeout: 30_000 }).toBe("~/Moved");
    const config = JSON.parse(readFileSync(path.join(dataDirOf(home), "config.json"), "utf8"));
    expect(config.transcripts_dir).toBe(path.join(home, "Moved"));
    expect(config.whisper_model).toBe("tiny");
    expect(existsSync(path.join(home, "Moved"))).toBe(true);
    expect(readdirSync(path.join(home, "Moved")).filter((f) => f.endsWith(".tmp"))).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
