// The transcript pane on long days, against a plain page of divs holding the same lines, each pair
// measured in one run of the same engine: headless Chromium (playwright-core) and WebKitGTK, the
// desktop window's engine, in MiniBrowser under Xvfb (WebKitWebDriver, compositing off as in the
// window). For days of 5,000 and 20,000 lines:
//   - scrolling through the fully opened day, 120 px a frame, 240 frames from each of three places:
//     the frame intervals' p50 and p95 (goal: p95 at most 1.1x the plain page);
//   - drawing the fully opened day from nothing until the frame that shows it (goal: at most 1.5x);
//   - opening one fold of the folded day until the frame that shows its lines (goal: 100 ms);
//   - selecting the whole opened day from the middle of it, until every row is drawn, and the
//     longest frame meanwhile (no goal: the cost of a copy of the whole day; shown against the same
//     selection in the plain page).
// Run: npm run build && npm run build:test && npm run bench:pane

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import type { Span, TranscriptLine } from "../src/backend/types";
import { dayFromToday, hms, lines, span, spanIdOf } from "../e2e/day_fixture";
import { hasChromium, launch } from "../e2e/harness";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const PROBE = readFileSync(path.join(root, "bench/pane_probe.js"), "utf8");
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const hasWebKit = existsSync(MINIBROWSER) && existsSync("/usr/bin/WebKitWebDriver") && existsSync("/usr/bin/Xvfb");
const DAY = dayFromToday(-1);
const SIZES = [5000, 20000];
const ROUNDS = 5;
const VIEW = { width: 1100, height: 800 };

/** `count` lines from 07:00 to 19:00, a span over the first 100 of every 500. */
function bigDay(count: number): { lines: TranscriptLine[]; spans: Span[] } {
  const step = (12 * 3600) / count;
  const all = lines(DAY, hms(7), count, step);
  const spans: Span[] = [];
  for (let i = 0; i + 100 <= count; i += 500) spans.push(span(spanIdOf(all[i]!.t), `Meeting ${i}`, all[i]!, all[i + 99]!));
  return { lines: all, spans };
}

const quantile = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))]!;
const median = (xs: number[]) => quantile(xs, 0.5);

/** The built page with the fake backend holding the day, and the plain page of the same lines. */
async function serve(): Promise<{ url: string; close(): Promise<void> }> {
  const index = readFileSync(path.join(root, "dist/index.html"), "utf8");
  const fake = readFileSync(path.join(root, "dist-test/fake-backend.js"));
  const days = new Map(SIZES.map((n) => [n, bigDay(n)] as const));
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const day = days.get(Number(url.searchParams.get("n")));
    let body: string | Buffer;
    let type = "text/html; charset=utf-8";
    if (url.pathname === "/pane.html" && day) {
      const options: FakeOptions = {
        days: { [DAY]: day.lines }, spans: day.spans, config: { onboarding_done: true, consent_ack: true },
      };
      const inject = `<script>window.__QUORVEL_FAKE_OPTIONS__=${JSON.stringify(options)}</script><script src="/fake-backend.js"></script>`;
      body = index.replace("<script type=\"module\"", `${inject}<script type="module"`);
    } else if (url.pathname === "/plain.html" && day) {
      const rows = day.lines.map((l) => ({ time: l.t.slice(11, 19), text: l.text }));
      body =
        `<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;font:14px sans-serif}` +
        `#plain{height:100%;overflow-y:auto}</style></head><body><div id="plain"></div>` +
        `<script>window.__LINES__=${JSON.stringify(rows)}</script></body></html>`;
    } else if (url.pathname === "/fake-backend.js") {
      body = fake;
      type = "text/javascript";
    } else {
      const file = path.join(root, "dist", path.posix.normalize(url.pathname));
      if (!file.startsWith(path.join(root, "dist")) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      body = readFileSync(file);
      type = { ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" }[path.extname(file)] ?? "application/octet-stream";
    }
    res.writeHead(200, { "content-type": type });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as { port: number }).port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

/** One engine: load an address, then call the probe's functions. */
interface Engine {
  open(url: string): Promise<void>;
  call<T>(name: string, ...args: unknown[]): Promise<T>;
  close(): Promise<void>;
}

async function chromium(): Promise<Engine> {
  const browser = await launch();
  const page = await browser.context.newPage();
  await page.setViewportSize(VIEW);
  return {
    async open(url) {
      await page.goto(url);
      await page.waitForFunction(() => !document.querySelector("qv-app") || document.querySelector("qv-app")!.getAttribute("data-state") === "started");
      await page.evaluate(PROBE);
    },
    call: (name, ...args) =>
      page.evaluate(([n, a]) => (window as never as Record<string, Record<string, (...x: unknown[]) => unknown>>).__bench![n as string]!(...(a as unknown[])), [name, args] as const) as never,
    close: () => browser.close(),
  };
}

/** Reads the one line a child writes to the pipe it was given as fd 3. */
function lineFrom(child: ChildProcess): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = "";
    const pipe = child.stdio[3] as NodeJS.ReadableStream;
    pipe.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve(text.trim());
    });
    child.on("exit", () => reject(new Error(`${child.spawnfile} ended before it said where it listens`)));
  });
}

async function webkit(): Promise<Engine> {
  const home = mkdtempSync(path.join(tmpdir(), "quorvel-webkit-bench-"));
  const children: ChildProcess[] = [];
  const start = (cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env) => {
    const child = spawn(cmd, args, { env, stdio: ["ignore", "ignore", "ignore", "pipe"] });
    children.push(child);
    return child;
  };
  const xvfb = start("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"]);
  const display = `:${await lineFrom(xvfb)}`;
  const bus = start("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=unix:dir=${home}`, "--print-address=3"]);
  const address = await lineFrom(bus);
  const port = 4400 + Math.floor(Math.random() * 1000);
  const env = {
    ...process.env, HOME: home, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: "1",
    // The desktop window draws without GPU compositing; so does the bench.
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
  };
  start("WebKitWebDriver", [`--port=${port}`], env);
  const base = `http://127.0.0.1:${port}`;
  const request = async (method: string, where: string, body?: unknown) => {
    const r = await fetch(base + where, { method, body: body === undefined ? undefined : JSON.stringify(body), headers: { "content-type": "application/json" } });
    const json = (await r.json()) as { value: unknown };
    if (!r.ok) throw new Error(`WebDriver ${method} ${where}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  for (let i = 0; ; i++) {
    try {
      if (((await request("GET", "/status")) as { ready: boolean }).ready) break;
    } catch {
      if (i > 100) throw new Error("WebKitWebDriver did not start");
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const { sessionId } = (await request("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } },
  })) as { sessionId: string };
  const session = (method: string, where: string, body?: unknown) => request(method, `/session/${sessionId}${where}`, body);
  await session("POST", "/timeouts", { script: 600_000, pageLoad: 120_000 });
  await session("POST", "/window/rect", VIEW).catch(() => undefined);
  const run = (script: string, args: unknown[] = []) => session("POST", "/execute/async", { script, args });
  return {
    async open(url) {
      await session("POST", "/url", { url });
      await run(`const done = arguments[arguments.length - 1];
        const wait = () => { const app = document.querySelector("qv-app");
          if (!app || app.getAttribute("data-state") === "started") done(); else setTimeout(wait, 50); };
        wait();`);
      await session("POST", "/execute/sync", { script: PROBE, args: [] });
    },
    call: (name, ...args) =>
      run(`const done = arguments[arguments.length - 1];
        window.__bench[arguments[0]](...arguments[1]).then(done, (e) => done({ error: String(e) }));`, [name, args]) as never,
    async close() {
      await request("DELETE", `/session/${sessionId}`).catch(() => undefined);
      for (const child of children.reverse()) child.kill();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

interface Figures {
  scrollP50: number;
  scrollP95: number;
  draw: number;
  openFold: number;
  nodes: number;
  selectAll: number;
  selectAllFrame: number;
}

async function scrollFrames(engine: Engine): Promise<number[]> {
  const frames: number[] = [];
  for (const at of [0.25, 0.5, 0.75]) frames.push(...(await engine.call<number[]>("scroll", 240, 120, at)));
  return frames;
}

/** Selecting the whole list; the pane draws every row for it, then empties them once it ends. */
async function selectAll(engine: Engine): Promise<{ selectAll: number; selectAllFrame: number }> {
  const times: number[] = [];
  const frames: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const [t, frame] = await engine.call<[number, number]>("selectAll");
    times.push(t);
    frames.push(frame);
  }
  return { selectAll: median(times), selectAllFrame: median(frames) };
}

async function measurePane(engine: Engine, url: string, n: number): Promise<Figures> {
  await engine.open(`${url}/pane.html?n=${n}`);
  await engine.call("show", DAY);
  const opens: number[] = [];
  for (let i = 0; i < ROUNDS; i++) opens.push(await engine.call<number>("openFold"));
  const rows = await engine.call<number>("unfold");
  expect(rows).toBe(n);
  const draws: number[] = [];
  for (let i = 0; i < ROUNDS; i++) draws.push(await engine.call<number>("draw"));
  const frames = await scrollFrames(engine);
  const nodes = await engine.call<number>("nodes");
  return {
    scrollP50: median(frames), scrollP95: quantile(frames, 0.95), draw: median(draws), openFold: median(opens),
    nodes, ...(await selectAll(engine)),
  };
}

async function measurePlain(engine: Engine, url: string, n: number): Promise<Figures> {
  await engine.open(`${url}/plain.html?n=${n}`);
  const draws: number[] = [];
  for (let i = 0; i < ROUNDS; i++) draws.push(await engine.call<number>("draw"));
  const frames = await scrollFrames(engine);
  return {
    scrollP50: median(frames), scrollP95: quantile(frames, 0.95), draw: median(draws), openFold: 0,
    nodes: await engine.call<number>("nodes"), ...(await selectAll(engine)),
  };
}

function report(name: string, n: number, pane: Figures, plain: Figures): void {
  const ms = (x: number) => `${x.toFixed(1).padStart(7)} ms`;
  const ratio = (a: number, b: number, goal: number) => `${(a / b).toFixed(2).padStart(5)}x the plain page (${ms(b)}), goal ${goal}x`;
  console.log(`\n${name}, ${n.toLocaleString("en")} lines opened (${pane.nodes.toLocaleString("en")} nodes; plain page ${plain.nodes.toLocaleString("en")})`);
  console.log(`  scroll frame, p50      ${ms(pane.scrollP50)}  ${ratio(pane.scrollP50, plain.scrollP50, 1.1)}`);
  console.log(`  scroll frame, p95      ${ms(pane.scrollP95)}  ${ratio(pane.scrollP95, plain.scrollP95, 1.1)}`);
  console.log(`  drawing the opened day ${ms(pane.draw)}  ${ratio(pane.draw, plain.draw, 1.5)}`);
  console.log(`  opening one fold       ${ms(pane.openFold)}  goal 100 ms`);
  console.log(`  selecting all of it    ${ms(pane.selectAll)}  ${(pane.selectAll / plain.selectAll).toFixed(2).padStart(5)}x the plain page (${ms(plain.selectAll)}), no goal`);
  console.log(`    its longest frame    ${ms(pane.selectAllFrame)}  ${(pane.selectAllFrame / plain.selectAllFrame).toFixed(2).padStart(5)}x the plain page (${ms(plain.selectAllFrame)}), no goal`);
}

describe("transcript pane bench", () => {
  const engines: [string, boolean, () => Promise<Engine>][] = [
    ["Chromium (headless)", hasChromium, chromium],
    ["WebKitGTK (MiniBrowser, Xvfb)", hasWebKit, webkit],
  ];
  it.each(engines)("%s", async (name, available, make) => {
    if (!available) {
      console.log(`SKIPPED: ${name} is not installed`);
      return;
    }
    const site = await serve();
    const engine = await make();
    try {
      for (const n of SIZES) report(name, n, await measurePane(engine, site.url, n), await measurePlain(engine, site.url, n));
    } finally {
      await engine.close();
      await site.close();
    }
  });
});
