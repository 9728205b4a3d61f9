// qv-app: the page's one element in the document. Boot hands it the backend; it builds the
// container, provides it to everything below, draws the window's frame (title-bar strip, rail,
// content column, overlays), runs the rail's three settings and slides the span panel.

import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { CaptureMode, SettingsSection } from "../backend/types";
import { createAppContainer, type AppOptions } from "../core/app_container";
import type { ServiceContainer } from "../core/container";
import { escapeAttr, escapeHtml } from "../core/markup";
import { provide, ViewElement } from "../elements/view_element";
import { translate } from "../i18n/format";
import { fixedLanguagesOf, offersLanguageChoice } from "../models/model_catalog_model";
import type { QvSelect, SelectOption } from "../widgets/select";
import { agendaHtml } from "./shell/agenda";
import type { AppViewModel } from "./shell/app_view_model";

/** The model select's last option: opens the transcription settings. */
export const OTHER_MODEL = "__other__";

/** The slide time of the main view's --panel-slide: "ms" is milliseconds, any other number seconds. */
export function slideMs(value: string): number {
  const text = value.trim();
  const n = parseFloat(text);
  if (!Number.isFinite(n)) return 0;
  return text.endsWith("ms") ? n : n * 1000;
}

const skeleton = () =>
  '<div class="qv-shell">' +
  '<div class="qv-titlebar-drag" data-drag-region></div>' +
  '<aside class="qv-rail" data-drag-region>' +
  '<div class="qv-rail-cal"><qv-calendar></qv-calendar></div>' +
  '<div class="qv-rail-events"><div class="qv-se-cal" data-field="events"></div></div>' +
  '<div class="qv-rail-settings">' +
  '<div class="qv-rail-setting" data-field="mode"></div>' +
  '<div class="qv-rail-setting" data-field="model"></div>' +
  '<div class="qv-rail-setting" data-field="lang" hidden></div></div>' +
  `<div class="qv-rail-foot"><qv-button variant="ghost" label="${escapeAttr(translate("app.settings"))}" data-act="settings"></qv-button></div>` +
  "</aside>" +
  '<div class="qv-content"><qv-git-banner></qv-git-banner>' +
  '<section class="qv-view qv-main-view">' +
  '<main class="qv-main"><qv-transcript-pane></qv-transcript-pane></main>' +
  '<aside class="qv-minimap-pane"><qv-minimap></qv-minimap></aside>' +
  '<qv-span-panel class="qv-panel-host"></qv-span-panel>' +
  "</section></div>" +
  "<qv-settings-view></qv-settings-view><qv-doc-dialog></qv-doc-dialog><qv-first-run></qv-first-run><qv-update-banner></qv-update-banner>" +
  "</div>";

export class QvApp extends ViewElement<AppViewModel> {
  static override viewModelKey = "AppViewModel";

  container: ServiceContainer | null = null;
  private panelRun = 0;

  constructor() {
    super();
    this.addEventListener("click", (e) => this.onClick(e));
    this.addEventListener("change", (e) => this.onChange(e));
  }

  async init(backend: Backend, events: BackendEvents, options?: AppOptions): Promise<ServiceContainer> {
    return this.use(createAppContainer(backend, events, options));
  }

  async use(container: ServiceContainer): Promise<ServiceContainer> {
    this.container = container;
    provide(this, container);
    this.innerHTML = skeleton();
    if (this.isConnected) super.connectedCallback();
    this.dataset.state = "starting";
    const started = container.start();
    const options = container.get<Required<AppOptions>>("AppOptions");
    if (options.onboarding !== false && this.hasViewModel) this.viewModel.openOnboardingIfNeeded();
    try {
      await started;
      this.dataset.state = "started";
    } catch (e) {
      this.dataset.state = "failed";
      throw e;
    }
    return container;
  }

  /** The page connects qv-app before boot hands it a container; until then nothing happens. */
  override connectedCallback(): void {
    if (this.container) super.connectedCallback();
  }

  /** The rail's events area, where the agenda goes. */
  get eventsHost(): HTMLElement | null {
    return this.querySelector('[data-field="events"]');
  }

  observe(): void {
    const vm = this.viewModel;
    this.react(() => vm.openSpanId, (id) => this.panelTransition(id), false);
    this.react(() => vm.date, () => vm.closePanel(), false);
    this.auto(() => this.drawAgenda());
    this.auto(() => this.drawModeRow());
    this.auto(() => this.drawModelRow());
    this.auto(() => this.drawLanguageRow());
  }

  private row(name: string): HTMLElement {
    return this.querySelector<HTMLElement>(`.qv-rail-setting[data-field="${name}"]`)!;
  }

  private drawAgenda(): void {
    const vm = this.viewModel;
    const host = this.eventsHost;
    if (!host) return;
    const active = vm.active;
    host.innerHTML = agendaHtml({
      connected: vm.calendarConnected,
      loaded: vm.agendaLoaded,
      events: vm.agenda,
      activeEventKey: active ? active.event?.id ?? null : undefined,
      syncing: vm.syncing,
      spanFor: (key) => vm.spanForEvent(key),
      isSkipped: (key) => vm.isEventSkipped(key),
    });
  }

  /** The row's label and select, made once; later draws only set options and value. */
  private selectIn(row: HTMLElement, label: string, field: string): QvSelect {
    let select = row.querySelector<QvSelect>(`qv-select[data-field="${field}"]`);
    if (!select) {
      row.innerHTML =
        `<span class="qv-rail-label">${escapeHtml(label)}</span>` +
        `<qv-select data-field="${field}" aria-label="${escapeAttr(label)}"></qv-select>`;
      select = row.querySelector<QvSelect>("qv-select")!;
    }
    return select;
  }

  private drawModeRow(): void {
    const vm = this.viewModel;
    const row = this.row("mode");
    const mode = vm.captureMode;
    const hidden = vm.calendarConnected === false && mode !== "calendar_driven";
    row.hidden = hidden;
    if (hidden) {
      row.innerHTML = "";
      return;
    }
    const select = this.selectIn(row, translate("app.rail.recording"), "rail-mode");
    select.options = [
      { value: "always_on", label: translate("settings.recording.modeAlwaysOn") },
      { value: "calendar_driven", label: translate("settings.recording.modeCalendarDriven") },
    ];
    select.value = mode === "calendar_driven" ? "calendar_driven" : "always_on";
  }

  /** The downloaded models in catalogue order, an active one that is not downloaded first. */
  private modelOptions(): SelectOption[] {
    const vm = this.viewModel;
    const names = vm.models.filter((m) => vm.isDownloaded(m.name)).map((m) => m.name);
    const active = vm.activeModel;
    if (active && !names.includes(active)) names.unshift(active);
    return [
      ...names.map((n) => ({ value: n, label: n })),
      { value: OTHER_MODEL, label: translate("app.rail.modelOther") },
    ];
  }

  private showActiveModel(select: QvSelect): void {
    const active = this.viewModel.activeModel;
    if (active) select.value = active;
    else select.clear();
  }

  private drawModelRow(): void {
    const select = this.selectIn(this.row("model"), translate("app.rail.model"), "rail-model");
    select.options = this.modelOptions();
    this.showActiveModel(select);
  }

  private drawLanguageRow(): void {
    const vm = this.viewModel;
    const row = this.row("lang");
    const name = vm.activeModel ?? "";
    const model = vm.models.find((m) => m.name === name);
    const shown = model ? offersLanguageChoice(model) : vm.modelMultilingual;
    row.hidden = !shown;
    if (!shown) {
      row.innerHTML = "";
      return;
    }
    let picker = row.querySelector('[data-field="rail-language"]');
    if (!picker) {
      const label = translate("settings.transcription.language");
      row.innerHTML =
        `<span class="qv-rail-label">${escapeHtml(label)}</span>` +
        `<qv-language-select data-field="rail-language" aria-label="${escapeAttr(label)}"></qv-language-select>`;
      picker = row.querySelector('[data-field="rail-language"]')!;
    }
    picker.setAttribute("value", vm.language);
    picker.setAttribute("model", name);
    picker.setAttribute("fixed", model ? fixedLanguagesOf(model).join(",") : "");
  }

  private onClick(e: Event): void {
    if (!this.hasViewModel) return;
    const el = (e.target as Element).closest<HTMLElement>("[data-act]");
    if (!el) return;
    const vm = this.viewModel;
    const inRail = !!el.closest(".qv-rail");
    if (!inRail) return;
    switch (el.dataset.act) {
      case "settings":
        vm.openSettings();
        return;
      case "connect-calendar":
        vm.openSettings("recording", "calendars");
        return;
      case "sync":
        void vm.syncCalendars();
        return;
      case "open-span":
        if (el.dataset.spanId) vm.openSpan(el.dataset.spanId);
        return;
      case "pick-event":
        vm.pickEvent(el.dataset.eventKey ?? "", el.dataset.title ?? "");
        return;
      case "skip":
        void vm.setEventSkipped(el.dataset.eventKey ?? "", el.dataset.skipped !== "true");
        return;
    }
  }

  private onChange(e: Event): void {
    if (!this.hasViewModel) return;
    const target = e.target as HTMLElement & { value?: string };
    const field = target.getAttribute?.("data-field");
    const vm = this.viewModel;
    if (field === "rail-language") {
      void vm.setLanguage(String(target.value ?? target.getAttribute("value") ?? "auto"));
    } else if (field === "rail-model" && target.localName === "qv-select") {
      const select = target as unknown as QvSelect;
      if (select.value === OTHER_MODEL) {
        this.showActiveModel(select);
        vm.openSettings("transcription" as SettingsSection);
      } else {
        vm.selectModel(select.value).catch((err) => console.error("select model failed", err));
      }
    } else if (field === "rail-mode" && target.localName === "qv-select") {
      void vm.setCaptureMode((target as unknown as QvSelect).value as CaptureMode);
    }
  }

  /** Slides the span panel in or out; the panel keeps its span until it has slid out. */
  private panelTransition(id: string | null): void {
    const vm = this.viewModel;
    const view = this.querySelector<HTMLElement>(".qv-main-view");
    const main = view?.querySelector<HTMLElement>(".qv-main");
    const host = view?.querySelector<HTMLElement>(".qv-panel-host");
    const opening = id !== null;
    if (!view || !main || !host) {
      view?.classList.toggle("is-panel-open", opening);
      return;
    }
    const run = ++this.panelRun;
    const width0 = main.getBoundingClientRect().width;
    const left0 = host.getBoundingClientRect().left;
    view.classList.toggle("is-panel-open", opening);
    const animates = typeof main.animate === "function";
    if (animates) for (const a of [...main.getAnimations(), ...host.getAnimations()]) a.cancel();
    const width1 = main.getBoundingClientRect().width;
    const left1 = host.getBoundingClientRect().left;
    const ms = animates ? slideMs(getComputedStyle(view).getPropertyValue("--panel-slide")) : 0;
    let narrowing: Animation | null = null;
    if (ms > 0 && Math.abs(width1 - width0) >= 0.5) {
      narrowing = main.animate([{ flexBasis: `${width0}px` }, { flexBasis: `${width1}px` }], { duration: ms, easing: "ease" });
    }
    let slide: Animation | null = null;
    if (ms > 0 && Math.abs(left1 - left0) >= 0.5) {
      const current = getComputedStyle(host).transform;
      const base = current === "none" ? "" : ` ${current}`;
      slide = host.animate(
        [{ transform: `translateX(${left0 - left1}px)${base}` }, { transform: base.trim() || "none" }],
        { duration: ms, easing: "ease" },
      );
    }
    if (!opening) {
      if (!slide) vm.releasePanel();
      else
        slide.finished.then(
          () => {
            if (run === this.panelRun) vm.releasePanel();
          },
          () => {
            // A cancelled slide releases nothing: the next transition takes over.
          },
        );
    }
    if (!opening) return;
    // The lines rewrap as the transcript narrows: where the span ends up is known only after.
    if (!narrowing) {
      vm.scrollToSpan(id);
      return;
    }
    narrowing.finished.then(
      () => {
        if (run === this.panelRun) vm.scrollToSpan(id);
      },
      () => {
        // Cancelled by the next transition, which scrolls for itself.
      },
    );
  }
}
