// Writes src/i18n/calendar_names.ts from Node's full ICU data: for each interface language the month
// titles of a calendar ("March 2025", with the year as {year}), the narrow weekday letters from
// Sunday, and its clock (12 or 24 hours, and the day-period names). The page uses them where the
// web view's own data lacks the language. Run: node scripts/calendar-names.mjs
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

// The list of languages.ts, read as text: this runs on plain Node, without a TypeScript loader.
const languages = readFileSync(path.join(import.meta.dirname, "../src/i18n/languages.ts"), "utf8");
const SUPPORTED_UI_LANGUAGES = [...languages.match(/SUPPORTED_UI_LANGUAGES = \[([^\]]*)\]/)[1].matchAll(/"(\w+)"/g)].map((m) => m[1]);

const upperFirst = (text, code) => text.charAt(0).toLocaleUpperCase(code) + text.slice(1);
const rows = [];
for (const code of SUPPORTED_UI_LANGUAGES) {
  if (new Intl.DateTimeFormat(code).resolvedOptions().locale.split("-")[0] !== code) throw new Error(`Node has no data for ${code}`);
  const title = new Intl.DateTimeFormat(code, { month: "long", year: "numeric" });
  const months = Array.from({ length: 12 }, (_, m) => upperFirst(title.format(new Date(2025, m, 15)), code).replace("2025", "{year}"));
  const narrow = new Intl.DateTimeFormat(code, { weekday: "narrow" });
  const weekdays = Array.from({ length: 7 }, (_, i) => narrow.format(new Date(2024, 0, 7 + i)));
  const clock = new Intl.DateTimeFormat(code, { hour: "numeric" });
  const hour12 = clock.resolvedOptions().hour12 === true;
  const period = (h) => clock.formatToParts(new Date(2025, 0, 1, h)).find((p) => p.type === "dayPeriod")?.value ?? "";
  const entry = { months, weekdays, ...(hour12 ? { dayPeriods: [period(9), period(21)] } : {}) };
  rows.push(`  ${code}: ${JSON.stringify(entry)},`);
}
const out = `// Written by scripts/calendar-names.mjs from ICU's data; do not edit by hand.
// Each interface language's calendar words, for a web view whose own data lacks the language.

export interface CalendarNames {
  /** The title of each month's calendar, the year as {year}. */
  months: readonly string[];
  /** Narrow weekday names from Sunday. */
  weekdays: readonly string[];
  /** Morning and evening names of a 12-hour clock; absent for a 24-hour clock. */
  dayPeriods?: readonly [string, string];
}

export const CALENDAR_NAMES: Readonly<Record<string, CalendarNames>> = {
${rows.join("\n")}
};
`;
writeFileSync(path.join(import.meta.dirname, "../src/i18n/calendar_names.ts"), out);
