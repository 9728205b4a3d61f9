// The month calendar's grid: the week's first day from the locale, blanks before the 1st, and
// which days can be picked.

import type { Day } from "../../backend/types";

interface WeekInfo {
  firstDay?: number;
}

/** The first day of the week in the locale (0 = Sunday), or Monday when the platform says nothing. */
export function firstDayOfWeek(locale: string): number {
  try {
    const loc = new Intl.Locale(locale) as Intl.Locale & { getWeekInfo?: () => WeekInfo; weekInfo?: WeekInfo };
    const info = loc.getWeekInfo?.() ?? loc.weekInfo;
    const first = info?.firstDay;
    if (typeof first === "number" && first >= 1 && first <= 7) return first % 7;
  } catch {
    // No week information here.
  }
  return 1;
}

export interface MonthCell {
  day: Day;
  number: number;
  disabled: boolean;
  selected: boolean;
  today: boolean;
  future: boolean;
  hasData: boolean;
}

export interface MonthGrid {
  /** Empty cells before the 1st. */
  blanks: number;
  days: MonthCell[];
  /** Weekday indexes (0 = Sunday) of the header, starting with the week's first day. */
  weekdays: number[];
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function monthGrid(
  year: number,
  month: number,
  firstDay: number,
  shown: Day,
  today: Day,
  activeDays: ReadonlySet<Day>,
): MonthGrid {
  const first = new Date(year, month, 1);
  const count = new Date(year, month + 1, 0).getDate();
  const days: MonthCell[] = [];
  for (let d = 1; d <= count; d++) {
    const day = `${String(first.getFullYear()).padStart(4, "0")}-${pad2(first.getMonth() + 1)}-${pad2(d)}`;
    const future = day > today;
    const isToday = day === today;
    const hasData = activeDays.has(day);
    days.push({
      day, number: d, future, today: isToday, hasData, selected: day === shown,
      disabled: future || (!isToday && !hasData),
    });
  }
  return {
    blanks: (first.getDay() - firstDay + 7) % 7,
    days,
    weekdays: Array.from({ length: 7 }, (_, i) => (firstDay + i) % 7),
  };
}
