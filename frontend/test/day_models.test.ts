// The day, transcript, status, span and shortcut models working together over the fake backend:
// loading a day, live lines and rewrites, quick day changes, midnight, the span in the making.

import { afterEach, describe, expect, it, vi } from "vitest";
import type { PendingMeeting, Span } from "../src/backend/types";
import type { AppViewModel } from "../src/components/shell/app_view_model";
import type { ActiveSpanModel } from "../src/models/active_span_model";
import { startDayWatch } from "../src/models/day_model";
import type { MeetingShortcutModel } from "../src/models/meeting_shortcut_model";
import type { SpansModel } from "../src/models/spans_model";
import type { StatusModel } from "../src/models/status_model";
import type { TranscriptModel } from "../src/models/transcript_model";
import { UiModel } from "../src/models/ui_model";
import { at, dayLines, localDay, settle, startApp } from "./app_fixture";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const today = localDay(0);
const yesterday = localDay(-1);
const H = 3600;

describe("loading days", () => {
  it("shows today live, and a past day not live", async () => {
    const { get } = await startApp({ days: { [today]: dayLines(today, [60, 120]), [yesterday]: dayLines(yesterday, [9 * H]) } });
    const transcript = get<TranscriptModel>("TranscriptModel");
    const ui = get<UiModel>("UiModel");
    expect([transcript.lines.length, transcript.live, ui.activeDays]).toEqual([2, true, [yesterday, today]]);
    ui.gotoDate(yesterday);
    await settle();
    expect([transcript.lines.length, transcript.live]).toEqual([1, false]);
  });

  it("ends a quick A-then-B switch on B's lines, dropping A's late answers", async () => {
    const a = localDay(-2);
    const { fake, get } = await startApp({ days: { [a]: dayLines(a, [H]), [yesterday]: dayLines(yesterday, [H, 2 * H]) }, latencyMs: 5 });
    const ui = get<UiModel>("UiModel");
    const transcript = get<TranscriptModel>("TranscriptModel");
    ui.gotoDate(a);
    ui.gotoDate(yesterday);
    await new Promise((r) => setTimeout(r, 80));
    expect(transcript.lines.map((l) => l.t)).toEqual([at(yesterday, H), at(yesterday, 2 * H)]);
    expect(transcript.minimapBuckets.reduce((x, y) => x + y, 0)).toBe(2);
    expect(fake.calls.filter((c) => c.cmd === "load_transcript").map((c) => c.args.date)).toEqual([today, a, yesterday]);
  });

  it("keeps what it shows when the day cannot be read, and takes a failed day list as empty", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60]) } });
    const ui = get<UiModel>("UiModel");
    const transcript = get<TranscriptModel>("TranscriptModel");
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("load_transcript", "store unavailable");
    ui.gotoDate(yesterday);
    await settle();
    expect(transcript.lines).toHaveLength(1);
    fake.fail("list_days", "store unavailable");
    ui.gotoDate(today);
    await settle();
    expect(ui.activeDays).toEqual([]);
  });
});

describe("live lines", () => {
  it("appends lines of the shown day and refreshes the minimap; drops other days' lines", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60]) } });
    const transcript = get<TranscriptModel>("TranscriptModel");
    const changes: string[] = [];
    transcript.linesChanged.subscribe((c) => changes.push(c));
    const minimaps = fake.count("load_minimap");
    fake.appendLine({ t: at(today, 120), d: 500, text: "new" });
    fake.appendLine({ t: at(yesterday, 120), d: 500, text: "elsewhere" });
    await settle();
    expect(transcript.lines.map((l) => l.text)).toEqual(["line 0", "new"]);
    expect(changes).toEqual(["append"]);
    expect(fake.count("load_minimap")).toBe(minimaps + 1);
  });

  it("gives a live line the span that is open over it, and none after a closed one", async () => {
    const lines = dayLines(today, [60, 120]);
    const open: Span = { id: `${today}T000100.000`, title: "Open", ts_start: lines[0]!.t, ts_end: at(today, 120.5), created_at: lines[0]!.t, open: true };
    const { fake, get } = await startApp({ days: { [today]: lines }, spans: [open] });
    const transcript = get<TranscriptModel>("TranscriptModel");
    expect(transcript.spanMap.map((s) => s?.id ?? null)).toEqual([open.id, open.id]);
    fake.appendLine({ t: at(today, 180), d: 500, text: "still in it" });
    await settle();
    expect(transcript.spanMap.map((s) => s?.id ?? null)).toEqual([open.id, open.id, open.id]);
    fake.spans = [{ ...open, ts_end: at(today, 121), open: false }];
    fake.emit("spans:changed", null);
    fake.appendLine({ t: at(today, 240), d: 500, text: "after it" });
    await settle();
    expect(transcript.spanMap.map((s) => s?.id ?? null)).toEqual([open.id, open.id, null, null]);
  });

  it("rewrites the latest line with that start, keeping its language; a start that matches nothing changes nothing", async () => {
    const lines = [...dayLines(today, [60, 60, 120])].map((l, i) => ({ ...l, lang: i === 1 ? "de" : "en" }));
    const { fake, get } = await startApp({ days: { [today]: lines } });
    const transcript = get<TranscriptModel>("TranscriptModel");
    const changes: string[] = [];
    transcript.linesChanged.subscribe((c) => changes.push(c));
    fake.emit("transcript:line_updated", { t: at(today, 60), d: 4000, text: "merged", lang: "fr" });
    fake.emit("transcript:line_updated", { t: at(today, 90), d: 4000, text: "nowhere", lang: null });
    await settle();
    expect(transcript.lines.map((l) => [l.text, l.lang, l.d])).toEqual([["line 0", "en", 1000], ["merged", "de", 4000], ["line 2", "en", 1000]]);
    expect(changes).toEqual(["update"]);
  });
});

describe("spans changed by the backend", () => {
  it("reloads the span list and the agents' summaries, not the lines", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60, 120]) } });
    const counts = () => ["list_spans", "agent_span_summaries", "load_transcript"].map((c) => fake.count(c));
    const [spans, , lines] = counts();
    fake.spans.push({ id: `${today}T000100.000`, title: "From the calendar", ts_start: at(today, 60), ts_end: at(today, 121), created_at: at(today, 121) });
    fake.emit("spans:changed", null);
    await settle();
    expect(counts()).toEqual([spans! + 1, 1, lines]);
    expect(get<TranscriptModel>("TranscriptModel").spanMap.map((s) => s?.title ?? null)).toEqual(["From the calendar", "From the calendar"]);
  });
});

describe("midnight", () => {
  it("moves a user on today to the new day 250 ms after midnight; one on an earlier day stays", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2025, 2, 3, 23, 59, 59, 500));
    const ui = new UiModel(Date.now());
    const stop = startDayWatch(ui);
    vi.advanceTimersByTime(749);
    expect(ui.date).toBe("2025-03-03");
    vi.advanceTimersByTime(1);
    expect([ui.today, ui.date]).toEqual(["2025-03-04", "2025-03-04"]);
    ui.gotoDate("2025-03-01");
    vi.setSystemTime(new Date(2025, 2, 4, 23, 59, 59, 900));
    vi.advanceTimersByTime(60_000);
    expect([ui.today, ui.date]).toEqual(["2025-03-05", "2025-03-01"]);
    stop();
  });

  it("re-arms at least once a minute, so a clock moved forward is caught", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2025, 2, 3, 12, 0));
    const ui = new UiModel(Date.now());
    const stop = startDayWatch(ui);
    vi.setSystemTime(new Date(2025, 2, 5, 8, 0));
    vi.advanceTimersByTime(60_000);
    expect(ui.today).toBe("2025-03-05");
    stop();
  });

  it("reloads the new day as live for a user who was on today", async () => {
    const { get } = await startApp({ days: { [yesterday]: dayLines(yesterday, [60]) } });
    const ui = get<UiModel>("UiModel");
    const transcript = get<TranscriptModel>("TranscriptModel");
    ui.gotoDate(yesterday);
    await settle();
    expect(transcript.live).toBe(false);
    // The view moves to the new day only for a user on the old today.
    ui.gotoDate(ui.today);
    await settle();
    expect(transcript.live).toBe(true);
  });
});

describe("status", () => {
  it("falls back to the loopback MCP address, automatic language and recording", async () => {
    const { fake, get } = await startApp();
    const status = get<StatusModel>("StatusModel");
    fake.fail("get_status", "no status");
    await status.load();
    expect([status.mcpUrl, status.language, status.model, status.recording]).toEqual(["http://127.0.0.1:8730/mcp", "auto", null, true]);
    expect(status.mcpCommand).toEqual({ command: "quorvel-mcp", args: [] });
  });
});

const pending = (start: string): PendingMeeting => ({ event_id: "google:m", title: "Design review", ts_start: start, scheduled_end: start });

describe("the span in the making", () => {
  it("is null with nothing selected, nothing pending, and saving it gives null", async () => {
    const { get } = await startApp({ days: { [today]: dayLines(today, [60]) } });
    const active = get<ActiveSpanModel>("ActiveSpanModel");
    expect(active.active).toBeNull();
    expect(await active.save()).toBeNull();
  });

  it("takes a pending meeting with no line yet as an empty one from its start", async () => {
    const { get } = await startApp({ days: { [today]: dayLines(today, [60]) }, pending: [pending(at(today, 90))] });
    expect(get<ActiveSpanModel>("ActiveSpanModel").active).toMatchObject({
      source: "calendar", unending: true, count: 0, startIso: at(today, 90), endIso: at(today, 90), title: "Design review",
    });
  });

  it("offers no pending meeting on an earlier day or while the recorder is not recording", async () => {
    const { fake, get } = await startApp({ days: { [yesterday]: dayLines(yesterday, [60]) }, pending: [pending(at(today, 90))] });
    const ui = get<UiModel>("UiModel");
    const active = get<ActiveSpanModel>("ActiveSpanModel");
    ui.gotoDate(yesterday);
    await settle();
    expect(active.pending).toEqual([]);
    ui.gotoDate(today);
    await settle();
    expect(active.pending).toHaveLength(1);
    fake.setCapture({ suspended: { kind: "manual", until: null } });
    await get<StatusModel>("StatusModel").load();
    expect(active.pending).toEqual([]);
  });

  it.each([
    ["the pending meeting itself starts a live selection tied to no event", "google:m", null],
    ["another event ties the live selection to it", "google:x", { id: "google:x", title: "X" }],
  ])("picking %s", async (_name, key, picked) => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60, 120, 180]) }, pending: [pending(at(today, 100))] });
    get<ActiveSpanModel>("ActiveSpanModel").pickEvent(key, key === "google:x" ? "X" : "Design review");
    await settle();
    const sel = get<TranscriptModel>("TranscriptModel").selection;
    expect([sel.selStart, sel.unending, sel.pickedEvent]).toEqual([1, true, picked]);
    expect(fake.calls.filter((c) => c.cmd === "calendar_discard_pending").map((c) => c.args)).toEqual([{ eventId: "google:m" }]);
  });

  it("saves a selection without an event and opens it with the title focused; with an event it opens nothing", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60, 120, 180]) } });
    const active = get<ActiveSpanModel>("ActiveSpanModel");
    const ui = get<UiModel>("UiModel");
    const spans = get<SpansModel>("SpansModel");
    const focused: number[] = [];
    spans.focusTitle.subscribe(() => focused.push(1));
    const sel = get<TranscriptModel>("TranscriptModel").selection;
    sel.clickLine(0);
    sel.clickLine(1);
    const span = await active.save();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "save_span")!.args).toEqual({
      start: at(today, 60), end: at(today, 120), title: active.active?.title ?? expect.any(String), notes: "", eventId: undefined,
    });
    expect([ui.openSpanId, focused.length, sel.hasSelection]).toEqual([span!.id, 1, false]);
    ui.closePanel();
    sel.clickLine(2);
    sel.toggleEvent("google:e", "Retro");
    await active.save();
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "save_span")[1]!.args).toMatchObject({ title: "Retro", eventId: "google:e" });
    expect(ui.openSpanId).toBeNull();
  });

  it("drops a save while another save, append or prepend runs", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60, 120]) }, latencyMs: 5 });
    const spans = get<SpansModel>("SpansModel");
    const first = spans.saveSelection(at(today, 60), at(today, 60), "A", null);
    expect(await spans.saveSelection(at(today, 120), at(today, 120), "B", null)).toBeNull();
    await first;
    expect(fake.count("save_span")).toBe(1);
  });
});

describe("the span panel's data", () => {
  const withSpan = async () => {
    const lines = dayLines(today, [60, 120, 180]);
    const span: Span = { id: `${today}T000100.000`, title: "Stand-up", ts_start: lines[0]!.t, ts_end: at(today, 121), created_at: at(today, 121), notes: "n" };
    return startApp({ days: { [today]: lines }, spans: [span] });
  };

  it("sends nothing when the title and notes did not change", async () => {
    const { fake, get } = await withSpan();
    const spans = get<SpansModel>("SpansModel");
    spans.openDetail(`${today}T000100.000`);
    await settle();
    await spans.commitDetail("Stand-up", "n");
    expect(fake.count("edit_span")).toBe(0);
    await spans.commitDetail("Daily", "n");
    expect(spans.detail?.span.title).toBe("Daily");
  });

  it("keeps the detail of the span asked for last", async () => {
    const { get } = await withSpan();
    const spans = get<SpansModel>("SpansModel");
    const first = spans.loadDetail(`${today}T000100.000`);
    const second = spans.loadDetail("2020-01-01T000000.000");
    await Promise.all([first, second]);
    expect(spans.detail).toBeNull();
  });

  it("names the later of two spans of one event in the list (newest first) as the event's span", async () => {
    const lines = dayLines(today, [60, 120, 180]);
    const mk = (i: number, title: string): Span => ({
      id: `${today}T00${i + 1}00.000`, title, ts_start: lines[i]!.t, ts_end: lines[i]!.t, created_at: lines[i]!.t, event_id: "google:e",
    });
    const { get } = await startApp({ days: { [today]: lines }, spans: [mk(0, "older"), mk(1, "newer")] });
    expect(get<AppViewModel>("AppViewModel").spanForEvent("google:e")?.title).toBe("older");
  });
});

describe("the span shortcut", () => {
  it("tells the backend whether it would start or save", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60]) } });
    get<TranscriptModel>("TranscriptModel").selection.clickLine(0);
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "shortcut_meeting_state").map((c) => c.args.state)).toEqual(["start", "save"]);
  });

  it("from a past day goes to today, waits for its lines, then starts an open-ended selection", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60]), [yesterday]: dayLines(yesterday, [60]) } });
    const ui = get<UiModel>("UiModel");
    ui.gotoDate(yesterday);
    await settle();
    await get<MeetingShortcutModel>("MeetingShortcutModel").toggleSpan();
    const sel = get<TranscriptModel>("TranscriptModel").selection;
    expect([ui.date, sel.selStart, sel.unending]).toEqual([today, 1, true]);
    expect(fake.count("shortcut_span_started")).toBe(1);
  });

  it("removes the selection it started when the backend answers blocked", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60]) } });
    fake.capture.suspended = { kind: "event", until: at(today, 2 * H), event_id: "google:s", title: "S" };
    await get<MeetingShortcutModel>("MeetingShortcutModel").toggleSpan();
    expect(get<TranscriptModel>("TranscriptModel").selection.hasSelection).toBe(false);
  });

  it("saves the span in the making and reports it saved", async () => {
    const { fake, get } = await startApp({ days: { [today]: dayLines(today, [60, 120]) } });
    get<TranscriptModel>("TranscriptModel").selection.clickLine(1);
    await get<MeetingShortcutModel>("MeetingShortcutModel").toggleSpan();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "shortcut_span_ended")?.args).toEqual({ saved: true });
    expect(get<UiModel>("UiModel").openSpanId).toBe(`${today}T000200.000`);
  });
});
