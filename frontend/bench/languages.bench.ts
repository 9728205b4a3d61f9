// The interface languages' cost, in one run of headless Chromium against the fake backend:
//   - each locale is a chunk of its own, locale-<code>.js, named by nothing that boot loads, and
//     fetched once, alone, when it is the chosen language (and none at all for English);
//   - the size of the entry module, which carries English, beside the locale chunks;
//   - boot to first paint (the page's ui_painted) with German loaded, against English in the same
//     run, alternating the two; target: German at most 1.1 times English (median ratio).
// Run: npm run build && npm run build:test && npm run bench:languages

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { brotliCompressSync } from "node:zlib";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SUPPORTED_UI_LANGUAGES } from "../src/i18n/languages";
import { fakePage, hasChromium, useBrowser } from "../e2e/harness";

const dist = path.resolve(__dirname, "../dist");
const assets = path.join(dist, "assets");
const locales = path.resolve(__dirname, "../src/i18n/locales");
const ROUNDS = 25;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const kb = (n: number) => `${(n / 1024).toFixed(1)} KiB`;

/** The entry module and every chunk it imports statically: what boot fetches before any language. */
function bootChunks(): string[] {
  const entry = readFileSync(path.join(dist, "index.html"), "utf8").match(/src="\/assets\/([^"]+\.js)"/)![1]!;
  const seen = new Set<string>();
  const visit = (name: string) => {
    if (seen.has(name)) return;
    seen.add(name);
    for (const [, dep] of readFileSync(path.join(assets, name), "utf8").matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) visit(dep!);
  };
  visit(entry);
  return [...seen];
}

describe.skipIf(!hasChromium)("interface languages", () => {
  const live = useBrowser();
  const shipped = SUPPORTED_UI_LANGUAGES.filter((c) => c !== "en" && readdirSync(locales).includes(`${c}.json`));

  it("keeps each locale in a chunk of its own, out of the entry", () => {
    const files = readdirSync(assets).filter((f) => f.endsWith(".js"));
    const boot = bootChunks();
    const sizes = (names: string[]) => names.reduce((n, f) => n + readFileSync(path.join(assets, f)).length, 0);
    const br = (names: string[]) => names.reduce((n, f) => n + brotliCompressSync(readFileSync(path.join(assets, f))).length, 0);
    const chunks = shipped.map((code) => {
      const own = files.filter((f) => f === `locale-${code}.js`);
      expect(own, code).toHaveLength(1);
      // A text of that language only (its quit item) is in its chunk and nowhere at boot, and boot
      // names no language's chunk: the entry does not grow with the languages.
      const quit: string = JSON.parse(readFileSync(path.join(locales, `${code}.json`), "utf8"))["tray.quit"];
      expect(readFileSync(path.join(assets, own[0]!), "utf8").includes(quit), `${code} in its chunk`).toBe(true);
      for (const f of boot) {
        const text = readFileSync(path.join(assets, f), "utf8");
        expect(text.includes(`:${JSON.stringify(quit)}`) || text.includes(`:\`${quit}\``), `${code} in ${f}`).toBe(false);
        expect(text.includes(own[0]!), `${own[0]} named in ${f}`).toBe(false);
      }
      return own[0]!;
    });
    const entry = boot[0]!;
    console.log(`entry module ${entry}: ${kb(sizes([entry]))} raw, ${kb(br([entry]))} brotli`);
    console.log(`${chunks.length} locale chunks: ${kb(sizes(chunks))} raw in all, ${kb(sizes(chunks) / Math.max(1, chunks.length))} each on average`);
  });

  async function boot(code: string): Promise<{ painted: number; fetched: string[] }> {
    const page: Page = await fakePage(live.browser, { config: { ui_language: code } });
    const fetched: string[] = [];
    page.on("request", (r) => {
      const name = r.url().split("/").pop()!;
      if (/^locale-[\w-]+\.js$/.test(name)) fetched.push(name);
    });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    const painted = await page.evaluate(() => window.__quorvelFake!.calls.find((c) => c.cmd === "ui_painted")!.at);
    await page.close();
    return { painted, fetched };
  }

  it("fetches the chosen locale once and boots with German within 1.1 times English", async () => {
    // Warm the browser's compile caches for both before measuring.
    await boot("en");
    await boot("de");
    const en: number[] = [];
    const de: number[] = [];
    const ratios: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      const e = await boot("en");
      const d = await boot("de");
      expect(e.fetched).toEqual([]);
      expect(d.fetched).toEqual(["locale-de.js"]);
      en.push(e.painted);
      de.push(d.painted);
      ratios.push(d.painted / e.painted);
    }
    // Pairs swing with the machine's other work; the ratio of the medians is the figure judged.
    const ratio = median(de) / median(en);
    console.log(`boot to first paint, median of ${ROUNDS} alternating pairs: English ${median(en).toFixed(1)} ms, German ${median(de).toFixed(1)} ms`);
    console.log(`German / English: ${ratio.toFixed(3)} (median of the pairs' ratios ${median(ratios).toFixed(3)}, from ${Math.min(...ratios).toFixed(3)} to ${Math.max(...ratios).toFixed(3)}); target <= 1.1`);
    expect(ratio).toBeLessThanOrEqual(1.1);
  });
});
