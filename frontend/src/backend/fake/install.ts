// Installs the fake backend as the shell's transport before the page's own scripts run, the way
// the desktop shell installs its bridge. Browser tests load this script first; options come from
// `window.__QUORVEL_FAKE_OPTIONS__` and the fake is reachable as `window.__quorvelFake`.

import { FakeBackend, type FakeOptions } from "./fake_backend";

declare global {
  interface Window {
    __QUORVEL_FAKE_OPTIONS__?: FakeOptions;
    __quorvelFake?: FakeBackend;
  }
}

const fake = new FakeBackend(window.__QUORVEL_FAKE_OPTIONS__ ?? {});
window.__quorvelFake = fake;
window.__QUORVEL_TRANSPORT__ = fake;
