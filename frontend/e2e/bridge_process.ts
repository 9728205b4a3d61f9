// build/quorvel-bridge as a child process: the real desktop start-up on the headless shell,
// serving a folder of pages and carrying the page's calls and events over its loopback WebSocket
// (docs/page-bridge.md). Browser tests start it on a scratch home folder.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { buildContract } from "../scripts/contract.mjs";
import { ContractCheck, coveredBy } from "../src/backend/fake/contract_check";
import type { Browser } from "./harness";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
/** The build folder whose programs the live tests run: the one CTest runs them for, else build/. */
export const buildDir = process.env.QUORVEL_BUILD_DIR || path.join(root, "..", "build");
export const bridgeBinary = process.env.QUORVEL_BRIDGE || path.join(buildDir, "quorvel-bridge");
export const hasBridge = existsSync(bridgeBinary);
/** The bridge's zone, two hours east of Greenwich, and the same zone for the page: a real window
 * and its backend share the machine's zone, and a test near midnight must not see two days. */
export const BRIDGE_TZ = "XST-2";
export const BRIDGE_TIMEZONE_ID = "Etc/GMT-2";
if (!hasBridge) console.log(`SKIPPED: the bridge test needs ${bridgeBinary} (scripts/build builds it)`);

export const taskset = "/usr/bin/taskset";

/** The first processor this process may run on (a container can leave out processor 0). */
function firstAllowedProcessor(): string {
  const allowed = /^Cpus_allowed_list:\s*(\d+)/m.exec(readFileSync("/proc/self/status", "utf8"));
  return allowed?.[1] ?? "0";
}

export type Line = Record<string, unknown>;

/** Why lines of a wire log (QUORVEL_WIRE_LOG) break the page's contract, one text a broken line. */
export function brokenContract(wireLog: string): string[] {
  if (!existsSync(wireLog)) return [`no wire log at ${wireLog}`];
  const table = JSON.parse(readFileSync(path.join(root, "../tests/fixtures/command_outcomes.json"), "utf8"));
  const check = new ContractCheck(buildContract(), coveredBy(table));
  const broken: string[] = [];
  for (const text of readFileSync(wireLog, "utf8").split("\n")) {
    if (!text) continue;
    const line = JSON.parse(text) as { cmd?: string; ok?: unknown; event?: string; payload?: unknown };
    const why = line.event !== undefined ? check.event(line.event, line.payload) : "ok" in line ? check.answer(line.cmd!, line.ok) : null;
    if (why) broken.push(why);
  }
  return broken;
}

/** The bridge process and the JSON lines it writes. */
export class BridgeProcess {
  readonly lines: Line[] = [];
  private waiters: Array<() => void> = [];
  private constructor(
    readonly child: ChildProcessWithoutNullStreams,
    private readonly wireLog: string,
  ) {
    createInterface({ input: child.stdout }).on("line", (text) => {
      try {
        this.lines.push(JSON.parse(text) as Line);
      } catch {
        this.lines.push({ unreadable: text });
      }
      for (const w of this.waiters.splice(0)) w();
    });
  }

  /**
   * `extra` adds to or replaces the environment; an undefined value removes a variable. Every
   * answer and event goes to a wire log in `home`, which `stop` checks against the page's contract.
   * `oneProcessor` runs the bridge on a single processor. whisper.cpp's workers meet at busy-wait
   * barriers after every step, so on a loaded machine a decode on several threads waits a time
   * slice for each descheduled worker (a tiny model's 10 s clip took minutes at a load of 30 on
   * 8 processors, seconds on one thread); the engine sizes its threads to the processors it may
   * use, and on one it decodes alone at the speed of its share of that processor.
   */
  static start(
    home: string,
    token: string,
    site: string,
    extra: Record<string, string | undefined> = {},
    { oneProcessor = false }: { oneProcessor?: boolean } = {},
  ): BridgeProcess {
    const wireLog = path.join(home, "wire.jsonl");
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
      QUORVEL_WIRE_LOG: wireLog,
      ...extra,
    };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    const args = ["--token", token, "--dist", site];
    const child = oneProcessor
      ? spawn(taskset, ["--cpu-list", firstAllowedProcessor(), bridgeBinary, ...args], { env })
      : spawn(bridgeBinary, args, { env });
    child.stderr.on("data", (chunk) => process.stderr.write(chunk));
    return new BridgeProcess(child, wireLog);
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

  /** Ends the bridge as the tray's quit item would; what it answered and sent must have kept the contract. */
  async stop(): Promise<number | null> {
    const exited = new Promise<number | null>((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.child.stdin.end();
    const code = await exited;
    expect(brokenContract(this.wireLog), "the backend broke the page's contract").toEqual([]);
    return code;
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
