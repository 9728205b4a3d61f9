// Installs the fake backend as the shell's transport before the page's own scripts run, the way
// the desktop shell installs its bridge. Browser tests load this script first; options come from
// `window.__QUORVEL_FAKE_OPTIONS__` and the fake is reachable as `window.__quorvelFake`. Every
// answer and event is checked against the page's contract, built into this script by
// scripts/build-test.mjs, and the table of calls; what broke it is listed in `window.__quorvelContractBroken` and reported to the test.

import table from "../../../../tests/fixtures/command_outcomes.json";
import { ContractCheck, contractWatcher, coveredBy, type Contract } from "./contract_check";
import { FakeBackend, watchWire, type FakeOptions } from "./fake_backend";

declare global {
  interface Window {
    __QUORVEL_FAKE_OPTIONS__?: FakeOptions;
    __quorvelFake?: FakeBackend;
    __quorvelContractBroken?: string[];
    /** The test's report of a broken contract, when it gave one. */
    __quorvelContractBroke?: (why: string) => void;
  }
}

declare const __QUORVEL_CONTRACT__: Contract;

const broken: string[] = [];
window.__quorvelContractBroken = broken;
watchWire(
  contractWatcher(new ContractCheck(__QUORVEL_CONTRACT__, coveredBy(table)), (why) => {
    broken.push(why);
    void window.__quorvelContractBroke?.(why);
  }),
);

const fake = new FakeBackend(window.__QUORVEL_FAKE_OPTIONS__ ?? {});
window.__quorvelFake = fake;
window.__QUORVEL_TRANSPORT__ = fake;
