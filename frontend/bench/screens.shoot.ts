// Screens for docs/screens/, light and dark: the main window at 800×500 and 1920×1080, a selection,
// an open span panel and each settings page: Chromium against the fake backend on a fixed clock.
// Run: npm run build && npm run build:test && npm run screens

import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { dayFromToday, event, hms, workingDay } from "../e2e/day_fixture";
import { fakePage, hasChromium, useBrowser } from "../e2e/harness";

const out = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../docs/screens");
const NOW = new Date(2025, 2, 3, 11, 18, 0);
const today = dayFromToday(0, NOW);
const past = dayFromToday(-1, NOW);

function options(): FakeOptions {
  const t = workingDay(today, true, NOW);
  const p = workingDay(past, false, NOW);
  return {
    days: { [today]: t.lines, [past]: p.lines, [dayFromToday(-3, NOW)]: p.lines.slice(0, 1) },
    spans: [...t.spans, ...p.spans],
    config: { calendar_accounts: [{ provider: "google", label: "me@example.com", enabled: true }] },
    calendarEvents: {
      [today]: [
        event(today, "standup", "Daily stand-up", hms(9), hms(9, 15)),
        event(today, "planning", "Sprint planning", hms(10), hms(11)),
        event(today, "1on1", "1:1 with Sam", hms(15), hms(15, 30)),
        event(today, "retro", "Retrospective", hms(16), hms(17)),
      ],
    },
    sessions: { [t.spans[1]!.id]: [{ id: "20250303T102500000", name: "Action items", status: "idle", outputs: ["/home/me/notes/sprint-planning.md"] }] },
  };
}

describe.skipIf(!hasChromium)("screens", () => {
  const live = useBrowser();

  async function open(scheme: "light" | "dark", width: number, height: number): Promise<Page> {
    const page = await fakePage(live.browser, options());
    await page.clock.setFixedTime(NOW);
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    await page.evaluate(() => document.fonts.ready);
    return page;
  }

  it("shoots the main window", async () => {
    for (const scheme of ["light", "dark"] as const) {
      for (const [w, h] of [[800, 500], [1920, 1080]] as const) {
        const page = await open(scheme, w, h);
        await page.screenshot({ path: `${out}/main-${scheme}-${w}x${h}.png` });
        await page.close();
      }
      const page = await open(scheme, 1280, 800);
      await page.locator(".qv-line[data-idx]").nth(1).click();
      await page.locator(".qv-line[data-idx]").nth(3).click();
      await page.locator(".qv-line[data-idx]").nth(3).hover();
      await page.screenshot({ path: `${out}/main-selection-${scheme}-1280x800.png` });
      await page.locator('.qv-transcript-actionbar [data-act="discard"]').click();
      await page.locator('.qv-span-box [data-act="open-span"]').first().click();
      await page.waitForTimeout(400);
      await page.screenshot({ path: `${out}/span-panel-${scheme}-1280x800.png` });
      await page.close();
    }
  });

  it("shoots each settings page", async () => {
    const settings: FakeOptions = {
      ...options(),
      downloaded: ["base", "large-v3-turbo"],
      git: {
        repo: { root: "~/Documents/Quorvel", branch: "main", main_branch: "main", remotes: [{ name: "origin", url: "git@example.com:me/notes.git" }] },
        agents: [{ id: "claude", name: "Claude Code" }],
        auto_agent: "claude",
      },
    };
    settings.config = { ...settings.config, feature_flags: ["feature_flags"], shortcut: "Control+Alt+Shift+KeyM" };
    for (const scheme of ["light", "dark"] as const) {
      const page = await fakePage(live.browser, settings);
      await page.clock.setFixedTime(NOW);
      await page.setViewportSize({ width: 1100, height: 760 });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.goto(`${live.site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      for (const section of ["general", "storage", "recording", "transcription", "flags"]) {
        await page.locator(`dialog.qv-settings-dialog [data-nav="${section}"]`).click();
        await page.waitForTimeout(300);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: `${out}/settings-${section}-${scheme}.png` });
      }
      await page.close();
    }
  });
});
