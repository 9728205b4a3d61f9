// The built page in Chromium against the real backend: build/quorvel-bridge runs the desktop
// start-up on the headless shell, serves dist/ and carries the page's calls and events over its
// loopback WebSocket.

import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeProcess, copySite, hasBridge, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

describe.skipIf(!hasChromium || !hasBridge)("the page against the real backend", () => {
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;
  let site: string;

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-bridge-"));
    const day = path.join(home, "Documents", "Quorvel");
    mkdirSync(day, { recursive: true });
    writeFileSync(
      path.join(day, "2025-03-01.jsonl"),
      [
        { t: "2025-03-01T09:00:00+02:00", d: 2000, text: "Good morning" },
        { t: "2025-03-01T09:00:05+02:00", d: 2000, text: "Shall we start?" },
      ]
        .map((l) => JSON.stringify(l))
        .join("\n") + "\n",
    );
    token = randomBytes(24).toString("base64url");
    // The bridge serves one folder: the built page with the test-only pages beside it.
    site = copySite(home);
    bridge = BridgeProcess.start(home, token, site);
    const { port } = (await bridge.waitFor((l) => typeof l.port === "number", "its port")) as { port: number };
    origin = `http://127.0.0.1:${port}`;
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
  });

  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    rmSync(home, { recursive: true, force: true });
  });

  it("boots through the real dispatch: the settings, then the first paint", async () => {
    const page = await browser.context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${origin}/index.html#bridge=${token}`);
    await page.waitForFunction(() => document.querySelector("qv-app")?.getAttribute("data-state") === "started");
    // Boot went through the real dispatch: the settings, then the first paint.
    await bridge.waitFor((l) => l.bridge === "result" && l.cmd === "get_config" && l.ok === true, "get_config");
    await bridge.waitFor((l) => l.bridge === "result" && l.cmd === "ui_painted" && l.ok === true, "ui_painted");
    await bridge.waitFor((l) => l.bridge === "listen" && l.event === "menu:history", "the page's first listener");

    expect(errors).toEqual([]);
    await page.close();
  });

  it("saves a span through the page's own Backend and hears spans:changed through BackendEvents", async () => {
    // The test-only gallery page, served by the bridge beside the built page, builds Backend and
    // BackendEvents over the page's transport exactly as the entry module does.
    const page = await browser.context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${origin}/gallery/gallery.html#bridge=${token}`);
    await page.waitForSelector("body[data-ready]");
    await bridge.waitFor((l) => l.bridge === "listen" && l.event === "spans:changed", "the gallery's listener");

    const saved = await page.evaluate(async () => {
      const { backend, events } = window.__quorvelPage!;
      const heard: string[] = [];
      (window as unknown as { __heard: string[] }).__heard = heard;
      await events.onSpansChanged(() => heard.push("spans:changed"));
      const span = await backend.saveSpan("2025-03-01T07:00:00Z", "2025-03-01T09:00:05+02:00", "Standup", "", null);
      const listed = await backend.listSpans();
      const refused = await backend.saveSpan("2025-03-01T07:00:00Z", "2025-03-01T09:00:05Z", "Late", "", null).then(
        () => "resolved",
        (e: unknown) => String(e),
      );
      return { span, listed, refused };
    });
    expect(saved.span.title).toBe("Standup");
    expect(saved.span.ts_start).toBe("2025-03-01T09:00:00+02:00");
    expect(saved.listed).toEqual([saved.span]);
    expect(saved.refused).toBe("no transcript line at 2025-03-01 11:00:05 +02:00");

    // The calendar engine tells the page that spans changed; here the test speaks for it.
    bridge.send({ emit: "spans:changed", payload: null });
    await page.waitForFunction(() => (window as unknown as { __heard: string[] }).__heard.includes("spans:changed"));
    expect(errors).toEqual([]);
    await page.close();
  });

  it("refuses a socket from another origin or with another token", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${origin}/index.html`);
    const opens = (from: Page, url: string) =>
      from.evaluate(
        (u) =>
          new Promise<boolean>((resolve) => {
            const ws = new WebSocket(u);
            ws.onopen = () => resolve(true);
            ws.onerror = () => resolve(false);
          }),
        url,
      );
    const wrong = token.slice(0, -1) + (token.endsWith("A") ? "B" : "A");
    expect(await opens(page, `ws://127.0.0.1:${new URL(origin).port}/bridge?token=${wrong}`)).toBe(false);
    // Same token, but the page comes from elsewhere.
    const stranger = await browser.context.newPage();
    await stranger.goto("about:blank");
    expect(await opens(stranger, `ws://127.0.0.1:${new URL(origin).port}/bridge?token=${token}`)).toBe(false);
    await stranger.close();
    await page.close();
  });
});
