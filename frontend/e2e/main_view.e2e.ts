// Every journey of the main window in Chromium against the fake backend, with the page's clock
// fixed at Monday 3 March 2025, 11:18 local time. Each asserts the exact commands it sends.

import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { hourToFraction } from "../src/components/minimap/axis";
import { axeViolations, unexpectedViolations, useScheme } from "./a11y";
import { event, hms, lines, localTime, span, spanIdOf } from "./day_fixture";
import { closeCheckedPage, hasChromium, LIGHT_STILL, openFakePage, useBrowser } from "./harness";

export const NOW = new Date(2025, 2, 3, 11, 18, 0);
const TODAY = "2025-03-03";
const YESTERDAY = "2025-03-02";
const google = { calendar_accounts: [{ provider: "google" as const, label: "me@example.com", enabled: true }] };

/** Today: 20 lines a minute apart from 10:50, the last at 11:09. */
const todayLines = lines(TODAY, hms(10, 50), 20, 60);

describe.skipIf(!hasChromium)("the main window", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions, size = { width: 1100, height: 800 }): Promise<Page> {
    page = await openFakePage(live, options, { now: NOW, size, media: LIGHT_STILL });
    return page;
  }

  afterEach(() => closeCheckedPage(page));

  const calls = (cmd: string) =>
    page.evaluate((c) => window.__quorvelFake!.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const emit = (event: string, payload: unknown) =>
    page.evaluate(([e, p]) => window.__quorvelFake!.emit(e as string, p), [event, payload] as const);
  const line = (i: number) => page.locator(`qv-transcript-pane .qv-line[data-idx="${i}"]`).first();
  const liveRow = () => page.locator("qv-transcript-pane .qv-listening-line").last();
  const confirm = async (message: string | RegExp) => {
    const dialog = page.locator("qv-confirm-dialog dialog[open]");
    await expect.poll(() => dialog.locator(".qv-confirm-message").textContent()).toMatch(message);
    await dialog.locator('[data-act="confirm"]').click();
  };

  describe("capture", () => {
    it.each([
      ["For 15 minutes", "capture_pause", { untilMs: 900_000 }, "Recording starts again at 11:33 AM"],
      ["For 30 minutes", "capture_pause", { untilMs: 1_800_000 }, "Recording starts again at 11:48 AM"],
      ["For an hour", "capture_pause", { untilMs: 3_600_000 }, "Recording starts again at 12:18 PM"],
      ["Until next meeting (03:00 PM)", "capture_pause_until_next_meeting", {}, "Recording starts again at 03:00 PM"],
      ["Until tomorrow", "capture_pause", { untilMs: 45_720_000 }, "Recording starts again at 12:00 AM"],
      ["Until I resume", "capture_pause", { untilMs: null }, "Recording starts again after resuming it"],
    ])("pauses %s, then resumes", async (item, cmd, args, sub) => {
      await open({
        days: { [TODAY]: todayLines },
        calendarEvents: { [TODAY]: [event(TODAY, "review", "Design review", hms(15), hms(16))] },
      });
      await liveRow().locator('[data-act="pause-menu"]').click();
      const menu = page.locator(".qv-pause-menu");
      await expect.poll(() => menu.locator(".qv-popover-item").allTextContents()).toEqual([
        "For 15 minutes", "For 30 minutes", "For an hour", "Until next meeting (03:00 PM)", "Until tomorrow", "Until I resume",
      ]);
      await menu.getByText(item, { exact: true }).click();
      await expect.poll(() => calls(cmd)).toEqual([args]);
      await expect.poll(() => liveRow().locator(".qv-live-sub").textContent()).toBe(sub);
      expect(await menu.count()).toBe(0);
      await liveRow().locator('[data-act="resume"]').click();
      await expect.poll(() => calls("capture_resume")).toEqual([{}]);
      await expect.poll(() => liveRow().locator(".qv-live-text").textContent()).toBe(
        "Listening to mic and system audio – lines appear as people speak",
      );
    });

    it("drives the pause menu from the keyboard, and a click on a line closes it", async () => {
      await open({ days: { [TODAY]: todayLines } });
      const button = liveRow().locator('[data-act="pause-menu"]');
      await button.focus();
      await page.keyboard.press("Enter");
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("For 15 minutes");
      // Without a next meeting its item is disabled and skipped.
      await page.keyboard.press("End");
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Until I resume");
      await page.keyboard.press("Escape");
      expect(await page.locator(".qv-pause-menu").count()).toBe(0);
      await button.click();
      await line(17).click();
      expect(await page.locator(".qv-pause-menu").count()).toBe(0);
      expect(await calls("capture_pause")).toEqual([]);
      expect(await page.locator(".qv-sel-box").count()).toBe(1);
    });

    it("records between meetings and stops an ad-hoc recording", async () => {
      await open({
        days: { [TODAY]: todayLines },
        config: { capture_mode: "calendar_driven", ...google },
        capture: {
          mode: "calendar_driven", suspended: { kind: "between" },
          next_meeting: { event_id: "google:r", title: "Review", start: localTime(TODAY, hms(15)), capture_at: localTime(TODAY, hms(14, 58)) },
        },
      });
      expect(await liveRow().locator(".qv-live-sub").textContent()).toBe("Starts again for Review at 02:58 PM.");
      await liveRow().locator('[data-act="record-now"]').click();
      await expect.poll(() => liveRow().locator(".qv-live-text").textContent()).toBe("Recording – you started this, and only you stop it");
      await liveRow().locator('[data-act="stop-recording"]').click();
      await expect.poll(() => calls("capture_stop_recording")).toEqual([{}]);
    });
  });

  describe("following the live transcript", () => {
    it("shows new lines at the bottom, counts them while the user reads above, and jumps back", async () => {
      await open({ days: { [TODAY]: lines(TODAY, hms(10, 20), 40, 60) } }, { width: 800, height: 500 });
      const list = page.locator(".qv-transcript-list");
      const atBottom = () => list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight < 10);
      const add = (sec: number, text: string) =>
        page.evaluate((l) => window.__quorvelFake!.appendLine(l), { t: localTime(TODAY, sec), d: 1500, text });
      await add(hms(11, 0, 30), "A new line arrives");
      await expect.poll(() => liveRow().locator("qv-time-chip, .qv-time-chip").first().textContent()).toBe("11:00:30 AM");
      expect(await page.locator(".qv-line .qv-text").last().textContent()).toBe("A new line arrives");
      expect(await atBottom()).toBe(true);
      await expect.poll(() => calls("load_minimap").then((c) => c.length)).toBe(2);
      await page.getByText("+36 earlier lines").click();
      await list.evaluate((l) => l.scrollTo({ top: 0 }));
      const jump = page.locator(".qv-jump-live");
      await expect.poll(() => jump.isVisible()).toBe(true);
      await add(hms(11, 1), "Another");
      await add(hms(11, 1, 30), "And another");
      await expect.poll(() => jump.locator(".qv-jump-badge").textContent()).toBe("2 new");
      expect(await list.evaluate((l) => l.scrollTop)).toBe(0);
      await jump.click();
      await expect.poll(atBottom).toBe(true);
      await expect.poll(() => jump.isVisible()).toBe(false);
    });
  });

  describe("the window's smallest size", () => {
    it("keeps the live row clear of the jump button that shows just above the end", async () => {
      await open({ days: { [TODAY]: lines(TODAY, hms(10, 20), 40, 60) } }, { width: 800, height: 500 });
      await page.getByText("+35 earlier lines").click();
      const list = page.locator(".qv-transcript-list");
      const jump = page.locator(".qv-jump-live");
      // Every row drawn first, and the button showing: a chunk drawn later below the rows in view
      // would move the end, and the button's room would move the list's bottom.
      await list.evaluate((l) => l.scrollTo({ top: l.scrollHeight }));
      await expect.poll(() => list.evaluate((l) => l.querySelectorAll(".qv-rows:empty").length)).toBe(0);
      await list.evaluate((l) => l.scrollTo({ top: l.scrollHeight - l.clientHeight - 200 }));
      await expect.poll(() => jump.isVisible()).toBe(true);
      await list.evaluate((l) => l.scrollTo({ top: l.scrollHeight - l.clientHeight - 12 }));
      await expect.poll(() => list.evaluate((l) => l.scrollHeight - l.clientHeight - l.scrollTop)).toBe(12);
      const text = (await liveRow().locator(".qv-live-text").boundingBox())!;
      const button = (await jump.boundingBox())!;
      expect(text.y + text.height).toBeLessThanOrEqual(button.y);
    });

    it("shows the open span's title, in the panel and on its box, and never scrolls sideways", async () => {
      const s = span(spanIdOf(todayLines[2]!.t), "Release planning", todayLines[2]!, todayLines[5]!);
      await open({ days: { [TODAY]: todayLines }, spans: [s] }, { width: 800, height: 500 });
      await page.locator('[data-act="open-span"]').click();
      await expect.poll(() => page.locator("qv-span-panel .qv-panel-title").inputValue()).toBe("Release planning");
      await page.waitForTimeout(400);
      const sizes = await page.evaluate(() => {
        const list = document.querySelector(".qv-transcript-list")!;
        const title = document.querySelector<HTMLInputElement>("qv-span-panel .qv-panel-title")!;
        const pill = document.querySelector(".qv-span-box .qv-title-pill")!;
        const probe = document.createElement("span");
        probe.style.font = getComputedStyle(title).font;
        probe.textContent = title.value;
        document.body.append(probe);
        const titleWidth = probe.getBoundingClientRect().width;
        probe.remove();
        return {
          sideways: list.scrollWidth - list.clientWidth,
          titleFits: title.clientWidth >= titleWidth,
          pillCut: pill.scrollWidth - pill.clientWidth,
        };
      });
      expect(sizes).toEqual({ sideways: 0, titleFits: true, pillCut: 0 });
    });
  });

  describe("making spans", () => {
    it("selects lines with hints and saves them as a span that opens with its title ready", async () => {
      await open({ days: { [TODAY]: todayLines } });
      await line(16).hover();
      expect(await page.locator("qv-transcript-pane .qv-line-hint").textContent()).toBe("Click to start");
      await line(16).click();
      await line(18).hover();
      expect(await page.locator("qv-transcript-pane .qv-line-hint").textContent()).toBe("Extend to here");
      await line(18).click();
      const bar = page.locator(".qv-transcript-actionbar");
      expect(await bar.locator(".qv-ab-sub").textContent()).toBe("3 lines · 11:06:00 AM – 11:08:00 AM");
      const title = await bar.locator(".qv-ab-title").textContent();
      expect(title).toBe("Mar 3, 2025, 11:06 AM – 11:08 AM");
      await bar.locator('[data-act="save"]').click();
      await expect.poll(() => calls("save_span")).toEqual([
        { start: todayLines[16]!.t, end: todayLines[18]!.t, title, notes: "" },
      ]);
      await expect.poll(() => page.locator(".qv-main-view").getAttribute("class")).toContain("is-panel-open");
      const field = page.locator('qv-span-panel [data-field="title"]');
      await expect.poll(() => field.inputValue()).toBe(title);
      expect(await page.evaluate(() => document.activeElement?.getAttribute("data-field"))).toBe("title");
      expect(await bar.isHidden()).toBe(true);
      expect(await page.locator(".qv-span-box--open .qv-box-meta").textContent()).toBe("3 lines · 11:06:00 AM – 11:08:00 AM");
    });

    it("follows live from the live edge and saves when ended", async () => {
      await open({ days: { [TODAY]: todayLines } });
      await liveRow().hover();
      expect(await page.locator(".qv-listening-line .qv-line-hint").textContent()).toBe("Start open-ended span");
      await liveRow().click();
      const bar = page.locator(".qv-transcript-actionbar");
      expect(await bar.locator(".qv-ab-sub").textContent()).toBe("From 11:18:00 AM · 0 lines · follows live");
      await page.evaluate((l) => window.__quorvelFake!.appendLine(l), { t: localTime(TODAY, hms(11, 18)), d: 1000, text: "Said after" });
      await expect.poll(() => bar.locator(".qv-ab-sub").textContent()).toBe("From 11:18:00 AM · 1 line · follows live");
      await bar.locator('[data-act="save"]').click();
      await expect.poll(() => calls("save_span")).toEqual([
        { start: localTime(TODAY, hms(11, 18)), end: localTime(TODAY, hms(11, 18)), title: "Mar 3, 2025, 11:18 AM – 11:18 AM", notes: "" },
      ]);
    });

    it("names the selection after a meeting picked from the agenda", async () => {
      await open({
        days: { [TODAY]: todayLines }, config: google,
        calendarEvents: { [TODAY]: [event(TODAY, "sync", "Team sync", hms(11), hms(11, 15))] },
      });
      await line(15).click();
      const agenda = page.locator(".qv-se-cal");
      await expect.poll(() => agenda.locator(".qv-agenda-title").textContent()).toBe("Associate with…");
      await agenda.locator('[data-act="pick-event"]').click();
      expect(await agenda.locator("button.qv-agenda-entry").getAttribute("aria-pressed")).toBe("true");
      expect(await page.locator(".qv-ab-title").textContent()).toBe("Team sync");
      await page.locator('.qv-transcript-actionbar [data-act="save"]').click();
      await expect.poll(() => calls("save_span")).toEqual([
        { start: todayLines[15]!.t, end: todayLines[15]!.t, title: "Team sync", notes: "", eventId: "google:sync" },
      ]);
      expect(await page.locator(".qv-main-view.is-panel-open").count()).toBe(0);
    });
  });

  describe("changing spans", () => {
    // Yesterday: chatter, a stand-up, chatter, a planning meeting.
    const y = [...lines(YESTERDAY, hms(8, 50), 5, 60), ...lines(YESTERDAY, hms(9), 6, 60, 1), ...lines(YESTERDAY, hms(9, 30), 4, 60, 2), ...lines(YESTERDAY, hms(10), 5, 60, 3)];
    const standup = span(spanIdOf(y[5]!.t), "Stand-up", y[5]!, y[10]!);
    const planning = span(spanIdOf(y[15]!.t), "Planning", y[15]!, y[19]!);
    const yesterday = { days: { [TODAY]: todayLines, [YESTERDAY]: y }, spans: [standup, planning] };
    const showYesterday = async () => {
      await page.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
      await expect.poll(() => page.locator(".qv-span-box").count()).toBe(2);
    };
    const box = (id: string) => page.locator(`.qv-span-box[data-span-id="${id}"]`);

    it("shrinks a span to a line through its hint", async () => {
      await open(yesterday);
      await showYesterday();
      await box(standup.id).locator('[data-act="toggle-span"]').click();
      await line(7).hover();
      const hint = page.locator("button.qv-line-hint");
      expect(await hint.textContent()).toBe("Shrink to here");
      await hint.click();
      await expect.poll(() => calls("append_to_span")).toEqual([{ id: standup.id, end: y[7]!.t }]);
      await expect.poll(() => box(standup.id).locator(".qv-box-meta").textContent()).toMatch(/^3 lines · /);
    });

    it.each([
      ["extends the earlier span to the selection", [13, 14], "join-prev", "Extend “Stand-up” to 09:33:00 AM? Everything up to there becomes part of that meeting.",
        "append_to_span", () => ({ id: standup.id, end: y[14]!.t })],
      ["moves the later span's start to the selection", [12, 13], "join-next", "Start “Planning” at 09:31:00 AM? Everything from there becomes part of that meeting.",
        "prepend_to_span", () => ({ id: planning.id, start: y[12]!.t })],
    ])("%s", async (_name, picks, act, question, cmd, args) => {
      await open(yesterday);
      await showYesterday();
      await page.getByText("4 lines · 09:30:00 AM – 09:33:00 AM").click();
      for (const i of picks) await line(i).click();
      await page.locator(`.qv-sel-box [data-act="${act}"]`).click();
      await confirm(question);
      await expect.poll(() => calls(cmd)).toEqual([args()]);
      expect(await page.locator(".qv-sel-box").count()).toBe(0);
    });

    it("purges a stretch after its confirmation and reloads the day", async () => {
      await open({ days: { [TODAY]: todayLines } });
      await line(16).click();
      await line(17).click();
      await page.locator('.qv-transcript-actionbar [data-act="purge"]').click();
      await confirm(
        "Delete 2 lines from 11:06:00 AM – 11:07:00 AM? The transcript for that stretch is removed from the file and cannot be recovered.",
      );
      await expect.poll(() => calls("purge_range")).toEqual([{ start: todayLines[16]!.t, end: todayLines[17]!.t }]);
      await expect.poll(() => calls("load_transcript")).toEqual([{ date: TODAY }, { date: TODAY }]);
      await expect.poll(() => page.locator(".qv-line .qv-text").allTextContents()).not.toContain(todayLines[16]!.text);
    });

    it("renames, exports and deletes a span from its panel", async () => {
      await open(yesterday);
      await showYesterday();
      await box(standup.id).locator('[data-act="open-span"]').click();
      const field = page.locator('qv-span-panel [data-field="title"]');
      await expect.poll(() => field.inputValue()).toBe("Stand-up");
      await field.fill("Retro: sprint 9");
      await field.press("Enter");
      await expect.poll(() => calls("edit_span")).toEqual([{ id: standup.id, title: "Retro: sprint 9", notes: "" }]);
      await expect.poll(() => box(standup.id).locator("qv-title-pill, .qv-title-pill").first().textContent()).toBe("Retro: sprint 9");

      await page.locator('qv-span-panel [data-act="copy"]').click();
      await expect.poll(() => calls("plugin:clipboard-manager|write_text").then((c) => c.length)).toBe(1);
      const copied = ((await calls("plugin:clipboard-manager|write_text"))[0]!.text as string).split("\n");
      expect(copied.slice(0, 3)).toEqual(["Retro: sprint 9", expect.stringMatching(/^Mar 2, 2025, 9:00 AM — Mar 2, 2025, 9:05 AM$/), ""]);
      // The stand-up's lines are all before ten in the morning.
      expect(copied.slice(3)).toEqual([...y.slice(5, 11).map((l) => `${l.t.slice(11, 19)} AM  ${l.text}`), ""]);

      const [download] = await Promise.all([page.waitForEvent("download"), page.locator('qv-span-panel [data-act="export"]').click()]);
      expect(download.suggestedFilename()).toBe("Retro_sprint_9.json");
      const exported = JSON.parse(readFileSync((await download.path())!, "utf8"));
      expect(exported.span).toMatchObject({ id: standup.id, title: "Retro: sprint 9" });
      expect(exported.lines.map((l: { t: string }) => l.t)).toEqual(y.slice(5, 11).map((l) => l.t));

      await page.locator('qv-span-panel [data-act="delete"]').click();
      await confirm("Delete “Retro: sprint 9”?");
      await expect.poll(() => calls("delete_span")).toEqual([{ id: standup.id }]);
      await expect.poll(() => page.locator(".qv-main-view.is-panel-open").count()).toBe(0);
      await expect.poll(() => box(standup.id).count()).toBe(0);
    });

    it("deletes a span with its transcript: the span, then its lines, then the day again", async () => {
      await open(yesterday);
      await showYesterday();
      await box(planning.id).locator('[data-act="open-span"]').click();
      await page.locator('qv-span-panel [data-act="delete-with-transcript"]').click();
      await confirm("Delete “Planning” and the transcript it covers? The lines are removed from the file and cannot be recovered.");
      await expect.poll(() => calls("purge_range")).toEqual([{ start: planning.ts_start, end: planning.ts_end }]);
      const order = await page.evaluate(() => window.__quorvelFake!.calls.map((c) => c.cmd));
      const last = (cmd: string) => order.lastIndexOf(cmd);
      expect(last("delete_span")).toBeLessThan(last("purge_range"));
      expect(last("purge_range")).toBeLessThan(last("load_transcript"));
    });
  });

  describe("moving around the day", () => {
    it("jumps to a time pressed on the minimap", async () => {
      const day: ReturnType<typeof lines> = [];
      const spans = [];
      for (let h = 6; h <= 21; h++) {
        const group = lines(YESTERDAY, hms(h), 3, 60, h);
        day.push(...group);
        spans.push(span(spanIdOf(group[0]!.t), `Meeting at ${h}`, group[0]!, group[2]!));
      }
      await open({ days: { [TODAY]: todayLines, [YESTERDAY]: day }, spans }, { width: 800, height: 500 });
      await page.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
      await expect.poll(() => page.locator(".qv-span-box").count()).toBe(16);
      const map = (await page.locator("qv-minimap").boundingBox())!;
      await page.mouse.click(map.x + map.width / 2, map.y + hourToFraction(15 + 1 / 60) * map.height);
      const target = page.locator(`.qv-span-box[data-span-id="${spans[9]!.id}"]`);
      const offCentre = () =>
        target.evaluate((b) => {
          const list = b.closest(".qv-transcript-list")!.getBoundingClientRect();
          const r = b.getBoundingClientRect();
          return Math.abs(r.top + r.height / 2 - (list.top + list.height / 2));
        });
      await expect.poll(offCentre).toBeLessThan(4);
    });

    describe("a long opened day", () => {
      /** What the list holds: lines in its chunks, rows drawn, and the line drawn at a height of the view (0..1). */
      const state = (at = 0.5) =>
        page.evaluate((share) => {
          const list = document.querySelector<HTMLElement>(".qv-transcript-list")!;
          const box = list.getBoundingClientRect();
          const chunks = [...list.querySelectorAll<HTMLElement>(".qv-rows")];
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height * share)?.closest<HTMLElement>(".qv-line[data-idx]");
          return {
            lines: chunks.reduce((n, c) => n + Number(c.dataset.rows), 0),
            drawn: list.querySelectorAll(".qv-line[data-idx]").length,
            emptyWithHeight: chunks.filter((c) => c.childElementCount === 0).every((c) => c.offsetHeight > 0),
            at: hit ? Number(hit.dataset.idx) : null,
            time: hit?.querySelector(".qv-time-chip")?.textContent ?? null,
          };
        }, at);
      /** Scrolls to a share of the list and waits until the scroll is handled: a line drawn mid-view. */
      const scrollTo = async (share: number) => {
        await page.evaluate((s) => {
          const list = document.querySelector<HTMLElement>(".qv-transcript-list")!;
          list.scrollTop = (list.scrollHeight - list.clientHeight) * s;
        }, share);
        await expect.poll(() => state().then((s) => s.at)).not.toBeNull();
      };
      /** The screen top of line i's row. */
      const rowTop = (i: number) => line(i).evaluate((r) => r.getBoundingClientRect().top);
      /** Yesterday's 1,500 lines within one hour, from 07:00, one fold opened (at the top of the view). */
      async function openLongDay(text?: string | ((i: number) => string)): Promise<void> {
        const more = typeof text === "string" ? () => text : text;
        const day = lines(YESTERDAY, hms(7), 1500, 2).map((l, i) => (more ? { ...l, text: `${l.text} ${more(i)}` } : l));
        await open({ days: { [TODAY]: todayLines, [YESTERDAY]: day } });
        await page.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
        await page.locator('.qv-chatter[aria-expanded="false"]').click();
        await expect.poll(() => state().then((s) => s.lines)).toBe(1500);
      }

      it("draws only the rows near the view, wherever it is scrolled to", async () => {
        await openLongDay();
        for (const share of [0, 0.5, 1]) {
          await scrollTo(share);
          // The line in the middle of the view lies about where the scroll put the view.
          const s = await state();
          expect(Math.abs(s.at! - 1500 * share)).toBeLessThan(100);
          expect(s.drawn).toBeLessThan(6 * 64);
          expect(s.emptyWithHeight).toBe(true);
        }
      });

      it("draws a line that was not drawn when the minimap jumps to it, and centres it", async () => {
        await openLongDay();
        expect(await line(1200).count()).toBe(0);
        const map = (await page.locator("qv-minimap").boundingBox())!;
        await page.mouse.click(map.x + map.width / 2, map.y + hourToFraction(7 + 40 / 60) * map.height);
        // 07:40 is line 1,200; the minimap's pixel is a minute or two wide.
        await expect.poll(() => state().then((s) => s.time)).toMatch(/^07:(38|39|40|41|42):\d\d AM$/);
      });

      // A chunk above the drawn rows, empty: just above the view it is drawn between frames; brought
      // into the view by one scroll, at once. Either way the rows in view stay put.
      for (const [where, down] of [["just above the view", -10], ["at the top of the view", 100]] as const) {
        it(`keeps the rows in view where they are while an empty chunk ${where} is drawn at its own height`, async () => {
          // Lines that wrap: a chunk drawn is much taller than the room it took while empty.
          await openLongDay("And then, after a long pause, somebody added a great deal more about the same thing again.".repeat(3));
          await scrollTo(0.8);
          // Once the window has settled: the first drawn chunk with an empty one above it.
          const emptyAbove = () =>
            page.evaluate(() => {
              const chunks = [...document.querySelectorAll<HTMLElement>(".qv-transcript-list .qv-rows")];
              const k = chunks.findIndex((c, i) => i > 0 && c.childElementCount > 0 && chunks[i - 1]!.childElementCount === 0);
              return k < 0 ? null : Number(chunks[k]!.dataset.lo);
            });
          await expect.poll(emptyAbove).not.toBeNull();
          const lo = (await emptyAbove())!;
          // One scroll puts that chunk's first row `down` px below the view's top.
          const top = await page.evaluate(
            ([first, px]) => {
              const list = document.querySelector<HTMLElement>(".qv-transcript-list")!;
              const row = list.querySelector<HTMLElement>(`.qv-line[data-idx="${first}"]`)!;
              list.scrollTop += row.getBoundingClientRect().top - list.getBoundingClientRect().top - px!;
              return list.querySelector(`.qv-line[data-idx="${first! + 3}"]`)!.getBoundingClientRect().top;
            },
            [lo, down],
          );
          await expect.poll(() => line(lo - 1).count()).toBe(1);
          expect(await line(lo + 3).count()).toBe(1);
          expect(await rowTop(lo + 3)).toBeCloseTo(top, 0);
        });
      }

      it("keeps the view and counts new lines that arrive while the user reads far above", async () => {
        const day = lines(TODAY, hms(9), 1500, 2);
        await open({ days: { [TODAY]: day } });
        await page.getByText("+1,495 earlier lines").click();
        await scrollTo(0.4);
        const before = await state();
        const top = await rowTop(before.at!);
        for (const [i, sec] of [[0, hms(11, 0)], [1, hms(11, 1)], [2, hms(11, 2)]] as const) {
          await page.evaluate((l) => window.__quorvelFake!.appendLine(l), { t: localTime(TODAY, sec), d: 1500, text: `New line ${i}` });
        }
        const jump = page.locator(".qv-jump-live");
        await expect.poll(() => jump.locator(".qv-jump-badge").textContent()).toBe("3 new");
        expect(await rowTop(before.at!)).toBeCloseTo(top, 0);
        await jump.click();
        await expect.poll(() => page.locator(".qv-line .qv-text").last().textContent()).toBe("New line 2");
        await expect.poll(() => line(1502).isVisible()).toBe(true);
      });

      describe("a text selection", () => {
        /** Each line ends in "#i." so that a copy shows which lines it holds. */
        const openNumbered = () => openLongDay((i) => `#${i}.`);
        /** The lines the page's selection holds, by their numbers, in the order copied. */
        const selectedLines = () =>
          page.evaluate(() => [...(document.getSelection()?.toString() ?? "").matchAll(/#(\d+)\./g)].map((m) => Number(m[1])));
        const range = (lo: number, hi: number) => Array.from({ length: hi - lo + 1 }, (_, k) => lo + k);
        /** Puts the selection's anchor (and, unless extended later, its focus) into line i's text. */
        const selectText = (from: number, to: number) =>
          page.evaluate(
            ([a, b]) => {
              const text = (i: number) => document.querySelector(`.qv-transcript-list .qv-line[data-idx="${i}"] .qv-text`)!.firstChild!;
              document.getSelection()!.setBaseAndExtent(text(a!), 0, text(b!), text(b!).textContent!.length);
            },
            [from, to],
          );

        it("stays whole while the view is scrolled far away and back", async () => {
          await openNumbered();
          await scrollTo(0);
          await selectText(3, 20);
          expect(await selectedLines()).toEqual(range(3, 20));
          await scrollTo(1);
          // Long enough for the window to empty every chunk it would empty far above the view.
          await expect.poll(() => state().then((s) => s.drawn)).toBeLessThan(6 * 64);
          await page.waitForTimeout(300);
          await scrollTo(0);
          expect(await selectedLines()).toEqual(range(3, 20));
          // Once it ends, the rows far from the view go again.
          await page.evaluate(() => document.getSelection()!.collapseToStart());
          await scrollTo(1);
          await expect.poll(() => line(3).count()).toBe(0);
        });

        it("keeps the rows in view where they are while it draws the rows above them", async () => {
          // Lines that wrap: a chunk drawn is much taller than the room it took while empty.
          await openLongDay((i) => `${"And then somebody added a great deal more about the same thing again. ".repeat(3)}#${i}.`);
          await scrollTo(0.7);
          await page.waitForTimeout(300);
          const at = (await state()).at!;
          const top = await rowTop(at);
          await selectText(at, at);
          await page.evaluate(() => {
            const chunk = [...document.querySelectorAll<HTMLElement>(".qv-transcript-list .qv-rows")].find((c) => Number(c.dataset.lo) <= 100 && 100 <= Number(c.dataset.hi))!;
            document.getSelection()!.extend(chunk, 0);
          });
          await expect.poll(() => line(100).count()).toBe(1);
          expect(await rowTop(at)).toBeCloseTo(top, 0);
          // From the chunk of line 100 up to the anchor, the start of line `at`.
          const lines = await selectedLines();
          expect(lines).toEqual(range(lines[0]!, at - 1));
          expect(lines[0]).toBeLessThan(130);
        });

        it("holds every line between its ends when extended far, the rows between drawn", async () => {
          await openNumbered();
          await scrollTo(0);
          await selectText(5, 5);
          expect(await line(1400).count()).toBe(0);
          // Extended into a chunk never drawn, as a Shift+click there after a jump does, and copied
          // at once: the copy finds every row between drawn.
          const copied = await page.evaluate(() => {
            const chunk = [...document.querySelectorAll<HTMLElement>(".qv-transcript-list .qv-rows")].find((c) => Number(c.dataset.lo) <= 1400 && 1400 <= Number(c.dataset.hi))!;
            const selection = document.getSelection()!;
            selection.extend(chunk, 0);
            let text = "";
            document.addEventListener("copy", () => (text = selection.toString()), { once: true });
            // The pane hears of the selection before the copy, as it would when a user copies.
            document.dispatchEvent(new Event("selectionchange"));
            document.dispatchEvent(new ClipboardEvent("copy", { bubbles: true }));
            return [...text.matchAll(/#(\d+)\./g)].map((m) => Number(m[1]));
          });
          expect(copied).toEqual(range(5, copied.at(-1)!));
          expect(copied.at(-1)!).toBeGreaterThan(1300);
          await expect.poll(() => line(1400).count()).toBe(1);
          const first = (await selectedLines())[0];
          expect(first).toBe(5);
          // The selection ends where the chunk of 1400 began; every line up to there is in it.
          const lines = await selectedLines();
          expect(lines).toEqual(range(5, lines.at(-1)!));
          expect(lines.at(-1)!).toBeGreaterThan(1300);
          // Extended again after a jump to the end, the anchor now far above the view.
          await scrollTo(1);
          await page.waitForTimeout(300);
          await page.evaluate(() => {
            const text = document.querySelector(`.qv-transcript-list .qv-line[data-idx="1480"] .qv-text`)!.firstChild!;
            document.getSelection()!.extend(text, text.textContent!.length);
          });
          await expect.poll(() => selectedLines().then((l) => [l[0], l.at(-1), l.length])).toEqual([5, 1480, 1476]);
          expect(await selectedLines()).toEqual(range(5, 1480));
        });
      });

      it("closes and opens again an hour's fold far from the top, its row staying put", async () => {
        // 07:00 to 18:59, a line a minute: the day's fold opens into twelve hour folds.
        await open({ days: { [TODAY]: todayLines, [YESTERDAY]: lines(YESTERDAY, hms(7), 720, 60) } });
        await page.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
        await page.locator('.qv-chatter[aria-expanded="false"]').click();
        for (let h = 0; h < 12; h++) await page.locator(`.qv-chatter[data-depth="1"][data-lo="${h * 60}"]`).click();
        await expect.poll(() => state().then((s) => s.lines)).toBe(720);
        const noon = page.locator('.qv-chatter[data-depth="1"][data-lo="300"]');
        await noon.evaluate((row) => row.scrollIntoView({ block: "center" }));
        const at = (await noon.boundingBox())!.y;
        await noon.click();
        await expect.poll(() => line(330).count()).toBe(0);
        expect((await noon.boundingBox())!.y).toBeCloseTo(at, 0);
        // The next hour's fold follows at once.
        const next = (await page.locator('.qv-chatter[data-lo="360"]').boundingBox())!;
        expect(next.y - at).toBeLessThan(60);
        await noon.click();
        await expect.poll(() => line(300).isVisible()).toBe(true);
        expect((await noon.boundingBox())!.y).toBeCloseTo(at, 0);
        expect(await line(300).evaluate((r) => r.previousElementSibling === null && r.parentElement!.previousElementSibling?.getAttribute("data-lo"))).toBe("300");
      });
    });

    it("drops the shown part of the day from the minimap when another day shows none", async () => {
      await open({ days: { [TODAY]: todayLines, [YESTERDAY]: lines(YESTERDAY, hms(9), 3) } });
      const band = () => page.locator('qv-minimap rect[fill="#968a7424"]:not([hidden])').count();
      await expect.poll(band).toBe(1);
      // Yesterday's lines are one closed fold: no line of it shows.
      await page.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
      await expect.poll(() => calls("load_transcript").then((c) => c.length)).toBe(2);
      await expect.poll(band).toBe(0);
    });

    it("picks a day in the month calendar, closing the span panel", async () => {
      await open({ days: { [TODAY]: todayLines, [YESTERDAY]: lines(YESTERDAY, hms(9), 3) }, spans: [span(spanIdOf(todayLines[0]!.t), "Early", todayLines[0]!, todayLines[1]!)] });
      await page.locator('[data-act="open-span"]').click();
      await expect.poll(() => page.locator(".qv-main-view.is-panel-open").count()).toBe(1);
      const cal = page.locator("qv-calendar");
      expect(await cal.locator(".qv-cal-title").textContent()).toBe("March 2025");
      expect(await cal.locator('.qv-cal-day[data-day="2025-03-04"]').isDisabled()).toBe(true);
      expect(await cal.locator('.qv-cal-day[data-day="2025-03-01"]').isDisabled()).toBe(true);
      await cal.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
      await expect.poll(() => calls("load_transcript")).toEqual([{ date: TODAY }, { date: YESTERDAY }]);
      await expect.poll(() => page.locator(".qv-main-view.is-panel-open").count()).toBe(0);
      expect(await cal.locator(".is-selected").getAttribute("data-day")).toBe(YESTERDAY);
      await cal.locator('[data-act="prev"]').click();
      expect(await cal.locator(".qv-cal-title").textContent()).toBe("February 2025");
      await cal.locator('[data-act="today"]').click();
      await expect.poll(() => calls("load_transcript").then((c) => c.at(-1))).toEqual({ date: TODAY });
      expect(await cal.locator(".qv-cal-title").textContent()).toBe("March 2025");
      // Picking the day already shown only brings its month back.
      await cal.locator('[data-act="next"]').click();
      expect(await cal.locator(".qv-cal-title").textContent()).toBe("April 2025");
      await cal.locator('[data-act="today"]').click();
      expect(await cal.locator(".qv-cal-title").textContent()).toBe("March 2025");
      expect(await calls("load_transcript")).toHaveLength(3);
    });
  });

  describe("the span panel's slide", () => {
    const ui = () =>
      page.evaluate(() => {
        const c = (document.querySelector("qv-app") as unknown as { container: { get(k: string): { openSpanId: string | null; panelSpanId: string | null } } }).container;
        const u = c.get("UiModel");
        return { open: u.openSpanId, shown: u.panelSpanId };
      });

    it("centres the opened span's box once the panel has slid in and the lines have rewrapped", async () => {
      // Long lines around the span: they take more rows once the transcript is half as wide.
      const long = lines(YESTERDAY, hms(9), 60, 60).map((l, i) => ({ ...l, text: `${i}: ${l.text} `.repeat(5) }));
      const s = span(spanIdOf(long[24]!.t), "Retro", long[24]!, long[27]!);
      await open({ days: { [TODAY]: todayLines, [YESTERDAY]: long }, spans: [s] });
      await page.emulateMedia({ reducedMotion: "no-preference" });
      await page.locator(`.qv-cal-day[data-day="${YESTERDAY}"]`).click();
      await page.getByText(/^24 lines · /).click();
      await page.getByText(/^32 lines · /).click();
      await page.locator(`.qv-span-box[data-span-id="${s.id}"] button[data-act="open-span"]`).click();
      const offCentre = () =>
        page.evaluate((id) => {
          const list = document.querySelector(".qv-transcript-list")!.getBoundingClientRect();
          const box = document.querySelector(`.qv-span-box[data-span-id="${id}"]`)!.getBoundingClientRect();
          return Math.round(box.top + box.height / 2 - (list.top + list.height / 2));
        }, s.id);
      // The slide takes 0.2 s and the smooth scroll follows it; then nothing moves any more.
      await page.waitForTimeout(1500);
      expect(Math.abs(await offCentre())).toBeLessThanOrEqual(2);
    });

    it("keeps the span in the panel while it slides out, and through a reopening", async () => {
      const s = span(spanIdOf(todayLines[0]!.t), "Early", todayLines[0]!, todayLines[1]!);
      await open({ days: { [TODAY]: todayLines }, spans: [s] });
      // Slides long enough to look at the panel halfway on a busy machine; the test ends each one
      // itself, so every check waits on the page's state, never on the clock.
      await page.evaluate(() => {
        const sheet = document.styleSheets[0]!;
        sheet.insertRule(".qv-main-view { --panel-slide: 600s !important; }", sheet.cssRules.length);
      });
      const sliding = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length);
      const endSlides = async () => {
        await page.evaluate(() => {
          for (const a of document.getAnimations()) a.finish();
        });
        // What runs when a slide has finished runs before the next frame.
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      };
      await page.locator('[data-act="open-span"]').click();
      await expect.poll(() => page.locator("qv-span-panel .qv-panel-title").count()).toBe(1);
      await expect.poll(sliding).toBeGreaterThan(0);
      await endSlides();
      await page.locator('qv-span-panel [data-act="close"]').click();
      await expect.poll(sliding).toBeGreaterThan(0);
      expect(await ui()).toEqual({ open: null, shown: s.id });
      expect(await page.locator("qv-span-panel .qv-panel-title").count()).toBe(1);
      await endSlides();
      await expect.poll(ui).toEqual({ open: null, shown: null });
      expect(await page.locator("qv-span-panel .qv-panel-title").count()).toBe(0);
      await page.locator('[data-act="open-span"]').click();
      await endSlides();
      await page.locator('qv-span-panel [data-act="close"]').click();
      await expect.poll(sliding).toBeGreaterThan(0);
      // Reopened while it slides out: the cancelled slide-out releases nothing.
      await page.locator('[data-act="open-span"]').click();
      await endSlides();
      expect(await ui()).toEqual({ open: s.id, shown: s.id });
      expect(await page.locator("qv-span-panel .qv-panel-title").inputValue()).toBe("Early");
    });
  });

  describe("agent work in span boxes and the consent strip", () => {
    it("opens a session and its output files, and the consent help", async () => {
      const s = span(spanIdOf(todayLines[0]!.t), "Early", todayLines[0]!, todayLines[1]!);
      await open({
        days: { [TODAY]: todayLines }, spans: [s],
        sessions: { [s.id]: [{ id: "20250303T110000000", name: "Notes", status: "idle", outputs: ["/home/u/out/notes.txt"] }] },
        files: { "/home/u/out/notes.txt": "notes" },
      });
      const box = page.locator(`.qv-span-box[data-span-id="${s.id}"]`);
      await box.locator('[data-act="open-output"]').click();
      await box.locator('[data-act="reveal-output"]').click();
      await expect.poll(() => calls("agent_open_output")).toEqual([{ path: "/home/u/out/notes.txt" }]);
      await expect.poll(() => calls("agent_reveal_output")).toEqual([{ path: "/home/u/out/notes.txt" }]);
      await box.locator('[data-act="open-session"]').click();
      await expect.poll(() => calls("agent_session")).toContainEqual({ spanId: s.id, sessionId: "20250303T110000000", before: null });
      await expect.poll(() => page.locator(".qv-session-strip .qv-chip--active").textContent()).toBe("Notes");
      await page.locator('[data-act="consent-help"]').click();
      await expect.poll(() => calls("plugin:opener|open_url")).toEqual([{ url: "https://quorvel.app/recording-consent" }]);
    });
  });

  describe("the agenda", () => {
    it("skips a meeting and records it again", async () => {
      await open({
        days: { [TODAY]: todayLines }, config: google,
        calendarEvents: { [TODAY]: [event(TODAY, "planning", "Planning", hms(13), hms(14)), event(TODAY, "hold", "Focus", hms(14), hms(16), { evidence: "hold" })] },
      });
      const item = page.locator(".qv-agenda-item");
      await expect.poll(() => item.count()).toBe(1);
      await item.hover();
      const skip = item.locator('[data-act="skip"]');
      expect(await skip.getAttribute("aria-label")).toBe("Don’t record this meeting");
      await skip.click();
      await expect.poll(() => calls("capture_set_event_skipped")).toEqual([{ eventId: "google:planning", skipped: true }]);
      await expect.poll(() => item.getAttribute("class")).toContain("is-skipped");
      expect(await skip.getAttribute("aria-pressed")).toBe("true");
      await skip.click();
      await expect.poll(() => calls("capture_set_event_skipped").then((c) => c.at(-1))).toEqual({ eventId: "google:planning", skipped: false });
    });

    it("leads to the calendar settings when no calendar is connected", async () => {
      await open({ days: { [TODAY]: todayLines } });
      const callout = page.locator(".qv-cal-callout");
      await expect.poll(() => callout.isVisible()).toBe(true);
      expect(await callout.textContent()).toContain("Meetings from your calendar can appear here automatically.");
      await callout.getByRole("button", { name: "Connect a calendar" }).click();
      await expect.poll(() => calls("usage_event")).toContainEqual({
        event: { name: "settings_section_viewed", section: "recording", opened: true },
      });
    });
  });

  describe("outside text", () => {
    it("renders markup and script from every source as text and runs none of it", async () => {
      const evil = (what: string) => `<img src=x onerror="window.__pwned='${what}'"><script>window.__pwned='${what}'</script>`;
      const day = lines(TODAY, hms(10, 50), 8, 60).map((l, i) => ({ ...l, text: evil(`line ${i}`), lang: i === 0 ? evil("lang") : null }));
      const s = span(spanIdOf(day[0]!.t), evil("title"), day[0]!, day[1]!, { notes: evil("notes") });
      await open({
        days: { [TODAY]: day }, spans: [s], config: google,
        calendarEvents: { [TODAY]: [event(TODAY, "e", evil("meeting"), hms(13), hms(14))] },
        pending: [{ event_id: "google:p", title: evil("pending"), ts_start: day[6]!.t, scheduled_end: localTime(TODAY, hms(12)) }],
        sessions: { [s.id]: [{ id: "s1", name: evil("session"), status: "running", outputs: [`/home/u/${evil("path")}.md`] }] },
        capture: { meeting: { event_id: "google:p", title: evil("capture"), scheduled_end: localTime(TODAY, hms(12)) } },
      });
      await page.locator(`.qv-span-box[data-span-id="${s.id}"]`).locator('[data-act="open-span"]').click();
      await expect.poll(() => page.locator('qv-span-panel [data-field="title"]').inputValue()).toBe(evil("title"));
      const shown = await page.evaluate(() => ({
        pwned: (window as unknown as { __pwned?: string }).__pwned ?? null,
        injected: document.querySelectorAll("qv-app img, qv-app script").length,
        pill: document.querySelector(".qv-span-box .qv-title-pill")?.textContent,
        session: document.querySelector(".qv-session-open")?.textContent,
        chip: document.querySelector(".qv-session-strip .qv-chip-label")?.textContent,
        file: document.querySelector(".qv-file-chip-open")?.getAttribute("title"),
        agenda: document.querySelector(".qv-agenda-event-title")?.textContent,
        pending: document.querySelector(".qv-span-box--pending .qv-title-pill")?.textContent,
        lines: [...document.querySelectorAll(".qv-span-box--pending .qv-text")].map((e) => e.textContent),
      }));
      expect(shown).toEqual({
        pwned: null, injected: 0, pill: evil("title"), session: evil("session"), chip: evil("session"),
        file: `/home/u/${evil("path")}.md`, agenda: evil("meeting"), pending: evil("pending"),
        lines: [evil("line 6"), evil("line 7")],
      });
      await page.evaluate((l) => window.__quorvelFake!.appendLine(l), { t: localTime(TODAY, hms(11, 10)), d: 1000, text: evil("live") });
      await expect.poll(() => page.locator(".qv-text").last().textContent()).toBe(evil("live"));
      await emit("transcript:line_updated", { t: localTime(TODAY, hms(11, 10)), d: 2000, text: evil("updated"), lang: null });
      await expect.poll(() => page.locator(".qv-text").last().textContent()).toBe(evil("updated"));
      expect(await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned ?? null)).toBeNull();
    });
  });

  describe("from the keyboard", () => {
    const focused = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        return { act: a?.getAttribute("data-act") ?? null, text: a?.textContent ?? "", inPanel: !!a?.closest("qv-span-panel") };
      });

    it("opens a span with Enter into its panel, and Escape closes it back to the span's Open", async () => {
      const s = span(spanIdOf(todayLines[2]!.t), "Stand-up", todayLines[2]!, todayLines[5]!);
      await open({ days: { [TODAY]: todayLines }, spans: [s] });
      const openButton = () => page.locator(`.qv-span-box[data-span-id="${s.id}"] button[data-act="open-span"]`);
      await openButton().focus();
      await page.keyboard.press("Enter");
      await expect.poll(() => page.locator("qv-span-panel .qv-panel-title").inputValue()).toBe("Stand-up");
      await expect.poll(focused).toMatchObject({ inPanel: true });
      // Tab moves on inside the panel.
      await page.keyboard.press("Tab");
      expect(await focused()).toMatchObject({ inPanel: true });
      await page.keyboard.press("Escape");
      await expect.poll(() => page.evaluate(() => document.querySelector(".qv-main-view")!.classList.contains("is-panel-open"))).toBe(false);
      await expect.poll(focused).toMatchObject({ act: "open-span", inPanel: false });
      expect(await page.evaluate(() => document.activeElement?.closest(".qv-span-box")?.getAttribute("data-span-id"))).toBe(s.id);
    });

    it("keeps the focus on a control whose row or month is drawn anew: a day, a fold row, a span's Edit", async () => {
      const y = [...lines(YESTERDAY, hms(7), 40, 60), ...lines(YESTERDAY, hms(9), 6, 60, 1)];
      const standup = span(spanIdOf(y[40]!.t), "Stand-up", y[40]!, y[45]!);
      await open({ days: { [TODAY]: todayLines, [YESTERDAY]: y }, spans: [standup] });
      const where = () =>
        page.evaluate(() => {
          const a = document.activeElement;
          return a === document.body || !a ? "body" : (a.getAttribute("data-day") ?? a.getAttribute("data-act") ?? a.tagName);
        });
      const cases: Array<[string, string, string]> = [
        ["a calendar day", `.qv-cal-day[data-day="${YESTERDAY}"]`, YESTERDAY],
        ["the previous month", '.qv-cal-arrow[data-act="prev"]', "prev"],
        ["the next month", '.qv-cal-arrow[data-act="next"]', "next"],
        ["a fold row", '.qv-chatter[aria-expanded="false"]', "toggle-chatter"],
        ["a span's Edit", `.qv-span-box[data-span-id="${standup.id}"] button[data-act="toggle-span"]`, "toggle-span"],
      ];
      for (const [name, selector, after] of cases) {
        await page.locator(selector).first().focus();
        await page.keyboard.press("Enter");
        await expect.poll(where, { message: name }).toBe(after);
      }
      expect(await page.locator('.qv-chatter[aria-expanded="true"]').count()).toBeGreaterThan(0);
      expect(await page.locator(`.qv-span-box[data-span-id="${standup.id}"] button[data-act="toggle-span"]`).getAttribute("aria-expanded")).toBe("true");
    });

    it("keeps the focus in the pause menu when the next meeting arrives while it is open", async () => {
      await open({ days: { [TODAY]: todayLines } });
      await page.evaluate(
        (e) => ((window.__quorvelFake as unknown as { calendarEvents: Record<string, unknown[]> }).calendarEvents["2025-03-03"] = [e]),
        event(TODAY, "review", "Design review", hms(15), hms(16)),
      );
      await liveRow().locator('button[data-act="pause-menu"]').focus();
      await page.keyboard.press("Enter");
      // Opening the menu asks for the next meeting, which enables its item.
      await expect.poll(() => page.locator(".qv-pause-menu .qv-popover-item").nth(3).textContent()).toBe("Until next meeting (03:00 PM)");
      expect(await focused()).toMatchObject({ text: "For 15 minutes" });
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
      expect(await focused()).toMatchObject({ act: "pause-until-next-meeting" });
      await page.keyboard.press("Escape");
      expect(await page.locator(".qv-pause-menu").count()).toBe(0);
      expect(await focused()).toMatchObject({ act: "pause-menu" });
    });
  });

  describe("accessibility", () => {
    it.each(["light", "dark"] as const)("axe finds no fault in the main window with a selection and an open span (%s)", async (scheme) => {
      await open({
        days: { [TODAY]: todayLines }, config: google,
        spans: [span(spanIdOf(todayLines[2]!.t), "Stand-up", todayLines[2]!, todayLines[5]!)],
        calendarEvents: { [TODAY]: [event(TODAY, "planning", "Planning", hms(13), hms(14))] },
      });
      await useScheme(page, scheme);
      await line(16).click();
      const found = unexpectedViolations(scheme, await axeViolations(page, "qv-app"));
      await page.locator('.qv-transcript-actionbar [data-act="discard"]').click();
      await page.locator('[data-act="open-span"]').first().click();
      await expect.poll(() => page.locator(".qv-panel-title").count()).toBe(1);
      found.push(...unexpectedViolations(scheme, await axeViolations(page, "qv-span-panel")));
      expect(found).toEqual([]);
    });
  });
});
