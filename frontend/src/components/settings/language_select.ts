// The transcription language picker: "Auto-detect" or a set of languages, chosen with check
// boxes in a filterable menu. A model with a fixed list shows that list and allows no change.

import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { RenderElement } from "../../elements/render_element";
import { languageName, translate, translatePlural } from "../../i18n/format";
import {
  addLanguage, languageSummary, languagesForModel, namedLanguages, parseLanguages, removeLanguage,
} from "../../models/speech_models";
import { AnchoredPopover } from "../../widgets/anchored_popover";

let counter = 0;

export class QvLanguageSelect extends RenderElement {
  static override observed = ["value", "model", "fixed"];
  private current = "auto";
  private modelName = "";
  private fixedCodes: string[] = [];
  private anchored: AnchoredPopover | null = null;
  private readonly menuId = `qv-lang-${++counter}`;

  constructor() {
    super();
    this.addEventListener("click", (e) => {
      if ((e.target as Element).closest(".qv-select-trigger")) this.toggle();
    });
    this.addEventListener("change", (e) => this.onCheck(e));
    this.addEventListener("input", (e) => {
      if ((e.target as Element).closest(".qv-lang-filter")) this.filter();
    });
    this.addEventListener("keydown", (e) => this.onKey(e));
  }

  get value(): string {
    return this.current;
  }
  set value(v: string) {
    const next = v || "auto";
    if (next === this.current) return;
    this.current = next;
    this.relabel();
    this.syncChecks();
  }
  get model(): string {
    return this.modelName;
  }
  set model(v: string) {
    const next = v ?? "";
    if (next === this.modelName) return;
    this.modelName = next;
    if (this.anchored?.isOpen) this.buildOptions();
  }
  get fixed(): string {
    return this.fixedCodes.join(",");
  }
  set fixed(v: string) {
    this.fixedCodes = (v ?? "").split(",").filter((c) => c !== "");
    this.relabel();
    if (this.anchored?.isOpen) this.buildOptions();
  }

  override attributeChangedCallback(name: string, _old: string | null, value: string | null): void {
    if (name === "value") this.value = value ?? "auto";
    else if (name === "model") this.model = value ?? "";
    else if (name === "fixed") this.fixed = value ?? "";
  }

  disconnectedCallback(): void {
    this.anchored?.dispose();
  }

  private label(): string {
    return this.fixedCodes.length > 0
      ? translatePlural("lang.fixedSummary", this.fixedCodes.length, { count: this.fixedCodes.length })
      : languageSummary(this.current);
  }

  render(): string {
    const aria = this.getAttribute("aria-label");
    return (
      `<button type="button" class="qv-select qv-select-trigger" aria-haspopup="true" aria-expanded="false" aria-controls="${this.menuId}"` +
      `${aria ? ` aria-label="${escapeAttr(`${aria}: ${this.label()}`)}"` : ""}>` +
      `<span class="qv-select-label">${escapeHtml(this.label())}</span>${iconSvg("chevron-down", "qv-select-chevron")}</button>` +
      `<div class="qv-popover qv-select-menu qv-lang-menu" id="${this.menuId}" hidden>` +
      `<p class="qv-lang-note" hidden>${escapeHtml(translate("lang.fixedNote"))}</p>` +
      `<input class="qv-field qv-lang-filter" type="text" placeholder="${escapeAttr(translate("lang.filter"))}" aria-label="${escapeAttr(translate("lang.filter"))}">` +
      `<div class="qv-lang-options"></div></div>`
    );
  }

  override rendered(): void {
    this.anchored?.dispose();
    this.anchored = new AnchoredPopover(this, this.trigger()!, this.menu()!);
  }

  private trigger = () => this.querySelector<HTMLElement>(".qv-select-trigger");
  private menu = () => this.querySelector<HTMLElement>(".qv-lang-menu");
  private filterField = () => this.querySelector<HTMLInputElement>(".qv-lang-filter");
  private boxes = () => [...this.querySelectorAll<HTMLInputElement>(".qv-lang-option input")];
  private visibleBoxes = () => this.boxes().filter((b) => !(b.closest(".qv-lang-option") as HTMLElement).hidden);

  private relabel(): void {
    if (!this.isRendered) return;
    const label = this.querySelector(".qv-select-label");
    if (label) label.textContent = this.label();
    const aria = this.getAttribute("aria-label");
    if (aria) this.trigger()?.setAttribute("aria-label", `${aria}: ${this.label()}`);
  }

  private option(code: string, name: string, checked: boolean, disabled = false): string {
    return (
      `<label class="qv-popover-item qv-lang-option" data-name="${escapeAttr(name.toLowerCase())}">` +
      `<qv-check-box value="${escapeAttr(code)}"${checked ? " checked" : ""}${disabled ? " disabled" : ""}></qv-check-box>` +
      `<span class="qv-popover-item-label">${escapeHtml(name)}</span></label>`
    );
  }

  private buildOptions(): void {
    const list = this.querySelector(".qv-lang-options");
    const note = this.querySelector<HTMLElement>(".qv-lang-note");
    const filter = this.filterField();
    if (!list || !note || !filter) return;
    const sep = '<div class="qv-popover-sep" role="separator"></div>';
    if (this.fixedCodes.length > 0) {
      note.hidden = false;
      filter.hidden = true;
      list.innerHTML = namedLanguages(this.fixedCodes).map((l) => this.option(l.code, l.name, true, true)).join("");
      return;
    }
    note.hidden = true;
    filter.hidden = false;
    const chosen = parseLanguages(this.current);
    const all = languagesForModel(this.modelName);
    const nameOf = (code: string) => all.find((l) => l.code === code)?.name ?? (languageName(code) || code);
    list.innerHTML =
      this.option("auto", translate("lang.auto"), chosen.length === 0) +
      sep +
      chosen.map((c) => this.option(c, nameOf(c), true)).join("") +
      (chosen.length > 0 ? sep : "") +
      all.filter((l) => !chosen.includes(l.code)).map((l) => this.option(l.code, l.name, false)).join("");
  }

  private syncChecks(): void {
    const chosen = parseLanguages(this.current);
    for (const b of this.boxes()) {
      const code = b.value;
      b.checked = this.fixedCodes.length > 0 || (code === "auto" ? chosen.length === 0 : chosen.includes(code));
    }
  }

  private toggle(): void {
    if (this.anchored?.isOpen) this.anchored.close(true);
    else this.openMenu();
  }

  private openMenu(): void {
    this.ensureRendered();
    this.buildOptions();
    this.anchored?.open();
    const filter = this.filterField();
    if (filter && !filter.hidden) {
      filter.value = "";
      this.filter();
      filter.focus();
    }
  }

  private filter(): void {
    const text = (this.filterField()?.value ?? "").trim().toLowerCase();
    for (const o of this.querySelectorAll<HTMLElement>(".qv-lang-option")) {
      o.hidden = text !== "" && !(o.dataset.name ?? "").includes(text);
    }
    for (const s of this.querySelectorAll<HTMLElement>(".qv-popover-sep")) s.hidden = text !== "";
  }

  private onCheck(e: Event): void {
    const box = (e.target as Element).closest<HTMLInputElement>(".qv-lang-option input");
    if (!box) return;
    e.stopPropagation();
    if (this.fixedCodes.length > 0) return;
    const code = box.value;
    const old = this.current;
    const next = code === "auto" ? "auto" : box.checked ? addLanguage(old, code) : removeLanguage(old, code);
    const filter = this.filterField();
    let focusFilter = false;
    if (filter && filter.value !== "") {
      filter.value = "";
      this.filter();
      filter.focus();
      focusFilter = true;
    }
    if (next === old) {
      this.syncChecks();
      return;
    }
    this.current = next;
    this.relabel();
    this.buildOptions();
    if (!focusFilter) this.boxes().find((b) => b.value === code)?.focus();
    this.dispatchEvent(new Event("change", { bubbles: true }));
  }

  private onKey(e: KeyboardEvent): void {
    const open = this.anchored?.isOpen ?? false;
    const target = e.target as Element;
    if (!open) {
      if ((e.key === "ArrowDown" || e.key === "ArrowUp") && target.closest(".qv-select-trigger")) {
        e.preventDefault();
        this.openMenu();
      }
      return;
    }
    const boxes = this.visibleBoxes();
    const at = boxes.indexOf(target as HTMLInputElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = e.key === "ArrowDown" ? (at < 0 ? 0 : Math.min(boxes.length - 1, at + 1)) : Math.max(0, at - 1);
      boxes[next]?.focus();
      boxes[next]?.scrollIntoView({ block: "nearest" });
    } else if (e.key === "Enter") {
      const box = at >= 0 ? boxes[at] : boxes.length === 1 ? boxes[0] : undefined;
      if (box) {
        e.preventDefault();
        box.click();
      }
    }
  }
}
