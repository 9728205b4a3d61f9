// The properties of a file that starts with a frontmatter, above the document: shown as text, and
// in "edit" the simple ones changed in place, each change written at once as the smallest change
// of the frontmatter's YAML.

import { escapeAttr, escapeHtml } from "../core/markup";
import { translate } from "../i18n/format";
import { frontProperties, rewriteFrontmatter, type FrontProperty } from "../review/frontmatter";
import { diffTexts, type TextEdit } from "../review/serialize";
import type { DocWindow } from "./doc_window";

export class FrontPanel {
  constructor(private readonly win: DocWindow) {}

  private get el(): HTMLElement | null {
    return this.win.querySelector<HTMLElement>(".qv-doc-front");
  }

  get editable(): boolean {
    return this.win.mode === "edit";
  }

  property(p: FrontProperty): string {
    const pending = this.win.fields.get(p.key);
    const value = pending ?? p.value;
    const key = escapeAttr(p.key);
    const common = `data-field="doc-front" data-key="${key}" aria-label="${key}"`;
    let shown: string;
    if (!this.editable || p.kind === "other") {
      const text = typeof value === "boolean" ? translate(value ? "doc.front.yes" : "doc.front.no") : value === "" ? "–" : value;
      shown = `<span class="qv-doc-prop-text${p.kind === "other" ? " qv-doc-prop-raw" : ""}">${escapeHtml(text)}</span>`;
    } else if (p.kind === "boolean") {
      shown = `<qv-toggle ${common}${value === true ? " checked" : ""}></qv-toggle>`;
    } else {
      const type = p.kind === "number" ? "number" : "text";
      shown = `<qv-text-field type="${type}" value="${escapeAttr(String(value))}" ${common}></qv-text-field>`;
    }
    return `<dt class="qv-doc-prop-key">${escapeHtml(p.key)}</dt><dd class="qv-doc-prop-value">${shown}</dd>`;
  }

  render(): void {
    const el = this.el;
    if (!el) return;
    // A field being typed in is never replaced.
    if (el.contains(el.ownerDocument.activeElement)) return;
    const props = this.win.front ? frontProperties(this.win.front) : [];
    if (props.length === 0) {
      el.innerHTML = "";
      el.hidden = true;
      return;
    }
    el.hidden = false;
    el.innerHTML = `<dl class="qv-doc-props">${props.map((p) => this.property(p)).join("")}</dl>`;
  }

  change(e: Event): void {
    const control = e.target as HTMLInputElement;
    if (control.dataset?.["field"] !== "doc-front" || !this.win.front || !this.editable) return;
    const key = control.dataset["key"];
    if (!key) return;
    this.win.fields.set(key, control.type === "checkbox" ? control.checked : control.value);
    this.win.noted("field");
    void this.win.commitNow().catch(() => {});
  }

  /** The edit that writes the pending values into the frontmatter, or null. */
  frontEdit(): TextEdit | null {
    const front = this.win.front;
    if (!front || this.win.fields.size === 0) return null;
    const yaml = this.win.baseText.slice(front.yamlStart, front.yamlEnd);
    const next = rewriteFrontmatter(yaml, this.win.fields);
    if (next === yaml) return null;
    const d = diffTexts(yaml, next, "frontmatter");
    return { ...d, start: d.start + front.yamlStart, end: d.end + front.yamlStart };
  }
}
