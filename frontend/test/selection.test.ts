// The line selection: how clicks on lines and on the live edge start, extend, shrink and end a
// span in the making, what the pointer hint says, and which spans a selection can join.

import { configure, observable, runInAction } from "mobx";
import { describe, expect, it } from "vitest";
import type { Span, TranscriptLine } from "../src/backend/types";
import { SelectionModel, type SelectionSource } from "../src/models/selection_model";
import { computeSpanMap } from "../src/models/transcript_model";

configure({ enforceActions: "observed" });

const t = (s: number) => `2025-03-03T09:${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}+01:00`;
const line = (s: number): TranscriptLine => ({ t: t(s), d: 1000, text: `at ${s}` });
const spanOver = (id: string, from: number, to: number, open = false): Span => ({
  id, title: id, ts_start: t(from), ts_end: t(to), created_at: t(to), open,
});

/** Ten lines 0..9 a minute apart; `spanLines` marks which belong to which span. */
function fixture(spanAt: Record<number, Span> = {}) {
  const state = observable({ lines: Array.from({ length: 10 }, (_, i) => line(i * 60)) }, { lines: observable.shallow });
  const source: SelectionSource = {
    get lines() {
      return state.lines;
    },
    get spanMap() {
      return state.lines.map((_, i) => spanAt[i] ?? null);
    },
  };
  const sel = new SelectionModel(source);
  const append = () => runInAction(() => state.lines.push(line(state.lines.length * 60)));
  return { sel, append, state };
}

const s = spanOver("S", 300, 360);
const withSpan = { 5: s, 6: s };
const range = (sel: SelectionModel) => (sel.hasSelection ? [sel.selStart, sel.hiEff, sel.unending] : null);

describe("clicking lines", () => {
  it.each([
    ["the first click selects one line", {}, [3], [3, 3, false]],
    ["a later line extends the end", {}, [3, 6], [3, 6, false]],
    ["an earlier line moves the start", {}, [3, 1], [1, 3, false]],
    ["an inner line shrinks the end to it", {}, [1, 6, 3], [1, 3, false]],
    ["the last selected line changes nothing", {}, [1, 4, 4], [1, 4, false]],
    ["a click past a span is ignored", withSpan, [3, 8], [3, 3, false]],
    ["a click before the start with a span between is ignored", withSpan, [8, 2], [8, 8, false]],
    ["a click onto a span line is ignored", withSpan, [3, 5], [3, 3, false]],
    ["a line outside the day is ignored", {}, [3, 10, -1], [3, 3, false]],
  ] as const)("%s", (_name, spans, clicks, want) => {
    const { sel } = fixture(spans as Record<number, Span>);
    for (const i of clicks) sel.clickLine(i);
    expect(range(sel)).toEqual(want);
  });

  it("turns an open-ended selection into a bounded one; a line before its start keeps one line at the start", () => {
    const { sel } = fixture();
    sel.clickLine(4);
    sel.toggleUnending();
    sel.clickLine(7);
    expect(range(sel)).toEqual([4, 7, false]);
    sel.toggleUnending();
    sel.clickLine(1);
    expect(range(sel)).toEqual([4, 4, false]);
  });

  it("ignores line clicks while a live selection has no line yet", () => {
    const { sel } = fixture();
    sel.startLive(Date.parse(t(700)));
    sel.clickLine(2);
    expect(sel.isEmpty).toBe(true);
    expect(sel.count).toBe(0);
  });
});

describe("the live edge", () => {
  it("starts a live selection that takes the lines arriving after it", () => {
    const { sel, append } = fixture();
    expect(sel.clickListening(Date.parse(t(650)))).toBe("started");
    expect([sel.selStart, sel.isEmpty, sel.count]).toEqual([10, true, 0]);
    expect(sel.savePayload).toEqual({ start: sel.startIso, end: sel.startIso });
    append();
    expect([sel.isEmpty, sel.count, sel.endIso]).toEqual([false, 1, t(600)]);
  });

  it.each([
    ["a bounded selection follows live", {}, [3], "extended", true],
    ["a bounded selection with a span after it cannot", withSpan, [3], null, false],
    ["an open-ended selection gives nothing", {}, [3, "live"], null, true],
  ] as const)("%s", (_name, spans, setup, answer, unending) => {
    const { sel } = fixture(spans as Record<number, Span>);
    for (const step of setup) {
      if (step === "live") sel.clickListening();
      else sel.clickLine(step);
    }
    expect(sel.clickListening()).toBe(answer);
    expect(sel.unending).toBe(unending);
  });

  it("starts nothing on a day without lines", () => {
    const { sel, state } = fixture();
    runInAction(() => state.lines.splice(0));
    expect(sel.clickListening()).toBeNull();
    expect(sel.hasSelection).toBe(false);
  });

  it("ends an open-ended selection at the last line, and clears one that has no line", () => {
    const { sel } = fixture();
    sel.clickLine(2);
    sel.toggleUnending();
    sel.endNow();
    expect(range(sel)).toEqual([2, 9, false]);
    sel.clear();
    sel.startLive();
    sel.endNow();
    expect(sel.hasSelection).toBe(false);
  });
});

describe("hints", () => {
  it.each([
    ["no selection", {}, [] as number[], 4, "clickToStart"],
    ["after the end", {}, [2], 4, "extendToHere"],
    ["after the end across a span", withSpan, [2], 8, null],
    ["before the start", {}, [4], 1, "startFromHere"],
    ["before the start across a span", withSpan, [8], 2, null],
    ["the last selected line", {}, [2, 4], 4, null],
    ["an inner line", {}, [2, 4], 3, "shrinkToHere"],
  ])("over a line, %s", (_name, spans, clicks, i, hint) => {
    const { sel } = fixture(spans as Record<number, Span>);
    for (const c of clicks) sel.clickLine(c);
    expect(sel.hintForLine(i)).toBe(hint);
  });

  it("over lines of an open-ended selection says end here, or nothing while it has no line", () => {
    const { sel } = fixture();
    sel.clickLine(2);
    sel.toggleUnending();
    expect(sel.hintForLine(0)).toBe("endHere");
    sel.clear();
    sel.startLive();
    expect(sel.hintForLine(0)).toBeNull();
  });

  it.each([
    ["no selection", {}, [] as number[], "startOpenEnded"],
    ["a bounded selection", {}, [3], "followLive"],
    ["a bounded selection before a span", withSpan, [3], null],
  ])("over the live edge, %s", (_name, spans, clicks, hint) => {
    const { sel } = fixture(spans as Record<number, Span>);
    for (const c of clicks) sel.clickLine(c);
    expect(sel.hintForListening()).toBe(hint);
  });
});

describe("adopting a meeting's lines", () => {
  it("selects from the first line at or after a time to the last line", () => {
    const { sel } = fixture();
    sel.adoptFrom(t(150), { id: "google:a", title: "Sync" });
    expect(range(sel)).toEqual([3, 9, false]);
    expect(sel.pickedEvent).toEqual({ id: "google:a", title: "Sync" });
  });

  it("selects nothing when no line is at or after the time; the live form starts empty there", () => {
    const { sel } = fixture();
    sel.adoptFrom(t(900), null);
    expect(sel.hasSelection).toBe(false);
    sel.adoptLiveFrom(t(900), null);
    expect([sel.selStart, sel.unending, sel.startIso]).toEqual([10, true, t(900)]);
  });

  it("toggles the picked event", () => {
    const { sel } = fixture();
    sel.clickLine(1);
    sel.toggleEvent("google:a", "A");
    sel.toggleEvent("google:b", "B");
    expect(sel.pickedEvent?.id).toBe("google:b");
    sel.toggleEvent("google:b", "B");
    expect(sel.pickedEvent).toBeNull();
  });
});

describe("span map", () => {
  it("gives each line the first span by start that holds it, both ends inclusive", () => {
    const lines = [0, 60, 120, 180, 240].map(line);
    const a = spanOver("A", 60, 120);
    const b = spanOver("B", 120, 240);
    const open: Span = { ...spanOver("C", 240, 240), open: true };
    expect(computeSpanMap(lines, [a, b]).map((x) => x?.id ?? null)).toEqual([null, "A", "A", "B", "B"]);
    expect(computeSpanMap(lines, [open]).map((x) => x?.id ?? null)).toEqual([null, null, null, null, "C"]);
  });
});
