// The transcription page: the speech models (download, select, speed test, delete), adding a
// model of one's own, and the language of the selected model.

import type { Model } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import {
  BenchmarkTicker, DownloadFraction, downloadFailedHtml, fixedLanguagesOf, modelDescription, offersLanguageChoice, paintBenchmarkProgress,
  speedRowHtml, type ModelSpeed,
} from "../../models/speech_models";
import { confirmDialog } from "../../widgets/confirm_dialog";
import type { QvLanguageSelect } from "./language_select";
import type { SettingsTranscriptionViewModel } from "./view_models";


export interface ModelRowInput {
  model: Model;
  active: string | null;
  downloaded: boolean;
  downloading: string | null;
  /** Why the last download of this model failed, when it did. */
  failed?: string | null;
  language: string;
  speed: ModelSpeed;
}

const sizeText = (m: Model) => `${m.size_mb} MB`;

export function modelRowHtml(r: ModelRowInput): string {
  const m = r.model;
  const name = m.name;
  const selected = name === r.active;
  const downloading = name === r.downloading;
  const testing = r.speed.testing;
  const action = downloading
    ? `<qv-progress-bar narrow data-field="progress-${escapeAttr(name)}"></qv-progress-bar>`
    : !r.downloaded
      ? `<qv-button variant="ghost" label="${escapeAttr(translate(r.failed != null ? "model.downloadRetry" : "settings.model.download"))}" data-download="${escapeAttr(name)}"></qv-button>`
      : "";
  const failure =
    r.failed != null && !downloading && !r.downloaded
      ? `<span class="qv-model-error" role="alert">${downloadFailedHtml({ name: m.custom?.label || name, reason: r.failed })}</span>`
      : "";
  const testButton =
    r.downloaded && !downloading && testing !== name
      ? `<qv-button variant="ghost" size="small" class="qv-model-test" label="${escapeAttr(translate("settings.model.testSpeed"))}"` +
        ` data-benchmark="${escapeAttr(name)}" title="${escapeAttr(translate("settings.model.testSpeedTitle"))}"${testing !== null ? " disabled" : ""}></qv-button>`
      : "";
  const speed = speedRowHtml(r.speed, selected, testing === name, testButton);
  const shownName = m.custom?.label || name;
  const del =
    r.downloaded && !selected && !downloading
      ? `<qv-button variant="danger" label="${escapeAttr(translate("settings.model.delete"))}" data-delete="${escapeAttr(name)}"` +
        ` title="${escapeAttr(translate("settings.model.deleteTitle"))}" aria-label="${escapeAttr(translate("settings.model.deleteAria", { name: shownName }))}"></qv-button>`
      : "";
  let namePart: string;
  if (m.custom) {
    const c = m.custom;
    const from = c.repo
      ? translate("settings.model.customFrom", { repo: c.repo, architecture: c.architecture, quantization: c.quantization })
      : translate("settings.model.customLocal", { architecture: c.architecture, quantization: c.quantization });
    namePart =
      `<span class="qv-model-name qv-model-name--custom"><strong>${escapeHtml(c.label || name)}</strong>` +
      `<qv-badge variant="neutral" label="${escapeAttr(translate("settings.model.custom"))}"></qv-badge>` +
      `<span class="qv-set-hint">${escapeHtml(`${from} · ${sizeText(m)}`)}</span></span>`;
  } else {
    namePart =
      `<span class="qv-model-name"><strong>${escapeHtml(name)}</strong> <span class="qv-set-hint">${escapeHtml(sizeText(m))}</span>` +
      `<span class="qv-model-desc">${escapeHtml(modelDescription(m))}</span></span>`;
  }
  const row =
    `<label class="qv-model-row${selected ? " is-selected" : ""}" data-pick="${escapeAttr(name)}">` +
    `<qv-radio-dot${selected ? " on" : ""}${!r.downloaded || downloading ? " disabled" : ""}></qv-radio-dot>` +
    namePart +
    `<span class="qv-model-actions">${action}${del}</span>` +
    speed +
    failure +
    `</label>`;
  if (!(selected && r.downloaded && !downloading && offersLanguageChoice(m))) return row;
  const fixed = fixedLanguagesOf(m);
  return (
    row +
    `<div class="qv-model-lang"><span class="qv-set-label">${escapeHtml(translate("settings.transcription.language"))}</span>` +
    `<qv-language-select data-field="language" aria-label="${escapeAttr(translate("settings.transcription.language"))}"` +
    ` value="${escapeAttr(r.language || "auto")}" model="${escapeAttr(m.custom?.architecture || name)}" fixed="${escapeAttr(fixed.join(","))}"></qv-language-select>` +
    `<p class="qv-set-hint">${escapeHtml(translate(fixed.length > 0 ? "lang.fixedNote" : "lang.hint"))}</p></div>`
  );
}

export const addModelButtonHtml = () =>
  `<div class="qv-model-add"><qv-button variant="secondary" label="${escapeAttr(translate("settings.model.add"))}" data-act="add-model"></qv-button></div>`;

export class QvSettingsTranscription extends ViewElement<SettingsTranscriptionViewModel> {
  static override viewModelKey = "SettingsTranscriptionViewModel";
  private wired = false;
  private readonly fraction = new DownloadFraction();
  private stopProgress: (() => void) | null = null;
  private readonly ticker = new BenchmarkTicker(() => paintBenchmarkProgress(this, this.viewModel.models.benchmarkClock));

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => this.onClick(e));
      this.addEventListener("change", (e) => this.onChange(e));
    }
    this.innerHTML = `<section class="qv-settings-section" id="sec-transcription"><div class="qv-model-list" data-field="model-list"></div></section>`;
    const vm = this.viewModel;
    const cat = vm.models;
    this.on(vm.loaded, () => this.renderList());
    this.react(
      () => cat.downloading,
      (name) => {
        if (name) this.fraction.reset();
      },
    );
    this.reactTo(
      () => [cat.models, cat.downloaded, cat.downloading, cat.downloadFailed, cat.benchmarks, cat.benchmarking, cat.benchmarkFailed, cat.benchmarkClock, cat.live, vm.cfg?.whisper_model] as const,
      () => this.renderList(),
    );
    this.react(
      () => cat.benchmarkClock,
      (clock) => this.ticker.follow(clock),
    );
    this.own(() => this.ticker.stop());
    this.react(
      () => vm.cfg?.whisper_language ?? "auto",
      (lang) => {
        const select = this.querySelector<QvLanguageSelect>('qv-language-select[data-field="language"]');
        if (select) select.value = lang;
      },
    );
  }

  override disconnectedCallback(): void {
    this.dialogClosed();
    super.disconnectedCallback();
  }

  dialogOpened(): void {
    this.dialogClosed();
    let stopped = false;
    let stop: (() => unknown) | null = null;
    this.stopProgress = () => {
      stopped = true;
      if (stop) Promise.resolve().then(stop).catch(() => {});
    };
    this.viewModel
      .onModelProgress((e) => {
        this.fraction.take(e);
        this.fraction.paint(this, this.viewModel.models.downloading);
      })
      .then((fn) => {
        if (stopped) Promise.resolve().then(fn).catch(() => {});
        else stop = fn;
      })
      .catch(() => {});
  }

  dialogClosed(): void {
    this.stopProgress?.();
    this.stopProgress = null;
  }

  private renderList(): void {
    const list = this.querySelector('[data-field="model-list"]');
    if (!list) return;
    const vm = this.viewModel;
    const cat = vm.models;
    const active = vm.cfg?.whisper_model ?? null;
    const language = vm.cfg?.whisper_language ?? "auto";
    list.innerHTML =
      cat.models
        .map((model) =>
          modelRowHtml({
            model,
            active,
            downloaded: cat.isDownloaded(model.name),
            downloading: cat.downloading,
            failed: cat.downloadFailed?.name === model.name ? cat.downloadFailed.reason : null,
            language,
            speed: cat.speedOf(model.name),
          }),
        )
        .join("") + addModelButtonHtml();
    this.fraction.paint(this, cat.downloading);
    paintBenchmarkProgress(this, cat.benchmarkClock);
  }

  private onClick(e: MouseEvent): void {
    const t = e.target as Element;
    const vm = this.viewModel;
    const cat = vm.models;
    const attr = (a: string) => t.closest(`[${a}]`)?.getAttribute(a) ?? null;
    if (t.closest('[data-act="add-model"]')) {
      vm.openAddModel();
      return;
    }
    // The menu of a language select lies inside the row's block, not the row; nothing else to do.
    if (t.closest("qv-language-select")) return;
    const download = attr("data-download");
    if (download !== null) {
      e.preventDefault();
      void cat.download(download, "settings");
      return;
    }
    const bench = attr("data-benchmark");
    if (bench !== null) {
      e.preventDefault();
      void cat.benchmark(bench);
      return;
    }
    const del = attr("data-delete");
    if (del !== null) {
      e.preventDefault();
      void confirmDialog({ message: translate("settings.model.deleteConfirm", { name: del }) }).then((ok) => {
        if (ok) return cat.delete(del);
      });
      return;
    }
    const pick = attr("data-pick");
    if (pick !== null) {
      e.preventDefault();
      if (cat.isDownloaded(pick) && cat.downloading !== pick && pick !== vm.cfg?.whisper_model) {
        cat.select(pick).catch((err) => console.error("select model failed", err));
      }
    }
  }

  private onChange(e: Event): void {
    const select = (e.target as Element).closest<QvLanguageSelect>('qv-language-select[data-field="language"]');
    if (!select || !this.viewModel.cfg) return;
    this.viewModel.applyPatch({ whisper_language: select.value }).catch((err) => console.error("set_config failed", err));
  }
}
