// Runs the built page in Debian's Chromium: a static server on 127.0.0.1 for dist/ (the page as
// the program embeds it) and dist-test/ (the fake backend and the widget gallery), and a headless
// browser with a fresh profile that fetches nothing from anywhere else.

import { createServer, type Server } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";

export const CHROMIUM = process.env.QUORVEL_CHROMIUM || "/usr/bin/chromium";
export const hasChromium = existsSync(CHROMIUM);

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const dist = path.join(root, "dist");
const distTest = path.join(root, "dist-test");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

function fileFor(urlPath: string): string | null {
  const clean = path.posix.normalize(decodeURIComponent(urlPath.split("?")[0]!));
  let base = dist;
  let rel = clean;
  if (clean.startsWith("/gallery/") || clean.startsWith("/test-assets/")) base = path.join(distTest, "site");
  if (rel === "/") rel = "/index.html";
  const file = path.join(base, rel);
  if (!file.startsWith(base) || !existsSync(file) || !statSync(file).isFile()) return null;
  return file;
}

// The content policy of the desktop window: no inline styles or scripts, nothing from elsewhere.
// Serving the page under it makes any style attribute written into markup a recorded violation.
export const CONTENT_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'";

export interface Site {
  url: string;
  close(): Promise<void>;
}

export async function serve(): Promise<Site> {
  if (!existsSync(path.join(dist, "index.html")) || !existsSync(path.join(distTest, "fake-backend.js"))) {
    throw new Error("build the page first: npm run build && npm run build:test");
  }
  const server: Server = createServer((req, res) => {
    const file = fileFor(req.url ?? "/");
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": TYPES[path.extname(file)] ?? "application/octet-stream",
      "content-security-policy": CONTENT_POLICY,
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export interface LaunchOptions {
  /** Puts the page in a zone of its own; by default it is the machine's. */
  timezoneId?: string;
  /** Switches added to the browser's own (a bench's frame clock). */
  args?: string[];
}

export async function launch(options: LaunchOptions = {}): Promise<Browser> {
  const profile = mkdtempSync(path.join(tmpdir(), "quorvel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-default-apps",
      ...(options.args ?? []),
    ],
    locale: "en-US",
    viewport: { width: 1100, height: 800 },
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  // Playwright's own 30 s for a wait or an action is not enough for a first paint on two processors
  // that a dozen other programs want; like the test's limit, this one only ends a step that is stuck.
  context.setDefaultTimeout(60_000);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A page whose shell transport is the fake backend, built with the given options. The first-run
 * setup counts as done unless the options' config says otherwise, so that it covers no other view.
 */
export async function fakePage(browser: Browser, given: FakeOptions = {}): Promise<Page> {
  const options: FakeOptions = { ...given, config: { onboarding_done: true, consent_ack: true, ...given.config } };
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as Page & { errors?: string[] }).errors = errors;
  await page.addInitScript((opts) => {
    (window as unknown as { __QUORVEL_FAKE_OPTIONS__: unknown }).__QUORVEL_FAKE_OPTIONS__ = opts;
    const seen: string[] = [];
    (window as unknown as { __policyViolations: string[] }).__policyViolations = seen;
    document.addEventListener("securitypolicyviolation", (e) =>
      seen.push(`${e.violatedDirective} ${e.blockedURI || "inline"} ${e.sample}`.trim()),
    );
  }, options);
  await page.addInitScript({ path: path.join(distTest, "fake-backend.js") });
  return page;
}

/** How a test looks at the page: the page's clock stopped at `now`, the window's size, the media. */
export interface View {
  now?: Date;
  size?: { width: number; height: number };
  media?: Parameters<Page["emulateMedia"]>[0];
}

/** Light colours and no animations: what most journeys assert against. */
export const LIGHT_STILL: View["media"] = { colorScheme: "light", reducedMotion: "reduce" };

/** The page on the fake backend, loaded in a new tab of the browser and painted once. */
export async function openFakePage(
  live: { readonly site: Site; readonly browser: Browser },
  options: FakeOptions,
  view: View = {},
): Promise<Page> {
  const page = await fakePage(live.browser, options);
  if (view.now) await page.clock.setFixedTime(view.now);
  await page.setViewportSize(view.size ?? { width: 1100, height: 800 });
  if (view.media) await page.emulateMedia(view.media);
  await page.goto(`${live.site.url}/index.html`);
  await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
  return page;
}

/** After a test: the page threw nothing and the content policy refused nothing; then it is closed. */
export async function closeCheckedPage(page: Page | undefined): Promise<void> {
  if (!page) return;
  expect(pageErrors(page)).toEqual([]);
  expect(await policyViolations(page)).toEqual([]);
  await page.close();
}

export function pageErrors(page: Page): string[] {
  return (page as Page & { errors?: string[] }).errors ?? [];
}

/** What the content policy refused so far, one line each. */
export function policyViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __policyViolations?: string[] }).__policyViolations ?? []);
}

/** How many times the page invoked a command of the fake backend. */
export function callCount(page: Page, cmd: string): Promise<number> {
  return page.evaluate((c) => window.__quorvelFake!.count(c), cmd);
}

/** One server and one browser for the tests of a file, started before them and closed after. */
export function useBrowser(options: LaunchOptions = {}): { readonly site: Site; readonly browser: Browser } {
  const live = {} as { site: Site; browser: Browser };
  beforeAll(async () => {
    live.site = await serve();
    live.browser = await launch(options);
  });
  afterAll(async () => {
    await live.browser?.close();
    await live.site?.close();
  });
  return live;
}
