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

export function isMarkdownPath(path: string): boolean {
  return /\.(md|markdown)$/i.test(path);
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
