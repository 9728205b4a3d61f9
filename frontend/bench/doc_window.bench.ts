// The document reviewer on a 1 MB document with 1,000 review marks, in one run of headless Chromium
// against the fake backend, each figure beside its baseline in the same page:
//   - opening: from the read's answer to the frame that shows the document, beside one parse of it
//     alone (target: at most twice the parse); and to the frame after the whole document is read
//     (its first screens are shown before), when the window acts on all of it;
//   - typing in "suggest" mode: from each key press to the next painted frame, p50 and p95
//     (target: p95 at most 16 ms), beside the same on a one-paragraph note.
// A key's time to its frame is measured twice, in two browsers:
//   - at 60 Hz, as a display paints: a key pressed at a random moment also waits 0-16.7 ms for the
//     next frame to begin, so even a key that costs nothing has a p95 near 16 ms; this figure is
//     kept beside earlier runs.
//   - without the frame clock (`--disable-gpu-vsync --disable-frame-rate-limit`): the compositor
//     begins a frame as soon as there is something to draw, so the time from the key to the end of
//     its frame is what the key costs (its handlers, style, layout, paint), with no wait for a
//     vsync. This is the figure held to the target. Measured rather than subtracted: the rAF
//     timestamp and the Event Timing entries (rounded to 8 ms) cannot tell the wait for a frame
//     from work done while waiting.
// Run: npm run build && npm run build:test && npm run bench:doc

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { fakePage, hasChromium, useBrowser, type Browser, type Site } from "../e2e/harness";
import { makeDocument } from "./review_bench";

const BIG = "/home/user/notes/big.md";
const SMALL = "/home/user/notes/small.md";
const KEYS = 120;
/** The switches that take the browser's frame clock away (headless Chromium honours both). */
const UNCLOCKED = ["--disable-gpu-vsync", "--disable-frame-rate-limit"];

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))]!;

/**
 * Opens `path` in the reviewer; answers the times from the read's answer to the painted frame and
 * to the frame painted once the whole document is read, and a parse alone.
 */
async function open(page: Page, path: string): Promise<{ openMs: number; wholeMs: number; parseMs: number }> {
  return page.evaluate(async (p) => {
    type Any = Record<string, any>;
    const c = (document.querySelector("qv-app") as unknown as { container: { get(k: string): Any } }).container;
    const afterPaint = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()))));
    const Window = customElements.get("qv-doc-window") as unknown as { prototype: Any } | undefined;
    await c.get("DocDialogModel").open(p);
    for (let i = 0; i < 200 && !document.querySelector("qv-doc-window"); i++) await new Promise((r) => setTimeout(r, 10));
    const proto = (Window ?? customElements.get("qv-doc-window") as unknown as { prototype: Any }).prototype;
    const win = document.querySelector("qv-doc-window") as unknown as Any;
    let openMs = -1;
    let wholeMs = -1;
    if (win.baseText === "") {
      // The first read: its mount, from the model's new text to the painted frame.
      const mount = proto.mount;
      await new Promise<void>((resolve) => {
        proto.mount = function (this: Any) {
          if (this.store.text === "") return mount.call(this);
          proto.mount = mount;
          const t0 = performance.now();
          mount.call(this);
          void afterPaint().then(async (t) => {
            openMs = t - t0;
            while (this.unread) await new Promise((r) => requestAnimationFrame(r));
            wholeMs = (await afterPaint()) - t0;
            resolve();
          });
        };
      });
    }
    const parses: number[] = [];
    for (let i = 0; i < 7; i++) {
      const t0 = performance.now();
      win.reparse();
      parses.push(performance.now() - t0);
    }
    parses.sort((a, b) => a - b);
    return { openMs, wholeMs, parseMs: parses[3]! };
  }, path);
}

/** Types `count` letters one at a time in the middle of the document; answers each press's time to the painted frame. */
async function typing(page: Page, count: number): Promise<number[]> {
  // The chunks not drawn at the first paint are drawn a few at a time after it.
  await page.waitForFunction(() => !document.querySelector(".qv-doc-body > .qv-doc-chunk:empty"));
  await page.evaluate(() => {
    const body = document.querySelector(".qv-doc-body") as HTMLElement;
    const ps = [...body.querySelectorAll("p")].filter((p) => p.firstChild instanceof Text);
    const t = ps[Math.floor(ps.length / 2)]!.firstChild as Text;
    body.focus();
    document.getSelection()!.collapse(t, Math.min(5, t.data.length));
    const times: number[] = [];
    (window as unknown as { __keys: number[] }).__keys = times;
    document.addEventListener("keydown", () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => times.push(performance.now() - t0)));
    }, { capture: true });
  });
  for (let i = 0; i < count; i++) {
    await page.keyboard.press("x");
    // Keys less than a second apart: the write waits until the typing ends.
    await page.waitForTimeout(40);
  }
  await page.waitForTimeout(100);
  return page.evaluate(() => (window as unknown as { __keys: number[] }).__keys);
}

interface Run {
  big: { openMs: number; wholeMs: number; parseMs: number };
  small: { openMs: number; wholeMs: number; parseMs: number };
  bigKeys: number[];
  smallKeys: number[];
}

/** Opens the note and types into it, then the 1 MB document, in a new page of `browser`. */
async function session(live: { readonly site: Site; readonly browser: Browser }, text: string): Promise<Run> {
  const page = await fakePage(live.browser, {
    files: { [BIG]: text, [SMALL]: "# Note\n\nA short paragraph to type into, with a *little* emphasis.\n" },
    config: { onboarding_done: true, consent_ack: true },
  });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${live.site.url}/index.html`);
  await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
  await page.waitForFunction(() => !!customElements.get("qv-doc-window"));
  // The fake backend hashes the document in the page, where the real one hashes it in its own
  // process: its digests are kept, so that the poll does not take the page's time.
  await page.evaluate(() => {
    type Any = Record<string, any>;
    const fake = (window as unknown as { __quorvelFake: Any }).__quorvelFake;
    const content = fake.docContent.bind(fake);
    const kept = new Map<string, unknown>();
    fake.docContent = (handle: string) => {
      const key = `${handle}:${fake.files[fake.docs.get(handle)]?.length}`;
      if (!kept.has(key)) kept.set(key, content(handle));
      return kept.get(key);
    };
  });

  const small = await open(page, SMALL);
  const smallKeys = await typing(page, 30);
  await page.keyboard.press("Escape");
  await page.waitForTimeout(1500);
  const big = await open(page, BIG);
  const bigKeys = await typing(page, KEYS);
  await page.close();
  return { big, small, bigKeys, smallKeys };
}

describe.skipIf(!hasChromium)("the document reviewer on a 1 MB document", () => {
  const live = useBrowser();
  const unclocked = useBrowser({ args: UNCLOCKED });

  it("opens within twice a parse and paints each key within a frame", async () => {
    const text = makeDocument(1_000_000, 1000);
    const at60 = await session(live, text);
    const free = await session(unclocked, text);

    const keys = (xs: number[]) => `p50 ${pct(xs, 0.5).toFixed(1)} ms, p95 ${pct(xs, 0.95).toFixed(1)} ms`;
    const row = (name: string, big: number[], small: number[]) =>
      `${name}: 1 MB document ${keys(big)}; one-paragraph note ${keys(small)}`;
    const { big, small } = at60;
    console.log(`document: ${(text.length / 1e6).toFixed(2)} MB, 1000 review marks`);
    console.log(`parse alone (baseline): ${big.parseMs.toFixed(1)} ms; open to first paint: ${big.openMs.toFixed(1)} ms (${(big.openMs / big.parseMs).toFixed(2)}x; target <= 2x)`);
    console.log(`open to the frame after the whole document is read: ${big.wholeMs.toFixed(1)} ms (${(big.wholeMs / big.parseMs).toFixed(2)}x)`);
    console.log(`key to painted frame, without the frame clock (target: 1 MB p95 <= 16 ms):`);
    console.log("  " + row("unclocked", free.bigKeys, free.smallKeys));
    console.log(`key to painted frame at 60 Hz (includes the wait for the frame):`);
    console.log("  " + row("60 Hz", at60.bigKeys, at60.smallKeys));
    console.log(`small note: parse ${small.parseMs.toFixed(2)} ms, open ${small.openMs.toFixed(1)} ms`);
    expect(big.openMs).toBeGreaterThan(0);
    expect(free.bigKeys.length).toBe(KEYS);
    // The targets: a bench that misses them fails.
    expect(big.openMs / big.parseMs, "open to first paint, in parses").toBeLessThanOrEqual(2);
    expect(pct(free.bigKeys, 0.95), "key to painted frame p95 without the frame clock, ms").toBeLessThanOrEqual(16);
  });
});
