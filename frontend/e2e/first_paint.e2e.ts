// Reports the built page's first paint in Chromium (printed, not asserted against a target).

import { describe, expect, it } from "vitest";
import { fakePage, hasChromium, useBrowser } from "./harness";

describe.skipIf(!hasChromium)("first paint", () => {
  const live = useBrowser();

  it("is measured from navigation start to ui_painted", async () => {
    const runs: { fcp: number; painted: number }[] = [];
    for (let i = 0; i < 5; i++) {
      const page = await fakePage(live.browser, {});
      await page.goto(`${live.site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      runs.push(
        await page.evaluate(() => ({
          fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ??
            performance.getEntriesByName("first-paint")[0]?.startTime ?? -1,
          painted: window.__quorvelFake!.calls.find((c) => c.cmd === "ui_painted")!.at,
        })),
      );
      await page.close();
    }
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
    console.log(
      `first paint (median of ${runs.length}): first-paint ${median(runs.map((r) => r.fcp)).toFixed(1)} ms, ` +
        `ui_painted sent at ${median(runs.map((r) => r.painted)).toFixed(1)} ms`,
    );
    expect(runs.every((r) => r.painted > 0)).toBe(true);
  });
});
