// The main window with a day of 5,000 lines, each figure beside the same measure on a day of 50
// lines, in one run of headless Chromium against the fake backend:
//   - first render of the day: from asking for the day to the frame that shows it (folded, as a
//     user first sees it), and with every line unfolded;
//   - scrolling through the unfolded day: the main-thread work of each frame (scroll handling,
//     viewport report, minimap redraw, style, layout, paint), p50 and p95;
//   - one live line appended to today: the script time until the list shows it, folded and
//     unfolded (the backend's minimap counts excluded: the fake computes them in the page);
//   - the JS heap with the day loaded and after switching between two such days 20 times.
// Run: npm run build && npm run build:test && npm run bench:main

import type { CDPSession, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Span, TranscriptLine } from "../src/backend/types";
import { hms, lines, span, spanIdOf } from "../e2e/day_fixture";
import { fakePage, hasChromium, useBrowser } from "../e2e/harness";

// The real clock: a faked one would coarsen performance.now. Today's lines may lie ahead of
// the time of the run; the transcript draws them all the same.
const dayKey = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
const NOW = new Date();
const TODAY = dayKey(NOW);
const OTHER = dayKey(new Date(NOW.getFullYear(), NOW.getMonth(), NOW.getDate() - 1));
const ROUNDS = 9;

/** `count` lines from 07:00 to 19:00, a span over every 500 lines' first 100. */
function bigDay(day: string, count: number): { lines: TranscriptLine[]; spans: Span[] } {
  const step = Math.max(1, Math.floor((12 * 3600) / count));
  const all = lines(day, hms(7), count, step);
  const spans: Span[] = [];
  for (let i = 0; i + 100 <= count; i += 500) spans.push(span(spanIdOf(all[i]!.t), `Meeting ${i}`, all[i]!, all[i + 99]!));
  return { lines: all, spans };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))]!;

declare global {
  interface Window {
    __bench?: Record<string, (...args: never[]) => Promise<unknown>>;
  }
}

/** Page-side helpers: they reach the models through qv-app's container. */
async function installHelpers(page: Page): Promise<void> {
  await page.evaluate(() => {
    type Any = Record<string, any>;
    const c = (document.querySelector("qv-app") as unknown as { container: { get(k: string): Any } }).container;
    const ui = c.get("UiModel");
    const transcript = c.get("TranscriptModel");
    const list = document.querySelector(".qv-transcript-list") as HTMLElement;
    const afterPaint = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()))));
    const loaded = () =>
      new Promise<void>((resolve) => {
        const stop = transcript.linesChanged.subscribe((change: string) => {
          if (change !== "load") return;
          stop();
          resolve();
        });
      });
    window.__bench = {
      async show(day: string) {
        const t0 = performance.now();
        const done = loaded();
        ui.gotoDate(day);
        await done;
        return (await afterPaint()) - t0;
      },
      /** Opens every fold, outer ones first, until none is closed. */
      async unfold() {
        const t0 = performance.now();
        for (;;) {
          const closed = list.querySelector<HTMLElement>('.qv-chatter[aria-expanded="false"]');
          if (!closed) break;
          closed.click();
        }
        for (const b of list.querySelectorAll<HTMLElement>('.qv-span-box [data-act="toggle-span"]')) b.click();
        return (await afterPaint()) - t0;
      },
      async scroll(frames: number) {
        const work: number[] = [];
        list.scrollTop = 0;
        await afterPaint();
        const step = Math.max(1, (list.scrollHeight - list.clientHeight) / frames);
        for (let i = 0; i < frames; i++) {
          work.push(
            await new Promise<number>((resolve) =>
              requestAnimationFrame(() => {
                const t0 = performance.now();
                list.scrollTop += step;
                setTimeout(() => resolve(performance.now() - t0));
              }),
            ),
          );
        }
        return work;
      },
      /** A live line as the backend sends it; the backend's minimap counts stand as they were. */
      async append(t: string) {
        const fake = (window as unknown as { __quorvelFake: Any }).__quorvelFake;
        const handlers = fake.handlers as Record<string, (a: unknown) => unknown>;
        if (!handlers.__kept) {
          const count = handlers.load_minimap!;
          const kept = new Map<string, unknown>();
          handlers.load_minimap = (a: unknown) => {
            const key = JSON.stringify(a);
            if (!kept.has(key)) kept.set(key, count(a));
            return kept.get(key);
          };
          handlers.__kept = count;
        }
        // From a task of the page's own, as the backend's event arrives, so that the browser's
        // counters take its script time.
        const wall = await new Promise<number>((resolve) =>
          setTimeout(() => {
            const t0 = performance.now();
            fake.emit("transcript:line", { t, d: 1500, text: "A line said just now, of about the usual length.", lang: null });
            resolve(performance.now() - t0);
          }),
        );
        await afterPaint();
        return wall;
      },
      rows: async () => list.querySelectorAll(".qv-line[data-idx]").length,
      /** The unfolded list drawn again from nothing: every row's markup and node made anew. */
      async redraw() {
        const pane = document.querySelector("qv-transcript-pane") as unknown as { placed: unknown[]; render(): void };
        const t0 = performance.now();
        pane.placed = [];
        list.replaceChildren();
        pane.render();
        return (await afterPaint()) - t0;
      },
    };
  });
}

/** Script, style and layout time per live line, from the browser's own counters over 30 lines. */
async function perLine(page: Page, cdp: CDPSession, hour: number): Promise<{ script: number; style: number; layout: number; handler: number }> {
  const metrics = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const get = (name: string) => (metrics.find((m) => m.name === name)?.value ?? 0) * 1000;
    return { script: get("ScriptDuration"), style: get("RecalcStyleDuration"), layout: get("LayoutDuration") };
  };
  const n = 30;
  const walls: number[] = [];
  const before = await metrics();
  for (let i = 0; i < n; i++) {
    const t = `${TODAY}T${String(hour).padStart(2, "0")}:${String(i).padStart(2, "0")}:00${offset()}`;
    walls.push((await page.evaluate((x) => window.__bench!.append!(x as never), t)) as number);
  }
  const after = await metrics();
  return {
    script: (after.script - before.script) / n, style: (after.style - before.style) / n, layout: (after.layout - before.layout) / n,
    handler: median(walls),
  };
}

async function heapMb(cdp: CDPSession): Promise<number> {
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1_048_576;
}

describe.skipIf(!hasChromium)("main window bench", () => {
  const live = useBrowser();

  async function open(count: number): Promise<Page> {
    const today = bigDay(TODAY, count);
    const other = bigDay(OTHER, count);
    const page = await fakePage(live.browser, {
      days: { [TODAY]: today.lines, [OTHER]: other.lines }, spans: [...today.spans, ...other.spans],
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    await installHelpers(page);
    return page;
  }

  const call = <T,>(page: Page, name: string, ...args: unknown[]) =>
    page.evaluate(([n, a]) => (window.__bench![n as string] as (...x: unknown[]) => Promise<unknown>)(...(a as unknown[])), [name, args] as const) as Promise<T>;

  async function measure(count: number) {
    const page = await open(count);
    const first: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      await call(page, "show", OTHER);
      first.push(await call<number>(page, "show", TODAY));
    }
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const appendFolded = await perLine(page, cdp, 20);
    await call<number>(page, "unfold");
    const rows = await call<number>(page, "rows");
    const redraw: number[] = [];
    for (let i = 0; i < ROUNDS; i++) redraw.push(await call<number>(page, "redraw"));
    const unfold = median(redraw);
    const appendOpen = await perLine(page, cdp, 21);
    const frames = await call<number[]>(page, "scroll", 300);
    await call(page, "show", OTHER);
    await call(page, "show", TODAY);
    const heapLoaded = await heapMb(cdp);
    for (let i = 0; i < 20; i++) await call(page, "show", i % 2 === 0 ? OTHER : TODAY);
    const heapAfter = await heapMb(cdp);
    await page.close();
    return { first: median(first), unfold, rows, appendFolded, appendOpen,
      p50: pct(frames, 0.5), p95: pct(frames, 0.95), heapLoaded, heapAfter };
  }

  it("prints the figures for 5,000 lines beside 50", async () => {
    const small = await measure(50);
    const big = await measure(5000);
    const row = (what: string, b: number, s: number, unit = "ms") =>
      console.log(`${what.padEnd(52)}${b.toFixed(2).padStart(9)} ${unit}  ${(b / s).toFixed(2).padStart(6)}x the 50-line day (${s.toFixed(2)} ${unit})`);
    console.log(`\nmain window, 5,000 lines (${big.rows} rows unfolded) beside 50 lines (${small.rows})`);
    row("first render of the day, folded (median)", big.first, small.first);
    row("the day unfolded, drawn from nothing (median)", big.unfold, small.unfold);
    for (const [name, key] of [["folded", "appendFolded"], ["unfolded", "appendOpen"]] as const) {
      for (const part of ["handler", "script", "style", "layout"] as const) {
        row(`live line appended, ${name}: ${part} per line`, big[key][part], small[key][part]);
      }
    }
    row("scroll frame work, unfolded, p50", big.p50, small.p50);
    row("scroll frame work, unfolded, p95", big.p95, small.p95);
    row("JS heap with the day loaded", big.heapLoaded, small.heapLoaded, "MB");
    row("JS heap after 20 day switches", big.heapAfter, small.heapAfter, "MB");
    expect(big.rows).toBeGreaterThan(5000);
  });
});

function offset(): string {
  const off = -NOW.getTimezoneOffset();
  const p = (n: number) => String(n).padStart(2, "0");
  return `${off < 0 ? "-" : "+"}${p(Math.floor(Math.abs(off) / 60))}:${p(Math.abs(off) % 60)}`;
}
