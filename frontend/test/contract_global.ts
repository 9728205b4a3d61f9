// Derives the page's contract from types.ts once for the whole run; every test file's setup
// (contract_setup.ts) checks the fake backend's answers and events against it.

import type { TestProject } from "vitest/node";
import type { Contract } from "../src/backend/fake/contract_check";
import { buildContract } from "../scripts/contract.mjs";

declare module "vitest" {
  export interface ProvidedContext {
    contract: Contract;
  }
}

export default function setup(project: TestProject): void {
  project.provide("contract", buildContract());
}
