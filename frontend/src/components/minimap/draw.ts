// The minimap's picture as one SVG markup string: the viewport band, the hour labels, a bar per
// row for how much was said, the selection, the spans and the "now" line.

import type { Span } from "../../backend/types";
import { timeMs } from "../../core/helpers";
import { fractionToHour, hourToFraction } from "./axis";

export const MINIMAP_ROWS = 150;
export const MINIMAP_BUCKET_COUNT = 240;
export const MIN_WIDTH = 40;
export const MIN_HEIGHT = 100;
const GUTTER = 24;
const HOUR_LABELS = [3, 6, 9, 12, 15, 18, 21];
const DAY_MS = 86_400_000;
/** The hour at the middle of each row: the axis is fixed, so its inverse is worked out once. */
const ROW_HOURS = Array.from({ length: MINIMAP_ROWS }, (_, r) => fractionToHour((r + 0.5) / MINIMAP_ROWS));

export interface MinimapInput {
  width: number;
  height: number;
  buckets: readonly number[];
  spans: readonly Span[];
  viewport: { top: number; bottom: number };
  selection: { start: number; end: number } | null;
  /** Epoch ms of the shown day's local midnight, or null when the date does not read. */
  dayStart: number | null;
  /** The hour of now on today; 24 on any other day. */
  nowHour: number;
}

const n2 = (v: number) => String(Math.round(v * 100) / 100);

function rect(x: number, y: number, w: number, h: number, fill: string, radius = 0, opacity = 1): string {
  const r = Math.min(radius, w / 2, h / 2);
  return (
    `<rect x="${n2(x)}" y="${n2(y)}" width="${n2(w)}" height="${n2(h)}"` +
    (r > 0 ? ` rx="${n2(r)}"` : "") +
    ` fill="${fill}"` +
    (opacity < 1 ? ` fill-opacity="${n2(opacity)}"` : "") +
    "/>"
  );
}

/**
 * The picture in three layers, bottom to top: the viewport band; the hour labels and activity
 * rows; the selection, the spans and the now line. A scroll changes only the first, so the chart
 * redraws only the layers whose markup changed.
 */
export function minimapLayers(input: MinimapInput): [string, string, string] {
  const W = Math.max(MIN_WIDTH, input.width);
  const H = Math.max(MIN_HEIGHT, input.height);
  const y = (h: number) => hourToFraction(h) * H;
  const x = GUTTER + (W - GUTTER) / 2;
  const extra = W - GUTTER - 12;
  let out = "";

  const band = minimapBand(W, H, input.viewport);

  for (const h of HOUR_LABELS) {
    out += `<text x="4" y="${n2(y(h))}" fill="#b8af9d" class="qv-minimap-hour">${String(h).padStart(2, "0")}</text>`;
  }

  const k = Math.max(1, ...input.buckets);
  const f = H / MINIMAP_ROWS;
  const b = Math.max(1, Math.min(f - 1.2, 2.6));
  for (let r = 0; r < MINIMAP_ROWS; r++) {
    const hour = ROW_HOURS[r]!;
    const bucket = Math.min(MINIMAP_BUCKET_COUNT - 1, Math.max(0, Math.floor((hour / 24) * MINIMAP_BUCKET_COUNT)));
    let length: number;
    let opacity: number;
    if (hour > input.nowHour) {
      length = 3;
      opacity = 0.16;
    } else {
      const a = (input.buckets[bucket] ?? 0) / k;
      length = 4 + a * extra;
      opacity = 0.26 + a * 0.6;
    }
    out += rect(x - length / 2, r * f + (f - b) / 2, length, b, "#8c8475", 1, opacity);
  }

  const rows = out;
  out = "";
  const sel = input.selection;
  if (sel && sel.end > sel.start) {
    const y1 = y(sel.start * 24);
    const m = Math.max(y(sel.end * 24) - y1 + 4, 7);
    out += rect(GUTTER - 2, y1 - 2, W - GUTTER + 2, m, "#4a9eff24", 3);
    out += rect(GUTTER - 2, y1 - 2, 2, m, "#4a9eff");
  }

  if (input.dayStart !== null) {
    for (const span of input.spans) {
      const start = ((timeMs(span.ts_start) - input.dayStart) / DAY_MS) * 24;
      const end = span.ts_end ? ((timeMs(span.ts_end) - input.dayStart) / DAY_MS) * 24 : start;
      if (!(end >= 0) || !(start <= 24)) continue;
      const y1 = y(Math.max(0, start));
      out += rect(GUTTER - 4, y1, 3, Math.max(y(Math.min(24, end)) - y1, 3), "#4a9eff", 2);
    }
  }

  if (input.nowHour < 24) {
    const yn = y(input.nowHour);
    out += rect(GUTTER + 4, yn - 1, W - GUTTER - 8, 2, "#4a9eff");
    out += `<circle cx="${n2(GUTTER + 1)}" cy="${n2(yn)}" r="3" fill="#4a9eff"/>`;
  }
  return [band, rows, out];
}

export const BAND_FILL = "#968a7424";

/** Where the first layer's band goes: the part of the day the transcript pane shows; none when empty. */
export function minimapBandBox(
  width: number, height: number, viewport: { top: number; bottom: number },
): { x: string; y: string; width: string; height: string } | null {
  const W = Math.max(MIN_WIDTH, width);
  const H = Math.max(MIN_HEIGHT, height);
  const { top, bottom } = viewport;
  if (!(bottom > top)) return null;
  const y0 = hourToFraction(top * 24) * H;
  const h = Math.max(hourToFraction(bottom * 24) * H - y0, 10);
  return { x: n2(GUTTER - 2), y: n2(y0), width: n2(W - GUTTER + 2), height: n2(h) };
}

function minimapBand(width: number, height: number, viewport: { top: number; bottom: number }): string {
  const box = minimapBandBox(width, height, viewport);
  return box ? `<rect x="${box.x}" y="${box.y}" width="${box.width}" height="${box.height}" fill="${BAND_FILL}"/>` : "";
}

export function minimapSvg(input: MinimapInput): string {
  return minimapLayers(input).join("");
}
