// Times and days for the fake backend, read and written as the real backend does: the same four
// parser messages, instants turned into the machine's local time, and the store's text forms.

export const PREMATURE = "premature end of input";
export const INVALID = "input contains invalid characters";
export const OUT_OF_RANGE = "input is out of range";
export const TRAILING = "trailing input";

/** An instant in epoch milliseconds. */
export type Ms = number;

const isDigit = (c: string | undefined) => c !== undefined && c >= "0" && c <= "9";

class Scanner {
  constructor(private s: string) {}

  /** From `min` to `max` digits. */
  number(min: number, max: number): number {
    if (this.s.length < min) throw PREMATURE;
    let i = 0;
    while (i < this.s.length && i < max && isDigit(this.s[i])) i++;
    if (i < min) throw INVALID;
    const n = Number(this.s.slice(0, i));
    this.s = this.s.slice(i);
    return n;
  }

  literal(c: string): void {
    if (this.s === "") throw PREMATURE;
    if (!this.s.startsWith(c)) throw INVALID;
    this.s = this.s.slice(c.length);
  }

  skipWhiteSpace(): void {
    this.s = this.s.replace(/^\s+/u, "");
  }

  take(prefix: string): boolean {
    if (!this.s.startsWith(prefix)) return false;
    this.s = this.s.slice(prefix.length);
    return true;
  }

  get rest(): string {
    return this.s;
  }
}

function validDay(y: number, m: number, d: number): boolean {
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  const date = new Date(Date.UTC(2000, m - 1, d));
  date.setUTCFullYear(y);
  return date.getUTCMonth() === m - 1 && date.getUTCDate() === d;
}

function offsetOf(s: Scanner): number {
  if (s.take("Z") || s.take("z")) return 0;
  if (s.rest === "") throw PREMATURE;
  let sign = 1;
  if (s.take("-") || s.take("\u2212")) sign = -1;
  else if (!s.take("+")) throw INVALID;
  if (s.rest.length < 2) throw PREMATURE;
  if (!isDigit(s.rest[0]) || !isDigit(s.rest[1])) throw INVALID;
  const hours = Number(s.rest.slice(0, 2));
  s.take(s.rest.slice(0, 2));
  s.literal(":");
  if (s.rest.length < 2) throw PREMATURE;
  if (!isDigit(s.rest[0]) || !isDigit(s.rest[1])) throw INVALID;
  if (s.rest[0]! > "5") throw OUT_OF_RANGE;
  const minutes = Number(s.rest.slice(0, 2));
  s.take(s.rest.slice(0, 2));
  return sign * (hours * 60 + minutes);
}

/** Reads an RFC 3339 time; throws the parser's message when it does not parse. */
export function readTime(text: string): Ms {
  if (text.length < 19) throw PREMATURE;
  const s = new Scanner(text);
  const y = s.number(4, 4);
  s.literal("-");
  const mo = s.number(2, 2);
  s.literal("-");
  const d = s.number(2, 2);
  if (s.rest === "") throw PREMATURE;
  if (!(s.take("T") || s.take("t") || s.take(" "))) throw INVALID;
  const h = s.number(2, 2);
  s.literal(":");
  const mi = s.number(2, 2);
  s.literal(":");
  const se = s.number(2, 2);
  let ms = 0;
  if (s.take(".")) {
    const digits = /^\d*/.exec(s.rest)![0];
    if (digits === "") s.number(1, 9); // throws: premature at the end, else invalid
    s.take(digits);
    ms = Math.floor(Number(`0.${digits.slice(0, 9)}`) * 1000);
  }
  const offset = offsetOf(s);
  if (s.rest !== "") throw TRAILING;
  if (!validDay(y, mo, d) || h > 23 || mi > 59 || se > 60 || Math.abs(offset) > 23 * 60 + 59) throw OUT_OF_RANGE;
  if (y < 1678 || y > 2261) throw OUT_OF_RANGE;
  return Date.UTC(y, mo - 1, d, h, mi, Math.min(se, 59)) + (se === 60 ? 1000 : 0) + ms - offset * 60_000;
}

/** Reads a day ("2025-03-01", also "2025-3-1"); throws the parser's message when it does not parse. */
export function readDay(text: string): string {
  const s = new Scanner(text);
  s.skipWhiteSpace();
  let y: number;
  if (s.rest.startsWith("-") || s.rest.startsWith("+")) {
    const sign = s.take("-") ? -1 : (s.take("+"), 1);
    y = sign * s.number(1, Infinity);
  } else {
    y = s.number(1, 4);
  }
  s.literal("-");
  s.skipWhiteSpace();
  const mo = s.number(1, 2);
  s.literal("-");
  s.skipWhiteSpace();
  const d = s.number(1, 2);
  if (s.rest !== "") throw TRAILING;
  if (Math.abs(y) > 32767 || !validDay(y, mo, d)) throw OUT_OF_RANGE;
  return `${pad(y, 4)}-${pad(mo)}-${pad(d)}`;
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

function fields(ms: Ms, offsetMin: number) {
  const t = new Date(ms + offsetMin * 60_000);
  const abs = Math.abs(offsetMin);
  return {
    date: `${pad(t.getUTCFullYear(), 4)}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`,
    time: `${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}:${pad(t.getUTCSeconds())}`,
    fraction: t.getUTCMilliseconds() === 0 ? "" : `.${pad(t.getUTCMilliseconds(), 3)}`,
    offset: `${offsetMin < 0 ? "-" : "+"}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`,
  };
}

/** The store's form of a local time: "2025-03-01T09:00:07+02:00", milliseconds only when not 0. */
export function formatTime(ms: Ms, offsetMin: number): string {
  const f = fields(ms, offsetMin);
  return `${f.date}T${f.time}${f.fraction}${f.offset}`;
}

/** The form a time takes inside the store's messages: "2025-03-01 09:00:01 +02:00". */
export function displayTime(ms: Ms, offsetMin: number): string {
  const f = fields(ms, offsetMin);
  return `${f.date} ${f.time}${f.fraction} ${f.offset}`;
}

/** The local date of an instant. */
export function dayOf(ms: Ms, offsetMin: number): string {
  return fields(ms, offsetMin).date;
}

/** Milliseconds since the local midnight of the instant's day. */
export function msIntoDay(ms: Ms, offsetMin: number): number {
  return (((ms + offsetMin * 60_000) % 86_400_000) + 86_400_000) % 86_400_000;
}

/** The span id of a start time: date, T, hours, minutes, seconds and milliseconds without separators. */
export function spanId(ms: Ms, offsetMin: number): string {
  const f = fields(ms, offsetMin);
  return `${f.date}T${f.time.replace(/:/g, "")}.${pad(new Date(ms).getUTCMilliseconds(), 3)}`;
}

/** The offset of the machine's zone at an instant, in minutes east of Greenwich. */
export function machineOffset(ms: Ms = Date.now()): number {
  return -new Date(ms).getTimezoneOffset();
}
