// Screens for docs/screens/, light and dark: the main window at 800×500 and 1920×1080, a selection,
// an open span panel, an agent session, a long code answer with a tool call of a thousand files,
// each settings page, the storage page of a folder inside another repository, the document
// reviewer, and the main window and general settings in six languages: Chromium against the fake
// backend on a fixed clock.
// Run: npm run build && npm run build:test && npm run screens

import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, it } from "vitest";
import { catalogEntry, type FakeOptions } from "../src/backend/fake/fake_backend";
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

/** Sends a prompt from the composer and waits for the agent's turn to end. */
async function say(page: Page, text: string): Promise<void> {
  await page.locator('qv-agent-composer [data-field="draft"]').click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
  await page.locator("qv-agent-stream .qv-stream-cursor").waitFor({ state: "hidden", timeout: 60_000 });
}

describe.skipIf(!hasChromium)("screens", () => {
  const live = useBrowser();

  async function open(scheme: "light" | "dark", width: number, height: number, fake = options()): Promise<Page> {
    const page = await fakePage(live.browser, fake);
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

  /** The panel of the second span of the day, without sessions, with Claude Code in the composer. */
  async function agentPanel(scheme: "light" | "dark", agentStepMs: number, config: FakeOptions["config"] = {}): Promise<Page> {
    const base = options();
    const page = await fakePage(live.browser, {
      ...base, sessions: {}, files: { "/home/me/notes/readme.md": "x" }, agentStepMs,
      config: { ...base.config, last_cwd: "/home/me/notes", last_agent_id: "claude", ...config },
    });
    await page.clock.setFixedTime(NOW);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    await page.locator('.qv-span-box [data-act="open-span"]').nth(1).click();
    return page;
  }

  it("shoots an agent session", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const page = await agentPanel(scheme, 60, {
        agent_templates: [{ id: "tpl-1", name: "Meeting notes", description: "Decisions and action items", agent_id: "claude", cwd: "/home/me/notes", instructions: "Write notes.", enabled: true }],
      });
      await page.waitForTimeout(400);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: `${out}/agent-hero-${scheme}-1280x800.png` });
      await say(page, "work");
      await say(page, "answer Decided: ship on *Thursday*; Ann writes the notes, Sam reviews them.| Plan: https://example.com/plan");
      await page.locator("qv-agent-stream .qv-tools-head").first().click();
      await page.locator('qv-agent-composer [data-field="draft"]').click();
      await page.keyboard.type("- also list the open questions");
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/agent-session-${scheme}-1280x800.png` });
      await page.close();
    }
  });

  it("shoots the document reviewer", async () => {
    const notes = "/home/me/notes/sprint-planning.md";
    const text = "---\ntitle: Sprint planning\ndraft: true\nowners: [Ann, Sam]\n---\n# Sprint planning\n\n" +
      "The team agreed to ship the {==review tool==}{>>Which build?<<}{#c1} on {~~Thursday~>Friday~~}{#s1}, " +
      "after a second pass over the notes.\n\n## Action items\n\n- Sam writes the release notes{++ by Wednesday++}{#s2}\n" +
      "- Ann checks the {--old --}{#s3}migration script\n- Everyone reviews the open questions\n\n" +
      "> Storage, sync and calendars were left for next week.\n\n---\ncomments:\n  c1:\n    by: Ann\n    at: 2025-03-03T10:20:00.000Z\n" +
      "  c2:\n    by: Sam\n    at: 2025-03-03T10:32:00.000Z\n    re: c1\n    body: The one from Monday.\n" +
      "suggestions:\n  s1:\n    by: Sam\n    at: 2025-03-03T10:21:00.000Z\n  s2:\n    by: Ann\n    at: 2025-03-03T10:25:00.000Z\n" +
      "  s3:\n    by: Ann\n    at: 2025-03-03T10:26:00.000Z\n";
    for (const scheme of ["light", "dark"] as const) {
      const page = await fakePage(live.browser, { ...options(), files: { [notes]: text } });
      await page.clock.setFixedTime(NOW);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.goto(`${live.site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      await page.evaluate(() => document.fonts.ready);
      await page.locator('[data-act="open-output"]').first().click();
      await page.waitForFunction(() => (document.querySelector(".qv-doc-body")?.textContent ?? "") !== "");
      await page.evaluate(() => {
        const mark = document.querySelector(".qv-doc-body mark")!;
        document.getSelection()!.collapse(mark.firstChild!, 3);
      });
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/doc-${scheme}.png` });
      await page.locator('[data-act="doc-mode-menu"]').click();
      await page.waitForTimeout(200);
      await page.screenshot({ path: `${out}/doc-modes-${scheme}.png` });
      await page.locator('[data-act="doc-mode"][data-mode="edit"]').click();
      await page.evaluate(() => {
        const t = [...document.querySelectorAll(".qv-doc-body li")][2]!.firstChild!.firstChild as Text;
        document.getSelection()!.setBaseAndExtent(t, 9, t, 16);
      });
      await page.locator('[data-act="doc-comment-start"]').click();
      await page.keyboard.type("Before the release?");
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/doc-edit-${scheme}.png` });
      await page.close();
    }
  });

  it("shoots an agent's long code answer and a tool call of a thousand files", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const page = await agentPanel(scheme, 0);
      await say(page, "code 3000");
      await say(page, "outputs 1000");
      await page.locator("qv-agent-stream .qv-tools-head").last().click();
      await page.locator("qv-agent-stream .qv-step-head").last().click();
      await page.locator("qv-agent-stream .qv-step-more").scrollIntoViewIfNeeded();
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/agent-outputs-${scheme}-1280x800.png` });
      await page.close();
    }
  });

  it("shoots the main window and the general settings in six languages", async () => {
    for (const code of ["de", "fi", "pl", "el", "ru", "cy"]) {
      for (const scheme of ["light", "dark"] as const) {
        const base = options();
        const page = await open(scheme, 1280, 800, { ...base, config: { ...base.config, ui_language: code } });
        await page.screenshot({ path: `${out}/lang-${code}-main-${scheme}.png` });
        await page.locator('.qv-rail-foot [data-act="settings"]').click();
        await page.locator('dialog.qv-settings-dialog [data-nav="general"]').click();
        await page.waitForTimeout(300);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: `${out}/lang-${code}-settings-general-${scheme}.png` });
        await page.close();
      }
    }
  });

  it("shoots each settings page", async () => {
    const settings: FakeOptions = {
      ...options(),
      downloaded: ["base", "large-v3-turbo"],
      git: {
        repo: { root: "~/Documents/Quorvel", branch: "main", main_branch: "main", remotes: [{ name: "origin", url: "git@example.com:me/notes.git" }], top_level: "/home/user/Documents/Quorvel", enclosing: false, sync_on: true, unpushed: 0 },
        agents: [{ id: "claude", name: "Claude Code" }],
        auto_agent: "claude",
      },
    };
    // A feed cut to a day's share of events, and an account whose keyring entry is gone.
    settings.accountState = { google: { truncated: true }, microsoft: { connected: false } };
    settings.config = {
      ...settings.config, feature_flags: ["feature_flags"], shortcut: "Control+Alt+Shift+KeyM",
      calendar_accounts: [
        ...(settings.config?.calendar_accounts ?? []),
        { provider: "microsoft", label: "me@example.org", enabled: true },
      ],
      agents: [{ id: "agent-1", name: "Local agent", command: "node", args: ["agent.js", "--acp"], env: [] }],
      agent_templates: [
        { id: "tpl-1", name: "Meeting notes", description: "Decisions and action items", agent_id: "claude", cwd: "/home/me/notes", instructions: "Write notes.", enabled: true },
        { id: "tpl-2", name: "Follow-up mail", description: "", agent_id: "agent-1", cwd: "", instructions: "Draft a mail.", enabled: false },
      ],
    };
    const entry = catalogEntry;
    settings.catalog = {
      npx_ok: true, node_version: "v18.2.0",
      entries: [
        entry("claude", "Claude Code", "ready", [], "1.2.3"),
        entry("codex", "Codex", "needs_setup", [{ kind: "sign_in" }], "0.9.1"),
        entry("gemini", "Gemini CLI", "missing", [{ kind: "install_agent" }, { kind: "upgrade_node", need: 20, have: "v18.2.0" }], null),
      ],
    };
    for (const scheme of ["light", "dark"] as const) {
      const page = await fakePage(live.browser, settings);
      await page.clock.setFixedTime(NOW);
      await page.setViewportSize({ width: 1100, height: 760 });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.goto(`${live.site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      for (const section of ["general", "storage", "recording", "transcription", "agents", "templates", "mcp", "flags"]) {
        await page.locator(`dialog.qv-settings-dialog [data-nav="${section}"]`).click();
        await page.waitForTimeout(300);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: `${out}/settings-${section}-${scheme}.png` });
      }
      // The calendars, below the fold of the recording page.
      await page.locator('dialog.qv-settings-dialog [data-nav="recording"]').click();
      await page.locator("#sec-recording-cal").scrollIntoViewIfNeeded();
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/settings-calendars-${scheme}.png` });
      await page.close();
    }
  });

  it("shoots the storage page of a folder that lies inside another repository", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const page = await open(scheme, 1100, 760, {
        ...options(),
        git: {
          repo: {
            root: "~", branch: "main", main_branch: "main", remotes: [{ name: "origin", url: "git@example.com:me/dotfiles.git" }],
            top_level: "/home/user", enclosing: true, sync_on: false, unpushed: null,
          },
        },
      });
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await page.locator('dialog.qv-settings-dialog [data-nav="storage"]').click();
      const use = page.locator('dialog.qv-settings-dialog [data-act="git-use-enclosing"]');
      await use.waitFor();
      await page.screenshot({ path: `${out}/settings-storage-enclosing-${scheme}.png` });
      await use.click();
      await page.locator('dialog.qv-settings-dialog [data-act="git-stop-enclosing"]').waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/settings-storage-enclosing-chosen-${scheme}.png` });
      await page.close();
    }
  });

  it("shoots the first run, the add-model dialog and the banners", async () => {
    const hub: FakeOptions["hub"] = {
      "me/whisper-small-de": {
        kind: "ready",
        repo: {
          id: "me/whisper-small-de", revision: "r1", license: "mit", non_commercial: false, base_model: "openai/whisper-small",
          languages: ["de"],
          files: [
            { path: "ggml-small-q8_0.bin", size_mb: 264, quantization: "q8_0", architecture: "small", multilingual: true },
            { path: "ggml-small-q5_1.bin", size_mb: 190, quantization: "q5_1", architecture: "small", multilingual: true },
          ],
        },
      },
    };
    const start = async (scheme: "light" | "dark", extra: FakeOptions) => {
      const page = await fakePage(live.browser, { ...options(), downloaded: ["large-v3-turbo"], hub, ...extra });
      await page.clock.setFixedTime(NOW);
      await page.setViewportSize({ width: 1100, height: 760 });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.goto(`${live.site.url}/index.html`);
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
      await page.evaluate(() => document.fonts.ready);
      return page;
    };
    for (const scheme of ["light", "dark"] as const) {
      const first = await start(scheme, { config: { ...options().config, onboarding_done: false } });
      await first.locator(".qv-onboard-card").waitFor();
      await first.screenshot({ path: `${out}/first-run-welcome-${scheme}.png` });
      await first.locator('.qv-onboard-card [data-act="next"]').click();
      await first.waitForTimeout(200);
      await first.screenshot({ path: `${out}/first-run-model-${scheme}.png` });
      await first.close();

      const page = await start(scheme, { update: { version: "1.4.0", body: "- Faster **start**\n- The settings remember the last page" } });
      await page.evaluate(() => window.__quorvelFake!.gitPass({
        at: "2025-03-03T10:00:00Z", kind: "push_failed", days: [], branch: "main", pushed: [], pulled: [],
        push_failures: [{ remote: "origin", problem: "conflict", detail: "! [rejected] main -> main (fetch first)" }], detail: null, resolved_by: null,
      }));
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await page.locator('dialog.qv-settings-dialog [data-act="update-check"]').click();
      await page.locator('dialog.qv-settings-dialog [data-nav="transcription"]').click();
      await page.locator('dialog.qv-settings-dialog [data-act="add-model"]').click();
      await page.locator('input[data-field="hf-input"]').fill("me/whisper-small-de");
      await page.keyboard.press("Enter");
      await page.locator("dialog.qv-add-model-dialog .qv-model-row").first().waitFor();
      await page.screenshot({ path: `${out}/add-model-${scheme}.png` });
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/banners-${scheme}.png` });
      await page.close();
    }
  });
});
