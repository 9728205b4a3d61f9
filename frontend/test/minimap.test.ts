// The minimap's warped time axis and its drawing: rows past and future, bars by activity,
// spans across midnight, the viewport band and the selection.

import { describe, expect, it } from "vitest";
import type { Span } from "../src/backend/types";
import { fractionToHour, hourToFraction } from "../src/components/minimap/axis";
import { minimapSvg, type MinimapInput } from "../src/components/minimap/draw";
import { nowHourFor } from "../src/components/minimap/minimap";

describe("the time axis", () => {
  it.each([
    [3, 0.033], [6, 0.112], [8, 0.195], [9, 0.247], [12, 0.436], [15, 0.651], [18, 0.836], [21, 0.953],
  ])("draws %i:00 at %f of the height", (hour, at) => {
    expect(hourToFraction(hour)).toBeCloseTo(at, 3);
  });

  it("gives the working hours about two thirds of the height, and inverts", () => {
    expect(hourToFraction(18) - hourToFraction(8)).toBeGreaterThan(0.6);
    for (const v of [0, 0.1, 0.33, 0.5, 0.9, 1]) expect(hourToFraction(fractionToHour(v))).toBeCloseTo(v, 5);
    expect([fractionToHour(0), fractionToHour(1)]).toEqual([expect.closeTo(0, 5), expect.closeTo(24, 5)]);
  });
});

const DAY = new Date(2025, 2, 3).getTime();
const base: MinimapInput = {
  width: 88, height: 600, buckets: [], spans: [], viewport: { top: 0, bottom: 0 }, selection: null, dayStart: DAY, nowHour: 24,
};

function draw(over: Partial<MinimapInput>) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.innerHTML = minimapSvg({ ...base, ...over });
  const rects = [...svg.querySelectorAll("rect")];
  const attr = (r: Element, a: string) => Number(r.getAttribute(a));
  return {
    svg,
    rows: rects.filter((r) => r.getAttribute("fill") === "#8c8475").map((r) => ({
      width: attr(r, "width"), opacity: r.hasAttribute("fill-opacity") ? attr(r, "fill-opacity") : 1,
    })),
    byFill: (fill: string) => rects.filter((r) => r.getAttribute("fill") === fill),
    attr,
  };
}

describe("drawing", () => {
  it("draws every row of a past day as past, with no now line", () => {
    const { rows, svg } = draw({ buckets: [] });
    expect(rows).toHaveLength(150);
    expect(rows.every((r) => r.width === 4 && r.opacity === 0.26)).toBe(true);
    expect(svg.querySelector("circle")).toBeNull();
  });

  it("draws rows after now short and faint whatever their bucket says, and a now line", () => {
    const buckets = new Array<number>(240).fill(5);
    const { rows, svg } = draw({ buckets, nowHour: 12 });
    const future = rows.filter((r) => r.width === 3 && r.opacity === 0.16).length;
    expect(future).toBe(150 - Math.round(0.436 * 150));
    expect(svg.querySelector("circle")!.getAttribute("cy")).toBe(String(Math.round(hourToFraction(12) * 600 * 100) / 100));
  });

  it("draws a bucket ten times smaller than the largest at 4 + 0.1 × (W − 36)", () => {
    const buckets = new Array<number>(240).fill(1);
    buckets.fill(10, 200);
    const { rows } = draw({ buckets });
    expect(rows[0]!.width).toBeCloseTo(4 + 0.1 * (88 - 36), 2);
    expect(rows[149]!.width).toBeCloseTo(4 + (88 - 36), 2);
  });

  it("draws a span that began the evening before from the top", () => {
    const span: Span = {
      id: "a", title: "Night shift", created_at: "",
      ts_start: new Date(DAY - 2 * 3600_000).toISOString(), ts_end: new Date(DAY + 6 * 3600_000).toISOString(),
    };
    const bars = draw({ spans: [span] }).byFill("#4a9eff");
    expect(bars).toHaveLength(1);
    expect(bars[0]!.getAttribute("y")).toBe("0");
    expect(Number(bars[0]!.getAttribute("height"))).toBeCloseTo(hourToFraction(6) * 600, 1);
  });

  it("skips spans of other days and draws none when the date does not read", () => {
    const other: Span = { id: "b", title: "", created_at: "", ts_start: new Date(DAY + 30 * 3600_000).toISOString(), ts_end: new Date(DAY + 31 * 3600_000).toISOString() };
    expect(draw({ spans: [other] }).byFill("#4a9eff")).toHaveLength(0);
    const today: Span = { ...other, ts_start: new Date(DAY + 9 * 3600_000).toISOString(), ts_end: new Date(DAY + 10 * 3600_000).toISOString() };
    expect(draw({ spans: [today], dayStart: null }).byFill("#4a9eff")).toHaveLength(0);
  });

  it.each([
    ["no band for a viewport of zero height", { top: 0.5, bottom: 0.5 }, null],
    ["a band of 10 px for a very short one", { top: 0.5, bottom: 0.5001 }, 10],
  ])("draws %s", (_name, viewport, height) => {
    const band = draw({ viewport }).byFill("#968a7424");
    if (height === null) expect(band).toHaveLength(0);
    else expect(band.map((b) => Number(b.getAttribute("height")))).toEqual([height]);
  });

  it("draws the selection as a tinted box with a bar at its left", () => {
    const sel = draw({ selection: { start: 9 / 24, end: 10 / 24 } });
    expect(sel.byFill("#4a9eff24")).toHaveLength(1);
    expect(sel.byFill("#4a9eff").map((r) => r.getAttribute("width"))).toEqual(["2"]);
  });

  it("draws a narrow, short chart at 40 × 100", () => {
    const { svg } = draw({ width: 10, height: 20 });
    const rows = [...svg.querySelectorAll('rect[fill="#8c8475"]')];
    expect(Number(rows[149]!.getAttribute("y"))).toBeLessThan(100);
    expect(Number(rows[149]!.getAttribute("y"))).toBeGreaterThan(99 - 100 / 150);
  });

  it("puts now at 24 on any day but today", () => {
    const now = new Date(2025, 2, 3, 13, 30).getTime();
    expect(nowHourFor("2025-03-03", now)).toBe(13.5);
    expect(nowHourFor("2025-03-02", now)).toBe(24);
  });
});
