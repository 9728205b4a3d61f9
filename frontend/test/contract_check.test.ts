// The checker every page test runs on the fake backend: what the page cannot read is caught, with
// a text that says where. The backend's checker runs the same cases (tests/commands/dispatch_test.cpp).

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, inject, it } from "vitest";
import { ContractCheck, coveredBy } from "../src/backend/fake/contract_check";

const here = path.dirname(fileURLToPath(import.meta.url));
const read = (name: string) => JSON.parse(readFileSync(path.join(here, "../../tests/fixtures", name), "utf8"));

interface Case {
  name: string;
  cmd?: string;
  event?: string;
  value: unknown;
  broken: string | null;
}

describe("the contract check", () => {
  const check = new ContractCheck(inject("contract"), coveredBy(read("command_outcomes.json")));
  it.each((read("contract_cases.json").cases as Case[]).map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const why = c.event !== undefined ? check.event(c.event, c.value) : check.answer(c.cmd!, c.value);
    if (c.broken === null) expect(why).toBeNull();
    else expect(why).toMatch(new RegExp(`^${c.broken.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
  });
});
