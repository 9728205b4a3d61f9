// The markup blocks every settings page composes. They place what they are given as markup:
// callers escape every text that comes from outside the page and place catalogue texts as they are.

import { escapeAttr, escapeHtml } from "../../core/markup";

export interface GroupParts {
  title?: string;
  action?: string;
  intro?: string;
  body?: string;
  attrs?: string;
}

export function groupContent(p: GroupParts): string {
  const head = p.title ? `<div class="qv-set-group-head"><h3 class="qv-set-head">${p.title}</h3>${p.action ?? ""}</div>` : "";
  const intro = p.intro ? `<p class="qv-set-hint${p.title ? " qv-set-intro" : ""}">${p.intro}</p>` : "";
  return head + intro + (p.body ?? "");
}

export const settingsGroup = (p: GroupParts) => `<div class="qv-set-group"${p.attrs ?? ""}>${groupContent(p)}</div>`;

export interface FieldParts {
  label: string;
  action?: string;
  control: string;
  hint?: string;
  attrs?: string;
}

export function fieldContent(p: FieldParts): string {
  const label = `<span class="qv-set-label">${p.label}</span>`;
  return (
    (p.action ? `<div class="qv-set-label-row">${label}${p.action}</div>` : label) +
    `<div class="qv-set-control">${p.control}</div>` +
    (p.hint ? `<p class="qv-set-hint">${p.hint}</p>` : "")
  );
}

export const settingsField = (p: FieldParts) => `<div class="qv-set-field"${p.attrs ?? ""}>${fieldContent(p)}</div>`;

export const switchField = (label: string, control: string) =>
  `<div class="qv-set-field qv-set-field--switch"><span class="qv-set-label">${label}</span>${control}</div>`;

export const itemRow = (name: string, detail: string | null, action: string) =>
  `<div class="qv-set-item"><div class="qv-set-item-text"><span class="qv-set-item-name">${name}</span>` +
  (detail ? `<span class="qv-set-hint">${detail}</span>` : "") +
  `</div><div class="qv-set-item-action">${action}</div></div>`;

export const hintLine = (text: string, danger = false) =>
  `<p class="qv-set-hint${danger ? " qv-set-hint--danger" : ""}">${escapeHtml(text)}</p>`;

/** A row of a radio list: `attr` carries the value (for example `data-git-push`). */
export function radioRow(attr: string, value: string, selected: boolean, name: string, hint?: string): string {
  return (
    `<button type="button" class="qv-set-item qv-set-radio${selected ? " is-selected" : ""}" role="radio"` +
    ` aria-checked="${selected}" ${attr}="${escapeAttr(value)}"><qv-radio-dot${selected ? " on" : ""}></qv-radio-dot>` +
    `<span class="qv-set-item-text"><span class="qv-set-item-name">${escapeHtml(name)}</span>` +
    (hint ? `<span class="qv-set-hint">${escapeHtml(hint)}</span>` : "") +
    `</span></button>`
  );
}

export const radioList = (label: string, rows: string) =>
  `<div class="qv-set-list" role="radiogroup" aria-label="${escapeAttr(label)}">${rows}</div>`;

export const toggle = (field: string, on: boolean, label: string) =>
  `<qv-toggle data-field="${escapeAttr(field)}"${on ? " checked" : ""} aria-label="${escapeAttr(label)}"></qv-toggle>`;

export const button = (variant: string, label: string, attrs: string, opts: { small?: boolean; disabled?: boolean } = {}) =>
  `<qv-button variant="${variant}"${opts.small ? ' size="small"' : ""} label="${escapeAttr(label)}"${opts.disabled ? " disabled" : ""} ${attrs}></qv-button>`;

/** The input or select element a page's event came from, by its `data-field`. */
export function fieldOf(e: Event): { field: string; el: HTMLElement } | null {
  const el = (e.target as Element | null)?.closest?.("[data-field]") as HTMLElement | null;
  const field = el?.getAttribute("data-field");
  return el && field ? { field, el } : null;
}

export const checkedOf = (el: HTMLElement) => (el as HTMLInputElement).checked === true;
