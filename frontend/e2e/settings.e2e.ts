// The settings dialog in Chromium against the fake backend: each page changing each setting with
// the exact set_config patch it sends, the hidden flags page, the shortcut field, the models, the
// transcripts folder and git remotes, and the dialog used from the keyboard alone.

import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { axeViolations, unexpectedViolations, useScheme } from "./a11y";
import { closeCheckedPage, hasChromium, LIGHT_STILL, openFakePage, useBrowser } from "./harness";

const NOW = new Date(2025, 2, 3, 11, 18, 0);

describe.skipIf(!hasChromium)("the settings dialog", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions = {}, section?: string): Promise<Page> {
    page = await openFakePage(live, options, { now: NOW, media: LIGHT_STILL });
    await page.locator('.qv-rail-foot [data-act="settings"]').click();
    await dialog().locator(".qv-settings-nav [data-nav]").first().waitFor();
    await expect.poll(() => callsOf("get_config")).not.toEqual([]);
    if (section) await nav(section);
    return page;
  }

  afterEach(() => closeCheckedPage(page));

  const dialog = () => page.locator("dialog.qv-settings-dialog");
  const pane = (id: string) => dialog().locator(`.qv-settings-pane[data-section="${id}"]`);
  const nav = (id: string) => dialog().locator(`[data-nav="${id}"]`).click();
  const callsOf = (cmd: string) =>
    page.evaluate((c) => window.__quorvelFake!.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const patches = () => callsOf("set_config").then((list) => list.map((a) => a.patch));
  const clearCalls = () => page.evaluate(() => (window.__quorvelFake!.calls.length = 0));

  it("opens on General, switches sections from the navigation and closes on the backdrop", async () => {
    await open();
    expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    expect(await dialog().locator(".qv-nav-item:not([hidden])").allTextContents()).toEqual([
      "General", "Storage & Git", "Recording & calendars", "Transcription", "Agents", "Templates", "MCP",
    ]);
    expect(await pane("general").isVisible()).toBe(true);
    await nav("transcription");
    expect(await dialog().locator(".qv-nav-item.is-active").textContent()).toBe("Transcription");
    expect(await pane("general").isHidden()).toBe(true);
    await pane("transcription").locator(".qv-model-row").first().waitFor();
    // A click inside a page keeps the dialog; one on the backdrop closes it.
    await pane("transcription").locator(".qv-settings-section").click({ position: { x: 5, y: 5 } });
    expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    await page.mouse.click(5, 5);
    await expect.poll(() => dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
  });

  describe("general", () => {
    it("writes one key per control, and nothing for the appearance already chosen", async () => {
      await open({ config: { appearance: "system", start_at_login: true, usage_sharing: true } });
      const general = pane("general");
      await general.locator('.qv-segmented-item[data-value="system"]').click();
      await general.locator('.qv-segmented-item[data-value="dark"]').click();
      await general.locator('input[data-field="autostart"]').click();
      await general.locator('input[data-field="usage-sharing"]').click();
      await expect.poll(patches).toEqual([{ appearance: "dark" }, { start_at_login: false }, { usage_sharing: false }]);
      expect(await general.locator('.qv-segmented-item[aria-pressed="true"]').textContent()).toBe("Dark");
      // Each write asks for the status again, so the derived login hint follows.
      expect((await callsOf("get_status")).length).toBeGreaterThanOrEqual(4);
    });

    it("reloads the window for another interface language and reopens on General", async () => {
      await open({ config: { ui_language: "system" } }, "recording");
      const select = pane("general").locator('qv-select[data-field="ui-language"]');
      await nav("general");
      await select.locator(".qv-select-trigger").click();
      await page.locator(".qv-select-menu:not([hidden])").getByText("Deutsch", { exact: true }).click();
      await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") === 1 && document.readyState === "complete");
      await dialog().locator(".qv-nav-item.is-active").waitFor();
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("general");
    });

    it("offers every interface language by its own name, sorted, after the system's", async () => {
      const autonyms = JSON.parse(
        readFileSync(new URL("../../tests/fixtures/ui_language_autonyms.json", import.meta.url), "utf8"),
      ) as [string, string][];
      await open({ config: { ui_language: "system" } });
      const options = await pane("general").locator('qv-select[data-field="ui-language"]').evaluate(
        (el) => (el as unknown as { options: { value: string; label: string }[] }).options,
      );
      expect(options.map((o) => [o.value, o.label])).toEqual([["system", "Same as the system (English)"], ...autonyms]);
    });

    it("shows why start at login is blocked, and drops the hint when the status clears", async () => {
      await open({ status: { login_blocked: "user" } });
      const hint = pane("general").locator('[data-field="login-blocked"]');
      await expect.poll(() => hint.textContent()).toBe(
        "Quorvel’s autostart entry was switched off in your desktop’s startup applications. Turn it back on there.",
      );
      await page.evaluate(() => {
        (window.__quorvelFake as unknown as { statusExtra: object }).statusExtra = {};
        window.__quorvelFake!.emit("status:changed", {});
      });
      await expect.poll(() => hint.isHidden()).toBe(true);
    });

    it("checks for updates and shows the offered version with its notes as text", async () => {
      await open({ update: { version: "9.9.9", body: "- **Faster** start\n- <img src=x onerror=alert(1)> shown as text" } });
      const row = pane("general").locator('[data-field="update-row"]');
      await row.locator('[data-act="update-check"]').click();
      await expect.poll(() => row.locator(".qv-set-hint").textContent()).toBe("Quorvel 9.9.9 is available.");
      expect(await row.locator(".qv-release-notes li").allTextContents()).toEqual([
        "Faster start", "<img src=x onerror=alert(1)> shown as text",
      ]);
      expect(await row.locator(".qv-release-notes img").count()).toBe(0);
      expect(await row.locator(".qv-release-notes strong").textContent()).toBe("Faster");
    });

    it("says that a build without an update feed checks nothing, and never checks", async () => {
      await open({ status: { update_feed: false } });
      const row = pane("general").locator('[data-field="update-row"]');
      await expect.poll(() => row.locator(".qv-set-hint").textContent()).toBe("This build has no update feed, so it does not look for updates.");
      expect(await row.locator('[data-act="update-check"]').count()).toBe(0);
      // The quiet check of the day asks nothing either.
      await page.evaluate(() => {
        const app = document.querySelector("qv-app") as unknown as { container: { get(k: string): { checkQuietly(): Promise<void> } } };
        return app.container.get("UpdateModel").checkQuietly();
      });
      expect(await callsOf("plugin:updater|check")).toEqual([]);
      expect(await row.locator(".qv-set-hint").textContent()).toBe("This build has no update feed, so it does not look for updates.");
    });

    it("says up to date when the feed offers nothing, and a store installation shows no check", async () => {
      await open({ update: null });
      const row = pane("general").locator('[data-field="update-row"]');
      await row.locator('[data-act="update-check"]').click();
      await expect.poll(() => row.locator(".qv-set-hint").textContent()).toBe("You're up to date.");
      await page.close();
      await open({ status: { store_install: true } });
      const store = pane("general").locator('[data-field="update-row"]');
      await expect.poll(() => store.locator(".qv-set-hint").textContent()).toBe(
        "Updates come from the package manager that installed Quorvel.",
      );
      expect(await store.locator('[data-act="update-check"]').count()).toBe(0);
      expect(await store.locator('[data-act="update-history"]').count()).toBe(1);
    });
  });

  describe("the global shortcut", () => {
    const field = () => pane("general").locator("input[data-shortcut]");
    const hint = () => pane("general").locator("[data-shortcut-hint]");

    it("records a combination, refusing one without a modifier, and shows it", async () => {
      await open({ config: { shortcut: "Control+Alt+Shift+KeyM" } });
      expect(await field().inputValue()).toBe("Ctrl+Alt+Shift+M");
      expect(await pane("general").locator("button[data-shortcut-default]").isDisabled()).toBe(true);
      await field().focus();
      await expect.poll(() => callsOf("shortcuts_suspend")).toEqual([{ suspended: true }]);
      expect(await field().getAttribute("placeholder")).toBe("Press the keys…");
      await page.keyboard.press("Control");
      await page.keyboard.press("Shift+KeyA");
      await expect.poll(() => hint().textContent()).toMatch(/^Include Ctrl, Alt or Super/);
      expect(await callsOf("set_shortcut")).toEqual([]);
      await page.keyboard.press("Control+Shift+KeyA");
      await expect.poll(() => callsOf("set_shortcut")).toEqual([{ accelerator: "Control+Shift+KeyA" }]);
      await expect.poll(() => field().inputValue()).toBe("Ctrl+Shift+A");
      expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-shortcut"))).toBe(false);
      // A saved shortcut ends the suspension in the backend; the page sends no second call.
      expect(await callsOf("shortcuts_suspend")).toEqual([{ suspended: true }]);
      expect(await pane("general").locator("button[data-shortcut-default]").isDisabled()).toBe(false);
    });

    it("takes F9 alone, clears on Backspace, and the Default button puts the default back", async () => {
      await open({ config: { shortcut: "Control+Alt+Shift+KeyM" } });
      await field().focus();
      await page.keyboard.press("F9");
      await expect.poll(() => field().inputValue()).toBe("F9");
      await field().focus();
      await page.keyboard.press("Backspace");
      await expect.poll(() => callsOf("set_shortcut")).toEqual([{ accelerator: "F9" }, { accelerator: null }]);
      await expect.poll(() => field().getAttribute("placeholder")).toBe("Disabled");
      await expect.poll(() => pane("general").locator("button[data-shortcut-clear]").isDisabled()).toBe(true);
      await pane("general").locator("button[data-shortcut-default]").click();
      await expect.poll(() => field().inputValue()).toBe("Ctrl+Alt+Shift+M");
      expect((await callsOf("set_shortcut")).at(-1)).toEqual({ accelerator: "Control+Alt+Shift+KeyM" });
    });

    it.each([
      ["taken", "Another app is using that shortcut. Try a different one."],
      ["unavailable", "Global shortcuts are not available in this desktop session (Wayland). Give “xdg-open quorvel://toggle” a shortcut in your desktop's keyboard settings instead."],
    ] as const)("says why the stored shortcut does nothing (%s) before anything is recorded", async (problem, text) => {
      await open({ config: { shortcut: "Control+Alt+Shift+KeyM" }, status: { shortcut_problem: problem } });
      await expect.poll(() => hint().textContent()).toBe(text);
      expect(await hint().evaluate((h) => h.classList.contains("qv-set-hint--danger"))).toBe(true);
    });

    it("keeps to the desktop's reason when a new shortcut is refused where none can be had", async () => {
      await open({ config: { shortcut: null }, status: { shortcut_problem: "unavailable" } });
      await page.evaluate(() => window.__quorvelFake!.fail("set_shortcut", "global shortcuts are not available under Wayland"));
      await field().focus();
      await page.keyboard.press("Control+KeyK");
      await expect.poll(() => hint().textContent()).toMatch(/^Global shortcuts are not available/);
    });

    it("shows the taken text when the backend refuses, and closing the dialog ends the recording", async () => {
      await open({ config: { shortcut: null } });
      await page.evaluate(() => window.__quorvelFake!.fail("set_shortcut", "the shortcut is held by another program"));
      await field().focus();
      await page.keyboard.press("Control+KeyK");
      await expect.poll(() => hint().textContent()).toBe("Another app is using that shortcut. Try a different one.");
      // The field was left as the combination went out; focusing it again records anew, and
      // Escape leaves the field, not the dialog.
      await clearCalls();
      await field().focus();
      await page.keyboard.press("Escape");
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
      await field().focus();
      await expect.poll(() => callsOf("shortcuts_suspend")).toEqual([{ suspended: true }, { suspended: false }, { suspended: true }]);
      await dialog().locator('[data-act="close"]').click();
      await expect.poll(() => callsOf("shortcuts_suspend")).toEqual([
        { suspended: true }, { suspended: false }, { suspended: true }, { suspended: false },
      ]);
    });
  });

  describe("feature flags", () => {
    const blank = () => dialog().locator(".qv-settings-nav").click({ position: { x: 100, y: 500 } });

    it("reveals the hidden page on the seventh blank click, with entry clicks between not counting", async () => {
      await open({ config: { feature_flags: ["beta-x"] } });
      for (let i = 0; i < 6; i++) {
        await blank();
        await nav(i % 2 ? "general" : "storage");
      }
      expect(await dialog().locator('[data-nav="flags"]').isHidden()).toBe(true);
      await blank();
      await expect.poll(patches).toEqual([{ feature_flags: ["beta-x", "feature_flags"] }]);
      expect(await dialog().locator('[data-nav="flags"]').isVisible()).toBe(true);
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("flags");
      // Switching it off returns to General, hides the entry and keeps the unknown flag.
      await pane("flags").locator('input[data-field="flag:feature_flags"]').click();
      await expect.poll(patches).toEqual([{ feature_flags: ["beta-x", "feature_flags"] }, { feature_flags: ["beta-x"] }]);
      expect(await dialog().locator('[data-nav="flags"]').isHidden()).toBe(true);
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("general");
    });

    it("selects no text of the navigation however fast the clicks come", async () => {
      await open();
      await dialog().locator(".qv-settings-nav").click({ position: { x: 100, y: 500 }, clickCount: 3 });
      expect(await page.evaluate(() => String(window.getSelection()))).toBe("");
    });

    it("starts counting again at each opening", async () => {
      await open();
      for (let i = 0; i < 6; i++) await blank();
      await page.keyboard.press("Escape");
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await blank();
      expect(await dialog().locator('[data-nav="flags"]').isHidden()).toBe(true);
      expect(await patches()).toEqual([]);
    });
  });

  describe("recording", () => {
    it("starts both mode cards' texts at their tops, however long the other card's is", async () => {
      await open({}, "recording");
      const tops = await pane("recording").locator(".qv-mode-card").evaluateAll((cards) =>
        cards.map((c) => Math.round(c.querySelector(".qv-mode-card-desc")!.getBoundingClientRect().top - c.getBoundingClientRect().top)),
      );
      expect(tops[0]).toBe(tops[1]);
    });

    it("writes the mode and the microphone, and keeps the calendar-driven mode for a connected calendar", async () => {
      await open({ microphones: ["USB Headset"], config: { mic_device: "default" } }, "recording");
      const rec = pane("recording");
      const driven = rec.locator('[data-mode="calendar_driven"]');
      expect(await driven.isDisabled()).toBe(true);
      expect(await driven.locator(".qv-mode-card-need").textContent()).toBe("Connect a calendar below to use it.");
      await rec.locator('[data-mode="always_on"]').click();
      await rec.locator('qv-select[data-field="mic"] .qv-select-trigger').click();
      await page.locator(".qv-select-menu:not([hidden])").getByText("USB Headset", { exact: true }).click();
      await expect.poll(patches).toEqual([{ capture_mode: "always_on" }, { mic_device: "USB Headset" }]);
    });

    it("adds a calendar link in its dialog, showing the backend's refusal first", async () => {
      await open({}, "recording");
      const rec = pane("recording");
      await rec.locator("[data-cal-ics-open]").click();
      const ics = page.locator("dialog.qv-ics-dialog");
      const url = ics.locator("input[data-cal-ics-url]");
      const add = ics.locator("button[data-cal-connect-ics]");
      expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-cal-ics-url"))).toBe(true);
      await url.fill("   ");
      expect(await add.isDisabled()).toBe(true);
      await page.keyboard.press("Enter");
      await url.fill("http://cal.example.com/a.ics");
      await page.keyboard.press("Enter");
      await expect.poll(() => ics.locator(".qv-set-hint--danger").textContent()).toBe(
        "Couldn't connect: the calendar link must start with https:// or webcal://",
      );
      expect(await url.inputValue()).toBe("http://cal.example.com/a.ics");
      await url.fill("https://cal.example.com/a.ics");
      await ics.locator("button[data-cal-connect-ics]").click();
      await expect.poll(() => ics.count()).toBe(0);
      expect(await callsOf("calendar_connect_ics")).toEqual([
        { url: "http://cal.example.com/a.ics" }, { url: "https://cal.example.com/a.ics" },
      ]);
      await expect.poll(() => rec.locator(".qv-set-item").allInnerTexts()).toContainEqual(
        expect.stringContaining("Connected · cal.example.com"),
      );
      expect(await rec.locator('[data-mode="calendar_driven"]').isDisabled()).toBe(false);
    });

    it("gives the focus back to the calendar link's button when Escape closes its dialog", async () => {
      await open({}, "recording");
      const rec = pane("recording");
      // Opened as WebKit opens it on a click: the button never takes the focus.
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      await rec.locator("[data-cal-ics-open]").evaluate((b: HTMLElement) => b.click());
      const ics = page.locator("dialog.qv-ics-dialog");
      await expect.poll(() => page.evaluate(() => document.activeElement?.hasAttribute("data-cal-ics-url"))).toBe(true);
      await page.keyboard.press("Escape");
      await expect.poll(() => ics.count()).toBe(0);
      expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-cal-ics-open"))).toBe(true);
      // The settings dialog is still open: that Escape was the calendar link's.
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    });

    it("opens on the calendars with them at the top, and fills the meters from audio:level", async () => {
      await page?.close();
      page = await openFakePage(live, {}, { size: { width: 1100, height: 500 } });
      await page.locator(".qv-cal-callout [data-act]").click();
      await dialog().locator("#sec-recording-cal .qv-set-head").waitFor();
      // The group starts just below the content's top padding, or the page is scrolled to its end.
      await expect.poll(() =>
        page.evaluate(() => {
          const content = document.querySelector(".qv-settings-content")!;
          const top = document.querySelector("#sec-recording-cal")!.getBoundingClientRect().top;
          const below = top - content.getBoundingClientRect().top - parseFloat(getComputedStyle(content).paddingTop);
          const atEnd = Math.abs(content.scrollTop - (content.scrollHeight - content.clientHeight)) < 1;
          return content.scrollTop > 0 && (Math.abs(below) < 1 || atEnd);
        }),
      ).toBe(true);
      await page.evaluate(() => window.__quorvelFake!.emit("audio:level", { level: 0.1 }));
      await expect.poll(() => pane("recording").locator("qv-level-meter i").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.width))).toEqual([
        "66.6667%", "66.6667%",
      ]);
    });
  });

  describe("storage and git", () => {
    const confirm = async (message: string) => {
      const box = page.locator("qv-confirm-dialog dialog[open]");
      await expect.poll(() => box.locator(".qv-confirm-message").textContent()).toBe(message);
      await box.locator('[data-act="confirm"]').click();
    };

    it("moves the transcripts folder after asking, and shows the backend's refusal", async () => {
      await open({ dialogs: ["/home/user/Documents/Quorvel", null, "/home/user/Notes"] }, "storage");
      const st = pane("storage");
      const dir = st.locator('input[data-field="transcripts-dir"]');
      expect(await dir.inputValue()).toBe("~/Documents/Quorvel");
      await st.locator('[data-act="storage-move"]').click();
      await confirm(
        "Move your transcripts from ~/Documents/Quorvel to /home/user/Documents/Quorvel? Recording keeps running, but new lines wait to be written until every file has arrived.",
      );
      await expect.poll(() => st.locator('[data-field="storage-row"] .qv-set-hint--danger').textContent()).toBe(
        "Couldn't move the folder, so nothing was moved. that's already the transcripts folder",
      );
      // A cancelled picker does nothing.
      await st.locator('[data-act="storage-move"]').click();
      await expect.poll(() => callsOf("pick_directory")).toHaveLength(2);
      await st.locator('[data-act="storage-move"]').click();
      await confirm(
        "Move your transcripts from ~/Documents/Quorvel to /home/user/Notes? Recording keeps running, but new lines wait to be written until every file has arrived.",
      );
      await expect.poll(() => dir.inputValue()).toBe("~/Notes");
      expect(await callsOf("move_storage_dir")).toEqual([{ dir: "/home/user/Documents/Quorvel" }, { dir: "/home/user/Notes" }]);
      expect(await st.locator('[data-field="storage-row"] .qv-set-hint--danger').count()).toBe(0);
    });

    it("makes the folder a repository, then manages remotes with the backend's refusals kept in the form", async () => {
      await open({}, "storage");
      const st = pane("storage");
      expect(await st.locator("#sec-git .qv-set-head").allTextContents()).toEqual(["Git"]);
      await st.locator('[data-act="git-init"]').click();
      await expect.poll(() => st.locator("#sec-git .qv-set-head").allTextContents()).toEqual([
        "Git", "When to commit", "Which branch", "Remotes", "After committing", "Conflicts", "Commit messages",
      ]);
      // Under "Remotes", and as the hint of "Push to every remote".
      expect(await st.locator("#sec-git").getByText("This repository has no remotes.").count()).toBe(2);
      await st.locator('[data-act="git-remote-add"]').click();
      expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-git-remote-name"))).toBe(true);
      await page.keyboard.type("my origin");
      await st.locator("input[data-git-remote-url]").fill("git@example.com:me/notes.git");
      await page.keyboard.press("Enter");
      await expect.poll(() => st.locator("#sec-git .qv-set-hint--danger").textContent()).toBe(
        "a remote name cannot be empty or contain spaces",
      );
      // A git pass arriving while the form is open re-renders it with the typed text kept.
      await page.evaluate(() =>
        window.__quorvelFake!.emit("git:changed", { at: "2025-03-03T10:00:00Z", kind: "committed", days: ["2025-03-02"], branch: "main", pushed: [], pulled: [], push_failures: [], detail: null, resolved_by: null }),
      );
      expect(await st.locator("input[data-git-remote-name]").inputValue()).toBe("my origin");
      await st.locator("input[data-git-remote-name]").fill("origin");
      await st.locator('button[data-act="git-remote-save"]').click();
      await expect.poll(() => st.locator(".qv-set-item-name code").allTextContents()).toEqual(["origin"]);
      expect(await callsOf("git_remote_add")).toEqual([
        { name: "my origin", url: "git@example.com:me/notes.git" }, { name: "origin", url: "git@example.com:me/notes.git" },
      ]);
      // Edit: Escape leaves the form and keeps the dialog open.
      await st.locator('button[data-act="git-remote-edit"]').click();
      await page.keyboard.press("Escape");
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
      expect(await st.locator(".qv-set-item-form").count()).toBe(0);
      await st.locator('button[data-act="git-remote-edit"]').click();
      await page.keyboard.type("https://example.com/notes.git");
      await page.keyboard.press("Enter");
      await expect.poll(() => st.locator("div.qv-set-item .qv-set-hint").first().textContent()).toBe("https://example.com/notes.git");
      expect(await callsOf("git_remote_set_url")).toEqual([{ name: "origin", url: "https://example.com/notes.git" }]);
    });

    it("sends the whole git record with each change, and drops a removed remote from the push list", async () => {
      const git = {
        commit_day_end: true, commit_span_changes: false, branches: { kind: "main" as const }, push: { kind: "off" as const },
        conflicts: {}, messages: {},
      };
      await open(
        {
          config: { git },
          git: {
            repo: { root: "~/Documents/Quorvel", branch: null, main_branch: "main", remotes: [{ name: "origin", url: "a:b" }, { name: "backup", url: "c:d" }], top_level: "/home/user/Documents/Quorvel", enclosing: false, sync_on: true, unpushed: 0 },
            agents: [{ id: "claude", name: "Claude Code" }],
            auto_agent: "claude",
          },
        },
        "storage",
      );
      const st = pane("storage");
      await st.locator('[data-git-commit="both"]').click();
      await st.locator('[data-git-branches="specific"]').click();
      await st.locator('input[data-field="git-branch-name"]').fill("  notes  ");
      await st.locator('input[data-field="git-branch-name"]').press("Tab");
      await st.locator('[data-git-push="selected"]').click();
      await st.locator('input[data-field="git-remote:backup"]').click();
      await st.locator('input[data-field="git-remote:origin"]').click();
      await st.locator('input[data-field="git-conflicts-on"]').click();
      await st.locator('input[data-field="git-msg:day_end"]').fill("  Day {date}  ");
      await st.locator('input[data-field="git-msg:day_end"]').press("Tab");
      const both = { ...git, commit_span_changes: true };
      const named = { ...both, branches: { kind: "specific", name: "" } };
      const branch = { ...named, branches: { kind: "specific", name: "notes" } };
      const pushSel = { ...branch, push: { kind: "selected", remotes: [] } };
      const backup = { ...pushSel, push: { kind: "selected", remotes: ["backup"] } };
      const twoRemotes = { ...pushSel, push: { kind: "selected", remotes: ["backup", "origin"] } };
      const noConflicts = { ...twoRemotes, conflicts: { enabled: false } };
      const message = { ...noConflicts, messages: { day_end: "Day {date}" } };
      await expect.poll(patches).toEqual(
        [both, named, branch, pushSel, backup, twoRemotes, noConflicts, message].map((g) => ({ git: g })),
      );
      await st.locator('button[data-act="git-remote-remove"][data-remote="backup"]').click();
      await confirm("Remove the remote backup? Nothing on the remote is deleted, and you can add it again later.");
      await expect.poll(() => callsOf("git_remote_remove")).toEqual([{ name: "backup" }]);
      await expect.poll(async () => (await patches()).at(-1)).toEqual({
        git: { ...message, push: { kind: "selected", remotes: ["origin"] } },
      });
    });

    it("names a repository that only encloses the folder, and works there only once the user chooses it", async () => {
      await open(
        {
          storage: { dir: "/home/user/Documents/Quorvel", display: "~/Documents/Quorvel" },
          git: {
            repo: {
              root: "~", branch: "main", main_branch: "main", remotes: [{ name: "origin", url: "git@example.com:me/dotfiles.git" }],
              top_level: "/home/user", enclosing: true, sync_on: false, unpushed: null,
            },
          },
        },
        "storage",
      );
      const st = pane("storage");
      await st.locator('[data-act="git-use-enclosing"]').waitFor();
      expect(await st.locator("#sec-git .qv-set-intro").textContent()).toMatch(/^Your transcripts folder lies inside the git repository ~, /);
      expect(await st.locator("[data-git-commit], [data-git-push], [data-act='git-remote-add']").count()).toBe(0);
      const git = await page.evaluate(() => window.__quorvelFake!.config.git);

      await st.locator('[data-act="git-use-enclosing"]').click();
      await st.locator('[data-act="git-stop-enclosing"]').waitFor();
      expect(await st.locator("[data-git-commit]").count()).toBe(4);
      await st.locator('[data-act="git-stop-enclosing"]').click();
      await st.locator('[data-act="git-use-enclosing"]').waitFor();
      expect(await patches()).toEqual([{ git: { ...git, enclosing_repo: "/home/user" } }, { git: { ...git, enclosing_repo: null } }]);

      // Or a repository of the folder's own.
      await st.locator('[data-act="git-init"]').click();
      await st.locator("[data-git-commit]").first().waitFor();
      expect(await callsOf("git_init")).toEqual([{}]);
      expect(await st.locator('[data-act="git-stop-enclosing"]').count()).toBe(0);
      expect(await st.locator(".qv-set-code").first().textContent()).toBe("~/Documents/Quorvel");
    });

    it("shows a failed push with its problem and detail as text, what is not pushed, and the folder name escaped", async () => {
      await open(
        {
          storage: { dir: "/home/user/<b>x</b>", display: "~/<b>x</b>" },
          git: {
            repo: { root: "~/<b>x</b>", branch: "main", main_branch: "main", remotes: [{ name: "origin", url: "https://e.com/<script>x</script>" }], top_level: "/home/user/x", enclosing: false, sync_on: true, unpushed: 2 },
            last: {
              at: "2025-03-03T10:00:00Z", kind: "push_failed", days: [], branch: "main", pushed: [], pulled: [],
              push_failures: [{ remote: "origin", problem: "auth", detail: "fatal: <i>denied</i>" }], detail: null, resolved_by: null,
            },
          },
        },
        "storage",
      );
      const st = pane("storage");
      await st.locator(".qv-git-detail").waitFor();
      expect(await st.locator(".qv-git-detail").textContent()).toBe("fatal: <i>denied</i>");
      expect(await st.locator("#sec-git b, #sec-git i, #sec-git script").count()).toBe(0);
      expect(await st.locator("div.qv-set-item .qv-set-hint").textContent()).toBe("https://e.com/<script>x</script>");
      expect(await st.locator(".qv-set-code").first().textContent()).toBe("~/<b>x</b>");
      expect(await st.locator('[data-field="transcripts-dir"]').inputValue()).toBe("~/<b>x</b>");
      expect(await st.locator("#sec-git .qv-set-hint--danger").first().textContent()).toMatch(/^Push failed, /);
      expect(await st.locator("#sec-git").textContent()).toContain("On main. 2 commits are not pushed yet.");
    });
  });

  describe("transcription", () => {
    it("downloads a model with its progress bar, selects it, tests its speed and deletes another", async () => {
      await open({ downloaded: ["base", "large-v3-turbo"], speeds: { tiny: { real_time_factor: 1.4, audio_secs: 10, timed_out: false } } }, "transcription");
      const tr = pane("transcription");
      const row = (name: string) => tr.locator(`.qv-model-row[data-pick="${name}"]`);
      await row("tiny").waitFor();
      expect(await row("tiny").locator("[data-benchmark]").count()).toBe(0);
      expect(await row("large-v3-turbo").locator("[data-delete]").count()).toBe(0);
      // A click on a model not downloaded selects nothing.
      await row("tiny").locator("strong").click();
      const release = await page.evaluateHandle(() => window.__quorvelFake!.hold("download_model"));
      await row("tiny").locator("button[data-download]").click();
      const bar = tr.locator('[data-field="progress-tiny"] i');
      await bar.waitFor({ state: "attached" });
      await page.evaluate(() => window.__quorvelFake!.emit("model:progress", { name: "tiny", downloaded: 25_000_000, total: 75_000_000 }));
      await page.evaluate(() => window.__quorvelFake!.emit("model:progress", { name: "tiny", downloaded: 30_000_000, total: null }));
      expect(await bar.evaluate((b) => (b as HTMLElement).style.width)).toBe("33%");
      await release.evaluate((fn) => (fn as () => void)());
      await expect.poll(() => row("tiny").getAttribute("class")).toContain("is-selected");
      expect(await callsOf("download_model")).toEqual([{ name: "tiny", source: "settings" }]);
      await tr.locator('.qv-model-row[data-pick="tiny"] button[data-benchmark]').click();
      await expect.poll(() => row("tiny").locator(".qv-model-speed").textContent()).toBe(
        "Speed test: 1.4× real time · too slow for this computer, speech will be lost",
      );
      expect(await row("tiny").locator(".qv-model-light--slow").count()).toBe(1);
      // The test button inside the row did not pick the row; base is still downloaded and deletable.
      await row("base").locator("button[data-delete]").click();
      const box = page.locator("qv-confirm-dialog dialog[open]");
      expect(await box.locator(".qv-confirm-message").textContent()).toBe(
        "Delete the downloaded base model? You can re-download it anytime.",
      );
      await box.locator('[data-act="confirm"]').click();
      await expect.poll(() => row("base").locator("button[data-download]").count()).toBe(1);
      expect(await patches()).toEqual([{ whisper_model: "tiny" }]);
      expect(await callsOf("delete_model")).toEqual([{ name: "base" }]);
    });

    it("says why a download failed in the model's row, and its Try again downloads it", async () => {
      await open({ hubFailures: 1 }, "transcription");
      const tr = pane("transcription");
      const row = tr.locator('.qv-model-row[data-pick="tiny"]');
      await row.locator("button[data-download]").click();
      const alert = row.locator('[role="alert"]');
      await expect.poll(() => alert.textContent()).toBe(
        "Couldn't download tiny: HTTP request failed: Couldn't connect to server",
      );
      // Only the row whose download failed says so.
      expect(await tr.locator('[role="alert"]').count()).toBe(1);
      const retry = row.locator("button[data-download]");
      expect(await retry.textContent()).toBe("Try again");
      await retry.click();
      await expect.poll(() => row.getAttribute("class")).toContain("is-selected");
      expect(await alert.count()).toBe(0);
      expect(await callsOf("download_model")).toHaveLength(2);
    });

    it("limits the language from the picker: filter, check, uncheck back to Auto-detect", async () => {
      await open({}, "transcription");
      const tr = pane("transcription");
      const select = tr.locator('qv-language-select[data-field="language"]');
      await select.locator(".qv-select-trigger").click();
      const menu = select.locator(".qv-lang-menu");
      await page.keyboard.type("ger");
      expect(await menu.locator(".qv-lang-option:not([hidden])").allTextContents()).toEqual(["German"]);
      await page.keyboard.press("Enter");
      await expect.poll(patches).toEqual([{ whisper_language: "de" }]);
      expect(await menu.locator(".qv-lang-filter").inputValue()).toBe("");
      await menu.getByText("English", { exact: true }).click();
      await expect.poll(patches).toEqual([{ whisper_language: "de" }, { whisper_language: "de,en" }]);
      expect(await select.locator(".qv-select-label").textContent()).toBe("German, English");
      // Unchecking "Auto-detect" while languages are chosen… is not possible: it is unchecked. Uncheck both.
      await menu.getByText("German", { exact: true }).click();
      await menu.getByText("English", { exact: true }).click();
      await expect.poll(async () => (await patches()).at(-1)).toEqual({ whisper_language: "auto" });
      const sent = (await patches()).length;
      await menu.getByText("Auto-detect", { exact: true }).click();
      expect(await patches()).toHaveLength(sent);
      expect(await select.locator(".qv-select-label").textContent()).toBe("Auto-detect");
    });

    it("shows the fixed languages of a parakeet model, and none for an English-only one", async () => {
      const englishOnly = {
        name: "file:en-small", engine: "whisper" as const, repo: "", files: ["en-small.bin"], size_mb: 142, multilingual: false,
        custom: {
          repo: "", revision: "", label: "<em>English</em> small", architecture: "small.en", quantization: "q5_1", license: null,
          non_commercial: false, converted_from: null, languages: ["en"], convert_on_device: false,
        },
      };
      await open(
        { downloaded: ["parakeet-v3", "file:en-small", "large-v3-turbo"], config: { whisper_model: "parakeet-v3", custom_models: [englishOnly] } },
        "transcription",
      );
      const tr = pane("transcription");
      const select = tr.locator('qv-language-select[data-field="language"]');
      await select.waitFor();
      expect(await select.locator(".qv-select-label").textContent()).toBe("25 languages");
      expect(await tr.locator(".qv-model-lang .qv-set-hint").textContent()).toBe(
        "Parakeet can't be limited to chosen languages. It detects which of these is spoken and transcribes it.",
      );
      await select.locator(".qv-select-trigger").click();
      expect(await select.locator(".qv-lang-option input:checked:disabled").count()).toBe(25);
      await page.keyboard.press("Escape");
      const custom = tr.locator('.qv-model-row[data-pick="file:en-small"]');
      // The custom model shows its label as text, with its origin.
      expect(await custom.locator("strong").textContent()).toBe("<em>English</em> small");
      expect(await custom.locator(".qv-set-hint").textContent()).toBe("From a file on this device · small.en, q5_1 · 142 MB");
      await custom.locator("strong").click();
      await expect.poll(patches).toEqual([{ whisper_model: "file:en-small" }]);
      await expect.poll(() => tr.locator("qv-language-select").count()).toBe(0);
    });
  });

  describe("from the keyboard", () => {
    it("opens with the focus inside the dialog, where it stays once the settings have loaded", async () => {
      await open();
      await expect.poll(() => callsOf("get_config")).not.toEqual([]);
      expect(await page.evaluate(() => document.activeElement?.getAttribute("data-nav"))).toBe("general");
      await page.keyboard.press("Escape");
      await expect.poll(() => dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
      await page.locator('.qv-rail-foot [data-act="settings"]').press("Enter");
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-nav"))).toBe("general");
    });

    it("moves through the navigation with Tab, opens a section with Enter and closes on Escape", async () => {
      await open();
      await dialog().locator('[data-nav="general"]').focus();
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.getAttribute("data-nav"))).toBe("storage");
      await page.keyboard.press("Enter");
      expect(await dialog().locator(".qv-nav-item.is-active").getAttribute("data-nav")).toBe("storage");
      // From the navigation, Tab goes on into the shown page.
      for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest('.qv-settings-pane[data-section="storage"]'))).toBe(true);
      await page.keyboard.press("Escape");
      await expect.poll(() => dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
      expect(await page.evaluate(() => document.activeElement?.closest(".qv-rail-foot") !== null)).toBe(true);
    });

    for (const scheme of ["light", "dark"] as const) {
      it(`has no axe violations on any page (${scheme})`, async () => {
        await open({
          config: { feature_flags: ["feature_flags"] },
          git: { repo: { root: "~/Documents/Quorvel", branch: "main", main_branch: "main", remotes: [{ name: "origin", url: "a:b" }], top_level: "/home/user/Documents/Quorvel", enclosing: false, sync_on: true, unpushed: 0 } },
        });
        await useScheme(page, scheme);
        for (const section of ["general", "storage", "recording", "transcription", "flags"]) {
          await nav(section);
          expect(unexpectedViolations(scheme, await axeViolations(page, "dialog.qv-settings-dialog")), section).toEqual([]);
        }
      });
    }
  });

  describe("adding a model", () => {
    const repo = (id: string, files: { path: string; size_mb: number; quantization: string }[], extra = {}) => ({
      id, revision: "abc123", license: "mit", non_commercial: false, base_model: null, languages: [] as string[],
      files: files.map((f) => ({ ...f, architecture: "small", multilingual: true })),
      ...extra,
    });
    const hub: FakeOptions["hub"] = {
      "me/whisper-small-de": {
        kind: "ready",
        repo: repo("me/whisper-small-de", [
          { path: "ggml-small-q8_0.bin", size_mb: 264, quantization: "q8_0" },
          { path: "ggml-small-q5_1.bin", size_mb: 190, quantization: "q5_1" },
        ], { languages: ["de"], base_model: "openai/whisper-small" }),
      },
      "lab/whisper-nl": {
        kind: "needs_conversion",
        repo: repo("lab/whisper-nl", [], { license: "cc-by-nc-4.0", non_commercial: true }),
        conversions: [repo("other/whisper-nl-ggml", [{ path: "ggml-nl.bin", size_mb: 480, quantization: "f16" }])],
        convert: { architecture: "small", quantization: "q5_0", multilingual: true, download_mb: 967, size_mb: 181 },
      },
      "acme/<b>bert</b>": { kind: "unsupported", repo: repo("acme/bert", []), reason: "not_whisper" },
    };
    const add = () => page.locator("dialog.qv-add-model-dialog");
    const input = () => add().locator('input[data-field="hf-input"]');

    async function openAdd(options: FakeOptions = {}) {
      await open({ hub, ...options }, "transcription");
      await pane("transcription").locator('button[data-act="add-model"]').click();
      await input().waitFor();
      expect(await page.evaluate(() => document.activeElement?.getAttribute("data-field"))).toBe("hf-input");
    }

    it("adds a ready repository's recommended file, then downloads it and takes its one language", async () => {
      await openAdd();
      const lookUp = add().locator('button[data-act="look-up"]');
      expect(await lookUp.isDisabled()).toBe(true);
      await input().fill("   ");
      expect(await lookUp.isDisabled()).toBe(true);
      await input().fill(" me/whisper-small-de ");
      await page.keyboard.press("Enter");
      const rows = add().locator(".qv-model-row");
      await expect.poll(() => rows.count()).toBe(2);
      expect(await add().locator(".qv-model-row.is-selected").getAttribute("data-file")).toBe("ggml-small-q5_1.bin");
      expect(await add().locator('.qv-model-row[data-file="ggml-small-q5_1.bin"] .qv-badge').textContent()).toBe("Recommended");
      expect(await add().locator(".qv-hf-repo").innerText()).toContain("Fine-tuned from openai/whisper-small");
      expect(await add().getByText("Made for German, so it will transcribe in German").count()).toBe(1);
      await rows.first().click();
      expect(await add().locator('button[data-act="add"]').textContent()).toBe("Download 264 MB");
      await rows.last().click();
      await add().locator('button[data-act="add"]').click();
      await expect.poll(() => add().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
      expect(await callsOf("hf_lookup")).toEqual([{ input: "me/whisper-small-de" }]);
      expect(await callsOf("add_hf_model")).toEqual([{ repo: "me/whisper-small-de", revision: "abc123", file: "ggml-small-q5_1.bin" }]);
      const name = "hf:me/whisper-small-de/ggml-small-q5_1.bin";
      await expect.poll(patches).toEqual([{ whisper_model: name }, { whisper_language: "de" }]);
      expect(await callsOf("download_model")).toEqual([{ name, source: "settings" }]);
      const row = pane("transcription").locator(`.qv-model-row[data-pick="${name}"]`);
      expect(await row.locator("strong").textContent()).toBe("whisper-small-de");
      expect(await row.locator(".qv-set-hint").textContent()).toBe("me/whisper-small-de · small, q5_1 · 190 MB");
      // The settings dialog stayed open under it.
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    });

    it("offers the converted copies and the conversion, with Back between them", async () => {
      await openAdd();
      await input().fill("lab/whisper-nl");
      await add().locator('button[data-act="look-up"]').click();
      const choices = add().locator(".qv-hf-choice");
      await expect.poll(() => choices.allInnerTexts()).toEqual([
        "other/whisper-nl-ggml\n1 version, 480 MB · MIT · small",
        "Convert it on your device\nsmall, q5_0 · 967 MB download, 181 MB on disk",
      ]);
      expect(await add().getByText("The original is licensed CC-BY-NC-4.0").count()).toBe(1);
      await choices.first().click();
      await expect.poll(() => add().locator(".qv-hf-repo").innerText()).toContain("Converted from lab/whisper-nl");
      await add().locator('button[data-act="back"]').click();
      await add().locator('[data-act="pick-convert"]').click();
      expect(await add().locator('button[data-act="add"]').textContent()).toBe("Download 967 MB and convert");
      await add().locator('button[data-act="add"]').click();
      await expect.poll(() => callsOf("add_hf_conversion")).toEqual([{ repo: "lab/whisper-nl", revision: "abc123" }]);
      await expect.poll(() => add().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
    });

    it("keeps the step with the backend's reason for each refusal", async () => {
      await openAdd({ dialogs: ["/home/user/notes.txt"] });
      await add().locator('button[data-act="import-file"]').click();
      await expect.poll(() => add().locator(".qv-set-hint--danger").textContent()).toBe(
        "Couldn't add the model: notes.txt is not a whisper.cpp model",
      );
      await input().fill("https://example.com/x");
      await page.keyboard.press("Enter");
      await expect.poll(() => add().locator(".qv-set-hint--danger").textContent()).toBe(
        "Couldn't look that up: https://example.com/x isn't a Hugging Face model; paste it as owner/model",
      );
      expect(await input().inputValue()).toBe("https://example.com/x");
      await input().fill("acme/<b>bert</b>");
      await page.keyboard.press("Enter");
      await expect.poll(() => add().locator(".qv-dialog-body").innerText()).toContain(
        "acme/bert isn't a Whisper model. Quorvel runs Whisper models in whisper.cpp format.",
      );
      expect(await add().locator('[data-act="import-file"]').count()).toBe(0);
      await add().locator('button[data-act="back"]').click();
      expect(await input().inputValue()).toBe("acme/<b>bert</b>");
      // Escape closes only the add dialog.
      await page.keyboard.press("Escape");
      await expect.poll(() => add().evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
      expect(await dialog().evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    });
  });
});
