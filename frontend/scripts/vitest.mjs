// Runs Vitest for CTest and tells a skip from a pass: every test Vitest skipped is printed by name
// and the run exits 77 (CTest's "skipped") instead of 0. Arguments go to Vitest; with --browser
// first, the browser tests' configuration is used, and they are skipped at once, with the reason,
// when Chromium is missing.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const SKIPPED = 77;

let args = process.argv.slice(2);
if (args[0] === "--browser") {
  args = ["--config", "vitest.e2e.config.ts", ...args.slice(1)];
  const chromium = process.env.QUORVEL_CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(chromium)) {
    console.log(`SKIPPED: the browser tests need Chromium at ${chromium} (Debian package "chromium"; scripts/setup installs it)`);
    process.exit(SKIPPED);
  }
}

const scratch = mkdtempSync(path.join(tmpdir(), "quorvel-vitest-"));
const report = path.join(scratch, "report.json");
// Vitest of this checkout, started without npm, so that no npm configuration of the user's applies.
const vitest = path.join(import.meta.dirname, "..", "node_modules", "vitest", "vitest.mjs");
const run = spawnSync(process.execPath, [vitest, "run", "--reporter=default", "--reporter=json", `--outputFile.json=${report}`, ...args], {
  stdio: "inherit",
});
let status = run.status ?? 1;
if (status === 0) {
  if (!existsSync(report)) {
    console.log("FAILED: Vitest wrote no report");
    status = 1;
  } else {
    const results = JSON.parse(readFileSync(report, "utf8"));
    const skipped = results.testResults.flatMap((file) =>
      file.assertionResults
        .filter((t) => t.status !== "passed")
        .map((t) => `${path.relative(process.cwd(), file.name)} › ${t.fullName} (${t.status})`),
    );
    // A name filter (-t) leaves the other tests out on purpose.
    const filtered = args.some((a) => a === "-t" || a.startsWith("--testNamePattern"));
    if (!filtered) for (const name of skipped) console.log(`SKIPPED: ${name}`);
    if (results.numTotalTests === 0) {
      console.log("FAILED: no test ran");
      status = 1;
    } else if (skipped.length > 0 && !filtered) {
      status = SKIPPED;
    }
  }
}
rmSync(scratch, { recursive: true, force: true });
process.exit(status);
