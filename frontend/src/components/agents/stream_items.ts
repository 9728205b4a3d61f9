// The viewed session's events as the units the agent stream draws: prompts, answers, thoughts,
// errors and groups of tool calls, with the one-line summary of a group.

import { translate, translatePlural } from "../../i18n/format";
import { currentLocale } from "../../i18n/runtime";
import { meaningful, type StoredEvent } from "../../models/agents_model";

/** The most files a list of an agent's files shows; a count tells how many more there are. */
export const MAX_LISTED_PATHS = 300;

export type ToolStatus = "pending" | "in_progress" | "completed" | "failed";

export interface ToolRow {
  id: string;
  title: string;
  kind: string;
  status: ToolStatus;
  description?: string;
  command?: string;
  input?: unknown;
  output?: unknown;
  paths?: string[];
}

export type StreamItem =
  | { type: "user"; text: string; ctx: boolean }
  | { type: "message"; text: string }
  | { type: "thought"; text: string }
  | { type: "error"; text: string }
  | { type: "tools"; rows: ToolRow[] };

const nonEmptyText = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** The paths of each row already listed, so a call that names many paths adds them in linear time. */
const listedPaths = new WeakMap<ToolRow, Set<string>>();

function addPaths(row: ToolRow, paths: readonly unknown[] | undefined): void {
  for (const p of paths ?? []) {
    if (typeof p !== "string") continue;
    row.paths ??= [];
    let listed = listedPaths.get(row);
    if (!listed) listedPaths.set(row, (listed = new Set(row.paths)));
    if (listed.has(p)) continue;
    listed.add(p);
    row.paths.push(p);
  }
}

/** Reads a call's details from its raw input and output, when they are worth showing. */
function readDetails(row: ToolRow, input: unknown, output: unknown): void {
  if (meaningful(input)) {
    row.input = input;
    if (typeof input === "object" && input !== null) {
      const rec = input as Record<string, unknown>;
      const description = nonEmptyText(rec.description);
      const command = nonEmptyText(rec.command);
      const file = nonEmptyText(rec.file_path);
      if (description) row.description = description;
      if (command) row.command = command;
      if (file) addPaths(row, [file]);
    }
  }
  if (meaningful(output)) row.output = output;
}

/** A path's last component ("notes.md" of "/home/ann/notes.md"), the path itself when it has none. */
export function lastPathComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || path;
}

export function buildStreamItems(events: readonly StoredEvent[]): StreamItem[] {
  const items: StreamItem[] = [];
  const rows = new Map<string, ToolRow>();
  let seenUser = false;
  const addRow = (row: ToolRow) => {
    rows.set(row.id, row);
    const last = items[items.length - 1];
    if (last?.type === "tools") last.rows.push(row);
    else items.push({ type: "tools", rows: [row] });
  };
  events.forEach((e, index) => {
    switch (e.type) {
      case "user_message":
        items.push({ type: "user", text: e.text, ctx: !seenUser });
        seenUser = true;
        break;
      case "message_chunk":
        items.push({ type: "message", text: e.text });
        break;
      case "thought_chunk":
        items.push({ type: "thought", text: e.text });
        break;
      case "status":
        if (e.error) items.push({ type: "error", text: e.error });
        break;
      case "write_file":
        addRow({ id: `write:${index}`, title: lastPathComponent(e.path), kind: "write", status: "completed", paths: [e.path] });
        break;
      case "tool_call": {
        const row: ToolRow = { id: e.id, title: e.title ?? "", kind: e.kind ?? "", status: (e.status ?? "pending") as ToolStatus };
        readDetails(row, e.raw_input, e.raw_output);
        addPaths(row, e.locations);
        addRow(row);
        break;
      }
      case "tool_call_update": {
        const row = rows.get(e.id);
        if (!row) break;
        if (e.title !== undefined) row.title = e.title;
        if (e.status !== undefined) row.status = e.status as ToolStatus;
        readDetails(row, e.raw_input, e.raw_output);
        addPaths(row, e.locations);
        break;
      }
      default:
        break;
    }
  });
  return items;
}

export type ToolBucket = "commands" | "read" | "edited" | "created" | "used";

const BUCKETS: readonly ToolBucket[] = ["commands", "read", "edited", "created", "used"];

export function toolBucket(kind: string): ToolBucket {
  switch (kind) {
    case "execute":
      return "commands";
    case "read":
      return "read";
    case "edit":
      return "edited";
    case "write":
      return "created";
    default:
      return "used";
  }
}

/** "Ran 2 commands, read a file, used a tool". */
export function toolSummary(rows: readonly ToolRow[]): string {
  const counts = new Map<ToolBucket, number>();
  for (const r of rows) counts.set(toolBucket(r.kind), (counts.get(toolBucket(r.kind)) ?? 0) + 1);
  const parts = BUCKETS.filter((b) => counts.has(b)).map((b) => translatePlural(`stream.tools.${b}`, counts.get(b)!));
  const text = parts.join(translate("stream.tools.join"));
  return text.charAt(0).toLocaleUpperCase(currentLocale()) + text.slice(1);
}

/** A payload as shown: a text as it is, anything else as indented JSON. */
export function payloadText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}
