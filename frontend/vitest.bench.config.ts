import { defineConfig } from "vitest/config";

// The page's benchmarks: Debian's Chromium through playwright-core, run by hand (npm run bench),
// never as part of the tests.
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
