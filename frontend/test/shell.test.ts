// The application shell in a simulated document: the rail's recording, model and language rows,
// the settings entries, and the span panel's opening, closing and release.

import { afterEach, describe, expect, it, vi } from "vitest";
import { createBackend } from "../src/backend/backend";
import { createBackendEvents } from "../src/backend/events";
import { FakeBackend, type FakeOptions } from "../src/backend/fake/fake_backend";
import type { Model } from "../src/backend/types";
import { OTHER_MODEL, slideMs, type QvApp } from "../src/components/app_element";
import type { SettingsModel } from "../src/models/settings_model";
import type { UiModel } from "../src/models/ui_model";
import type { QvSelect } from "../src/widgets/select";
import { dayLines, localDay, settle } from "./app_fixture";
import "./setup_elements";

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

async function mountApp(options: FakeOptions = {}, downloaded?: string[]) {
  const fake = new FakeBackend(options);
  if (downloaded) fake.downloaded = new Set(downloaded);
  document.body.innerHTML = "<qv-app></qv-app>";
  const app = document.querySelector("qv-app") as QvApp;
  const container = await app.init(createBackend(fake), createBackendEvents(fake), { dayWatch: false });
  await settle();
  const select = (field: string) => app.querySelector<QvSelect>(`qv-select[data-field="${field}"]`);
  const row = (name: string) => app.querySelector<HTMLElement>(`.qv-rail-setting[data-field="${name}"]`)!;
  return { fake, app, container, select, row };
}

const pick = (select: QvSelect, value: string) => {
  select.querySelector<HTMLElement>(".qv-select-trigger")!.click();
  const i = select.options.findIndex((o) => o.value === value);
  select.querySelector<HTMLElement>(`.qv-popover-item[data-index="${i}"]`)!.click();
};

describe("the rail's model row", () => {
  it("offers only Other… without downloaded or active models; choosing it opens the transcription settings and shows nothing", async () => {
    const { fake, container, select } = await mountApp({ config: { whisper_model: "" } }, []);
    fake.fail("get_status", "no status", Infinity);
    await container.get<{ load(): Promise<void> }>("StatusModel").load();
    const model = select("rail-model")!;
    expect(model.options.map((o) => o.value)).toEqual([OTHER_MODEL]);
    expect(model.querySelector(".qv-select-label")!.textContent).toBe("");
    pick(model, OTHER_MODEL);
    expect(container.get<SettingsModel>("SettingsModel").section).toBe("transcription");
    expect(model.querySelector(".qv-select-label")!.textContent).toBe("");
    expect(fake.count("set_config")).toBe(0);
  });

  it("lists an active model that is not downloaded first, then the downloaded ones in catalogue order", async () => {
    const { select } = await mountApp({ config: { whisper_model: "medium" } }, ["small", "tiny"]);
    expect(select("rail-model")!.options.map((o) => o.value)).toEqual(["medium", "tiny", "small", OTHER_MODEL]);
    expect(select("rail-model")!.value).toBe("medium");
  });

  it("selects a model through the settings", async () => {
    const { fake, select } = await mountApp({}, ["tiny", "large-v3-turbo"]);
    pick(select("rail-model")!, "tiny");
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "set_config").map((c) => c.args)).toEqual([{ patch: { whisper_model: "tiny" } }]);
  });
});

describe("the rail's recording row", () => {
  const google = { calendar_accounts: [{ provider: "google" as const, label: "me", enabled: true }] };
  it.each([
    ["hidden when always on without a calendar", {}, true],
    ["shown when calendar-driven without a calendar", { capture_mode: "calendar_driven" as const }, false],
    ["shown with a calendar", google, false],
  ])("is %s", async (_name, config, hidden) => {
    const { row } = await mountApp({ config });
    expect(row("mode").hidden).toBe(hidden);
    expect(row("mode").innerHTML === "").toBe(hidden);
  });

  it("shows while the calendar state is unknown and sends the chosen mode", async () => {
    const { fake, select, row, container } = await mountApp({ config: google });
    expect(row("mode").hidden).toBe(false);
    pick(select("rail-mode")!, "calendar_driven");
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "set_config").at(-1)!.args).toEqual({ patch: { capture_mode: "calendar_driven" } });
    expect(container.get<{ mode: string }>("CaptureModel").mode).toBe("calendar_driven");
  });
});

describe("the rail's language row", () => {
  const englishOnly: Model = { name: "base.en", engine: "whisper", repo: "r", files: ["a"], size_mb: 1, multilingual: false };
  it.each([
    ["a multilingual whisper model shows it without a fixed list", "large-v3-turbo", false, ""],
    ["an English-only whisper model hides it", "base.en", true, null],
    ["a parakeet model shows its fixed list", "parakeet-v3", false, "bg,hr,cs,da,nl,en,et,fi,fr,de,el,hu,it,lv,lt,mt,pl,pt,ro,sk,sl,es,sv,ru,uk"],
  ])("%s", async (_name, whisper_model, hidden, fixed) => {
    const { row } = await mountApp({ config: { whisper_model, custom_models: [englishOnly], whisper_language: "de,en" } });
    expect(row("lang").hidden).toBe(hidden);
    const picker = row("lang").querySelector('[data-field="rail-language"]');
    if (fixed === null) expect(picker).toBeNull();
    else expect([picker!.getAttribute("value"), picker!.getAttribute("model"), picker!.getAttribute("fixed")]).toEqual(["de,en", whisper_model, fixed]);
  });

  it("sends the picked languages", async () => {
    const { fake, row } = await mountApp();
    const picker = row("lang").querySelector('[data-field="rail-language"]') as HTMLElement & { value?: string };
    picker.value = "fr,en";
    picker.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "set_config").at(-1)!.args).toEqual({ patch: { whisper_language: "fr,en" } });
  });
});

describe("the span panel in the frame", () => {
  const today = localDay(0);
  const lines = dayLines(today, [60, 120]);
  const span = { id: `${today}T000100.000`, title: "Stand-up", ts_start: lines[0]!.t, ts_end: lines[1]!.t, created_at: lines[1]!.t };

  it("opens and closes with the main view's class; without a slide the span is released at once", async () => {
    const { app, container } = await mountApp({ days: { [today]: lines }, spans: [span] });
    const ui = container.get<UiModel>("UiModel");
    const view = app.querySelector(".qv-main-view")!;
    ui.openPanel(span.id);
    await settle();
    expect(view.classList.contains("is-panel-open")).toBe(true);
    ui.closePanel();
    expect(view.classList.contains("is-panel-open")).toBe(false);
    expect(ui.panelSpanId).toBeNull();
  });

  it("closes the panel when the shown day changes", async () => {
    const { container } = await mountApp({ days: { [today]: lines }, spans: [span] });
    const ui = container.get<UiModel>("UiModel");
    ui.openPanel(span.id);
    ui.gotoDate(localDay(-1));
    expect(ui.openSpanId).toBeNull();
  });

  it.each([
    ["0.2s", 200], ["150ms", 150], ["0", 0], ["", 0], ["soon", 0],
  ])("reads a slide of %j as %i ms", (value, ms) => {
    expect(slideMs(value)).toBe(ms);
  });
});

describe("the settings entries", () => {
  it("opens general from the Settings button, and the calendar settings from the call-out", async () => {
    const { app, container } = await mountApp();
    const settings = container.get<SettingsModel>("SettingsModel");
    app.querySelector<HTMLElement>('.qv-rail-foot [data-act="settings"]')!.click();
    expect([settings.section, settings.focus]).toEqual(["general", null]);
    app.querySelector<HTMLElement>('[data-act="connect-calendar"]')!.click();
    expect([settings.section, settings.focus]).toEqual(["recording", "calendars"]);
  });

});

// Last in the file: it loads the deferred settings pages, which stay defined afterwards.
describe("the calendar settings", () => {
  it("shows a provider's refusal of a sign-in as text", async () => {
    await import("../src/deferred/index");  // the settings pages, which the page loads after its first paint
    const { app, fake } = await mountApp({ oauthClients: true });
    const refusal = 'authorization failed: <img src=x onerror="alert(1)">';
    fake.fail("calendar_connect", refusal);
    app.querySelector<HTMLElement>('[data-act="connect-calendar"]')!.click();
    await settle(30);
    app.querySelector<HTMLElement>('[data-cal-connect="google"]')!.click();
    await settle();
    const hint = app.querySelector<HTMLElement>("#sec-recording-cal .qv-set-hint--danger");
    expect(hint?.textContent).toBe(`Couldn't connect: ${refusal}`);
    expect(app.querySelector("#sec-recording-cal img")).toBeNull();
  });

  it("offers no sign-in for a service this build has no registration for, and says why", async () => {
    const { app } = await mountApp();
    app.querySelector<HTMLElement>('[data-act="connect-calendar"]')!.click();
    await settle(30);
    const rows = [...app.querySelectorAll("#sec-recording-cal .qv-set-item")].map((row) => [
      row.querySelector(".qv-set-item-name")?.textContent,
      row.querySelector(".qv-set-hint")?.textContent,
      [...row.querySelectorAll(".qv-set-item-action button")].map((b) => b.textContent),
    ]);
    const unavailable = "Not available in this build: it carries no sign-in registration for this service.";
    expect(rows).toEqual([
      ["Google Calendar", unavailable, []],
      ["Microsoft Outlook", unavailable, []],
      ["Calendar link (ICS)", "Not connected", ["Connect"]],
    ]);
  });

  it("tells of a calendar cut to a day's share, and removes an account that is no longer connected", async () => {
    await import("../src/deferred/index");
    const { app, fake, container } = await mountApp({
      config: {
        calendar_accounts: [
          { provider: "google", label: "me@example.com", enabled: true },
          { provider: "ics", label: "Team", enabled: true },
        ],
      },
      accountState: { google: { truncated: true }, ics: { connected: false } },
    });
    container.get<SettingsModel>("SettingsModel").openDialog("recording", "calendars");
    await settle(30);
    const rows = () => [...app.querySelectorAll<HTMLElement>("#sec-recording-cal .qv-set-item")];
    const text = (provider: string) =>
      rows().find((r) => r.querySelector(`[data-cal-disconnect="${provider}"], [data-cal-connect="${provider}"]`))?.textContent;
    expect(text("google")).toContain("Some days hold more events than Quorvel keeps");
    expect(rows().filter((r) => r.textContent!.includes("Some days hold more")).length).toBe(1);
    // The feed's entry is still in the settings but not connected: it can be removed (or connected).
    const remove = app.querySelector<HTMLElement>('#sec-recording-cal [data-cal-disconnect="ics"]')!;
    expect(remove.textContent).toBe("Remove");
    expect(app.querySelector('#sec-recording-cal [data-cal-ics-open]')).not.toBeNull();
    remove.click();
    await settle();
    expect(fake.count("calendar_disconnect")).toBe(1);
    expect(fake.config.calendar_accounts.map((a) => a.provider)).toEqual(["google"]);
    expect(app.querySelector('#sec-recording-cal [data-cal-disconnect="ics"]')).toBeNull();
  });
});
