// The capture model's commands and the live edge row: the row's form for every capture state,
// the pause menu's payloads, the wave's bar heights, and a failed command re-reading the state.

import { configure } from "mobx";
import { describe, expect, it, vi } from "vitest";
import { createBackend } from "../src/backend/backend";
import { createBackendEvents } from "../src/backend/events";
import { FakeBackend } from "../src/backend/fake/fake_backend";
import type { CaptureStatus } from "../src/backend/types";
import { liveChipLabel, liveEdgeHtml, pauseChoices, waveHeights } from "../src/components/transcript/live_edge";
import { levelToMeter, localIso } from "../src/core/helpers";
import { CaptureModel, initialCaptureStatus } from "../src/models/capture_model";

configure({ enforceActions: "observed" });

const local = (h: number, m: number) => localIso(new Date(2025, 2, 3, h, m));
const NOW = new Date(2025, 2, 3, 9, 30).getTime();

function row(capture: Partial<CaptureStatus>, inBox = false) {
  const el = document.createElement("div");
  el.innerHTML = liveEdgeHtml({
    capture: { ...initialCaptureStatus(), ...capture }, liveLabel: liveChipLabel(local(9, 29), NOW), inBox, pauseMenuOpen: false,
    nextEventStart: null,
  });
  const r = el.firstElementChild!;
  return {
    stopped: r.classList.contains("is-stopped"),
    chip: r.querySelector("qv-time-chip")!.getAttribute("label"),
    text: (r.querySelector(".qv-live-title") ?? r.querySelector(".qv-live-text"))!.textContent,
    sub: r.querySelector(".qv-live-sub")?.textContent ?? null,
    act: r.querySelector("[data-act]")?.getAttribute("data-act") ?? null,
  };
}

const next = { event_id: "google:r", title: "Review", start: local(14, 0), capture_at: local(13, 58) };
const skip = { kind: "event" as const, until: local(10, 0), event_id: "google:s", title: "All-hands" };

describe("the live edge row", () => {
  it.each([
    ["a pause with an end", { suspended: { kind: "manual", until: local(10, 15) } }, true, "10:15 AM", "Paused", "Recording starts again at 10:15 AM", "resume"],
    ["a pause without an end", { suspended: { kind: "manual", until: null } }, true, "–", "Paused", "Recording starts again after resuming it", "resume"],
    ["a skipped meeting, always on", { suspended: skip, next_meeting: next }, true, "10:00 AM", "Not recording “All-hands”", "Recording starts again at 10:00 AM", "resume"],
    ["a skipped meeting, calendar-driven", { mode: "calendar_driven", suspended: skip, next_meeting: next }, true, "01:58 PM", "Not recording “All-hands”", "Starts again for Review at 01:58 PM.", "resume"],
    ["a skipped meeting, calendar-driven, nothing after", { mode: "calendar_driven", suspended: skip }, true, "–", "Not recording “All-hands”", "Nothing else is scheduled today.", "resume"],
    ["between meetings", { mode: "calendar_driven", suspended: { kind: "between" }, next_meeting: next }, true, "01:58 PM", "Not listening", "Starts again for Review at 01:58 PM.", "record-now"],
    ["an ad-hoc recording", { ad_hoc: { started_at: local(9, 0) } }, false, "09:29:00 AM", "Recording – you started this, and only you stop it", null, "stop-recording"],
    ["a meeting being recorded", { meeting: { event_id: "google:m", title: "Sync", scheduled_end: local(10, 0) } }, false, "09:29:00 AM", "Recording Sync – scheduled to end at 10:00 AM", null, "pause-menu"],
    ["plain listening", {}, false, "09:29:00 AM", "Listening to mic and system audio – lines appear as people speak", null, "pause-menu"],
  ] as const)("for %s", (_name, capture, stopped, chip, text, sub, act) => {
    expect(row(capture as Partial<CaptureStatus>)).toEqual({ stopped, chip, text, sub, act });
  });

  it("in a box never shows the ad-hoc form or the Pause button", () => {
    const r = row({ ad_hoc: { started_at: local(9, 0) } }, true);
    expect([r.text, r.act]).toEqual(["Listening to mic and system audio – lines appear as people speak", null]);
  });

  it("keeps a meeting title with markup as text", () => {
    const el = document.createElement("div");
    const title = '<b onclick="x()">Q&A</b>';
    el.innerHTML = liveEdgeHtml({
      capture: { ...initialCaptureStatus(), suspended: { ...skip, title } }, liveLabel: liveChipLabel(null, NOW), inBox: false,
      pauseMenuOpen: false, nextEventStart: null,
    });
    expect(el.querySelector("b")).toBeNull();
    expect(el.querySelector(".qv-live-title")!.textContent).toBe(`Not recording “${title}”`);
  });

  it("offers the next meeting's time in the pause menu, and a disabled item without one", () => {
    expect(pauseChoices(local(14, 0))[3]).toMatchObject({ label: "Until next meeting (02:00 PM)", act: "pause-until-next-meeting" });
    expect(pauseChoices(null)[3]).toMatchObject({ label: "Until next meeting", disabled: true });
  });
});

describe("the wave", () => {
  it.each([
    ["silence", 0, "3.20px"],
    ["full scale", 1, "16.00px"],
    ["−30 dB", 10 ** (-30 / 20), "9.60px"],
    ["no level", undefined, "3.20px"],
  ])("draws %s as %s", (_name, level, height) => {
    expect(waveHeights([levelToMeter(level)])).toEqual([height]);
  });
});

function model(fake = new FakeBackend()) {
  const capture = new CaptureModel(createBackend(fake), createBackendEvents(fake));
  return { fake, capture };
}

describe("capture commands", () => {
  it.each([
    ["15 minutes", (c: CaptureModel) => c.pauseFor(15), 900_000],
    ["an hour", (c: CaptureModel) => c.pauseFor(60), 3_600_000],
    ["until resumed", (c: CaptureModel) => c.pauseFor(null), null],
  ])("pausing for %s sends untilMs %s", async (_name, act, untilMs) => {
    const { fake, capture } = model();
    await act(capture);
    expect(fake.calls.at(-1)).toMatchObject({ cmd: "capture_pause", args: { untilMs } });
  });

  it("pausing until tomorrow at 23:59:30 sends the 30 seconds left", async () => {
    const { fake, capture } = model();
    await capture.pauseUntilTomorrow(new Date(2025, 2, 3, 23, 59, 30).getTime());
    expect(fake.calls.at(-1)).toMatchObject({ cmd: "capture_pause", args: { untilMs: 30_000 } });
  });

  it("shows the backend's answer, and its real state after a failed command", async () => {
    const { fake, capture } = model();
    await capture.pauseFor(null);
    expect(capture.suspended).toEqual({ kind: "manual", until: null });
    fake.fail("capture_resume", "audio device busy");
    await capture.resume();
    expect(fake.calls.slice(-2).map((c) => c.cmd)).toEqual(["capture_resume", "capture_state"]);
    expect(capture.suspended).toEqual({ kind: "manual", until: null });
  });

  it("takes each capture:changed whole", async () => {
    const { fake, capture } = model();
    await capture.subscribe();
    fake.setCapture({ mode: "calendar_driven", suspended: { kind: "between" } });
    expect([capture.mode, capture.suspended?.kind]).toEqual(["calendar_driven", "between"]);
  });

  it("runs one purge at a time and answers nothing for a failed one", async () => {
    const { fake, capture } = model();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const first = capture.purgeRange(local(9, 0), local(9, 5));
    expect(await capture.purgeRange(local(9, 0), local(9, 5))).toBeUndefined();
    expect(await first).toBe(0);
    fake.fail("purge_range", "purge range ends before it starts");
    expect(await capture.purgeRange(local(9, 5), local(9, 0))).toBeUndefined();
    expect(capture.purgeOp.error).toBe("purge range ends before it starts");
    expect(error).toHaveBeenCalledWith("purge range failed", "purge range ends before it starts");
    error.mockRestore();
  });
});
