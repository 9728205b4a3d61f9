// Small presentational elements shared across views: check boxes, hints, chips and pills.

import { escapeAttr, escapeHtml } from "../core/markup";
import { iconSvg } from "../elements/icons";
import { PassThroughElement } from "../elements/render_element";
import { logoSvg } from "./logos";

export class QvCheckBox extends PassThroughElement {
  static override observed = ["checked", "disabled"];

  constructor() {
    super();
    // The native input is hidden; a click on the box it draws acts on the input, unless a label
    // around the box forwards that click to the input already.
    this.addEventListener("click", (e) => {
      const target = e.target as Element;
      if (!target.classList?.contains("qv-check")) return;
      const input = this.querySelector<HTMLInputElement>(".qv-check-input");
      if (!input || target.closest("label")?.control === input) return;
      input.click();
    });
  }
  render(): string {
    return (
      `<input type="checkbox" class="${escapeAttr(this.classes("qv-check-input", this.passedClass()))}"` +
      `${this.flag("checked") ? " checked" : ""}${this.flag("disabled") ? " disabled" : ""}${this.passed()}>` +
      `<span class="qv-check" aria-hidden="true"></span>`
    );
  }
}

export class QvLineHint extends PassThroughElement {
  static override observed = ["label", "interactive"];
  render(): string {
    const label = escapeHtml(this.attr("label"));
    if (this.flag("interactive")) {
      const cls = this.classes("qv-line-hint", "qv-btn--ghost", "qv-btn--sm", this.passedClass());
      return `<button type="button" class="${escapeAttr(cls)}"${this.passed()}>${label}</button>`;
    }
    return `<span class="${escapeAttr(this.classes("qv-line-hint", this.passedClass()))}"${this.passed()}>${label}</span>`;
  }
}

export class QvTimeChip extends PassThroughElement {
  static override observed = ["label", "live"];
  render(): string {
    const cls = this.classes("qv-time-chip", this.flag("live") && "qv-time-chip--live", this.passedClass());
    return `<span class="${escapeAttr(cls)}"${this.passed()}>${escapeHtml(this.attr("label"))}</span>`;
  }
}

export class QvFileChip extends PassThroughElement {
  static override observed = ["path", "reveal-label"];
  render(): string {
    const path = this.attr("path");
    const name = path.slice(path.lastIndexOf("/") + 1) || path;
    const reveal = escapeAttr(this.attr("reveal-label"));
    const p = escapeAttr(path);
    return (
      `<span class="${escapeAttr(this.classes("qv-file-chip", this.passedClass()))}"${this.passed()}>` +
      `<button type="button" class="qv-file-chip-open" data-act="open-output" data-path="${p}" title="${p}">${escapeHtml(name)}</button>` +
      `<button type="button" class="qv-file-chip-reveal" data-act="reveal-output" data-path="${p}" title="${reveal}" aria-label="${reveal}">` +
      `${iconSvg("folder")}</button></span>`
    );
  }
}

export class QvChip extends PassThroughElement {
  static override observed = [
    "label", "icon", "logo", "glyph", "active", "locked", "new", "dot", "action-icon", "action-label",
  ];

  private mark(): string {
    if (this.flag("dot")) return '<span class="qv-chip-dot"></span>';
    if (this.attr("icon")) return iconSvg(this.attr("icon"), "qv-chip-ico");
    if (this.hasAttribute("logo")) {
      const logo = logoSvg(this.attr("logo"));
      return logo ? `<span class="qv-chip-logo">${logo}</span>` : "";
    }
    if (this.attr("glyph")) return `<span class="qv-chip-glyph">${escapeHtml(this.attr("glyph"))}</span>`;
    return "";
  }

  render(): string {
    const actionIcon = this.attr("action-icon");
    const cls = escapeAttr(this.classes(
      "qv-chip",
      this.flag("active") && "qv-chip--active",
      this.flag("locked") && "qv-chip--locked",
      this.flag("new") && "qv-chip--new",
      actionIcon !== "" && "qv-chip--split",
      this.passedClass(),
    ));
    const label = this.attr("label");
    // A chip never grows past its container: the label ends in an ellipsis, the whole of it in the tooltip.
    const body = `${this.mark()}<span class="qv-chip-label">${escapeHtml(label)}</span>`;
    const tip = label !== "" && !this.passedNames().includes("title") ? ` title="${escapeAttr(label)}"` : "";
    if (actionIcon === "") {
      return this.flag("locked")
        ? `<span class="${cls}"${this.passed()}${tip}>${body}</span>`
        : `<button type="button" class="${cls}"${this.passed()}${tip}>${body}</button>`;
    }
    const isAction = (n: string) => n.startsWith("action-data-");
    let actionAttrs = "";
    for (const name of this.passedNames().filter(isAction)) {
      actionAttrs += ` ${name.slice("action-".length)}="${escapeAttr(this.passedValue(name) ?? "")}"`;
    }
    const actionLabel = escapeAttr(this.attr("action-label"));
    return (
      `<span class="${cls}"><button type="button" class="qv-chip-main"${this.passed(isAction)}${tip}>${body}</button>` +
      `<button type="button" class="qv-chip-act"${actionAttrs} aria-label="${actionLabel}" title="${actionLabel}">` +
      `${iconSvg(actionIcon)}</button></span>`
    );
  }
}

export class QvChipEdit extends PassThroughElement {
  static override observed = ["value"];
  render(): string {
    const value = this.attr("value");
    return (
      `<input type="text" class="${escapeAttr(this.classes("qv-chip-input", this.passedClass()))}" value="${escapeAttr(value)}"` +
      ` size="${Math.max(value.length, 8)}" spellcheck="false"${this.passed()}>`
    );
  }
}

export class QvTitlePill extends PassThroughElement {
  static override observed = ["label"];
  render(): string {
    const label = this.attr("label");
    const tip = this.passedNames().includes("title") ? "" : ` title="${escapeAttr(label)}"`;
    return `<span class="${escapeAttr(this.classes("qv-title-pill", this.passedClass()))}"${this.passed()}${tip}>${escapeHtml(label)}</span>`;
  }
}

export class QvListeningWave extends PassThroughElement {
  static override observed: readonly string[] = [];
  render(): string {
    return (
      `<span class="${escapeAttr(this.classes("qv-listening-wave", this.passedClass()))}"${this.passed()}>` +
      "<i></i><i></i><i></i><i></i><i></i></span>"
    );
  }
}
