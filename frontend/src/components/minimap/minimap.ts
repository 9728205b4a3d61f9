// qv-minimap: the whole shown day at a glance beside the transcript; pressing or dragging on it
// scrolls the transcript to that time of day.

import { dayKey, dayStartMs } from "../../core/helpers";
import { ViewElement } from "../../elements/view_element";
import type { SpansModel } from "../../models/spans_model";
import type { TranscriptModel } from "../../models/transcript_model";
import type { UiModel } from "../../models/ui_model";
import { fractionToHour } from "./axis";
import { BAND_FILL, MIN_HEIGHT, MIN_WIDTH, minimapBandBox, minimapLayers } from "./draw";

export class MinimapViewModel {
  static inject = ["UiModel", "TranscriptModel", "SpansModel"] as const;

  constructor(
    private readonly ui: UiModel,
    private readonly transcript: TranscriptModel,
    private readonly spansModel: SpansModel,
  ) {}

  get date() {
    return this.ui.date;
  }
  get minimapBuckets() {
    return this.transcript.minimapBuckets;
  }
  get spans() {
    return this.spansModel.spans;
  }
  get viewport() {
    return this.transcript.viewport;
  }
  get selection() {
    return this.transcript.selection.dayFractions;
  }
  jumpTo(time: string): void {
    this.ui.scrollToTime.emit(time);
  }
}

/** The hour of now on the shown day: 24 on any other day than today. */
export function nowHourFor(date: string, now: number = Date.now()): number {
  if (dayKey(now) !== date) return 24;
  const d = new Date(now);
  return d.getHours() + d.getMinutes() / 60;
}

const SVG_NS = "http://www.w3.org/2000/svg";

export class QvMinimap extends ViewElement<MinimapViewModel> {
  static override viewModelKey = "MinimapViewModel";
  static readonly bucketCount = 240;

  cssW = 88;
  cssH = 600;
  dragging = false;
  private chart: SVGSVGElement | null = null;
  /** The chart's three layers and the markup each holds. */
  private layers: { node: SVGGElement; markup: string }[] = [];
  /** The viewport band, the first layer's one shape. */
  private readonly band = document.createElementNS(SVG_NS, "rect");
  private observer: ResizeObserver | null = null;
  private redraw: (() => void) | null = null;

  constructor() {
    super();
    this.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.dragging = true;
      try {
        this.setPointerCapture(e.pointerId);
      } catch {
        // A synthetic pointer cannot be captured; the drag still works inside the element.
      }
      this.jump(e.clientY);
    });
    this.addEventListener("pointermove", (e) => {
      if (this.dragging) this.jump(e.clientY);
    });
    const stop = () => (this.dragging = false);
    this.addEventListener("pointerup", stop);
    this.addEventListener("pointercancel", stop);
  }

  observe(): void {
    if (!this.chart) {
      this.chart = document.createElementNS(SVG_NS, "svg");
      this.chart.setAttribute("class", "qv-minimap-chart");
      this.chart.setAttribute("aria-hidden", "true");
      this.chart.setAttribute("preserveAspectRatio", "none");
      this.layers = [0, 1, 2].map(() => ({ node: this.chart!.appendChild(document.createElementNS(SVG_NS, "g")), markup: "" }));
      this.band.setAttribute("fill", BAND_FILL);
      this.band.setAttribute("hidden", "");
      this.layers[0]!.node.append(this.band);
      this.append(this.chart);
    }
    if (typeof ResizeObserver !== "undefined") {
      this.observer = new ResizeObserver((entries) => {
        const box = entries[0]?.contentRect;
        if (!box) return;
        this.cssW = Math.max(MIN_WIDTH, box.width);
        this.cssH = Math.max(MIN_HEIGHT, box.height);
        this.redraw?.();
      });
      this.observer.observe(this);
      this.own(() => this.observer?.disconnect());
    }
    // The band follows every scroll on its own; the rest only what it is drawn from.
    let input: Parameters<QvMinimap["draw"]>[0] | null = null;
    this.auto(() => {
      const vm = this.viewModel;
      input = { buckets: vm.minimapBuckets, spans: vm.spans, selection: vm.selection, date: vm.date };
      this.draw(input);
    });
    this.auto(() => this.drawBand(this.viewModel.viewport));
    this.redraw = () => {
      if (input) this.draw(input);
      this.drawBand(this.viewModel.viewport);
    };
  }

  private setLayer(i: number, markup: string): void {
    const layer = this.layers[i]!;
    if (layer.markup === markup) return;
    layer.markup = markup;
    layer.node.innerHTML = markup;
  }

  /** Moves the band's one rectangle: a scroll sets four attributes, it parses no markup. */
  private drawBand(viewport: { top: number; bottom: number }): void {
    if (!this.chart) return;
    const box = minimapBandBox(this.cssW, this.cssH, viewport);
    this.band.toggleAttribute("hidden", box === null);
    if (!box) return;
    for (const [name, value] of Object.entries(box)) {
      if (this.band.getAttribute(name) !== value) this.band.setAttribute(name, value);
    }
  }

  /** Every layer but the band. */
  private draw(input: {
    buckets: readonly number[];
    spans: MinimapViewModel["spans"];
    selection: { start: number; end: number } | null;
    date: string;
  }): void {
    if (!this.chart) return;
    const w = Math.max(MIN_WIDTH, this.cssW);
    const h = Math.max(MIN_HEIGHT, this.cssH);
    this.chart.setAttribute("viewBox", `0 0 ${w} ${h}`);
    const layers = minimapLayers({
      width: w,
      height: h,
      buckets: input.buckets,
      spans: input.spans,
      viewport: { top: 0, bottom: 0 },
      selection: input.selection,
      dayStart: dayStartMs(input.date),
      nowHour: nowHourFor(input.date),
    });
    this.setLayer(1, layers[1]);
    this.setLayer(2, layers[2]);
  }

  private jump(clientY: number): void {
    if (!this.hasViewModel || !this.chart) return;
    const day = dayStartMs(this.viewModel.date);
    if (day === null) return;
    const box = this.chart.getBoundingClientRect();
    const v = box.height > 0 ? Math.min(1, Math.max(0, (clientY - box.top) / box.height)) : 0;
    const hour = fractionToHour(v);
    this.viewModel.jumpTo(new Date(day + (hour / 24) * 86_400_000).toISOString());
  }
}
