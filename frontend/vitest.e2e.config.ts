import { defineConfig } from "vitest/config";

// Browser tests: node drives Debian's Chromium through playwright-core. A test waits on what the
// page shows or holds, never on time; the limits below only end a test that is stuck, and leave
// room for a two-processor machine with other work on it.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    expect: { poll: { timeout: 15_000 } },
  },
});
