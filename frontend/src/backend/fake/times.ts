// RFC 3339 helpers for the fake backend's in-memory store.

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

export function parseTime(text: string): { ms: number; offsetMin: number } | null {
  const m = RFC3339.exec(text);
  if (!m) return null;
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return null;
  const off = m[8]!;
  const offsetMin = off === "Z" ? 0 : (off[0] === "-" ? -1 : 1) * (Number(off.slice(1, 3)) * 60 + Number(off.slice(4, 6)));
  return { ms, offsetMin };
}

export function checkTime(text: string): string | null {
  return parseTime(text) ? null : `invalid RFC 3339 time: "${text}"`;
}

export function checkDate(text: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return `invalid date: "${text}"`;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]) ? null : `invalid date: "${text}"`;
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** Formats epoch milliseconds in the given offset, the way the backend writes local times. */
export function formatTime(ms: number, offsetMin: number): string {
  const d = new Date(ms + offsetMin * 60_000);
  const sign = offsetMin < 0 ? "-" : "+";
  const abs = Math.abs(offsetMin);
  return (
    `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}.${pad(d.getUTCMilliseconds(), 3)}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  );
}

export function addMs(text: string, delta: number): string {
  const t = parseTime(text)!;
  return formatTime(t.ms + delta, t.offsetMin);
}

/** The local date of a local time with offset is the date it is written with. */
export const dayOf = (text: string) => text.slice(0, 10);

/** The span id of a start time: date, T, hours, minutes, seconds and milliseconds without separators. */
export function spanId(text: string): string {
  const t = parseTime(text)!;
  const local = formatTime(t.ms, t.offsetMin);
  return `${local.slice(0, 10)}T${local.slice(11, 13)}${local.slice(14, 16)}${local.slice(17, 23)}`;
}

export function nowLocal(now: number = Date.now()): string {
  return formatTime(now, -new Date(now).getTimezoneOffset());
}
