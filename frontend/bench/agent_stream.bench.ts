// A very long agent answer streamed into the span panel: about 1 MB of Markdown in chunks of 24
// bytes, sixteen chunks a task (the fake backend's scripted agent, "long" mode), in headless
// Chromium. Then, in the same way, answers that are huge at once: a 5 MB fenced code block
// streamed in 4 KB pieces, the same block and 5 MB of Markdown prose arriving whole (as a reopened
// session holds them), each timed to the settled drawing beside setting the same text as the
// textContent of an element (with its layout), and a tool call of 60,000 files; with the longest
// task of each. The frame time is the main-thread work of a frame: the agent events handled since the
// frame before, the stream's drawing, style, layout and paint. Prints it (p50, p95, max) while the
// answer is short (its first 64 KB) beside the same figures while it is long (its last 64 KB),
// and over the whole stream.
// Run: npm run build && npm run build:test && npm run bench:agents

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium, type Page } from "playwright-core";
import { expect, it } from "vitest";
import { hms, lines, span, spanIdOf } from "../e2e/day_fixture";
import { CHROMIUM, hasChromium } from "../e2e/harness";

const BYTES = 1 << 20;
const WINDOW = 64 << 10;
const NOW = new Date();
const TODAY = `${NOW.getFullYear()}-${String(NOW.getMonth() + 1).padStart(2, "0")}-${String(NOW.getDate()).padStart(2, "0")}`;

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))] ?? NaN;
const fmt = (xs: number[]) => `p50 ${pct(xs, 0.5).toFixed(1)} ms, p95 ${pct(xs, 0.95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} frames)`;

/** Runs `work` on the page with the span panel of a planning span open, against the fake backend. */
async function withPanel(work: (page: Page) => Promise<void>): Promise<void> {
  const profile = mkdtempSync(path.join(tmpdir(), "quorvel-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
    viewport: { width: 1100, height: 800 },
  });
  try {
    const dayLines = lines(TODAY, hms(9), 6, 60);
    const s = span(spanIdOf(dayLines[0]!.t), "Planning", dayLines[0]!, dayLines[5]!);
    const options = {
      days: { [TODAY]: dayLines }, spans: [s], files: { "/home/user/notes/readme.md": "x" },
      config: {
        onboarding_done: true, consent_ack: true, last_cwd: "/home/user/notes", last_agent_id: "mine",
        agents: [{ id: "mine", name: "Mine", command: "x", args: [], env: [] }],
      },
    };
    const page = await context.newPage();
    await page.addInitScript((opts) => ((window as unknown as { __QUORVEL_FAKE_OPTIONS__: unknown }).__QUORVEL_FAKE_OPTIONS__ = opts), options);
    await page.addInitScript({ path: path.join(__dirname, "..", "dist-test", "fake-backend.js") });
    const { serve } = await import("../e2e/harness");
    const site = await serve();
    try {
      await page.goto(`${site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      await page.locator('[data-act="open-span"]').first().click();
      await work(page);
    } finally {
      await site.close();
    }
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

it.skipIf(!hasChromium)("streams a 1 MB answer", async () => {
  await withPanel(async (page) => {
    await page.locator("qv-agent-composer [data-field='draft']").click();
    await page.keyboard.type(`long ${BYTES}`);
    const frames = (await page.evaluate(async () => {
      type Any = Record<string, any>;
      const agents = (document.querySelector("qv-app") as unknown as { container: { get(k: string): Any } }).container.get("AgentsModel");
      const size = () => {
        const events = (agents.session?.events ?? []) as Any[];
        const last = events[events.length - 1];
        return last?.type === "message_chunk" ? (last.text as string).length : 0;
      };
      // A frame's work: the events handled since the frame before (each handled within the fake's
      // emit), then the frame itself from its first animation callback, through the stream's
      // drawing, style, layout and paint, to the first task after it.
      const fake = (window as unknown as { __quorvelFake: Any }).__quorvelFake;
      let events = 0;
      const emit = fake.emit.bind(fake);
      fake.emit = (name: string, payload: unknown) => {
        const t = performance.now();
        emit(name, payload);
        events += performance.now() - t;
      };
      const out: [number, number][] = [];
      (document.querySelector("qv-agent-composer [data-act='send']") as HTMLElement).click();
      await new Promise<void>((resolve) => {
        let started = false;
        const tick = () => {
          const t0 = performance.now();
          const before = events;
          events = 0;
          const n = size();
          if (n > 0) started = true;
          setTimeout(() => {
            if (started) out.push([performance.now() - t0 + before, n]);
            if (started && agents.session?.status === "idle") resolve();
            else requestAnimationFrame(tick);
          });
        };
        requestAnimationFrame(tick);
      });
      return out;
    })) as [number, number][];
    const total = frames[frames.length - 1]![1];
    const early = frames.filter(([, n]) => n <= WINDOW).map(([t]) => t);
    const late = frames.filter(([, n]) => n >= total - WINDOW).map(([t]) => t);
    const all = frames.map(([t]) => t);
    const blocks = await page.locator("qv-agent-stream .qv-answer-block").count();
    console.log(`answer: ${(total / 1024).toFixed(0)} KB in ${blocks} blocks`);
    console.log(`frame time, first 64 KB: ${fmt(early)}`);
    console.log(`frame time, last 64 KB:  ${fmt(late)}`);
    console.log(`frame time, whole stream: ${fmt(all)}`);
    console.log(`p95 last / first: ${(pct(late, 0.95) / pct(early, 0.95)).toFixed(2)}`);
    expect(total).toBeGreaterThanOrEqual(BYTES);
  });
});

it.skipIf(!hasChromium)("draws huge answers and a tool call of 60,000 files", async () => {
  await withPanel(async (page) => {
    await page.locator("qv-agent-composer [data-field='draft']").click();
    await page.keyboard.type("answer a|b");
    await page.keyboard.press("Enter");
    // The cursor is hidden until the session starts: the answer tells that the agent is done,
    // and none of its chunks can land in an answer below.
    await page.waitForFunction(() => document.querySelector("qv-agent-stream .qv-stream-answer p")?.textContent === "ab");
    await page.waitForFunction(() => (document.querySelector("qv-agent-stream .qv-stream-cursor") as HTMLElement | null)?.hidden === true);
    const huge = (await page.evaluate(async (size) => {
      type Any = Record<string, any>;
      const agents = (document.querySelector("qv-app") as unknown as { container: { get(k: string): Any } }).container.get("AgentsModel");
      const stream = document.querySelector("qv-agent-stream") as unknown as HTMLElement & { scheduled: boolean };
      const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r)));
      let longest = 0;
      const observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
      });
      observer.observe({ type: "longtask" });
      // The tasks before this point are not this step's.
      const fresh = () => {
        observer.takeRecords();
        longest = 0;
      };
      const { spanId, sessionId } = agents.session;
      let at = 0;
      const send = (event: Any) => agents.handleUpdate({ span_id: spanId, session_id: sessionId, at: `t${at++}`, event });
      let code = "";
      for (let n = 0; code.length < size; n++) code += `export const line${n} = "the meeting agreed to ship <notes> & tests";\n`;
      const fenced = "Here is the file:\n```ts\n" + code + "```\nThat is all.\n";
      let prose = "";
      for (let n = 0; prose.length < size; n++) {
        prose += n % 4 === 3
          ? `- item ${n} with *notes* and \`tests\`\n- item ${n} b\n\n`
          : `Paragraph ${n}: the meeting agreed to ship the notes feature next week, see https://example.com/${n}.\n\n`;
      }
      // The baseline: the same text as an element's textContent, laid out.
      const textContent = (text: string) => {
        const el = document.createElement("div");
        el.style.whiteSpace = "pre-wrap";
        stream.append(el);
        const t = performance.now();
        el.textContent = text;
        void el.offsetHeight;
        const ms = performance.now() - t;
        el.remove();
        return ms;
      };
      // Drawn once no frame is asked for any more (the stream asks for another while blocks remain).
      const settled = async () => {
        do await frame();
        while (stream.scheduled);
      };
      const out: Record<string, number> = {};

      // The code block streamed in 4 KB pieces, one piece a task.
      send({ type: "user_message", text: "code" });
      fresh();
      const t0 = performance.now();
      for (let i = 0; i < fenced.length; i += 4096) {
        send({ type: "message_chunk", text: fenced.slice(i, i + 4096) });
        await new Promise((r) => setTimeout(r));
      }
      const last = performance.now();
      await settled();
      out.streamedMs = performance.now() - t0;
      out.afterLastMs = performance.now() - last;
      out.streamedLongest = longest;
      // Whole answers at once.
      for (const [name, text] of [["code", fenced], ["prose", prose]] as const) {
        send({ type: "user_message", text: name });
        await settled();
        fresh();
        const t = performance.now();
        send({ type: "message_chunk", text });
        await settled();
        out[`${name}WholeMs`] = performance.now() - t;
        out[`${name}WholeLongest`] = longest;
        out[`${name}Text`] = textContent(text);
        await frame();
      }
      // One finished edit of 60,000 files.
      const locations = Array.from({ length: 60000 }, (_, i) => `/home/user/notes/out-${i}.md`);
      await frame();
      fresh();
      const t3 = performance.now();
      send({ type: "tool_call", id: "many", title: "Write files", kind: "edit", status: "pending", locations });
      send({ type: "tool_call_update", id: "many", status: "completed" });
      await settled();
      out.outputsMs = performance.now() - t3;
      out.outputsLongest = longest;
      return out;
    }, 5 << 20)) as Record<string, number>;
    const ratio = (ms: number, base: number) => `${ms.toFixed(0)} ms, ${(ms / base).toFixed(2)}x its textContent (${base.toFixed(0)} ms)`;
    console.log(`5 MB code block in 4 KB pieces: ${huge.streamedMs!.toFixed(0)} ms in all, drawn ${huge.afterLastMs!.toFixed(0)} ms after the last piece; longest task ${huge.streamedLongest!.toFixed(0)} ms`);
    console.log(`5 MB code block arriving whole: ${ratio(huge.codeWholeMs!, huge.codeText!)}; longest task ${huge.codeWholeLongest!.toFixed(0)} ms`);
    console.log(`5 MB of Markdown prose arriving whole: ${ratio(huge.proseWholeMs!, huge.proseText!)}; longest task ${huge.proseWholeLongest!.toFixed(0)} ms`);
    console.log(`a finished edit of 60,000 files: ${huge.outputsMs!.toFixed(0)} ms to draw; longest task ${huge.outputsLongest!.toFixed(0)} ms`);
  });
});
