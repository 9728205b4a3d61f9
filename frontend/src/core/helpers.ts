// Small helpers every page module may use.

export type TimeInput = string | number | Date;

export function toDate(time: TimeInput): Date {
  return time instanceof Date ? time : new Date(time);
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** The local date of a time, written year-month-day. */
export function dayKey(time: TimeInput): string {
  const d = toDate(time);
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** Epoch milliseconds of the local midnight that starts the time's day. */
export function startOfDay(time: TimeInput): number {
  const d = toDate(time);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Epoch milliseconds of the next local midnight; daylight-saving days are 23 or 25 hours long. */
export function startOfNextDay(time: TimeInput): number {
  const d = toDate(time);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
}

/** Maps an RMS level to a meter fraction: -60 dBFS and below is empty, 0 dBFS full. */
export function levelToMeter(level: number | null | undefined): number {
  if (level == null || !(level > 0)) return 0;
  const v = (20 * Math.log10(level) + 60) / 60;
  return Math.min(1, Math.max(0, v));
}

/**
 * Whether the file's name has the extension md or markdown (any case), as the backend judges it:
 * a name whose only dot is its first character has none. A NUL would end the name for the system.
 */
export function isMarkdownPath(path: string): boolean {
  return !path.includes("\0") && /(?:^|\/)[^/]+\.(?:md|markdown)$/i.test(path);
}

export function localStorageOrNull(): Storage | null {
  try {
    if (typeof window === "undefined") return null;
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

export const isMac: boolean =
  typeof navigator !== "undefined" && navigator.userAgent.includes("Macintosh");

/** The maker's site; a build setting (QUORVEL_SITE_URL when the page is built). */
export const SITE_URL: string = (import.meta.env.VITE_QUORVEL_SITE_URL as string | undefined) ?? "https://quorvel.app";

export function siteUrl(path: string): string {
  const base = SITE_URL.replace(/\/+$/, "");
  return path.startsWith("/") ? base + path : `${base}/${path}`;
}
export const docsUrl = (slug: string) => siteUrl(`/docs/${slug}`);
export const recordingConsentUrl = () => siteUrl("/recording-consent");
export const changelogUrl = () => siteUrl("/changelog");

export const DEFAULT_MCP_PORT = 8730;
export const DEFAULT_MCP_URL = `http://127.0.0.1:${DEFAULT_MCP_PORT}/mcp`;
export const DEFAULT_MCP_COMMAND = { command: "quorvel-mcp", args: [] as string[] };

function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** Runs a DOM change as a view transition where the platform has them and motion is welcome. */
export function withViewTransition(change: () => void): void {
  const doc = typeof document !== "undefined" ? (document as Document & {
    startViewTransition?: (cb: () => void) => unknown;
  }) : null;
  if (!doc || typeof doc.startViewTransition !== "function" || prefersReducedMotion()) {
    change();
    return;
  }
  doc.startViewTransition(change);
}

/** Epoch milliseconds of an RFC 3339 time text (NaN when it does not read as one). */
export function timeMs(time: TimeInput): number {
  return typeof time === "string" ? Date.parse(time) : toDate(time).getTime();
}

const lineTimes = new WeakMap<object, number>();

/** `timeMs` of a record's `t`, parsed once per record: records are replaced, never changed in place. */
export function recordMs(record: { t: string }): number {
  let ms = lineTimes.get(record);
  if (ms === undefined) lineTimes.set(record, (ms = Date.parse(record.t)));
  return ms;
}

/** The time as RFC 3339 text in local time with its offset, to whole seconds. */
export function localIso(time: TimeInput): string {
  const d = toDate(time);
  const offset = -d.getTimezoneOffset();
  const sign = offset < 0 ? "-" : "+";
  const abs = Math.abs(offset);
  return (
    `${dayKey(d)}T${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}` +
    `${sign}${pad2(Math.floor(abs / 60))}:${pad2(abs % 60)}`
  );
}

/** Epoch milliseconds of the local midnight that starts the day "YYYY-MM-DD", or null. */
export function dayStartMs(day: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dayKey(d) === day ? d.getTime() : null;
}
