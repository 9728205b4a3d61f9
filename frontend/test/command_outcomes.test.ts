// The table of what the backend answers the page (tests/fixtures/command_outcomes.json), run
// against the fake backend. The harness runs the same table against the real dispatch
// (tests/commands/command_outcomes_test.cpp), so the fake answers as the real backend does.

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { FakeBackend } from "../src/backend/fake/fake_backend";
import type { TranscriptLine } from "../src/backend/types";

interface Row {
  name?: string;
  cmd: string;
  args: Record<string, unknown>;
  ok?: unknown;
  like?: unknown;
  err?: string;
  pending?: string;
  as?: string;
}

interface Table {
  setup: { utc_offset_minutes: number; days: Record<string, TranscriptLine[]>; files: Record<string, string> };
  rows: Row[];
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

describe("the fake backend answers as the table says", () => {
  // One backend for the whole table: rows build on what earlier rows did.
  const home = "/home/quorvel";
  const files = Object.fromEntries(Object.entries(table.setup.files).map(([name, text]) => [`${home}/${name}`, text]));
  const storage = { dir: `${home}/Documents/Quorvel`, display: "~/Documents/Quorvel" };
  const fake = new FakeBackend({ days: table.setup.days, utcOffsetMinutes: table.setup.utc_offset_minutes, files, storage });
  // {home} and the answers rows kept with `as`, written into the rows that follow.
  const vars: Record<string, string> = { home };
  const fill = (row: Row): Row =>
    JSON.parse(JSON.stringify(row).replace(/\{([a-z]+)\}/g, (m, name: string) => vars[name] ?? m)) as Row;
  it.each(table.rows.map((row) => [row.name ?? `${row.cmd} ${JSON.stringify(row.args)}`, row] as const))("%s", async (_name, written) => {
    const row = fill(written);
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
    if (row.ok === undefined && row.like === undefined) return;
    const like = row.like !== undefined;
    expect(mismatch(like ? row.like : row.ok, outcome.ok ? outcome.value : undefined, like)).toBeNull();
  });
});
