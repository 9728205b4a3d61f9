// The boot sequence: read the settings, load the language, load the components, render qv-app,
// then tell the backend the window has painted so it may open the audio devices.

import type { Backend } from "./backend/backend";
import type { BackendEvents, Unsubscribe } from "./backend/events";
import type { Config } from "./backend/types";
import type { ServiceContainer } from "./core/container";
import { historyCommandRouter } from "./core/history_router";
import { markReopenSettings, takeReopenSettings } from "./core/session_flags";
import { applyDocumentLanguage, loadUiLanguage, type LocaleLoader } from "./i18n/runtime";

interface AppElement extends Element {
  init(backend: Backend, events: BackendEvents): Promise<ServiceContainer>;
}

interface SettingsLike {
  openDialog(section: string): void;
  languageChanged: { subscribe(fn: () => void): () => void };
}

export interface BootDeps {
  backend: Backend;
  events: BackendEvents;
  /** Subscribes to the window menu's undo and redo. */
  onMenuHistory: (callback: (payload: unknown) => void) => Promise<Unsubscribe>;
  loadComponents: () => Promise<unknown>;
  loadDeferred: () => Promise<unknown>;
  loadDocEditor: () => Promise<unknown>;
  doc?: Document;
  /** The locale modules by "./locales/<code>.json"; the bundled ones by default. */
  localeLoaders?: Record<string, LocaleLoader>;
  nextFrame?: (cb: () => void) => void;
  reload?: () => void;
}

export interface BootResult {
  /** Settles when ui_painted has been sent (never, when nothing was rendered). */
  painted: Promise<void>;
}

export async function boot(deps: BootDeps): Promise<BootResult> {
  const doc = deps.doc ?? document;
  const nextFrame = deps.nextFrame ?? ((cb) => requestAnimationFrame(() => cb()));
  const reload = deps.reload ?? (() => location.reload());

  // The components' code is fetched while the settings and the language's texts are: nothing in it
  // renders before qv-app is given its container below, so no text is looked up too early.
  const components = deps.loadComponents().then(
    () => null,
    (e: unknown) => ({ failed: e }),
  );
  let config: Config | null = null;
  try {
    config = await deps.backend.getConfig();
  } catch {
    config = null; // boot goes on in the system language
  }
  await loadUiLanguage(config?.ui_language ?? undefined, deps.localeLoaders ? { loaders: deps.localeLoaders } : {});
  applyDocumentLanguage(doc);

  const loaded = await components;
  if (loaded) {
    console.error("app start failed", loaded.failed);
    return { painted: new Promise<void>(() => {}) };
  }

  const app = doc.querySelector("qv-app") as AppElement | null;
  let painted: Promise<void> = new Promise<void>(() => {});
  if (app) {
    painted = app
      .init(deps.backend, deps.events)
      .then((container) => {
        if (!container.has("SettingsModel")) return;
        const settings = container.get<SettingsLike>("SettingsModel");
        if (takeReopenSettings()) settings.openDialog("general");
        settings.languageChanged.subscribe(() => {
          markReopenSettings();
          reload();
        });
      })
      .catch((e) => console.error("app start failed", e))
      .then(() => new Promise<void>((resolve) => nextFrame(() => nextFrame(resolve))))
      .then(() => {
        deps.backend.uiPainted().catch(() => {});
        deps.loadDeferred().catch((e) => console.error("deferred components failed to load", e));
        deps.loadDocEditor().catch((e) => console.error("document editor failed to load", e));
      });
  }
  deps.onMenuHistory((payload) => historyCommandRouter(payload, doc)).catch(() => {});
  return { painted };
}
