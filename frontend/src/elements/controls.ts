// The five basic controls.

import { escapeAttr, escapeHtml } from "../core/markup";
import { iconSvg } from "./icons";
import { PassThroughElement } from "./render_element";

export class QvIcon extends PassThroughElement {
  static override observed = ["name"];
  render(): string {
    return iconSvg(this.attr("name"), this.passedClass(), this.passed());
  }
}

const VARIANTS: Record<string, string> = {
  "": "qv-btn",
  primary: "qv-btn",
  secondary: "qv-btn--secondary",
  ghost: "qv-btn--ghost",
  danger: "qv-btn--danger",
};
const SIZES: Record<string, string> = { small: "qv-btn--sm", regular: "", big: "qv-btn--lg" };

export class QvButton extends PassThroughElement {
  static override observed = [
    "label", "variant", "size", "icon", "icon-class", "trailing-icon", "trailing-icon-class", "disabled",
  ];
  render(): string {
    const cls = this.classes(this.passedClass(), VARIANTS[this.attr("variant")] ?? "", SIZES[this.attr("size")] ?? "");
    const type = this.passedNames().includes("type") ? "" : ' type="button"';
    const icon = this.attr("icon");
    const trailing = this.attr("trailing-icon");
    const lead = icon ? iconSvg(icon, this.hasAttribute("icon-class") ? this.attr("icon-class") : "qv-btn-ico") : "";
    const tail = trailing ? iconSvg(trailing, this.attr("trailing-icon-class")) : "";
    const label = this.attr("label");
    return (
      `<button class="${escapeAttr(cls)}"${type}${this.flag("disabled") ? " disabled" : ""}${this.passed()}>` +
      `${lead}${label ? `<span class="qv-btn-label">${escapeHtml(label)}</span>` : ""}${tail}</button>`
    );
  }
}

export class QvDialogClose extends PassThroughElement {
  static override observed = ["label"];
  render(): string {
    const ownAct = this.passedNames().some((n) => n !== "class");
    return (
      `<button type="button" class="${escapeAttr(this.classes("qv-dialog-x", this.passedClass()))}"` +
      `${ownAct ? "" : ' data-act="close"'}${this.passed()} aria-label="${escapeAttr(this.attr("label"))}">✕</button>`
    );
  }
}

export class QvToggle extends PassThroughElement {
  static override observed = ["checked"];
  render(): string {
    return (
      `<input type="checkbox" class="${escapeAttr(this.classes("qv-toggle-input", this.passedClass()))}"` +
      `${this.flag("checked") ? " checked" : ""}${this.passed()}>`
    );
  }
}

export class QvTextField extends PassThroughElement {
  static override observed = ["type", "value"];
  render(): string {
    return (
      `<input class="${escapeAttr(this.classes("qv-field", this.passedClass()))}" type="${escapeAttr(this.attr("type", "text"))}"` +
      ` value="${escapeAttr(this.attr("value"))}"${this.passed()}>`
    );
  }
}
