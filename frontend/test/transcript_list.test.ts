// The transcript list as blocks: chatter folds, chunks of rows, the live edge, quiet rows, span,
// pending and selection boxes, and outside text kept as text.

import { configure } from "mobx";
import { describe, expect, it } from "vitest";
import type { PendingMeeting, Span, TranscriptLine } from "../src/backend/types";
import { foldTree } from "../src/components/transcript/folds";
import { localIso } from "../src/core/helpers";
import { blockHtml, buildListBlocks, ROWS_A_CHUNK, type Block, type ListInput } from "../src/components/transcript/list_blocks";
import { nearestIndex } from "../src/components/transcript/transcript_pane";
import type { SessionSummaryEntry } from "../src/models/agents_model";
import { SelectionModel } from "../src/models/selection_model";
import { computeSpanMap } from "../src/models/transcript_model";

configure({ enforceActions: "never" });

/** Local time on the test day, seconds after midnight. */
const at = (sec: number) => localIso(new Date(2025, 2, 3, 0, 0, sec));
const H = 3600;
const mkLines = (starts: number[], text = (i: number) => `line ${i}`): TranscriptLine[] =>
  starts.map((s, i) => ({ t: at(s), d: 1000, text: text(i) }));
const every = (from: number, count: number, step: number) => Array.from({ length: count }, (_, i) => from + i * step);

interface Setup {
  lines: TranscriptLine[];
  spans?: Span[];
  pending?: PendingMeeting[];
  live?: boolean;
  expanded?: string[];
  expandedSpans?: string[];
  sessions?: Record<string, SessionSummaryEntry[]>;
  select?: (sel: SelectionModel) => void;
}

function render(setup: Setup): { blocks: Block[]; root: HTMLElement; kinds: string[] } {
  const lines = setup.lines;
  const spans = setup.spans ?? [];
  const spanMap = computeSpanMap(lines, spans);
  const sel = new SelectionModel({ lines, spanMap });
  setup.select?.(sel);
  const input: ListInput = {
    lines, spanMap, selection: sel, activeTitle: "Mar 3, 09:00 – 09:10", pending: setup.pending ?? [],
    openSpanId: null, expandedSpans: new Set(setup.expandedSpans ?? []), expandedChatter: new Set(setup.expanded ?? []),
    joinTargets: { prev: null, next: null }, sessionsFor: (id) => setup.sessions?.[id] ?? [],
    liveEdgeShown: setup.live ?? false, recording: true,
    liveEdge: (inBox) => `<div class="qv-line qv-listening-line${inBox ? " in-box" : ""}"></div>`,
  };
  const blocks = buildListBlocks(input);
  const root = document.createElement("div");
  root.innerHTML = blocks.map(blockHtml).join("");
  const kinds = blocks.map((b) => b.key.split(":")[0]!);
  return { blocks, root, kinds };
}

describe("chatter folds", () => {
  it.each([
    ["49 lines over three hours stay one fold", every(9 * H, 49, 220), 0],
    ["50 lines within an hour stay one fold", every(9 * H, 50, 60), 0],
    ["50 lines from 09:30 to 11:57 fold by hour", every(9 * H + 1800, 50, 180), 3],
  ])("%s", (_name, starts, children) => {
    const lines = mkLines(starts);
    const tree = foldTree(lines, 0, lines.length - 1);
    expect(tree.key).toBe(`${lines[0]!.t}@0`);
    expect(tree.children?.length ?? 0).toBe(children);
    if (children) {
      // Each hour fold is keyed by its first line and the hours tile the run.
      expect(tree.children!.map((c) => c.key)).toEqual(tree.children!.map((c) => `${lines[c.lo]!.t}@1`));
      expect(tree.children![0]!.lo).toBe(0);
      expect(tree.children![children - 1]!.hi).toBe(49);
      for (const c of tree.children!) expect(new Set(lines.slice(c.lo, c.hi + 1).map((l) => l.t.slice(11, 13))).size).toBe(1);
    }
  });

  it("folds a past day without spans into one row, labelled with its range", () => {
    const { kinds, root } = render({ lines: mkLines(every(9 * H, 8, 30)) });
    expect(kinds).toEqual(["fold"]);
    expect(root.querySelector(".qv-chatter")!.getAttribute("aria-expanded")).toBe("false");
    expect(root.textContent).toMatch(/^8 lines · .+ – .+$/);
  });

  it("keeps the last five lines at today's live edge, folds the rest as earlier, and ends in the live edge row", () => {
    const { kinds, root } = render({ lines: mkLines(every(9 * H, 8, 30)), live: true });
    expect(kinds).toEqual(["fold", "rows", "live"]);
    expect(root.querySelector(".qv-chatter")!.textContent).toBe("+3 earlier lines");
    expect([...root.querySelectorAll(".qv-line[data-idx]")].map((r) => r.getAttribute("data-idx"))).toEqual(["3", "4", "5", "6", "7"]);
  });

  it("shows an open fold's lines with a quiet row for a gap of more than five minutes", () => {
    const lines = mkLines([9 * H, 9 * H + 60, 9 * H + 60 + 301, 9 * H + 60 + 601]);
    const { kinds, root } = render({ lines, expanded: [`${lines[0]!.t}@0`] });
    expect(kinds).toEqual(["fold", "rows"]);
    expect(root.querySelector(".qv-quiet")!.textContent).toBe("5 min quiet");
    expect([...root.querySelector(".qv-rows")!.children].map((e) => e.className)).toEqual(["qv-line", "qv-line", "qv-quiet", "qv-line", "qv-line"]);
  });
});

describe("chunks of rows", () => {
  // Three chunks' worth and five lines, within one hour: one fold.
  const lines = mkLines(every(9 * H, ROWS_A_CHUNK * 3 + 5, 15));
  const open = [`${lines[0]!.t}@0`];
  // Each chunk as [its first line, its rows, the rows it says it holds]; its line range must match its rows.
  const chunks = (root: Element) => [...root.querySelectorAll<HTMLElement>(".qv-rows")].map((c) => {
    const idx = [...c.querySelectorAll(".qv-line")].map((row) => Number(row.getAttribute("data-idx")));
    expect([Number(c.dataset.lo), Number(c.dataset.hi)]).toEqual([idx[0], idx[idx.length - 1]]);
    return [idx[0], idx.length, Number(c.dataset.rows)];
  });

  it("cuts the rows at multiples of the chunk size, in the list and in an opened span box", () => {
    const K = ROWS_A_CHUNK;
    expect(chunks(render({ lines, expanded: open }).root)).toEqual([[0, K, K], [K, K, K], [2 * K, K, K], [3 * K, 5, 5]]);
    const span: Span = { id: "2025-03-03T090230.000", title: "Box", ts_start: lines[10]!.t, ts_end: lines[2 * K + 12]!.t, created_at: lines[10]!.t };
    const { root } = render({ lines, spans: [span], expandedSpans: [span.id] });
    expect(chunks(root.querySelector(".qv-span-box")!)).toEqual([[10, K - 10, K - 10], [K, K, K], [2 * K, 13, 13]]);
  });

  it("keeps every chunk's markup but the last when a line is added at the live edge", () => {
    const n = 2 * ROWS_A_CHUNK + 10;
    const a = render({ lines: lines.slice(0, n), live: true, expanded: open }).blocks;
    const b = render({ lines: lines.slice(0, n + 1), live: true, expanded: open }).blocks;
    const markup = (blk?: Block) => (blk ? blockHtml(blk) : "");
    const changed = b.filter((blk) => markup(a.find((x) => x.key === blk.key)) !== blockHtml(blk)).map((blk) => blk.key);
    // The fold's label counts the new line; of the rows, only the last chunk is drawn again.
    expect(changed).toEqual([expect.stringMatching(/^fold:/), `rows:${2 * ROWS_A_CHUNK}`]);
  });
});

describe("boxes", () => {
  const lines = mkLines(every(9 * H, 10, 60));
  const standup: Span = { id: "2025-03-03T090200.000", title: "Stand-up", ts_start: lines[2]!.t, ts_end: lines[4]!.t, created_at: lines[4]!.t };

  it("draws a span's lines as one box between folds of chatter", () => {
    const { kinds, root } = render({ lines, spans: [standup] });
    expect(kinds).toEqual(["fold", "span", "fold"]);
    expect(root.querySelector(".qv-span-box")!.getAttribute("data-span-id")).toBe(standup.id);
    expect(root.querySelector(".qv-box-meta")!.textContent).toMatch(/^3 lines · /);
  });

  it("puts the selection box where the selected lines are", () => {
    const { kinds, root } = render({ lines, live: true, select: (s) => (s.clickLine(6), s.clickLine(7)) });
    expect(kinds).toEqual(["fold", "rows", "sel", "rows", "live"]);
    expect([...root.querySelectorAll(".qv-sel-box .qv-line")].map((r) => r.getAttribute("data-idx"))).toEqual(["6", "7"]);
  });

  it("ends an open-ended selection in the live edge row inside its box, with no row of its own", () => {
    const { kinds, root } = render({ lines, live: true, select: (s) => (s.clickLine(8), s.toggleUnending()) });
    expect(kinds.slice(-1)).toEqual(["sel"]);
    expect(root.querySelector(".qv-sel-box.is-unending .qv-listening-line.in-box")).not.toBeNull();
  });

  it("shows a meeting that began after the last line as an empty pending box holding the live edge", () => {
    const pending = [{ event_id: "google:m", title: "Design review", ts_start: at(10 * H), scheduled_end: at(11 * H) }];
    const { kinds, root } = render({ lines, live: true, pending });
    expect(kinds.slice(-1)).toEqual(["pending"]);
    const box = root.querySelector(".qv-span-box--pending")!;
    expect(box.querySelectorAll(".qv-line[data-idx]")).toHaveLength(0);
    expect(box.querySelector(".qv-listening-line.in-box")).not.toBeNull();
  });

  it("gathers the lines of a meeting in progress into its pending box", () => {
    const pending = [{ event_id: "google:m", title: "Design review", ts_start: lines[7]!.t, scheduled_end: at(11 * H) }];
    const { kinds, root } = render({ lines, live: true, pending });
    // The chatter before it no longer reaches the live edge, so it folds whole.
    expect(kinds).toEqual(["fold", "pending"]);
    expect([...root.querySelectorAll(".qv-span-box--pending .qv-line[data-idx]")].map((r) => r.getAttribute("data-idx"))).toEqual(["7", "8", "9"]);
  });

  it("shows the day as empty, or the live edge on an empty live day", () => {
    expect(render({ lines: [] }).kinds).toEqual(["empty"]);
    expect(render({ lines: [], live: true }).kinds).toEqual(["live"]);
  });
});

describe("outside text", () => {
  const evil = `<img src=x onerror="window.__pwned=1">"&'`;
  it("goes into the list as text: lines, languages, span titles, session names, paths and meeting titles", () => {
    const lines = mkLines(every(9 * H, 4, 60), () => evil).map((l) => ({ ...l, lang: evil }));
    const span: Span = { id: `x"${evil}`, title: evil, ts_start: lines[0]!.t, ts_end: lines[1]!.t, created_at: lines[1]!.t };
    const sessions = { [span.id]: [{ id: evil, name: evil, status: "running" as const, outputs: [`/tmp/${evil}.md`] }] };
    const pending = [{ event_id: evil, title: evil, ts_start: lines[2]!.t, scheduled_end: at(11 * H) }];
    const { root } = render({ lines, spans: [span], sessions, pending, live: true });
    // Custom elements are not defined here, so their attributes are exactly what the markup said.
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector(".qv-span-box")!.getAttribute("data-span-id")).toBe(span.id);
    expect(root.querySelector("qv-title-pill")!.getAttribute("label")).toBe(evil);
    expect(root.querySelector(".qv-session-open")!.textContent).toBe(evil);
    expect(root.querySelector("qv-file-chip")!.getAttribute("path")).toBe(`/tmp/${evil}.md`);
    expect(root.querySelector(".qv-span-box--pending qv-title-pill")!.getAttribute("label")).toBe(evil);
    const texts = [...root.querySelectorAll(".qv-span-box--pending .qv-text")].map((e) => e.textContent);
    expect(texts).toEqual([evil, evil]);
    expect(root.querySelector(".qv-lang")!.textContent).toBe(evil);
  });
});

describe("nearest row", () => {
  it.each([
    [0, 0], [4, 0], [5, 0], [6, 1], [25, 2], [100, 3], [-3, 0],
  ])("for y = %i is row %i of offsets 0, 10, 20, 30 (the earlier wins a tie)", (y, want) => {
    expect(nearestIndex((i) => i * 10, 4, y)).toBe(want);
  });
});
