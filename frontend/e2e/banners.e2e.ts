// The update banner and the git banner in Chromium against the fake backend.

import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { GitLogEntry } from "../src/backend/types";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { closeCheckedPage, hasChromium, openFakePage, useBrowser } from "./harness";

const pass = (kind: GitLogEntry["kind"], failures: GitLogEntry["push_failures"] = [], detail: string | null = null): GitLogEntry => ({
  at: "2025-03-03T10:00:00Z", kind, days: [], branch: "main", pushed: [], pulled: [], push_failures: failures, detail, resolved_by: null,
});

describe.skipIf(!hasChromium)("the banners", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions): Promise<Page> {
    page = await openFakePage(live, options);
    return page;
  }

  afterEach(() => closeCheckedPage(page));

  /** A git-sync pass: the backend keeps it as the last one and reports it. */
  const gitPass = (entry: GitLogEntry) => page.evaluate((e) => window.__quorvelFake!.gitPass(e), entry);

  describe("update", () => {
    const banner = () => page.locator("qv-update-banner");
    async function offer(options: FakeOptions) {
      await open(options);
      // The settings page's check offers it at once; the quiet timer waits 15 s.
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await page.locator('dialog.qv-settings-dialog [data-act="update-check"]').click();
      await page.keyboard.press("Escape");
    }

    it("offers an update with its notes as text, installs it with progress and offers the restart", async () => {
      await offer({ update: { version: "2.0.0", body: "- Faster **start**\n- <script>alert(1)</script> stays text", content_length: 4000, chunks: [1000, 3000] } });
      await expect.poll(() => banner().locator(".qv-update-title").textContent()).toBe("Quorvel 2.0.0 is available");
      expect(await banner().locator(".qv-update-notes li").allTextContents()).toEqual(["Faster start", "<script>alert(1)</script> stays text"]);
      expect(await banner().locator(".qv-update-notes script").count()).toBe(0);
      await banner().locator('[data-act="update-install"]').click();
      await expect.poll(() => banner().locator(".qv-update-title").textContent()).toBe("Update installed");
      await banner().locator('[data-act="update-restart"]').click();
      await expect.poll(() => page.evaluate(() => window.__quorvelFake!.count("plugin:process|restart"))).toBe(1);
    });

    it("shows the failure when the install is refused, and Later hides the banner for that version", async () => {
      await offer({ update: { version: "2.0.0", body: "" } });
      await page.evaluate(() => window.__quorvelFake!.fail("plugin:updater|download_and_install", "the update's signature does not verify"));
      await banner().locator('[data-act="update-install"]').click();
      await expect.poll(() => banner().locator(".qv-set-hint--danger").textContent()).toBe(
        "The update couldn't be installed. Try again later.",
      );
      expect(await banner().locator(".qv-update-notes").count()).toBe(0);
      await banner().locator('[data-act="update-dismiss"]').click();
      await expect.poll(() => banner().isHidden()).toBe(true);
    });

    it("reports a badly signed feed as a failed check, with no banner", async () => {
      await open({ update: { version: "2.0.0" } });
      await page.evaluate(() => window.__quorvelFake!.fail("plugin:updater|check", "the update feed's signature does not verify"));
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await page.locator('dialog.qv-settings-dialog [data-act="update-check"]').click();
      await expect.poll(() => page.locator('[data-field="update-row"] .qv-set-hint--danger').textContent()).toBe(
        "Couldn't check for updates. Are you online?",
      );
      expect(await banner().isHidden()).toBe(true);
    });
  });

  describe("git", () => {
    const banner = () => page.locator("qv-git-banner");
    const repo = { root: "~/Documents/Quorvel", branch: "main", main_branch: "main" as const, remotes: [{ name: "origin", url: "a:b" }], top_level: "/home/user/Documents/Quorvel", enclosing: false, sync_on: true, unpushed: 0 };

    it.each([
      ["conflict", "Your transcripts were not pushed", ["git pull --rebase"]],
      ["stash_conflict", "Your transcripts were not pushed", ["git stash", "git stash pop"]],
      ["auth", "Your transcripts were not pushed", ["git push"]],
      ["network", "Your transcripts were not pushed", []],
    ] as const)("explains a push failure (%s) with its git commands as code", async (problem, title, command) => {
      await open({ git: { repo } });
      await gitPass(pass("push_failed", [{ remote: "origin", problem, detail: "fatal: <b>no</b>" }]));
      await expect.poll(() => banner().locator("strong").textContent()).toBe(title);
      expect(await banner().locator("p").textContent()).toMatch(/^.*origin.*Quorvel tries again every 5 minutes/);
      expect(await banner().locator(".qv-git-cmd").allTextContents()).toEqual(command);
      expect(await banner().locator(".qv-git-detail").textContent()).toBe("fatal: <b>no</b>");
      expect(await banner().locator(".qv-git-detail b").count()).toBe(0);
    });

    it("names the repository for a refused commit, opens Storage & Git, and Dismiss holds until a good pass", async () => {
      await open({ git: { repo } });
      const refused = pass("commit_failed", [], "error: gpg failed to sign the data");
      await gitPass(refused);
      await expect.poll(() => banner().locator("p").textContent()).toBe("git refused the commit in ~/Documents/Quorvel.");
      await banner().locator('[data-act="open"]').click();
      await expect.poll(() => page.locator("dialog.qv-settings-dialog .qv-nav-item.is-active").getAttribute("data-nav")).toBe("storage");
      await page.keyboard.press("Escape");
      await banner().locator('[data-act="dismiss"]').click();
      expect(await banner().isHidden()).toBe(true);
      await gitPass(refused);
      expect(await banner().isHidden()).toBe(true);
      // Another failure shows; a good pass clears the dismissal, so the same failure shows again.
      await gitPass(pass("push_failed", [{ remote: "backup", problem: "network", detail: "" }]));
      await expect.poll(() => banner().isVisible()).toBe(true);
      await banner().locator('[data-act="dismiss"]').click();
      await gitPass(pass("wrong_branch"));
      expect(await banner().isHidden()).toBe(true);
      await gitPass(refused);
      await expect.poll(() => banner().isVisible()).toBe(true);
    });
  });
});
