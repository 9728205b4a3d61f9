// Runs the browser tests, or says plainly that they are skipped and why (exit 77, which CTest
// reports as skipped).
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";

const chromium = process.env.QUORVEL_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`SKIPPED: the browser tests need Chromium at ${chromium} (Debian package "chromium"; scripts/setup installs it)`);
  process.exit(77);
}
const run = spawnSync("npx", ["vitest", "run", "--config", "vitest.e2e.config.ts", ...process.argv.slice(2)], {
  stdio: "inherit",
});
process.exit(run.status ?? 1);
