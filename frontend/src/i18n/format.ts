// Texts by key and formatting in the interface locale.

import { currentCatalogue, currentLocale, ENGLISH } from "./runtime";
import { toDate, type TimeInput } from "../core/helpers";
import { CALENDAR_NAMES, type CalendarNames } from "./calendar_names";
import { normalizeLanguage } from "./languages";

export type Params = Record<string, unknown>;

function fill(text: string, params: Params): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The key's text with placeholders filled; values go in as they are, so callers escape for markup. */
export function translate(key: string, params?: Params): string {
  const text = currentCatalogue()[key] ?? ENGLISH[key] ?? key;
  return params ? fill(text, params) : text;
}

// Built once per locale: a transcript asks for a plural at every fold and span box it draws.
const plurals = new Map<string, Intl.PluralRules>();

function pluralRules(): Intl.PluralRules {
  const locale = currentLocale();
  let rules = plurals.get(locale);
  if (!rules) {
    try {
      rules = new Intl.PluralRules(locale);
    } catch {
      rules = new Intl.PluralRules("en");
    }
    plurals.set(locale, rules);
  }
  return rules;
}

export function translatePlural(key: string, count: number, params?: Params): string {
  const category = pluralRules().select(count);
  const cat = currentCatalogue();
  const text = cat[`${key}.${category}`] ?? cat[`${key}.other`] ?? ENGLISH[`${key}.other`] ?? key;
  return fill(text, { count: formatNumber(count), ...params });
}

let checkedLocale: { locale: string; safe: string } | null = null;

function safeLocale(): string {
  const locale = currentLocale();
  if (checkedLocale?.locale !== locale) {
    let safe = locale;
    try {
      Intl.getCanonicalLocales(locale);
    } catch {
      safe = "en";
    }
    checkedLocale = { locale, safe };
  }
  return checkedLocale.safe;
}

const numberFormats = new Map<string, Intl.NumberFormat>();

export function formatNumber(value: number, options?: Intl.NumberFormatOptions): string {
  const loc = safeLocale();
  const key = `${loc}|${options ? JSON.stringify(options) : ""}`;
  let format = numberFormats.get(key);
  if (!format) numberFormats.set(key, (format = new Intl.NumberFormat(loc, options)));
  return format.format(value);
}

// A formatter costs far more to build than to use, and a transcript formats a time per line, so
// each is built once per locale, options and time zone. The zone enters the key as its winter and
// summer offsets: a formatter keeps the zone it was built in.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

// A web view may lack a language's date data (Chromium's trimmed data has no Welsh, Irish or
// Maltese) and would then write English months, weekdays and AM/PM. The page's own names stand in.
let ownNames: { locale: string; names: CalendarNames | null } | null = null;

function ownCalendarNames(): CalendarNames | null {
  const loc = safeLocale();
  if (ownNames?.locale !== loc) {
    const code = normalizeLanguage(loc);
    let known = false;
    try {
      // An engine may claim the language and still hold only the root data, which names March "M03".
      const month = new Intl.DateTimeFormat(loc, { month: "long" });
      known = normalizeLanguage(month.resolvedOptions().locale) === code && !/^M\d+$/.test(month.format(new Date(2025, 2, 15)));
    } catch {
      known = false;
    }
    ownNames = { locale: loc, names: known ? null : (CALENDAR_NAMES[code] ?? null) };
  }
  return ownNames.names;
}

/** Figures of a date in a zone, read through a formatter whose data every engine has. */
function partsOf(time: Date, options: Intl.DateTimeFormatOptions): Record<string, string> {
  const out: Record<string, string> = {};
  for (const p of new Intl.DateTimeFormat("en-GB", options).formatToParts(time)) out[p.type] = p.value;
  return out;
}

/** A clock time in the language's own cycle, for an engine that lacks the language. */
function ownTime(names: CalendarNames, time: Date, seconds: boolean): string {
  const opts: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", ...(seconds ? { second: "2-digit" } : {}) };
  if (!names.dayPeriods) return new Intl.DateTimeFormat("en-GB", { ...opts, hourCycle: "h23" }).format(time);
  const evening = time.getHours() >= 12 ? 1 : 0;
  return new Intl.DateTimeFormat("en-US", { ...opts, hour12: true })
    .formatToParts(time)
    .map((p) => (p.type === "dayPeriod" ? names.dayPeriods![evening] : p.value))
    .join("");
}

function dateFormat(options?: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const loc = safeLocale();
  const year = new Date().getFullYear();
  const zone = `${new Date(year, 0, 1).getTimezoneOffset()},${new Date(year, 6, 1).getTimezoneOffset()}`;
  const key = `${loc}|${zone}|${JSON.stringify(options ?? {})}`;
  let format = dateFormats.get(key);
  if (!format) dateFormats.set(key, (format = new Intl.DateTimeFormat(loc, options)));
  return format;
}

export function formatTime(time: TimeInput): string {
  const names = ownCalendarNames();
  if (names) return ownTime(names, toDate(time), false);
  return dateFormat({ hour: "2-digit", minute: "2-digit" }).format(toDate(time));
}

export function formatTimeWithSeconds(time: TimeInput): string {
  const names = ownCalendarNames();
  if (names) return ownTime(names, toDate(time), true);
  return dateFormat({ hour: "2-digit", minute: "2-digit", second: "2-digit" }).format(toDate(time));
}

export function formatDate(time: TimeInput, options?: Intl.DateTimeFormatOptions): string {
  return dateFormat(options).format(toDate(time));
}

export function formatDateTime(time: TimeInput): string {
  return dateFormat({ dateStyle: "medium", timeStyle: "short" }).format(toDate(time));
}

const WEEKDAYS_EN = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function formatWeekdayNarrow(date: TimeInput, timeZone?: string): string {
  const names = ownCalendarNames();
  if (names) return names.weekdays[WEEKDAYS_EN.indexOf(partsOf(toDate(date), { weekday: "short", timeZone }).weekday!)] ?? "";
  return dateFormat({ weekday: "narrow", timeZone }).format(toDate(date));
}

function upperFirst(text: string, locale: string): string {
  return text.length === 0 ? text : text.charAt(0).toLocaleUpperCase(locale) + text.slice(1);
}

export function formatMonthTitle(date: TimeInput, timeZone?: string): string {
  const names = ownCalendarNames();
  if (names) {
    const p = partsOf(toDate(date), { year: "numeric", month: "numeric", timeZone });
    return names.months[Number(p.month) - 1]!.replace("{year}", p.year!);
  }
  return upperFirst(dateFormat({ month: "long", year: "numeric", timeZone }).format(toDate(date)), safeLocale());
}

type DurationFormatCtor = new (locale: string, options: { style: string }) => {
  format(d: Record<string, number>): string;
};

/** Length between two times: hours and minutes, minutes and seconds, or seconds alone. */
export function formatDuration(start: TimeInput, end: TimeInput): string {
  const seconds = Math.max(0, Math.round((toDate(end).getTime() - toDate(start).getTime()) / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  const parts: Record<string, number> = {};
  if (h > 0) {
    parts.hours = h;
    if (m !== 0) parts.minutes = m;
  } else if (m > 0) {
    parts.minutes = m;
    if (s !== 0) parts.seconds = s;
  } else {
    parts.seconds = s;
  }
  const DurationFormat = (Intl as unknown as { DurationFormat?: DurationFormatCtor }).DurationFormat;
  if (DurationFormat) {
    try {
      return new DurationFormat(safeLocale(), { style: "narrow" }).format(parts);
    } catch {
      // fall through to the catalogue's units
    }
  }
  const out: string[] = [];
  if (parts.hours !== undefined) out.push(translate("format.duration.h", { n: formatNumber(parts.hours) }));
  if (parts.minutes !== undefined) out.push(translate("format.duration.m", { n: formatNumber(parts.minutes) }));
  if (parts.seconds !== undefined) out.push(translate("format.duration.s", { n: formatNumber(parts.seconds) }));
  return out.join(" ");
}

export function defaultSpanTitle(start: TimeInput, end: TimeInput): string {
  const day = formatDate(start, { year: "numeric", month: "short", day: "numeric" });
  return `${day}, ${formatTime(start)} – ${formatTime(end)}`;
}

/**
 * A language's name in its own language, first letter upper-cased by that language's rules; from
 * `known` where the platform has no data for the language, else the code.
 */
export function languageAutonym(code: string, known: Readonly<Record<string, string>> = {}): string {
  try {
    const names = new Intl.DisplayNames([code], { type: "language", fallback: "none" });
    // A platform without data for the language answers in its default language instead.
    const own = normalizeLanguage(names.resolvedOptions().locale) === normalizeLanguage(code);
    const name = (own ? names.of(code) : undefined) ?? known[code];
    return name ? upperFirst(name, code) : code;
  } catch {
    return code;
  }
}

/** A language's name in the interface locale; "jw" is the transcription code for Javanese. */
export function languageName(code: string): string {
  try {
    const name = new Intl.DisplayNames([safeLocale()], { type: "language", fallback: "none" })
      .of(code === "jw" ? "jv" : code);
    return name ?? code;
  } catch {
    return code;
  }
}
