// Every answer and event of a fake backend in a unit test is checked against the page's contract
// and the table of calls; a test whose fake broke them fails after it ran.

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, expect, inject } from "vitest";
import { ContractCheck, contractWatcher, coveredBy } from "../src/backend/fake/contract_check";
import { watchWire } from "../src/backend/fake/fake_backend";

const here = path.dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(readFileSync(path.join(here, "../../tests/fixtures/command_outcomes.json"), "utf8"));
const broken: string[] = [];
watchWire(contractWatcher(new ContractCheck(inject("contract"), coveredBy(table)), (why) => broken.push(why)));

afterEach(() => {
  expect(broken.splice(0), "the fake backend broke the page's contract").toEqual([]);
});
