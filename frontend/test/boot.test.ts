// The boot sequence with a fake backend in a simulated document.

import { afterEach, describe, expect, it, vi } from "vitest";
import { createBackend } from "../src/backend/backend";
import { createBackendEvents, onMenuHistory } from "../src/backend/events";
import { FakeBackend } from "../src/backend/fake/fake_backend";
import { boot, type BootDeps } from "../src/boot";
import { ServiceContainer } from "../src/core/container";
import { historyCommandRouter } from "../src/core/history_router";
import { provide } from "../src/elements/view_element";
import { REOPEN_SETTINGS_KEY } from "../src/core/session_flags";
import { translate } from "../src/i18n/format";
import { currentLocale, resetUiLanguage } from "../src/i18n/runtime";
import { Signal } from "../src/elements/signal";
import "./setup_elements";

afterEach(() => {
  document.body.innerHTML = "";
  sessionStorage.clear();
  resetUiLanguage();
  vi.restoreAllMocks();
});

function deps(fake: FakeBackend, over: Partial<BootDeps> = {}): BootDeps {
  return {
    backend: createBackend(fake),
    events: createBackendEvents(fake),
    onMenuHistory: (cb) => onMenuHistory(fake, cb),
    loadComponents: async () => {},
    loadDeferred: vi.fn(async () => {}),
    loadDocEditor: vi.fn(async () => {}),
    nextFrame: (cb) => setTimeout(cb, 0),
    reload: vi.fn(),
    ...over,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 20));

describe("boot", () => {
  it.each([
    ["settings answered", null],
    ["get_config rejected", "store unavailable"],
  ])("paints exactly once with %s", async (_name, failure) => {
    document.body.innerHTML = "<qv-app></qv-app>";
    const fake = new FakeBackend({ getConfigRejects: failure ?? undefined });
    const d = deps(fake);
    const { painted } = await boot(d);
    await painted;
    await settle();
    expect(fake.count("ui_painted")).toBe(1);
    expect(fake.calls.map((c) => c.cmd).indexOf("ui_painted")).toBeGreaterThan(fake.calls.map((c) => c.cmd).indexOf("get_config"));
    expect(d.loadDeferred).toHaveBeenCalledOnce();
    expect(d.loadDocEditor).toHaveBeenCalledOnce();
    expect(document.querySelector("qv-app")!.getAttribute("data-state")).toBe("started");
    expect(currentLocale()).toMatch(/^en/);
  });

  it("stops before rendering when the components fail to load", async () => {
    document.body.innerHTML = "<qv-app></qv-app>";
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = new FakeBackend();
    await boot(deps(fake, { loadComponents: () => Promise.reject(new Error("chunk")) }));
    await settle();
    expect(fake.count("ui_painted")).toBe(0);
    expect(document.querySelector("qv-app")!.innerHTML).toBe("");
  });

  it("without qv-app only listens to the window menu", async () => {
    const fake = new FakeBackend();
    await boot(deps(fake));
    await settle();
    expect(fake.count("ui_painted")).toBe(0);
    expect(fake.listenerCount("menu:history")).toBe(1);
  });

  it("still paints after a start failure, and logs it", async () => {
    document.body.innerHTML = "<qv-app></qv-app>";
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = new FakeBackend();
    const app = document.querySelector("qv-app") as HTMLElement & { init: unknown };
    app.init = () => Promise.reject(new Error("capture model failed"));
    fake.fail("ui_painted", "window gone");
    const { painted } = await boot(deps(fake));
    await painted;
    await settle();
    expect(fake.count("ui_painted")).toBe(1);
    expect(error).toHaveBeenCalledWith("app start failed", expect.any(Error));
  });

  it("reopens settings once after a language change reload, and reloads on the next change", async () => {
    document.body.innerHTML = "<qv-app></qv-app>";
    sessionStorage.setItem(REOPEN_SETTINGS_KEY, "1");
    const settings = { openDialog: vi.fn(), languageChanged: new Signal<void>() };
    const app = document.querySelector("qv-app") as HTMLElement & { init: unknown };
    app.init = async () => new ServiceContainer().value("SettingsModel", settings);
    const d = deps(new FakeBackend());
    await (await boot(d)).painted;
    expect(settings.openDialog).toHaveBeenCalledExactlyOnceWith("general");
    expect(sessionStorage.getItem(REOPEN_SETTINGS_KEY)).toBeNull();
    settings.languageChanged.emit();
    expect(sessionStorage.getItem(REOPEN_SETTINGS_KEY)).toBe("1");
    expect(d.reload).toHaveBeenCalledOnce();

    sessionStorage.clear();
    settings.openDialog.mockClear();
    document.body.innerHTML = "<qv-app></qv-app>";
    (document.querySelector("qv-app") as HTMLElement & { init: unknown }).init = app.init;
    await (await boot(deps(new FakeBackend()))).painted;
    expect(settings.openDialog).not.toHaveBeenCalled();
  });

  it("loads the configured language before anything renders", async () => {
    document.body.innerHTML = "<qv-app></qv-app>";
    const steps: string[] = [];
    // A catalogue that arrives late: the components' code may come meanwhile, the render waits for it.
    const german = () =>
      new Promise<{ default: Record<string, string> }>((resolve) =>
        setTimeout(() => {
          steps.push("catalogue");
          resolve({ default: { "confirm.delete": "Löschen" } });
        }, 30),
      );
    const app = document.querySelector("qv-app") as HTMLElement & { init: unknown };
    app.init = async () => {
      steps.push(`render: ${translate("confirm.delete")} / ${translate("confirm.cancel")}`);
      return new ServiceContainer();
    };
    const fake = new FakeBackend({ config: { ui_language: "de" } });
    const d = deps(fake, {
      localeLoaders: { "./locales/de.json": german },
      loadComponents: async () => void steps.push("components"),
    });
    await (await boot(d)).painted;
    // The German text where the catalogue has one, English for the keys it lacks.
    expect(steps).toEqual(["components", "catalogue", "render: Löschen / Cancel"]);
    expect(currentLocale()).toMatch(/^de/);
    // The document says so too: hyphenation and the screen reader follow its lang.
    expect(document.documentElement.lang).toBe(currentLocale());
    expect(document.documentElement.dir).toBe("ltr");
  });

  it("renders English when the configured language has no catalogue", async () => {
    document.body.innerHTML = "<qv-app></qv-app>";
    let first = "";
    const app = document.querySelector("qv-app") as HTMLElement & { init: unknown };
    app.init = async () => {
      first = translate("confirm.delete");
      return new ServiceContainer();
    };
    await (await boot(deps(new FakeBackend({ config: { ui_language: "de" } }), { localeLoaders: {} }))).painted;
    expect(first).toBe("Delete");
    expect(currentLocale()).toMatch(/^en/);
    expect(document.documentElement.lang).toMatch(/^en/);
  });
});

describe("history commands", () => {
  it("undo in a text field uses the browser's editing, elsewhere the document editor", () => {
    // The dialog is answered by its view model through the tree, as qv-app answers it.
    document.body.innerHTML = '<input id="f"><div id="host"></div>';
    const host = document.getElementById("host")!;
    provide(host, { has: (key) => key === "DocDialogViewModel", get: () => ({ current: null }) });
    host.append(document.createElement("qv-doc-dialog"));
    const exec = vi.fn();
    (document as unknown as { execCommand: unknown }).execCommand = exec;
    const travel = vi.fn();
    (document.querySelector("qv-doc-dialog") as unknown as { view: unknown }).view = { travel };
    (document.getElementById("f") as HTMLInputElement).focus();
    historyCommandRouter("undo");
    expect(exec).toHaveBeenCalledWith("undo");
    (document.activeElement as HTMLElement).blur();
    historyCommandRouter("redo");
    historyCommandRouter("sideways");
    expect(travel).toHaveBeenCalledExactlyOnceWith("redo");
  });
});
