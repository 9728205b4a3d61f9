// The month calendar's grid for Sunday- and Monday-first weeks, the agenda's filter and its two
// modes, and when the calendar model asks the backend for a day's events.

import { describe, expect, it } from "vitest";
import type { CalendarEvent, Span } from "../src/backend/types";
import { firstDayOfWeek, monthGrid } from "../src/components/calendar/month";
import { agendaHtml, type AgendaInput } from "../src/components/shell/agenda";
import { agendaEvents } from "../src/components/shell/app_view_model";
import { CalendarModel } from "../src/models/calendar_model";
import { currentLocale, loadUiLanguage, resetUiLanguage } from "../src/i18n/runtime";
import { UiModel } from "../src/models/ui_model";
import { at, localDay, settle, startApp } from "./app_fixture";

describe("the month grid", () => {
  // June 2025 begins on a Sunday.
  it.each([
    ["a Sunday-first week", 0, 0, [0, 1, 2, 3, 4, 5, 6]],
    ["a Monday-first week", 1, 6, [1, 2, 3, 4, 5, 6, 0]],
  ])("in %s, a month whose 1st is a Sunday has %s… blanks before it", (_name, first, blanks, weekdays) => {
    const grid = monthGrid(2025, 5, first, "2025-06-10", "2025-06-20", new Set());
    expect(grid.blanks).toBe(blanks);
    expect(grid.weekdays).toEqual(weekdays);
    expect(grid.days).toHaveLength(30);
  });

  it.each([
    ["en-US", 0], ["en-GB", 1], ["de-DE", 1],
  ])("reads the week's first day of %s", (locale, first) => {
    expect(firstDayOfWeek(locale)).toBe(first);
  });

  // The week starts where the system's region starts it, whatever the page's language.
  it.each([
    ["de", "en-US", 0], ["de", "de-DE", 1], ["en", "de-AT", 1], ["cy", "en-GB", 1], ["ru", "ru-RU", 1],
  ])("a %s page on a %s system starts its weeks on day %s", async (lang, system, first) => {
    await loadUiLanguage(lang, { systemTag: system, loaders: { [`./locales/${lang}.json`]: async () => ({ default: {} }) } });
    try {
      expect(firstDayOfWeek(currentLocale())).toBe(first);
    } finally {
      resetUiLanguage();
    }
  });

  it("enables today and days with transcripts, never future days", () => {
    const grid = monthGrid(2025, 2, 1, "2025-03-02", "2025-03-10", new Set(["2025-03-02", "2025-03-12"]));
    const cell = (d: number) => grid.days[d - 1]!;
    expect([cell(2).disabled, cell(2).selected, cell(2).hasData]).toEqual([false, true, true]);
    expect([cell(3).disabled, cell(10).disabled, cell(10).today]).toEqual([true, false, true]);
    expect([cell(11).disabled, cell(11).future, cell(12).disabled]).toEqual([true, true, true]);
  });
});

const ev = (id: string, over: Partial<CalendarEvent> = {}): CalendarEvent => ({
  provider: "google", id, title: id, start: "2025-03-03T09:00:00+01:00", end: "2025-03-03T10:00:00+01:00",
  all_day: false, declined: false, cancelled: false, evidence: "meeting", ...over,
});

describe("the agenda", () => {
  it("lists no all-day, cancelled, declined or held events, and none that end when they start", () => {
    const events = [
      ev("keep"), ev("allday", { all_day: true }), ev("cancelled", { cancelled: true }), ev("declined", { declined: true }),
      ev("hold", { evidence: "hold" }), ev("empty", { end: "2025-03-03T09:00:00+01:00" }), ev("unknown", { evidence: "unknown" }),
    ];
    expect(agendaEvents(events).map((e) => e.id)).toEqual(["keep", "unknown"]);
  });

  const saved: Span = { id: "s1", title: "Planning", ts_start: "", ts_end: "", created_at: "", event_id: "google:planning" };
  const input = (over: Partial<AgendaInput>): HTMLElement => {
    const el = document.createElement("div");
    el.innerHTML = agendaHtml({
      connected: true, loaded: true, events: [ev("planning"), ev("standup"), ev("skipped")], activeEventKey: undefined,
      syncing: false, spanFor: (k) => (k === "google:planning" ? saved : null), isSkipped: (k) => k === "google:skipped", ...over,
    });
    return el;
  };

  it("outside associate mode: a sync button, skip switches, and the saved meeting as a link", () => {
    const el = input({});
    expect(el.querySelector(".qv-agenda-title")!.textContent).toBe("Agenda");
    expect(el.querySelector('[data-act="sync"]')).not.toBeNull();
    expect(el.querySelector('[data-act="open-span"]')!.getAttribute("data-span-id")).toBe("s1");
    expect([...el.querySelectorAll('[data-act="skip"]')].map((b) => [b.getAttribute("data-event-key"), b.getAttribute("aria-pressed")]))
      .toEqual([["google:standup", "false"], ["google:skipped", "true"]]);
    expect(el.querySelector(".qv-agenda-item.is-skipped")).not.toBeNull();
  });

  it("in associate mode: radio dots, the saved meeting and the skipped one disabled, no switches or sync", () => {
    const el = input({ activeEventKey: "google:standup" });
    expect(el.querySelector(".qv-agenda-title")!.textContent).toBe("Associate with…");
    expect(el.querySelector('[data-act="sync"]')).toBeNull();
    expect(el.querySelector('[data-act="skip"]')).toBeNull();
    const entries = [...el.querySelectorAll<HTMLButtonElement>("button.qv-agenda-entry")];
    expect(entries.map((b) => [b.disabled, b.getAttribute("aria-pressed")])).toEqual([[true, null], [false, "true"], [true, null]]);
    expect(entries[1]!.querySelector("qv-radio-dot")!.hasAttribute("on")).toBe(true);
  });

  it.each([
    ["nothing while the calendar state is unknown", { connected: null }, ""],
    ["the call-out without a calendar", { connected: false }, "Meetings from your calendar can appear here automatically."],
    ["a loading note", { loaded: false }, "Loading events…"],
    ["an empty note", { events: [] }, "No calendar events today"],
  ])("shows %s", (_name, over, text) => {
    const el = input(over as Partial<AgendaInput>);
    if (text === "") expect(el.innerHTML).toBe("");
    else expect(el.textContent).toContain(text);
  });

  it("keeps event titles as text", () => {
    const el = input({ events: [ev("x", { title: '<img src=x onerror="alert(1)">' })] });
    expect(el.querySelector("img")).toBeNull();
    expect(el.querySelector(".qv-agenda-event-title")!.textContent).toBe('<img src=x onerror="alert(1)">');
  });
});

describe("loading a day's events", () => {
  const today = localDay(0);
  const past = localDay(-3);
  const options = {
    config: { calendar_accounts: [{ provider: "google", label: "me", enabled: true }] },
    calendarEvents: { [past]: [ev("old", { start: at(past, 9 * 3600), end: at(past, 10 * 3600) })] },
  };

  it("asks again for today every time, but not for a past day it knows", async () => {
    const { fake, get } = await startApp(options);
    const ui = get<UiModel>("UiModel");
    const calendar = get<CalendarModel>("CalendarModel");
    const before = fake.count("calendar_list_events");
    await calendar.loadDayEvents();
    expect(fake.count("calendar_list_events")).toBe(before + 1);
    ui.gotoDate(past);
    await settle();
    expect(calendar.dayEvents.map((e) => e.id)).toEqual(["old"]);
    const known = fake.count("calendar_list_events");
    const accounts = fake.count("calendar_list_accounts");
    await calendar.loadDayEvents();
    expect([fake.count("calendar_list_events"), fake.count("calendar_list_accounts")]).toEqual([known, accounts]);
  });

  it("drops events that arrive for a day no longer shown, and refreshes only the shown day", async () => {
    const { fake, get } = await startApp({ ...options, latencyMs: 5 });
    const ui = get<UiModel>("UiModel");
    const calendar = get<CalendarModel>("CalendarModel");
    ui.gotoDate(past);
    ui.gotoDate(today);
    await new Promise((r) => setTimeout(r, 60));
    expect(calendar.dayEventsFor).toBe(today);
    expect(calendar.dayEvents).toEqual([]);
    const before = fake.count("calendar_list_events");
    fake.emit("calendar:events", past);
    await new Promise((r) => setTimeout(r, 40));
    expect(fake.count("calendar_list_events")).toBe(before);
    expect(fake.count("calendar_next_event")).toBeGreaterThan(1);
  });
});
