// The add-a-model dialog: look a model up on the hub, pick a converted copy, a file or the
// on-device conversion, or choose a .bin file. The journey model holds every step.

import type { HubFile, HubRepo } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { languageName, translate, translatePlural } from "../../i18n/format";
import type { AddModelJourneyModel } from "../../models/add_model_journey_model";
import { preferredFile } from "../../models/speech_models";
import { button } from "./blocks";

const licenseText = (r: HubRepo) => (r.license ? r.license.toUpperCase() : translate("addModel.noLicense"));
const hint = (text: string, extra = "") => `<p class="qv-set-hint${extra}">${escapeHtml(text)}</p>`;
const pill = (key: string) => `<qv-status-pill label="${escapeAttr(translate(key))}"></qv-status-pill>`;

export function repoHeader(repo: HubRepo, convertedFrom: string | null = null): string {
  const base = convertedFrom
    ? translate("addModel.convertedFrom", { base: convertedFrom })
    : repo.base_model
      ? translate("addModel.fineTunedFrom", { base: repo.base_model })
      : "";
  return (
    `<div class="qv-hf-repo"><strong>${escapeHtml(repo.id)}</strong>` +
    `<qv-badge variant="neutral" label="${escapeAttr(repo.license ? translate("addModel.license", { license: repo.license.toUpperCase() }) : translate("addModel.noLicense"))}"></qv-badge>` +
    (repo.non_commercial ? `<qv-badge variant="danger" label="${escapeAttr(translate("addModel.nonCommercial"))}"></qv-badge>` : "") +
    (base ? hint(base) : "") +
    `</div>`
  );
}

export function languageHint(codes: readonly string[]): string {
  if (codes.length === 1) {
    const language = languageName(codes[0]!);
    return hint(translate("addModel.languageAuto", { language }));
  }
  if (codes.length > 1) return hint(translate("addModel.languageHint", { languages: codes.map(languageName).join(", ") }));
  return "";
}

const nonCommercialHint = (r: HubRepo | null | undefined) =>
  r && r.non_commercial && r.license ? hint(translate("addModel.nonCommercialHint", { license: r.license.toUpperCase() })) : "";

export class QvAddModelDialog extends ViewElement<AddModelJourneyModel> {
  static override viewModelKey = "AddModelDialogViewModel";
  private dialog: HTMLDialogElement | null = null;

  observe(): void {
    const j = this.viewModel;
    this.react(
      () => j.isOpen,
      (open) => {
        if (open) {
          const d = this.ensureDialog();
          if (!d.open) d.showModal();
        } else if (this.dialog?.open) this.dialog.close();
      },
    );
    this.reactTo(
      () => [j.isOpen, j.step, j.lookup, j.picked, j.file, j.converting, j.lookupOp.busy, j.lookupOp.error, j.addOp.busy, j.addOp.error] as const,
      () => {
        if (!this.dialog) return;
        this.dialog.innerHTML = this.content();
        const input = this.dialog.querySelector<HTMLInputElement>('input[data-field="hf-input"]');
        if (input && !input.disabled && j.isOpen) input.focus();
      },
    );
  }

  private ensureDialog(): HTMLDialogElement {
    if (this.dialog) return this.dialog;
    const d = document.createElement("dialog");
    d.className = "qv-add-model-dialog";
    d.setAttribute("aria-label", translate("addModel.title"));
    for (const type of ["click", "input", "change", "keydown"]) d.addEventListener(type, (e) => e.stopPropagation());
    d.addEventListener("click", (e) => this.onClick(e as MouseEvent));
    d.addEventListener("input", (e) => this.onInput(e));
    d.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.target as Element).closest('input[data-field="hf-input"]')) {
        e.preventDefault();
        void this.viewModel.submit();
      }
    });
    d.addEventListener("close", () => {
      if (this.viewModel.isOpen) this.viewModel.close();
    });
    this.dialog = d;
    this.append(d);
    d.innerHTML = this.content();
    return d;
  }

  private content(): string {
    const j = this.viewModel;
    const head =
      `<header class="qv-add-model-head"><span>${escapeHtml(translate("addModel.title"))}</span>` +
      `<qv-dialog-close label="${escapeAttr(translate("dialog.close"))}" data-act="cancel"></qv-dialog-close></header>`;
    const back = (disabled = false) => button("secondary", translate("addModel.back"), 'data-act="back"', { disabled });
    const addError = j.addOp.error ? hint(translate("addModel.addFailed", { error: j.addOp.error }), " qv-set-hint--danger") : "";
    let body = "";
    let foot = "";
    switch (j.step) {
      case "input": {
        const busy = j.busy;
        const error = j.lookupOp.error
          ? translate("addModel.lookupFailed", { error: j.lookupOp.error })
          : j.addOp.error
            ? translate("addModel.addFailed", { error: j.addOp.error })
            : "";
        body =
          hint(translate("addModel.intro")) +
          `<input class="qv-field" type="url" data-field="hf-input" value="${escapeAttr(j.draft)}" spellcheck="false"` +
          ` placeholder="${escapeAttr(translate("addModel.placeholder"))}" aria-label="${escapeAttr(translate("addModel.title"))}"${busy ? " disabled" : ""}>` +
          (error ? hint(error, " qv-set-hint--danger") : "") +
          `<div class="qv-hf-local"><span class="qv-set-hint">${escapeHtml(translate("addModel.localTitle"))}</span>` +
          button("secondary", translate("addModel.chooseFile"), 'data-act="import-file"', { small: true, disabled: busy }) +
          `</div>`;
        foot =
          button("secondary", translate("addModel.cancel"), 'data-act="cancel"', { disabled: busy }) +
          (j.lookupOp.busy
            ? pill("addModel.lookingUp")
            : button("primary", translate("addModel.lookUp"), 'data-act="look-up"', { disabled: busy || j.draft.trim() === "" }));
        break;
      }
      case "conversions": {
        const lookup = j.lookup!;
        if (lookup.kind !== "needs_conversion") break;
        const conversions = lookup.conversions;
        body =
          repoHeader(lookup.repo) +
          hint(translate(conversions.length > 0 ? "addModel.needsConversion" : "addModel.convertOnly")) +
          conversions
            .map((c) => {
              const smallest = Math.min(...c.files.map((f) => f.size_mb));
              const files = translatePlural("addModel.conversionFiles", c.files.length, { count: c.files.length, size: c.files.length ? smallest : 0 });
              const arch = preferredFile(c.files)?.architecture;
              const detail = [files, licenseText(c), ...(arch ? [arch] : [])].join(" · ");
              return (
                `<button type="button" class="qv-hf-choice" data-conversion="${escapeAttr(c.id)}"><strong>${escapeHtml(c.id)}</strong>` +
                `<span class="qv-set-hint">${escapeHtml(detail)}</span></button>`
              );
            })
            .join("") +
          (lookup.convert
            ? `<button type="button" class="qv-hf-choice" data-act="pick-convert"><strong>${escapeHtml(translate("addModel.convertChoice"))}</strong>` +
              `<span class="qv-set-hint">${escapeHtml(
                translate("addModel.convertChoiceHint", {
                  architecture: lookup.convert.architecture, quantization: lookup.convert.quantization,
                  download: lookup.convert.download_mb, size: lookup.convert.size_mb,
                }),
              )}</span></button>`
            : "") +
          (conversions.length > 0 && lookup.repo.non_commercial && lookup.repo.license
            ? hint(translate("addModel.originalNonCommercial", { license: lookup.repo.license.toUpperCase() }))
            : "");
        foot = back();
        break;
      }
      case "convert": {
        const lookup = j.lookup!;
        const plan = j.convertible!;
        body =
          repoHeader(lookup.repo) +
          `<div class="qv-hf-convert"><strong>${escapeHtml(translate("addModel.fileLabel", { architecture: plan.architecture, quantization: plan.quantization }))}</strong>` +
          hint(translate("addModel.convertExplain", { download: plan.download_mb, quantization: plan.quantization, size: plan.size_mb })) +
          `</div>` +
          nonCommercialHint(lookup.repo) +
          languageHint(lookup.repo.languages) +
          addError;
        foot =
          back(j.addOp.busy) +
          (j.addOp.busy
            ? pill("addModel.adding")
            : button("primary", translate("addModel.downloadAndConvert", { size: plan.download_mb }), 'data-act="add"'));
        break;
      }
      case "files": {
        const picked = j.picked!;
        const lookup = j.lookup;
        const viaConversion = lookup?.kind === "needs_conversion" ? lookup.repo.id : null;
        const preferred = preferredFile(picked.files);
        const adding = j.addOp.busy;
        const row = (f: HubFile) => {
          const chosen = f.path === j.file;
          return (
            `<label class="qv-model-row${chosen ? " is-selected" : ""}" data-file="${escapeAttr(f.path)}">` +
            `<qv-radio-dot${chosen ? " on" : ""}${adding ? " disabled" : ""}></qv-radio-dot>` +
            `<span class="qv-model-name"><strong>${escapeHtml(translate("addModel.fileLabel", { architecture: f.architecture, quantization: f.quantization }))}</strong>` +
            `<span class="qv-model-desc">${escapeHtml(f.path)}</span></span>` +
            `<span class="qv-model-actions">` +
            (picked.files.length > 1 && f === preferred ? `<qv-badge label="${escapeAttr(translate("addModel.recommended"))}"></qv-badge>` : "") +
            `<span class="qv-set-hint">${escapeHtml(`${f.size_mb} MB`)}</span></span></label>`
          );
        };
        const nc = lookup?.repo.non_commercial && lookup.repo.license ? lookup.repo : picked.non_commercial && picked.license ? picked : null;
        body =
          repoHeader(picked, viaConversion) +
          `<span class="qv-set-label">${escapeHtml(translate("addModel.version"))}</span>` +
          `<div class="qv-model-list qv-hf-files">${picked.files.map(row).join("")}</div>` +
          nonCommercialHint(nc) +
          languageHint(picked.languages) +
          addError;
        const chosen = j.chosenFile;
        foot =
          back(adding) +
          (adding
            ? pill("addModel.adding")
            : button("primary", translate("addModel.download", { size: chosen?.size_mb ?? 0 }), 'data-act="add"', { disabled: !chosen }));
        break;
      }
      case "unsupported": {
        const lookup = j.lookup!;
        if (lookup.kind !== "unsupported") break;
        body =
          repoHeader(lookup.repo) +
          hint(lookup.reason === "not_whisper" ? translate("addModel.notWhisper", { id: lookup.repo.id }) : translate("addModel.noConversion")) +
          addError;
        foot =
          back() +
          (lookup.reason === "no_conversion"
            ? button("secondary", translate("addModel.chooseFile"), 'data-act="import-file"', { disabled: j.addOp.busy })
            : "");
        break;
      }
    }
    return `${head}<div class="qv-dialog-body qv-add-model-body">${body}</div><footer>${foot}</footer>`;
  }

  private onInput(e: Event): void {
    const input = (e.target as Element).closest<HTMLInputElement>('input[data-field="hf-input"]');
    if (!input) return;
    const j = this.viewModel;
    j.draft = input.value;
    this.dialog?.querySelector("qv-button:has([data-act='look-up'])")?.toggleAttribute("disabled", j.busy || j.draft.trim() === "");
  }

  private onClick(e: MouseEvent): void {
    const j = this.viewModel;
    const t = e.target as Element;
    if (t === this.dialog) {
      j.close();
      return;
    }
    const conversion = t.closest("[data-conversion]")?.getAttribute("data-conversion");
    if (conversion) {
      j.pickConversion(conversion);
      return;
    }
    const file = t.closest("[data-file]")?.getAttribute("data-file");
    if (file !== undefined && file !== null) {
      e.preventDefault();
      if (!j.addOp.busy) j.chooseFile(file);
      return;
    }
    switch (t.closest("[data-act]")?.getAttribute("data-act")) {
      case "cancel":
        j.close();
        break;
      case "look-up":
        void j.submit();
        break;
      case "back":
        j.back();
        break;
      case "add":
        void j.add();
        break;
      case "pick-convert":
        j.pickConvert();
        break;
      case "import-file":
        void j.importFile();
        break;
    }
  }
}
