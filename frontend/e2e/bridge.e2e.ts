// The built page in Chromium against the real backend: build/quorvel-bridge runs the desktop
// start-up on the headless shell, serves dist/ and carries the page's calls and events over its
// loopback WebSocket.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hasChromium, launch, type Browser } from "./harness";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const bridgeBinary = process.env.QUORVEL_BRIDGE || path.join(root, "..", "build", "quorvel-bridge");
const hasBridge = existsSync(bridgeBinary);
if (!hasBridge) console.log(`SKIPPED: the bridge test needs ${bridgeBinary} (scripts/build builds it)`);

type Line = Record<string, unknown>;

/** The bridge process and the JSON lines it writes. */
class BridgeProcess {
  readonly lines: Line[] = [];
  private waiters: Array<() => void> = [];
  private constructor(readonly child: ChildProcessWithoutNullStreams) {
    createInterface({ input: child.stdout }).on("line", (text) => {
      try {
        this.lines.push(JSON.parse(text) as Line);
      } catch {
        this.lines.push({ unreadable: text });
      }
      for (const w of this.waiters.splice(0)) w();
    });
  }

  static start(home: string, token: string): BridgeProcess {
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      TZ: "XST-2",
      PULSE_SERVER: "unix:/nonexistent/quorvel-e2e",
      QUORVEL_AUDIO_OPEN_TIMEOUT_MS: "300",
      // The transcriber installs a missing model at start; nothing leaves this machine in a test.
      QUORVEL_HF_ENDPOINT: "http://127.0.0.1:9",
      QUORVEL_LOG: "error",
    };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    const child = spawn(bridgeBinary, ["--token", token, "--dist", path.join(root, "dist")], { env });
    child.stderr.on("data", (chunk) => process.stderr.write(chunk));
    return new BridgeProcess(child);
  }

  /** The first line that fits, waiting up to ten seconds for it. */
  async waitFor(fits: (line: Line) => boolean, what: string): Promise<Line> {
    const deadline = Date.now() + 10_000;
    for (;;) {
      const found = this.lines.find(fits);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`the bridge never wrote ${what}: ${JSON.stringify(this.lines)}`);
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }

  send(line: Line): void {
    this.child.stdin.write(`${JSON.stringify(line)}\n`);
  }

  async stop(): Promise<number | null> {
    const exited = new Promise<number | null>((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.child.stdin.end();
    return exited;
  }
}

describe.skipIf(!hasChromium || !hasBridge)("the page against the real backend", () => {
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;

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
    bridge = BridgeProcess.start(home, token);
    const { port } = (await bridge.waitFor((l) => typeof l.port === "number", "its port")) as { port: number };
    origin = `http://127.0.0.1:${port}`;
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    rmSync(home, { recursive: true, force: true });
  });

  it("boots, reads the settings, saves a span and hears spans:changed", async () => {
    const page = await browser.context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${origin}/index.html#bridge=${token}`);
    await page.waitForFunction(() => document.querySelector("qv-app")?.getAttribute("data-state") === "started");
    // Boot went through the real dispatch: the settings, then the first paint.
    await bridge.waitFor((l) => l.bridge === "result" && l.cmd === "get_config" && l.ok === true, "get_config");
    await bridge.waitFor((l) => l.bridge === "result" && l.cmd === "ui_painted" && l.ok === true, "ui_painted");
    await bridge.waitFor((l) => l.bridge === "listen" && l.event === "menu:history", "the page's first listener");

    // The page's side of the bridge, on a second socket of the same page.
    const saved = await page.evaluate(async (tok) => {
      const events: string[] = [];
      const pending = new Map<number, (m: { ok: boolean; value?: unknown; error?: string }) => void>();
      const ws = new WebSocket(`ws://${location.host}/bridge?token=${tok}`);
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data as string);
        if (m.type === "event") events.push(m.event);
        if (m.type === "result") pending.get(m.id)?.(m);
      };
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = reject;
      });
      let next = 1;
      const send = (message: Record<string, unknown>) =>
        new Promise<{ ok: boolean; value?: unknown; error?: string }>((resolve) => {
          const id = next++;
          pending.set(id, resolve);
          ws.send(JSON.stringify({ ...message, id }));
        });
      (window as unknown as { __bridgeEvents: string[] }).__bridgeEvents = events;
      await send({ type: "listen", event: "spans:changed" });
      const span = await send({
        type: "invoke",
        cmd: "save_span",
        args: { start: "2025-03-01T07:00:00Z", end: "2025-03-01T09:00:05+02:00", title: "Standup", notes: "" },
      });
      const listed = await send({ type: "invoke", cmd: "list_spans", args: {} });
      const refused = await send({ type: "invoke", cmd: "save_span", args: { start: "2025-03-01T07:00:00Z" } });
      return { span, listed, refused };
    }, token);
    expect(saved.span.ok).toBe(true);
    const span = saved.span.value as { id: string; title: string; ts_start: string };
    expect(span.title).toBe("Standup");
    expect(span.ts_start).toBe("2025-03-01T09:00:00+02:00");
    expect(saved.listed.value).toEqual([span]);
    expect(saved.refused).toEqual({
      type: "result",
      id: 4,
      ok: false,
      error: "invalid args `end` for command `save_span`: command save_span missing required key end",
    });

    // The calendar engine tells the page that spans changed; here the test speaks for it.
    bridge.send({ emit: "spans:changed", payload: null });
    await page.waitForFunction(
      () => (window as unknown as { __bridgeEvents: string[] }).__bridgeEvents.includes("spans:changed"),
    );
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
