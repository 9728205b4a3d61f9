// The table of what the backend answers the page (tests/fixtures/command_outcomes.json), run
// against the fake backend. The harness runs the same table against the real dispatch
// (tests/commands/command_outcomes_test.cpp), so the fake answers as the real backend does.

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, inject, it } from "vitest";
import { COMMANDS, EVENTS } from "../src/backend/commands";
import { coveredBy } from "../src/backend/fake/contract_check";
import { FakeBackend } from "../src/backend/fake/fake_backend";
import type { TranscriptLine } from "../src/backend/types";

/** An event a call causes: its payload exactly (`ok`) or holding at least these keys (`like`). */
interface RowEvent {
  event: string;
  ok?: unknown;
  like?: unknown;
}

interface Row {
  name?: string;
  cmd: string;
  args: Record<string, unknown>;
  ok?: unknown;
  like?: unknown;
  err?: string;
  pending?: string;
  as?: string;
  events?: RowEvent[];
}

interface Table {
  setup: { utc_offset_minutes: number; days: Record<string, TranscriptLine[]>; files: Record<string, string> };
  rows: Row[];
  events: Record<string, string>;
}

const here = path.dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(readFileSync(path.join(here, "../../tests/fixtures/command_outcomes.json"), "utf8")) as Table;

/** Where `got` differs from `want`, or null; with `like` an object need only hold the wanted keys. */
function mismatch(want: unknown, got: unknown, like: boolean, at = "$"): string | null {
  const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
  if (isObject(want) && isObject(got)) {
    for (const key of Object.keys(want)) {
      if (!(key in got)) return `${at}.${key} is missing`;
      const m = mismatch(want[key], got[key], like, `${at}.${key}`);
      if (m) return m;
    }
    if (!like) for (const key of Object.keys(got)) if (!(key in want)) return `${at}.${key} is not expected`;
    return null;
  }
  if (Array.isArray(want) && Array.isArray(got)) {
    if (want.length !== got.length) return `${at} has ${got.length} items, not ${want.length}`;
    for (let i = 0; i < want.length; i++) {
      const m = mismatch(want[i], got[i], like, `${at}[${i}]`);
      if (m) return m;
    }
    return null;
  }
  return JSON.stringify(want) === JSON.stringify(got) ? null : `${at} is ${JSON.stringify(got)}, not ${JSON.stringify(want)}`;
}

/** Where the events a call caused miss one the row expects, or null: each in turn, later events in between ignored. */
function missingEvent(expected: readonly RowEvent[], seen: readonly { event: string; payload: unknown }[]): string | null {
  let from = 0;
  for (const want of expected) {
    const like = want.like !== undefined;
    const at = seen.findIndex((e, i) => i >= from && e.event === want.event && mismatch(like ? want.like : want.ok, e.payload, like) === null);
    if (at < 0) return `no ${want.event} ${JSON.stringify(like ? want.like : want.ok)} among ${JSON.stringify(seen.slice(from))}`;
    from = at + 1;
  }
  return null;
}

describe("the table covers the contract", () => {
  const covered = coveredBy(table);
  const contract = inject("contract");
  it.each(Object.keys(COMMANDS))("the command %s has a row and an answer in CommandAnswers", (cmd) => {
    expect(covered.commands).toContain(cmd);
    expect(contract.commands).toHaveProperty([cmd]);
  });
  it.each([...EVENTS])("the event %s has a row and a payload in EventPayloads", (event) => {
    expect(covered.events).toContain(event);
    expect(contract.events).toHaveProperty([event]);
  });
});

describe("the fake backend answers as the table says", () => {
  // One backend for the whole table: rows build on what earlier rows did.
  const home = "/home/quorvel";
  const files = Object.fromEntries(Object.entries(table.setup.files).map(([name, text]) => [`${home}/${name}`, text]));
  const fake = new FakeBackend({ days: table.setup.days, utcOffsetMinutes: table.setup.utc_offset_minutes, files, microphones: null,
    storage: { dir: `${home}/Documents/Quorvel`, display: "~/Documents/Quorvel" } });
  const seen: { event: string; payload: unknown }[] = [];
  for (const event of EVENTS) void fake.listen(event, (payload) => seen.push({ event, payload }));
  // {home} and the answers rows kept with `as`, written into the rows that follow.
  const vars: Record<string, string> = { home };
  const fill = (row: Row): Row =>
    JSON.parse(JSON.stringify(row).replace(/\{([a-z]+)\}/g, (m, name: string) => vars[name] ?? m)) as Row;
  it.each(table.rows.map((row) => [row.name ?? `${row.cmd} ${JSON.stringify(row.args)}`, row] as const))("%s", async (_name, written) => {
    const row = fill(written);
    const before = seen.length;
    const outcome = await fake.invoke(row.cmd, row.args).then(
      (value) => ({ ok: true as const, value }),
      (error: unknown) => ({ ok: false as const, error: String(error) }),
    );
    if (row.err !== undefined) {
      expect(outcome).toEqual({ ok: false, error: row.err });
      return;
    }
    expect(outcome.ok ? null : outcome.error).toBeNull();
    if (row.as !== undefined && outcome.ok) vars[row.as] = outcome.value as string;
    expect(missingEvent(row.events ?? [], seen.slice(before))).toBeNull();
    if (row.ok === undefined && row.like === undefined) return;
    const like = row.like !== undefined;
    expect(mismatch(like ? row.like : row.ok, outcome.ok ? outcome.value : undefined, like)).toBeNull();
  });
});
