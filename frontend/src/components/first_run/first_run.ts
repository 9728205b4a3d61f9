// The first-run setup over the whole window: welcome, a model downloaded and speed-tested on the
// spot with the meeting languages, the capture permissions, and the consent acknowledgement.

import type { Model, PermissionState } from "../../backend/types";
import { isMac } from "../../core/helpers";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import { ONBOARDING_STEPS, RECOMMENDED_MODEL } from "../../models/onboarding_model";
import { BenchmarkTicker, DownloadFraction, downloadFailedHtml, paintBenchmarkProgress, speedRowHtml } from "../../models/speech_models";
import type { QvLanguageSelect } from "../settings/language_select";
import type { FirstRunViewModel } from "../settings/view_models";

export const FIRST_RUN_DESCRIPTION_KEYS: Readonly<Record<string, string>> = {
  tiny: "firstRun.modelDesc.tiny",
  base: "firstRun.modelDesc.base",
  small: "firstRun.modelDesc.small",
  medium: "firstRun.modelDesc.medium",
  "large-v3-turbo": "firstRun.modelDesc.large-v3-turbo",
  "large-v3": "firstRun.modelDesc.large-v3",
  "parakeet-v3": "firstRun.modelDesc.parakeet-v3",
};

const t = (key: string, params?: Record<string, unknown>) => escapeHtml(translate(key, params));
const bigButton = (key: string, act: string, disabled = false) =>
  `<qv-button size="big" label="${escapeAttr(translate(key))}" data-act="${act}"${disabled ? " disabled" : ""}></qv-button>`;
const ghost = (key: string, act: string) =>
  `<qv-button variant="ghost" label="${escapeAttr(translate(key))}" data-act="${act}"></qv-button>`;

export class QvFirstRun extends ViewElement<FirstRunViewModel> {
  static override viewModelKey = "FirstRunViewModel";
  private host: HTMLDivElement | null = null;
  private readonly fraction = new DownloadFraction();
  private showAllModels = false;
  /** The window's other parts, made inert while the flow covers them. */
  private inerted: Element[] = [];
  /** A control that had the focus while it was disabled (the main button during a test): it gets the focus back. */
  private awaitedFocus: string | null = null;
  private readonly ticker = new BenchmarkTicker(() => {
    if (this.host) paintBenchmarkProgress(this.host, this.viewModel.models.benchmarkClock);
  });

  observe(): void {
    if (!this.host) {
      const host = document.createElement("div");
      host.className = "qv-onboard";
      host.hidden = true;
      host.addEventListener("click", (e) => this.onClick(e));
      host.addEventListener("change", (e) => this.onChange(e));
      host.addEventListener("keydown", (e) => this.keepTabInside(e));
      this.host = host;
      this.append(host);
    }
    const vm = this.viewModel;
    const ob = vm.onboarding;
    const cat = vm.models;
    this.reactTo(
      () => [ob.active, ob.step, ob.chosen, ob.perms, ob.tooSlow, ob.tested, ob.acceptedSlow, ob.canContinue, cat.models, cat.downloaded, cat.downloading, cat.downloadFailed, cat.benchmarks, cat.benchmarking, cat.benchmarkFailed, cat.benchmarkClock] as const,
      () => this.render(),
    );
    this.react(
      () => ob.languages,
      (value) => {
        const select = this.host?.querySelector<QvLanguageSelect>('qv-language-select[data-field="ob-languages"]');
        if (select) select.value = value;
      },
    );
    this.react(
      () => cat.benchmarkClock,
      (clock) => this.ticker.follow(clock),
    );
    this.own(() => this.ticker.stop());
    this.own(() => this.coverWindow(false));
    this.stream(vm.onModelProgress, (e) => {
      this.fraction.take(e);
      if (this.host) this.fraction.paint(this.host, e.name);
    });
  }

  private render(): void {
    const host = this.host!;
    const ob = this.viewModel.onboarding;
    host.hidden = !ob.active;
    this.coverWindow(ob.active);
    if (!ob.active) {
      host.innerHTML = "";
      return;
    }
    const focused = this.focusedControl();
    const step = ob.stepName;
    const card =
      step === "welcome" ? this.welcome() : step === "model" ? this.modelStep() : step === "permissions" ? this.permissions() : this.consent();
    host.innerHTML = `<div class="qv-onboard-card" tabindex="-1" role="dialog" aria-modal="true" aria-label="${escapeAttr(translate("firstRun.welcome.title"))}" data-step="${step}">${card}</div>`;
    if (step === "model") paintBenchmarkProgress(host, this.viewModel.models.benchmarkClock);
    this.restoreFocus(focused);
  }

  /** The flow is modal: nothing behind it takes a click, a Tab or the screen reader's cursor. */
  private coverWindow(on: boolean): void {
    if (on && this.inerted.length === 0) {
      this.inerted = [...(this.parentElement?.children ?? [])].filter((el) => el !== this && !el.hasAttribute("inert"));
      for (const el of this.inerted) el.setAttribute("inert", "");
    } else if (!on) {
      for (const el of this.inerted) el.removeAttribute("inert");
      this.inerted = [];
    }
  }

  /** What identifies the focused control across a render, or null when the focus is elsewhere. */
  private focusedControl(): string | null {
    const el = document.activeElement;
    if (!el || !this.host?.contains(el)) return document.activeElement === document.body || !document.activeElement ? "" : null;
    if (el.classList.contains("qv-onboard-card")) return this.awaitedFocus ?? "";
    const act = el.closest("[data-act]")?.getAttribute("data-act");
    if (act) return `[data-act="${act}"]`;
    if (el instanceof HTMLInputElement && el.name) return `input[name="${el.name}"][value="${CSS.escape(el.value)}"]`;
    return "";
  }

  /**
   * Every render replaces the card, so the focus goes back to the control that had it, or to the
   * step's first control: the page behind is inert and the focus must not fall to the body.
   */
  private restoreFocus(selector: string | null): void {
    if (selector === null || !this.host) return;
    const again = selector ? this.host.querySelector<HTMLElement>(selector) : null;
    const waiting = again?.matches(":disabled") ?? false;
    this.awaitedFocus = waiting ? selector : null;
    const target = again && !waiting ? again : waiting ? null : this.focusables()[0];
    (target ?? this.host.querySelector<HTMLElement>(".qv-onboard-card"))?.focus();
  }

  private focusables(): HTMLElement[] {
    const all = this.host?.querySelectorAll<HTMLElement>("button, input, select, textarea, [tabindex]:not([tabindex='-1'])") ?? [];
    return [...all].filter((el) => !el.matches(":disabled") && !(el instanceof HTMLInputElement && el.type === "radio" && !el.checked) && el.getClientRects().length > 0);
  }

  private keepTabInside(e: KeyboardEvent): void {
    if (e.key !== "Tab") return;
    const list = this.focusables();
    if (list.length === 0) return;
    const first = list[0]!;
    const last = list[list.length - 1]!;
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  }

  private actions(left: string, right: string): string {
    const dots = ONBOARDING_STEPS.map((_, i) => `<span class="qv-onboard-dot${i === this.viewModel.onboarding.step ? " is-on" : ""}"></span>`).join("");
    return `<div class="qv-onboard-actions"><span class="qv-onboard-left">${left}</span><span class="qv-onboard-dots" aria-hidden="true">${dots}</span><span class="qv-onboard-right">${right}</span></div>`;
  }

  private welcome(): string {
    const feature = (id: string) =>
      `<div class="qv-onboard-feature"><strong>${t(`firstRun.feature.${id}.title`)}</strong><span>${t(`firstRun.feature.${id}.desc`)}</span></div>`;
    return (
      `<div class="qv-onboard-icon" aria-hidden="true">${iconSvg("mic", "qv-onboard-icon-svg")}</div>` +
      `<h1 class="qv-onboard-title">${t("firstRun.welcome.title")}</h1><p class="qv-onboard-sub">${t("firstRun.welcome.sub")}</p>` +
      `<div class="qv-onboard-features">${feature("localFirst")}${feature("alwaysOn")}${feature("plainFiles")}</div>` +
      this.actions("", bigButton("firstRun.welcome.start", "next"))
    );
  }

  private modelRow(m: Model): string {
    const ob = this.viewModel.onboarding;
    const cat = this.viewModel.models;
    const chosen = m.name === ob.chosen;
    const downloading = cat.downloading === m.name;
    const downloaded = cat.isDownloaded(m.name);
    const action = downloading
      ? `<qv-progress-bar narrow data-field="progress-${escapeAttr(m.name)}"></qv-progress-bar>`
      : m.name === RECOMMENDED_MODEL && ob.tooSlow !== m.name
        ? `<qv-badge label="${escapeAttr(translate("firstRun.model.recommended"))}"></qv-badge>`
        : downloaded
          ? `<span class="qv-set-hint">${t("firstRun.model.downloaded")}</span>`
          : "";
    const speed = cat.speedOf(m.name, false);
    const desc = translate(FIRST_RUN_DESCRIPTION_KEYS[m.name] ?? "firstRun.modelDesc.multilingual");
    return (
      `<label class="qv-model-row${chosen ? " is-selected" : ""}">` +
      `<input type="radio" class="qv-visually-hidden" name="ob-model" value="${escapeAttr(m.name)}"${chosen ? " checked" : ""}${downloading ? " disabled" : ""}>` +
      `<qv-radio-dot${chosen ? " on" : ""}${downloading ? " disabled" : ""}></qv-radio-dot>` +
      `<span class="qv-model-name"><strong>${escapeHtml(m.custom?.label || m.name)}</strong> <span class="qv-set-hint">${escapeHtml(`${m.size_mb} MB`)}</span>` +
      `<span class="qv-model-desc">${escapeHtml(desc)}</span></span>` +
      `<span class="qv-model-actions">${action}</span>` +
      speedRowHtml(speed, false, speed.testing === m.name, "") +
      `</label>`
    );
  }

  private modelStep(): string {
    const ob = this.viewModel.onboarding;
    const cat = this.viewModel.models;
    const all = cat.models;
    const showAll = this.showAllModels || ob.tooSlow !== null;
    const shown = showAll ? all : all.filter((m) => m.name === ob.chosen).slice(0, 1);
    const rows = shown.length > 0 || all.length === 0 ? shown : all.slice(0, 1);
    const busy = cat.downloading !== null || cat.benchmarking !== null;
    const toggle =
      all.length > 1 && !busy && ob.tooSlow === null
        ? `<qv-button variant="ghost" class="qv-onboard-more" data-act="toggle-models" label="${escapeAttr(
            this.showAllModels ? translate("firstRun.model.hideOthers") : translate("firstRun.model.showOthers", { count: all.length - 1 }),
          )}"></qv-button>`
        : "";
    const failed = cat.downloadFailed?.name === ob.chosen ? cat.downloadFailed : null;
    // With no lighter model to pick, the only way on is to accept the lag; with one, both ways are open.
    const lighter = ob.hasLighterModel;
    const notice = ob.tooSlow
      ? `<div class="qv-onboard-notice" role="status"><strong>${t("firstRun.model.tooSlowTitle", { name: ob.tooSlow })}</strong>` +
        `<span>${t(lighter ? "firstRun.model.tooSlowBody" : "firstRun.model.tooSlowLightest")}</span>` +
        (lighter && ob.tooSlow === ob.chosen
          ? `<qv-button variant="secondary" class="qv-onboard-anyway" label="${escapeAttr(translate("firstRun.model.useAnyway"))}" data-act="use-anyway"></qv-button>`
          : "") +
        `</div>`
      : failed
        ? `<div class="qv-onboard-notice qv-onboard-notice--error" role="alert">${downloadFailedHtml(failed)}</div>`
        : "";
    const languages = ob.takesLanguage
      ? `<div class="qv-onboard-langs"><span class="qv-set-label">${t("firstRun.model.languages")}</span>` +
        `<qv-language-select data-field="ob-languages" aria-label="${escapeAttr(translate("firstRun.model.languages"))}" value="${escapeAttr(ob.languages)}" model="${escapeAttr(ob.chosen)}"></qv-language-select>` +
        `<p class="qv-set-hint">${t("firstRun.model.languagesHint")}</p></div>`
      : "";
    const slowKept = ob.isTooSlow(ob.chosen) && ob.tooSlow === ob.chosen && !lighter;
    const label = cat.benchmarking
      ? "firstRun.model.testing"
      : slowKept
        ? "firstRun.model.useAnyway"
        : ob.isTooSlow(ob.chosen) && ob.acceptedSlow !== ob.chosen
        ? "firstRun.model.pickAnother"
        : cat.isDownloaded(ob.chosen)
          ? "firstRun.model.continue"
          : failed
            ? "model.downloadRetry"
            : "firstRun.model.downloadContinue";
    return (
      `<h1 class="qv-onboard-title">${t("firstRun.model.title")}</h1><p class="qv-onboard-sub">${t("firstRun.model.sub")}</p>` +
      notice +
      `<div class="qv-model-list qv-onboard-models" role="radiogroup" aria-label="${escapeAttr(translate("firstRun.model.title"))}">${rows.map((m) => this.modelRow(m)).join("")}</div>` +
      toggle +
      languages +
      this.actions(ghost("common.back", "back"), slowKept ? bigButton(label, "use-anyway") : bigButton(label, "continue", !ob.canContinue))
    );
  }

  private permissions(): string {
    const ob = this.viewModel.onboarding;
    const card = (id: "mic" | "sys", state: PermissionState | undefined, offersSettings: boolean) => {
      const ok = state === "ok";
      const cls = ok ? " is-ok" : state === "denied" ? " is-denied" : "";
      const tile = ok ? "✓" : state === "denied" ? "!" : iconSvg("lock", "qv-ico");
      const status = ok
        ? `<span class="qv-onboard-perm-status">${t("firstRun.perm.allowed")}</span>`
        : offersSettings
          ? bigButton("firstRun.perm.openSettings", "settings")
          : `<span class="qv-onboard-perm-status">${t("firstRun.perm.needed")}</span>`;
      return (
        `<div class="qv-onboard-perm${cls}" data-perm="${id}"><span class="qv-onboard-tile" aria-hidden="true">${tile}</span>` +
        `<span class="qv-onboard-perm-text"><strong>${t(`firstRun.perm.${id}.title`)}</strong><span>${t(`firstRun.perm.${id}.desc`)}</span></span>` +
        `${status}</div>`
      );
    };
    const both = ob.perms?.mic === "ok" && ob.perms?.system_audio === "ok";
    return (
      `<h1 class="qv-onboard-title">${t("firstRun.perm.title")}</h1><p class="qv-onboard-sub">${t("firstRun.perm.sub")}</p>` +
      card("mic", ob.perms?.mic, false) +
      // Only macOS has a settings page to send the user to; the sound server asks no permission.
      card("sys", ob.perms?.system_audio, isMac) +
      `<p class="qv-set-hint qv-onboard-perm-note">${iconSvg("info", "qv-ico")}${t("firstRun.perm.note")}</p>` +
      this.actions(ghost("firstRun.perm.recheck", "recheck"), bigButton("firstRun.perm.continue", "next", !both))
    );
  }

  private consent(): string {
    return (
      `<div class="qv-onboard-icon" aria-hidden="true">${iconSvg("mic-off", "qv-onboard-icon-svg")}</div>` +
      `<h1 class="qv-onboard-title">${t("firstRun.consent.title")}</h1><p class="qv-onboard-sub">${t("firstRun.consent.sub")}</p>` +
      `<p class="qv-onboard-note">${t("firstRun.consent.note")}</p><p class="qv-onboard-note">${t("firstRun.consent.controls")}</p>` +
      `<button type="button" class="qv-link-btn" data-act="consent-help">${t("firstRun.consent.learnMore")}</button>` +
      this.actions("", bigButton("firstRun.consent.ack", "finish"))
    );
  }

  private onClick(e: MouseEvent): void {
    const vm = this.viewModel;
    const ob = vm.onboarding;
    switch ((e.target as Element).closest("[data-act]")?.getAttribute("data-act")) {
      case "next":
        ob.next();
        break;
      case "back":
        ob.back();
        break;
      case "toggle-models":
        this.showAllModels = !this.showAllModels;
        this.render();
        break;
      case "continue":
        this.fraction.reset();
        void ob.continueFromModel(this.showAllModels ? "all" : "suggested");
        break;
      case "use-anyway":
        void ob.useAnyway(this.showAllModels ? "all" : "suggested");
        break;
      case "recheck":
        void ob.recheckPermissions();
        break;
      case "settings":
        ob.noteSettingsOpened();
        void vm.openSystemSettings();
        break;
      case "consent-help":
        ob.noteConsentHelp();
        void vm.openConsentHelp();
        break;
      case "finish":
        void ob.finish();
        break;
    }
  }

  private onChange(e: Event): void {
    const target = e.target as Element;
    const select = target.closest<QvLanguageSelect>('qv-language-select[data-field="ob-languages"]');
    if (select) {
      this.viewModel.onboarding.setLanguages(select.value);
      return;
    }
    const radio = target.closest<HTMLInputElement>('input[name="ob-model"]');
    if (radio) this.viewModel.onboarding.choose(radio.value);
  }
}
