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
// And on a 2 MiB document, typing at 10 keys a second with a pause after every 6 keys, so that
// each pause writes the file: the longest frame while typing and writing (target: none over
// 100 ms), beside the longest while typing the same keys with no write (the window's own cost).
// The backend hashes and writes in its own process: here its part is a digest counter, after the
// message is made as the shell's transport makes it (JSON).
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

const HUGE = "/home/user/notes/huge.md";
/** Keys typed between pauses, and the pause (longer than the idle wait, so each pause writes). */
const BURST = 6;
const PAUSE_MS = 1150;
const BURSTS = 4;

/**
 * Types BURSTS runs of BURST keys 100 ms apart into the middle of the 2 MiB document, pausing
 * `pauseMs` after each run; answers the longest frame (the gap between two animation frames)
 * and the longest task seen meanwhile, and how many writes were made.
 */
async function typingWithWrites(page: Page, pauseMs: number): Promise<{ frameMs: number; taskMs: number; writes: number }> {
  await page.waitForFunction(() => !document.querySelector(".qv-doc-body > .qv-doc-chunk:empty"));
  await page.evaluate(() => {
    type Any = Record<string, any>;
    const w = window as unknown as Any;
    const body = document.querySelector(".qv-doc-body") as HTMLElement;
    const ps = [...body.querySelectorAll("p")].filter((p) => p.firstChild instanceof Text);
    const t = ps[Math.floor(ps.length / 2)]!.firstChild as Text;
    body.focus();
    document.getSelection()!.collapse(t, Math.min(5, t.data.length));
    w.__frames = { max: 0, task: 0, on: true };
    let last = performance.now();
    const tick = (now: number): void => {
      w.__frames.max = Math.max(w.__frames.max, now - last);
      last = now;
      if (w.__frames.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame((now) => { last = now; requestAnimationFrame(tick); });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__frames.task = Math.max(w.__frames.task, e.duration);
    }).observe({ type: "longtask" });
  });
  const writesBefore = await page.evaluate(() => window.__quorvelFake!.count("doc_write"));
  for (let b = 0; b < BURSTS; b++) {
    for (let i = 0; i < BURST; i++) {
      await page.keyboard.press("x");
      await page.waitForTimeout(100);
    }
    await page.waitForTimeout(pauseMs);
  }
  await page.waitForTimeout(300);
  const { max, task } = await page.evaluate(() => {
    const f = (window as unknown as { __frames: { max: number; task: number; on: boolean } }).__frames;
    f.on = false;
    return f;
  });
  const writes = (await page.evaluate(() => window.__quorvelFake!.count("doc_write"))) - writesBefore;
  return { frameMs: max, taskMs: task, writes };
}

/** Opens the 2 MiB document in a new page and types into it, writing at every pause or never. */
async function writeSession(live: { readonly site: Site; readonly browser: Browser }, text: string, write: boolean) {
  const page = await fakePage(live.browser, { files: { [HUGE]: text } });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${live.site.url}/index.html`);
  await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
  await page.waitForFunction(() => !!customElements.get("qv-doc-window"));
  await page.evaluate(() => {
    type Any = Record<string, any>;
    const fake = (window as unknown as { __quorvelFake: Any }).__quorvelFake;
    // The backend's part, done in its own process in the app: a digest per version, no hashing here.
    const docs = new Map<string, { text: string; hash: string }>();
    let versions = 0;
    const state = (handle: string) => {
      let d = docs.get(handle);
      if (!d) {
        const c = fake.docContent(handle);
        docs.set(handle, (d = { text: c.text, hash: `v${++versions}` }));
      }
      return d;
    };
    const handlers = fake.handlers as Record<string, (args: Any) => unknown>;
    const read = handlers["doc_read"]!;
    handlers["doc_read"] = (args) => ({ ...(read(args) as Any), hash: state(args["handle"]).hash });
    handlers["doc_stat"] = (args) => ({ hash: state(args["handle"]).hash });
    handlers["doc_write"] = (args) => {
      const d = state(args["handle"]);
      if (d.hash !== args["expectedHash"]) return { kind: "conflict", text: d.text, hash: d.hash };
      d.text = args["text"];
      d.hash = `v${++versions}`;
      return { kind: "written", hash: d.hash };
    };
    const invoke = fake.invoke.bind(fake);
    // The shell's transport sends each call as one JSON message.
    fake.invoke = (cmd: string, args: Any) => {
      if (cmd === "doc_write") JSON.stringify({ type: "call", id: 0, cmd, args });
      return invoke(cmd, args);
    };
  });
  await open(page, HUGE);
  if (!write) {
    // No write: the idle wait never ends.
    await page.evaluate(() => {
      const win = document.querySelector("qv-doc-window") as unknown as { scheduleCommit(): void };
      win.scheduleCommit = () => {};
    });
  }
  const out = await typingWithWrites(page, PAUSE_MS);
  await page.close();
  return out;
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

  it("keeps every frame under 100 ms while typing into a 2 MiB document with idle writes", async () => {
    const text = makeDocument(2_000_000, 2000);
    const quiet = await writeSession(live, text, false);
    const writing = await writeSession(live, text, true);
    console.log(`document: ${(text.length / 1e6).toFixed(2)} MB; ${BURSTS} runs of ${BURST} keys at 10 a second, ${PAUSE_MS} ms pause after each`);
    console.log(`longest frame: with idle writes ${writing.frameMs.toFixed(1)} ms (${writing.writes} writes, longest task ${writing.taskMs.toFixed(1)} ms); ` +
      `without writes ${quiet.frameMs.toFixed(1)} ms (longest task ${quiet.taskMs.toFixed(1)} ms); ${(writing.frameMs / quiet.frameMs).toFixed(2)}x (target: <= 100 ms)`);
    expect(writing.writes).toBeGreaterThanOrEqual(BURSTS - 1);
    expect(writing.frameMs, "longest frame while typing with idle writes, ms").toBeLessThanOrEqual(100);
  });
});
