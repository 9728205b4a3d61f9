// Every interface language in Chromium against the fake backend: the main view with its pause
// menu, a span panel with an agent session, the agents' start panel, each settings page and the
// first-run steps, each looked over for text that is cut or runs out of its box, a key shown in
// place of its text, and a placeholder left unfilled.

import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { beforeAll, describe, it, type ExpectStatic } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import { SUPPORTED_UI_LANGUAGES } from "../src/i18n/languages";
import { dayFromToday, event, hms, workingDay } from "./day_fixture";
import { fakePage, hasChromium, pageErrors, policyViolations, useBrowser } from "./harness";

const locales = path.resolve(__dirname, "../src/i18n/locales");
/** QUORVEL_TEST_PART=k/n walks the k-th of n shares of the languages, so that parts run side by side. */
const [part, parts] = (process.env.QUORVEL_TEST_PART ?? "1/1").split("/").map(Number) as [number, number];
const LANGUAGES = SUPPORTED_UI_LANGUAGES.filter((code) => existsSync(path.join(locales, `${code}.json`)))
  .filter((_, i) => i % parts === part - 1);
const catalogue = (code: string) => JSON.parse(readFileSync(path.join(locales, `${code}.json`), "utf8")) as Record<string, string>;
const KEYS = Object.keys(catalogue("en"));

const NOW = new Date(2025, 2, 3, 11, 18, 0);
const today = dayFromToday(0, NOW);

function options(config: FakeOptions["config"] = {}): FakeOptions {
  const day = workingDay(today, true, NOW);
  return {
    days: { [today]: day.lines },
    spans: day.spans,
    config: {
      calendar_accounts: [{ provider: "google", label: "me@example.com", enabled: true }],
      agent_templates: [{ id: "tpl-1", name: "Notes", description: "Decisions", agent_id: "claude", cwd: "/home/me/notes", instructions: "Write notes.", enabled: true }],
      ...config,
    },
    calendarEvents: { [today]: [event(today, "planning", "Sprint planning", hms(10), hms(11)), event(today, "retro", "Retro", hms(16), hms(17))] },
    sessions: { [day.spans[1]!.id]: [{ id: "20250303T102500000", name: "Notes", status: "idle", outputs: ["/home/me/notes/a.md"] }] },
  };
}

/** The problems of what the page shows once its slides and fades have ended, one line each. */
async function inspect(page: Page, view: string): Promise<string[]> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  return page.evaluate(
    ({ view, keys }) => {
      const problems: string[] = [];
      const known = new Set(keys);
      const styles = new Map<Element, CSSStyleDeclaration>();
      const style = (el: Element) => styles.get(el) ?? styles.set(el, getComputedStyle(el)).get(el)!;
      const visible = (el: Element) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
      const name = (el: Element) =>
        `${el.tagName.toLowerCase()}${typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : ""}`;
      const own = (el: Element) =>
        [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent!).join("").trim();
      for (const el of document.body.querySelectorAll<HTMLElement>("*")) {
        const text = own(el);
        if (!text || el.closest("script,style,textarea") || !visible(el)) continue;
        const said = `${name(el)} "${el.textContent!.trim().slice(0, 60)}"`;
        // Cut by its own box (an ellipsis, a hidden overflow) or running out of it.
        if (style(el).display !== "inline" && el.scrollWidth > el.clientWidth + 1) {
          problems.push(`${view}: ${said} needs ${el.scrollWidth}px of ${el.clientWidth}px`);
        }
        // Cut by the first box around it that clips.
        const box = el.getBoundingClientRect();
        for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
          if (style(up).overflowX === "visible") continue;
          const clip = up.getBoundingClientRect();
          if (box.right > clip.right + 1 || box.left < clip.left - 1) problems.push(`${view}: ${said} runs out of ${name(up)}`);
          break;
        }
        // A word carried over to the next line without a hyphen: only hyphenation draws one.
        if (style(el).hyphens !== "auto") {
          for (const node of el.childNodes) {
            if (node.nodeType !== Node.TEXT_NODE) continue;
            for (const word of node.textContent!.matchAll(/[\p{L}\p{M}\p{N}]{2,}/gu)) {
              const range = document.createRange();
              range.setStart(node, word.index!);
              range.setEnd(node, word.index! + word[0].length);
              const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              if (tops.size > 1) problems.push(`${view}: ${said} splits "${word[0]}" without a hyphen`);
            }
          }
        }
        if (/\{\w+\}/.test(text)) problems.push(`${view}: "${text}" shows a placeholder`);
        if (known.has(text)) problems.push(`${view}: "${text}" shows a key`);
      }
      for (const el of document.querySelectorAll<HTMLElement>("[placeholder],[aria-label],[title]")) {
        for (const attr of ["placeholder", "aria-label", "title"]) {
          const text = el.getAttribute(attr)?.trim();
          if (text && (known.has(text) || /\{\w+\}/.test(text))) problems.push(`${view}: ${attr} "${text}" of ${name(el)}`);
        }
      }
      return problems;
    },
    { view, keys: KEYS },
  );
}

/** The month, weekday letters and line times the rail and the transcript show, against the language's own (Node's ICU). */
async function datesOf(page: Page, code: string): Promise<string[]> {
  const shown = await page.evaluate(() => ({
    month: document.querySelector(".qv-cal-title")?.textContent ?? "",
    weekdays: [...document.querySelectorAll(".qv-cal-wd")].map((w) => w.textContent ?? ""),
    times: [...document.querySelectorAll("qv-transcript-pane .qv-line .qv-time-chip")].slice(0, 3).map((t) => t.textContent ?? ""),
  }));
  const problems: string[] = [];
  // The page's own tag: its language with the system's region, which decides the clock (es-US: 12 hours).
  const tag = await page.evaluate(() => document.documentElement.lang);
  const month = new Intl.DateTimeFormat(code, { month: "long", year: "numeric" }).format(NOW);
  if (shown.month.toLocaleLowerCase(code) !== month.toLocaleLowerCase(code)) problems.push(`dates: the month reads "${shown.month}", not "${month}"`);
  const narrow = new Intl.DateTimeFormat(code, { weekday: "narrow" });
  const letters = new Set(Array.from({ length: 7 }, (_, i) => narrow.format(new Date(2024, 0, 7 + i))));
  const strange = shown.weekdays.filter((w) => !letters.has(w));
  if (shown.weekdays.length !== 7 || strange.length > 0) problems.push(`dates: weekday letters ${shown.weekdays.join(" ")}`);
  // The fixture's lines are all before noon, as is NOW: a 12-hour clock names the same period.
  const period = new Intl.DateTimeFormat(tag, { hour: "numeric" }).formatToParts(NOW).find((p) => p.type === "dayPeriod")?.value;
  for (const t of shown.times) {
    if (period ? !t.includes(period) : /\p{L}/u.test(t)) problems.push(`dates: the line time "${t}" is not ${code}'s clock`);
  }
  if (shown.times.length === 0) problems.push("dates: no line time shown");
  return problems;
}

const OWN_FACE = new Set(["be", "bg", "el", "mk", "ru", "sr", "uk"]);

/** The faces the engine drew the rail's settings button with: the bundled one only. */
async function faceOf(page: Page, code: string): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const problems: string[] = [];
    for (const selector of ['.qv-rail-foot [data-act="settings"] .qv-btn-label', '[data-field="mode"] .qv-select-label']) {
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
      if (!nodeId) {
        problems.push(`face: no ${selector}`);
        continue;
      }
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      const faces = fonts.map((f) => f.familyName);
      const want = OWN_FACE.has(code) ? /^Inter/ : /^Hanken Grotesk/;
      if (faces.length === 0 || !faces.every((f) => want.test(f))) problems.push(`face: ${selector} drawn in ${faces.join(", ")}`);
    }
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")));
    const family = OWN_FACE.has(code) ? "Inter" : "Hanken Grotesk";
    if (!loaded.includes(family)) problems.push(`face: ${family} is not among the loaded fonts (${[...new Set(loaded)].join(", ")})`);
    return problems;
  } finally {
    await cdp.detach();
  }
}

describe.skipIf(!hasChromium)("every interface language", () => {
  const live = useBrowser();
  // The clock belongs to the browser context, shared by the tabs that run at once: set it once.
  beforeAll(() => live.browser.context.clock.setFixedTime(NOW));

  async function open(fake: FakeOptions): Promise<Page> {
    const page = await fakePage(live.browser, fake);
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.emulateMedia({ colorScheme: "light", reducedMotion: "reduce" });
    await page.goto(`${live.site.url}/index.html`);
    await page.waitForFunction(() => window.__quorvelFake!.count("ui_painted") > 0);
    await page.evaluate(() => document.fonts.ready);
    return page;
  }

  async function mainViews(code: string): Promise<string[]> {
    const page = await open(options({ ui_language: code }));
    const found: string[] = [];
    const look = async (view: string) => found.push(...(await inspect(page, view)));
    // The language's own texts, not English left in place by a chunk that failed to load.
    const settings = await page.locator('.qv-rail-foot [data-act="settings"]').textContent();
    if (settings?.trim() !== catalogue(code)["app.settings"]) found.push(`main: the settings button reads "${settings}"`);
    const lang = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    if (!lang[0]!.startsWith(code) || lang[1] !== "ltr") found.push(`main: the document's lang and dir are ${lang.join(", ")}`);
    found.push(...(await datesOf(page, code)), ...(await faceOf(page, code)));
    await look("main");
    await page.locator("qv-transcript-pane .qv-listening-line [data-act=\"pause-menu\"]").last().click();
    await page.locator(".qv-pause-menu .qv-popover-item").first().waitFor();
    await look("pause menu");
    await page.keyboard.press("Escape");
    // The span with an agent session, then one without: the agents' start panel.
    await page.locator('.qv-span-box [data-act="open-span"]').nth(1).click();
    await page.locator("qv-span-panel").waitFor();
    await look("span panel");
    await page.locator('.qv-span-box [data-act="open-span"]').nth(0).click();
    await look("agents");
    await page.locator('.qv-rail-foot [data-act="settings"]').click();
    const dialog = page.locator("dialog.qv-settings-dialog");
    await dialog.locator(".qv-settings-nav [data-nav]").first().waitFor();
    for (const section of await dialog.locator(".qv-nav-item:not([hidden])").evaluateAll((els) => els.map((e) => e.getAttribute("data-nav")!))) {
      await dialog.locator(`[data-nav="${section}"]`).click();
      await dialog.locator(`.qv-settings-pane[data-section="${section}"]`).waitFor();
      await look(`settings ${section}`);
    }
    found.push(...pageErrors(page), ...(await policyViolations(page)));
    await page.close();
    return found;
  }

  async function firstRun(code: string, expect: ExpectStatic): Promise<string[]> {
    const page = await open({ ...options({ ui_language: code, onboarding_done: false, consent_ack: false }), downloaded: ["large-v3-turbo"] });
    const found: string[] = [];
    const card = page.locator(".qv-onboard-card");
    const next = card.locator(".qv-onboard-right button");
    await card.waitFor();
    for (const step of ["welcome", "model", "permissions", "consent"]) {
      await expect.poll(() => card.getAttribute("data-step")).toBe(step);
      found.push(...(await inspect(page, `first run ${step}`)));
      if (step === "consent") break;
      await next.click();
      if (step === "model") {
        // The first press tests the model's speed; the second goes on once it keeps up.
        await expect.poll(() => card.locator(".qv-model-speed").count()).toBeGreaterThan(0);
        await expect.poll(() => next.isEnabled()).toBe(true);
        found.push(...(await inspect(page, "first run model tested")));
        await next.click();
      }
    }
    found.push(...pageErrors(page), ...(await policyViolations(page)));
    await page.close();
    return found;
  }

  // A box shared by the views (the rail, say) is named once, in the first view that shows it.
  const once = (problems: string[]) => {
    const seen = new Set<string>();
    return problems.filter((p) => {
      const what = p.slice(p.indexOf(": ") + 2);
      return !seen.has(what) && seen.add(what);
    });
  };

  it.concurrent.for(LANGUAGES)("%s fits", { timeout: 120_000 }, async (code, { expect }) => {
    expect(once([...(await mainViews(code)), ...(await firstRun(code, expect))])).toEqual([]);
  });
});
