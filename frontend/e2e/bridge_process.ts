// build/quorvel-bridge as a child process: the real desktop start-up on the headless shell,
// serving a folder of pages and carrying the page's calls and events over its loopback WebSocket
// (docs/page-bridge.md). Browser tests start it on a scratch home folder.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { cpSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import type { Browser } from "./harness";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const bridgeBinary = process.env.QUORVEL_BRIDGE || path.join(root, "..", "build", "quorvel-bridge");
export const hasBridge = existsSync(bridgeBinary);
/** The bridge's zone, two hours east of Greenwich, and the same zone for the page: a real window
 * and its backend share the machine's zone, and a test near midnight must not see two days. */
export const BRIDGE_TZ = "XST-2";
export const BRIDGE_TIMEZONE_ID = "Etc/GMT-2";
if (!hasBridge) console.log(`SKIPPED: the bridge test needs ${bridgeBinary} (scripts/build builds it)`);

export type Line = Record<string, unknown>;

/** The bridge process and the JSON lines it writes. */
export class BridgeProcess {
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

  /** `extra` adds to or replaces the environment; an undefined value removes a variable. */
  static start(home: string, token: string, site: string, extra: Record<string, string | undefined> = {}): BridgeProcess {
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      TZ: BRIDGE_TZ,
      PULSE_SERVER: "unix:/nonexistent/quorvel-e2e",
      QUORVEL_AUDIO_OPEN_TIMEOUT_MS: "300",
      // The transcriber installs a missing model at start; nothing leaves this machine in a test.
      QUORVEL_HF_ENDPOINT: "http://127.0.0.1:9",
      QUORVEL_LOG: "error",
      // No update feed unless a test names one.
      QUORVEL_UPDATE_FEED: undefined,
      ...extra,
    };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    const child = spawn(bridgeBinary, ["--token", token, "--dist", site], { env });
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

  /** The address the bridge serves its pages at, once it has said its port. */
  async origin(): Promise<string> {
    const { port } = (await this.waitFor((l) => typeof l.port === "number", "its port")) as { port: number };
    return `http://127.0.0.1:${port}`;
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


/** The folder the bridge serves: the built page with the test-only pages beside it. */
export function copySite(into: string): string {
  const site = path.join(into, "site");
  cpSync(path.join(root, "dist"), site, { recursive: true });
  cpSync(path.join(root, "dist-test", "site"), site, { recursive: true });
  return site;
}

/** The program's data folder in a home folder. */
export const dataDirOf = (home: string) => path.join(home, ".local", "share", "com.orbelmistra.quorvel");

/**
 * Settings in a scratch home with the first run done, so that its setup covers nothing a test
 * clicks: English with `model`, no system audio, no start at login. Answers the data folder.
 */
export function writeDoneConfig(home: string, model: string): string {
  const data = dataDirOf(home);
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(data, "config.json"),
    JSON.stringify({
      mic_device: "default", system_audio_enabled: false, whisper_model: model, whisper_language: "en",
      start_at_login: false, onboarding_done: true, consent_ack: true,
    }),
  );
  return data;
}

/** A new page on the bridge's site, once the app in it has started; `errors` gathers the page's uncaught errors. */
export async function openStartedPage(browser: Browser, origin: string, token: string): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/index.html#bridge=${token}`);
  await page.waitForFunction(() => document.querySelector("qv-app")?.getAttribute("data-state") === "started");
  return { page, errors };
}
