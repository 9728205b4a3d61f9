// The span panel's plain texts: the meta line, the clipboard copy and the export file.

import type { SpanWithLines } from "../../backend/types";
import { formatDate, formatDateTime, formatDuration, formatTimeWithSeconds, translatePlural } from "../../i18n/format";

/** "Saturday, Mar 1 · 09:00:00 → 09:30:02 · 30m 2s · 3 lines". */
export function spanMetaLine(detail: SpanWithLines): string {
  const { span, lines } = detail;
  const end = span.ts_end ?? span.ts_start;
  return [
    formatDate(span.ts_start, { weekday: "long", month: "short", day: "numeric" }),
    `${formatTimeWithSeconds(span.ts_start)} → ${formatTimeWithSeconds(end)}`,
    formatDuration(span.ts_start, end),
    translatePlural("transcript.lines", lines.length),
  ].join(" · ");
}

/** The title, start — end, a blank line, then one "HH:MM:SS  text" line each. */
export function spanCopyText(detail: SpanWithLines): string {
  const { span, lines } = detail;
  let text = `${span.title}\n${formatDateTime(span.ts_start)} — ${formatDateTime(span.ts_end ?? span.ts_start)}\n\n`;
  for (const line of lines) text += `${formatTimeWithSeconds(line.t)}  ${line.text}\n`;
  return text;
}

/** The title with every run of characters other than ASCII letters, digits, "_", "." and "-" as one "_". */
export function exportFileName(title: string): string {
  return `${title.replace(/[^A-Za-z0-9_.-]+/g, "_")}.json`;
}

export function exportJson(detail: SpanWithLines): string {
  return JSON.stringify({ span: detail.span, lines: detail.lines }, null, 2);
}
