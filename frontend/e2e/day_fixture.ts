// Days of transcript for the browser tests and the bench: times in the machine's own zone, as the
// recorder writes them, relative to a chosen day.

import type { CalendarEvent, Span, TranscriptLine } from "../src/backend/types";
import { localIso } from "../src/core/helpers";

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** The local date of an instant, "YYYY-MM-DD". */
export function dayOf(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The day `offset` days from today. */
export function dayFromToday(offset: number, now = new Date()): string {
  return dayOf(new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset));
}

/** RFC 3339 in local time with offset: "2025-03-01T09:00:00+02:00". */
export function localTime(day: string, seconds: number): string {
  const [y, m, d] = day.split("-").map(Number);
  return localIso(new Date(y!, m! - 1, d!, 0, 0, seconds));
}

export const hms = (h: number, m = 0, s = 0) => h * 3600 + m * 60 + s;

const SAYINGS = [
  "Good morning, can everyone hear me?",
  "Let's start with the numbers from last week.",
  "The release moved to Thursday because of the migration.",
  "I can take the follow-up with the design team.",
  "We still need sign-off from legal on the wording.",
  "Marketing wants the figures by Friday at the latest.",
  "Does anyone have concerns about the new schedule?",
  "I'll write it up and share the notes after the call.",
  "The staging server was down for about an hour yesterday.",
  "Let's park that and come back to it next week.",
  "Could you send me the link to the dashboard?",
  "We agreed to keep the old endpoint for one more release.",
];

/** `count` lines from `startSec`, one every `everySec` seconds, two seconds long. */
export function lines(day: string, startSec: number, count: number, everySec = 20, first = 0): TranscriptLine[] {
  return Array.from({ length: count }, (_, i) => ({
    t: localTime(day, startSec + i * everySec),
    d: 2000,
    text: SAYINGS[(first + i) % SAYINGS.length]!,
  }));
}

export function span(id: string, title: string, from: TranscriptLine, to: TranscriptLine, extra: Partial<Span> = {}): Span {
  return {
    id, title, ts_start: from.t, ts_end: localIso(Date.parse(to.t) + to.d),
    created_at: to.t, notes: "", open: false, source: null, event_id: null, ...extra,
  };
}

export function event(day: string, id: string, title: string, fromSec: number, toSec: number, extra: Partial<CalendarEvent> = {}): CalendarEvent {
  return {
    provider: "google", id, title, start: localTime(day, fromSec), end: localTime(day, toSec),
    all_day: false, declined: false, cancelled: false, evidence: "meeting", ...extra,
  };
}

/** The span id of a start time, as the store forms it: "2025-03-01T090000.000". */
export function spanIdOf(t: string): string {
  return `${t.slice(0, 10)}T${t.slice(11, 19).replace(/:/g, "")}.000`;
}

/**
 * A working day: a stand-up and a planning meeting as spans, chatter around them. Today's ends a
 * minute before now, squeezed into the time since midnight when that is short.
 */
export function workingDay(day: string, live: boolean, now = new Date()) {
  const end = live ? now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds() - 60 : hms(11, 17);
  const k = live ? Math.min(1, Math.max(end, 60) / hms(11, 17)) : 1;
  const at = (sec: number) => Math.max(1, Math.round(end - (hms(11, 17) - sec) * k));
  const every = (sec: number) => Math.max(1, Math.round(sec * k));
  const early = lines(day, at(hms(8, 40)), 12, every(45));
  const standup = lines(day, at(hms(9, 0)), 18, every(25), 1);
  const between = lines(day, at(hms(9, 20)), 9, every(60), 3);
  const planning = lines(day, at(hms(10, 0)), 30, every(40), 5);
  const after = lines(day, at(hms(11, 10)), live ? 14 : 6, every(30), 7);
  const all = [...early, ...standup, ...between, ...planning, ...after];
  const spans = [
    span(spanIdOf(standup[0]!.t), "Daily stand-up", standup[0]!, standup[standup.length - 1]!),
    span(spanIdOf(planning[0]!.t), "Sprint planning", planning[0]!, planning[planning.length - 1]!, {
      source: "calendar", event_id: "google:planning",
    }),
  ];
  return { lines: all, spans };
}
