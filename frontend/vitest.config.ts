import { defineConfig } from "vitest/config";
import { localeModules } from "./vite.config";

export default defineConfig({
  plugins: [localeModules()],
  test: {
    include: ["test/**/*.test.ts"],
    environment: "jsdom",
    // The fake backend's answers and events are checked against the contract of types.ts.
    globalSetup: ["test/contract_global.ts"],
    setupFiles: ["test/contract_setup.ts"],
    // The first test of a file that opens the settings loads the deferred views, which takes
    // seconds on a loaded machine; the limit is there to catch a hang, not to time the tests.
    testTimeout: 30_000,
    // The files share one page and module graph per worker: a fresh jsdom and a fresh import of the
    // page for each of forty files cost two thirds of the run (94 s against 29 s on two loaded
    // processors). A file leaves the document, timers and stores as it found them; the run passes
    // in shuffled file orders (--sequence.shuffle.files).
    isolate: false,
  },
});
