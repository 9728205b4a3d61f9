// Markup of popover menus and of a transcript line.

import { escapeAttr, escapeHtml } from "../core/markup";
import { iconSvg } from "../elements/icons";
import { formatTimeWithSeconds } from "../i18n/format";

export interface PopoverItem {
  label: string;
  hint?: string;
  iconName?: string;
  /** Ready SVG markup built by the page (agent logos). */
  iconSvg?: string;
  glyph?: string;
  checked?: boolean;
  disabled?: boolean;
  attrs?: Record<string, string | true>;
}

export function attrsHtml(attrs: Record<string, string | true> = {}): string {
  let out = "";
  for (const [name, value] of Object.entries(attrs)) {
    out += value === true ? ` ${name}` : ` ${name}="${escapeAttr(value)}"`;
  }
  return out;
}

export function popoverItemHtml(item: PopoverItem): string {
  const hasHint = item.hint !== undefined && item.hint !== null;
  const cls = ["qv-popover-item", item.checked ? "is-checked" : "", hasHint ? "has-hint" : ""].filter(Boolean).join(" ");
  let lead = "";
  if (item.iconName) lead = iconSvg(item.iconName, "qv-popover-item-ico");
  else if (item.iconSvg) lead = `<span class="qv-popover-item-logo">${item.iconSvg}</span>`;
  else if (item.glyph) lead = `<span class="qv-popover-item-glyph">${escapeHtml(item.glyph)}</span>`;
  const text = hasHint
    ? `<span class="qv-popover-item-text"><span class="qv-popover-item-label">${escapeHtml(item.label)}</span>` +
      `<span class="qv-popover-item-hint">${escapeHtml(item.hint)}</span></span>`
    : escapeHtml(item.label);
  const check = item.checked ? '<span class="qv-popover-check">✓</span>' : "";
  return (
    `<button type="button" class="${cls}"${item.disabled ? " disabled" : ""}${attrsHtml(item.attrs)}>` +
    `${lead}${text}${check}</button>`
  );
}

export function popoverLabelHtml(text: string): string {
  return `<div class="qv-popover-label">${escapeHtml(text)}</div>`;
}

export function popoverSeparatorHtml(): string {
  return '<div class="qv-popover-sep"></div>';
}

export function popoverHtml(content: string, classes = ""): string {
  return `<div class="${escapeAttr(classes ? `qv-popover ${classes}` : "qv-popover")}">${content}</div>`;
}

export interface LineLike {
  t: string;
  text: string;
  lang?: string | null;
}

export function lineHtml(line: LineLike, index?: number): string {
  const idx = index === undefined ? "" : ` data-idx="${escapeAttr(index)}"`;
  const lang = line.lang ? `<span class="qv-lang">${escapeHtml(line.lang)}</span>` : "";
  return (
    `<div class="qv-line"${idx}><span class="qv-time-chip">${escapeHtml(formatTimeWithSeconds(line.t))}</span>` +
    `<span class="qv-text">${escapeHtml(line.text)}</span>${lang}</div>`
  );
}
