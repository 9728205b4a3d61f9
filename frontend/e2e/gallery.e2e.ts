// Every shared widget driven by mouse and keyboard in the test-only gallery page, and the
// backend client talking to the fake backend through the page's transport.

import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { axeViolations, focusRing, unexpectedViolations as unexpected, useScheme } from "./a11y";
import { fakePage, hasChromium, pageErrors, policyViolations, useBrowser } from "./harness";

describe.skipIf(!hasChromium)("widget gallery in Chromium", () => {
  const live = useBrowser();
  let page: Page;
  beforeEach(async () => {
    await page?.close();
    page = await fakePage(live.browser, {
      days: { "2025-01-01": [{ t: "2025-01-01T09:00:00.000+01:00", d: 1000, text: "hi", lang: "en" }] },
    });
    await page.goto(`${live.site.url}/gallery/gallery.html`);
    await page.waitForSelector("body[data-ready]");
  });
  // Whatever a test did, the widgets stayed within the window's content policy.
  afterEach(async () => {
    expect(await policyViolations(page)).toEqual([]);
  });

  const log = (id: string) => page.locator(`#${id}`).textContent();
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");

  describe("basic controls", () => {
    it("land passed attributes on the inner element and act on click", async () => {
      const primary = page.locator('button[data-act="primary"]');
      expect(await primary.getAttribute("title")).toBe("A primary button");
      expect(await primary.getAttribute("class")).toBe("qv-btn");
      expect(await page.locator("qv-button").first().getAttribute("data-act")).toBeNull();
      await primary.click();
      await page.locator('button[data-act="ghost"]').click();
      await page.locator('button[data-act="disabled"]').click({ force: true });
      expect(await log("act-log")).toBe("primary\nghost");
      expect(await page.locator('button[data-act="secondary"]').getAttribute("class")).toBe("qv-btn--secondary qv-btn--sm");
      expect(await page.locator('#controls button[data-act="close"].qv-dialog-x').count()).toBe(1);
    });

    it("draws all 27 icons with shapes inside the frame", async () => {
      const counts = await page.$$eval("svg.g-icon", (svgs) =>
        svgs.map((s) => ({ name: s.getAttribute("data-icon"), shapes: s.childElementCount, box: s.getAttribute("viewBox") })),
      );
      expect(counts).toHaveLength(27);
      for (const c of counts) {
        expect(c.shapes, c.name ?? "").toBeGreaterThan(0);
        expect(c.box).toBe("0 0 24 24");
      }
    });

    it("toggle and check box switch by mouse and by Space", async () => {
      const toggle = page.locator("input.qv-toggle-input");
      await toggle.click();
      expect(await toggle.isChecked()).toBe(true);
      await toggle.press("Space");
      expect(await toggle.isChecked()).toBe(false);
      const check = page.locator("#chips input.qv-check-input").first();
      await check.focus();
      await page.keyboard.press("Space");
      expect(await check.isChecked()).toBe(true);
      await page.locator("#chips .qv-check").first().click();
      expect(await check.isChecked()).toBe(false);
      // Wrapped in a label, the box and the text each toggle it once.
      const labelled = page.locator("#check-label input.qv-check-input");
      await page.locator("#check-label .qv-check").click();
      expect(await labelled.isChecked()).toBe(true);
      await page.locator("#check-label .g-label-text").click();
      expect(await labelled.isChecked()).toBe(false);
    });

    it("stay hidden when hidden is written in markup or set before a re-render", async () => {
      expect(await page.locator("#hidden-cases .qv-badge").isVisible()).toBe(false);
      const button = page.locator("#hidden-cases qv-button");
      expect(await button.locator("button").isVisible()).toBe(true);
      await button.evaluate((host) => {
        (host as HTMLElement).hidden = true;
        host.setAttribute("label", "Hidden now");
      });
      expect(await button.locator("button").isVisible()).toBe(false);
      expect(await button.evaluate((host) => (host as HTMLElement).hidden)).toBe(true);
    });

    it("text field keeps quotes of its value", async () => {
      expect(await page.locator("input.qv-field").first().inputValue()).toBe('a "quoted" value');
    });
  });

  describe("chips", () => {
    it("a split chip carries two independent actions", async () => {
      await page.locator("#chips .qv-chip--split .qv-chip-main").click();
      await page.locator("#chips .qv-chip--split .qv-chip-act").click();
      expect(await log("act-log")).toBe("open\ndelete");
      expect(await page.locator("#chips .qv-chip-act").getAttribute("aria-label")).toBe("Remove");
      // Both halves are targets of 24 px at least, though the chip's text is 12 px.
      for (const half of ["main", "act"]) {
        const box = await page.locator(`#chips .qv-chip--split .qv-chip-${half}`).boundingBox();
        expect(Math.min(box!.width, box!.height), half).toBeGreaterThanOrEqual(24);
      }
    });

    it("a locked chip is a span, the others are buttons; logos and files render", async () => {
      expect(await page.locator('[data-act="locked-chip"]').evaluate((e) => e.tagName)).toBe("SPAN");
      expect(await page.locator('[data-act="new-chip"]').evaluate((e) => e.tagName)).toBe("BUTTON");
      expect(await page.locator('[data-act="logo-chip"] .qv-chip-logo svg').count()).toBe(1);
      expect(await page.locator("#chips .qv-file-chip-open").textContent()).toBe("meeting.md");
      await page.locator("#chips .qv-file-chip-reveal").click();
      expect(await log("act-log")).toBe("reveal-output");
      expect(await page.locator("#chips .qv-chip-input").getAttribute("size")).toBe("8");
    });

    it("take the keyboard: hints and chips act on Enter, the chip editor takes typing", async () => {
      await page.locator('button.qv-line-hint[data-act="follow"]').focus();
      await page.keyboard.press("Enter");
      await page.locator("#chips .qv-chip--split .qv-chip-act").focus();
      await page.keyboard.press("Enter");
      await page.locator('button[data-act="new-chip"]').focus();
      await page.keyboard.press("Space");
      expect(await log("act-log")).toBe("follow\ndelete\nnew-chip");
      const edit = page.locator("#chips input.qv-chip-input");
      await edit.click();
      await page.keyboard.press("End");
      await page.keyboard.type("c");
      expect(await edit.inputValue()).toBe("abc");
    });
  });

  describe("select", () => {
    const trigger = (id: string) => page.locator(`#${id} .qv-select-trigger`);
    const menu = (id: string) => page.locator(`#${id} .qv-select-menu`);

    it("opens on click and chooses with the mouse", async () => {
      expect(await trigger("select").textContent()).toBe("Apple");
      expect(await trigger("select").getAttribute("aria-label")).toBe("Fruit");
      await trigger("select").click();
      expect(await menu("select").isVisible()).toBe(true);
      expect(await trigger("select").getAttribute("aria-expanded")).toBe("true");
      expect(await focusedText()).toBe("Apple");
      await menu("select").getByText("Mango").click();
      expect(await menu("select").isVisible()).toBe(false);
      expect(await trigger("select").textContent()).toBe("Mango");
      expect(await log("select-log")).toBe("select=mango");
      // Choosing the current value again sends nothing.
      await trigger("select").click();
      await menu("select").getByText("Mango").click();
      expect(await log("select-log")).toBe("select=mango");
    });

    it("follows the keyboard rules: arrows skip disabled items and stop at the ends, Home, End, Enter", async () => {
      await trigger("select").focus();
      await page.keyboard.press("ArrowDown");
      expect(await focusedText()).toBe("Apple");
      await page.keyboard.press("ArrowUp");
      expect(await focusedText()).toBe("Apple");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      expect(await focusedText()).toBe("Mango"); // Banana is disabled
      await page.keyboard.press("End");
      expect(await focusedText()).toBe("Peach");
      await page.keyboard.press("ArrowDown");
      expect(await focusedText()).toBe("Peach");
      await page.keyboard.press("Home");
      expect(await focusedText()).toBe("Apple");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      expect(await log("select-log")).toBe("select=apricot");
      expect(await page.evaluate(() => document.activeElement?.classList.contains("qv-select-trigger"))).toBe(true);
    });

    it("finds items by typing, starting over after a pause", async () => {
      await trigger("select").focus();
      await page.keyboard.press("Enter");
      await page.keyboard.type("mo");
      expect(await focusedText()).toBe("Morello cherry");
      await page.waitForTimeout(750);
      await page.keyboard.type("o");
      expect(await focusedText()).toBe("Orange");
      await page.keyboard.press(" ");
      expect(await log("select-log")).toBe("select=orange");
    });

    it("closes on Escape, Tab and a press outside", async () => {
      await trigger("select").click();
      await page.keyboard.press("Escape");
      expect(await menu("select").isVisible()).toBe(false);
      expect(await page.evaluate(() => document.activeElement?.classList.contains("qv-select-trigger"))).toBe(true);
      await page.keyboard.press("Enter");
      await page.keyboard.press("Tab");
      expect(await menu("select").isVisible()).toBe(false);
      await trigger("select").click();
      await page.mouse.click(900, 20);
      expect(await menu("select").isVisible()).toBe(false);
    });

    it("opens upwards near the bottom of the window and is never taller than 400 px", async () => {
      await trigger("select-low").click();
      const t = await trigger("select-low").boundingBox();
      const m = await menu("select-low").boundingBox();
      expect(m!.y + m!.height).toBeLessThanOrEqual(t!.y);
      expect(m!.height).toBeLessThanOrEqual(400);
      expect(m!.width).toBeGreaterThanOrEqual(t!.width - 0.5);
    });

    it("keeps its menu open and the focus on the same option when the options change", async () => {
      await trigger("select").focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("End");
      expect(await focusedText()).toBe("Peach");
      await page.locator("#select").evaluate((el) => {
        const s = el as HTMLElement & { options: { value: string; label: string }[] };
        s.options = [...s.options, { value: "plum", label: "Plum" }];
      });
      expect(await menu("select").isVisible()).toBe(true);
      expect(await focusedText()).toBe("Peach");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      expect(await log("select-log")).toBe("select=plum");
    });

    it("reads as its name and value, its menu as a named list", async () => {
      expect(await page.getByRole("button", { name: "Fruit Apple", exact: true }).count()).toBe(1);
      await trigger("select").click();
      expect(await page.getByRole("listbox", { name: "Fruit", exact: true }).count()).toBe(1);
    });

    it("Escape in an open menu does not close the dialog around it", async () => {
      await page.locator("#open-dialog").click();
      await trigger("select-dialog").click();
      await page.keyboard.press("Escape");
      expect(await menu("select-dialog").isVisible()).toBe(false);
      expect(await page.locator("#dialog").evaluate((d) => (d as HTMLDialogElement).open)).toBe(true);
      await page.keyboard.press("Escape");
      expect(await page.locator("#dialog").evaluate((d) => (d as HTMLDialogElement).open)).toBe(false);
    });
  });

  describe("long texts", () => {
    it("stay on one line inside a narrow column, ending in an ellipsis, with the whole text in a tooltip", async () => {
      const column = await page.locator("#narrow").boundingBox();
      const boxes = await page.locator("#narrow > * > *").evaluateAll((els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          const line = parseFloat(getComputedStyle(e).lineHeight) || 16;
          return { cls: e.className, right: r.right, height: r.height, line, title: e.getAttribute("title") };
        }),
      );
      expect(boxes).toHaveLength(6);
      for (const b of boxes) {
        expect(b.right, b.cls).toBeLessThanOrEqual(column!.x + column!.width + 0.5);
        expect(b.height, b.cls).toBeLessThan(2 * b.line + 12);
      }
      expect(boxes.find((b) => b.cls.startsWith("qv-title-pill"))!.title).toBe("Quarterly planning with the whole product group");
      expect(await page.locator("#narrow .qv-chip-main").getAttribute("title")).toBe("A split chip whose label runs past it");
      expect(await page.locator("#narrow .qv-file-chip-open").getAttribute("title")).toMatch(/much-longer-than-its-chip-allows\.md$/);
    });
  });

  describe("accessibility", () => {
    it.each(["light", "dark"] as const)("axe finds no fault in the widgets, closed, with a menu open and in the dialog (%s)", async (scheme) => {
      await useScheme(page, scheme);
      const found = unexpected(scheme, await axeViolations(page));
      await page.locator("#select .qv-select-trigger").click();
      found.push(...unexpected(scheme, await axeViolations(page, "#selects")));
      await page.keyboard.press("Escape");
      await page.locator("#ask").click();
      found.push(...unexpected(scheme, await axeViolations(page, "qv-confirm-dialog")));
      await page.keyboard.press("Escape");
      expect(found).toEqual([]);
    });

    it.each(["light", "dark"] as const)("every keyboard stop and menu item shows a ring of 3:1 that nothing clips (%s)", async (scheme) => {
      await useScheme(page, scheme);
      const problems: string[] = [];
      const seen = new Set<string>();
      await page.locator("body").focus();
      for (let i = 0; i < 120; i++) {
        await page.keyboard.press("Tab");
        const id = await page.evaluate(() => {
          const e = document.activeElement!;
          if (e === document.body) return "body";
          if (!e.hasAttribute("data-tab-seen")) e.setAttribute("data-tab-seen", String(Math.random()));
          return e.getAttribute("data-tab-seen")!;
        });
        if (id === "body" || seen.has(id)) break;
        seen.add(id);
        const ring = await focusRing(page);
        if (ring.problem) problems.push(`${ring.what}: ${ring.problem}`);
      }
      expect(seen.size).toBeGreaterThan(30);
      await page.locator("#select .qv-select-trigger").focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      const item = await focusRing(page);
      if (item.problem) problems.push(`${item.what}: ${item.problem}`);
      expect(problems).toEqual([]);
    });
  });

  describe("display elements", () => {
    it("clamps the progress bar and shows release notes as escaped bullets", async () => {
      const width = () => page.locator("#display .qv-progress:not(.qv-progress--narrow) i").evaluate((i) => (i as HTMLElement).style.width);
      expect(await width()).toBe("40%");
      await page.locator("#progress-full").click();
      expect(await width()).toBe("100%");
      await page.locator("#progress-empty").click();
      expect(await width()).toBe("0%");
      const items = await page.locator(".qv-release-notes li").evaluateAll((li) => li.map((l) => l.innerHTML));
      expect(items).toEqual(["<strong>Faster</strong> start-up", "Fixed <code>git push</code> over &lt;ssh&gt;"]);
      expect(await page.locator(".qv-badge--neutral").count()).toBe(1);
      expect(await page.locator(".qv-badge").first().getAttribute("class")).toBe("qv-badge");
    });

    it("draws popover items and transcript lines with outside text escaped", async () => {
      const pause = page.locator('.qv-popover-item[data-act="pause"]');
      expect(await pause.getAttribute("data-minutes")).toBe("");
      const agent = page.locator('.qv-popover-item[data-act="agent"]');
      expect(await agent.locator(".qv-popover-item-ico").count()).toBe(1);
      expect(await agent.locator(".qv-popover-item-glyph").count()).toBe(0);
      expect(await page.locator(".qv-popover-item-hint").textContent()).toBe("No <recording>");
      expect(await page.locator(".qv-line .qv-text").textContent()).toBe("<i>not markup</i>");
      expect(await page.locator(".qv-line").getAttribute("data-idx")).toBe("3");
    });
  });

  describe("confirm dialog", () => {
    const dialog = () => page.locator("dialog.qv-confirm-dialog");

    it.each([
      ["the confirm button", async () => page.locator('dialog.qv-confirm-dialog button[data-act="confirm"]').click(), "true"],
      ["the cancel button", async () => page.locator('dialog.qv-confirm-dialog button[data-act="cancel"]').click(), "false"],
      ["Escape", async () => page.keyboard.press("Escape"), "false"],
      ["the backdrop", async () => page.mouse.click(5, 5), "false"],
      ["Enter on the button that has the focus", async () => page.keyboard.press("Enter"), "false"],
    ])("answers through %s and closes", async (_how, act, answer) => {
      await page.locator("#ask").click();
      expect(await dialog().evaluate((d) => (d as HTMLDialogElement).open)).toBe(true);
      expect(await page.locator(".qv-confirm-message").textContent()).toBe('Delete "<b>plan</b>"?');
      expect(await page.getByRole("dialog", { name: 'Delete "<b>plan</b>"?', exact: true }).count()).toBe(1);
      expect(await page.locator('dialog button[data-act="confirm"]').textContent()).toBe("Delete");
      await act();
      await page.waitForFunction(() => document.getElementById("confirm-log")!.textContent !== "");
      expect(await log("confirm-log")).toBe(answer);
      expect(await dialog().evaluate((d) => (d as HTMLDialogElement).open)).toBe(false);
    });
  });

  describe("backend client", () => {
    const invoke = async (cmd: string, args: unknown) => {
      await page.locator("#probe-cmd").fill(cmd);
      await page.locator("#probe-args").fill(JSON.stringify(args));
      await page.locator("#probe-run").click();
      await page.waitForFunction(() => document.getElementById("probe-result")!.textContent !== "");
      const text = (await log("probe-result")) ?? "";
      await page.evaluate(() => (document.getElementById("probe-result")!.textContent = ""));
      return text;
    };

    it("shows a command's answer and its exact rejection text", async () => {
      expect(await invoke("list_days", {})).toBe('ok ["2025-01-01"]');
      expect(await invoke("edit_span", { id: "x", title: "t" })).toBe("rejected bad span id: x");
      expect(await invoke("capture_set_event_skipped", { skipped: true })).toBe(
        "rejected invalid args `eventId` for command `capture_set_event_skipped`: " +
          "command capture_set_event_skipped missing required key eventId",
      );
      expect(await invoke("Get_config", {})).toBe("rejected Command Get_config not found");
    });

    it("receives events the backend emits", async () => {
      await page.evaluate(() => {
        window.__quorvelFake!.emit("transcript:line", { t: "2025-01-01T09:00:05.000+01:00", d: 500, text: "hello", lang: null });
        window.__quorvelFake!.emit("spans:changed", null);
      });
      await page.waitForFunction(() => document.getElementById("probe-events")!.textContent!.includes("spans:changed"));
      expect(await log("probe-events")).toBe("transcript:line hello\nspans:changed");
      expect(pageErrors(page)).toEqual([]);
    });
  });
});
