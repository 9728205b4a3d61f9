import { defineConfig } from "vitest/config";

// The page's benchmark and its screens for the docs: Debian's Chromium through playwright-core, run
// by hand (npm run bench:main, npm run screens), never as part of the tests.
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts", "bench/**/*.shoot.ts"],
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
