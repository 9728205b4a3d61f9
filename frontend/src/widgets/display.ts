// Display elements many views share.

import { escapeAttr, escapeHtml } from "../core/markup";
import { iconSvg } from "../elements/icons";
import { PassThroughElement } from "../elements/render_element";

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

export class QvRadioDot extends PassThroughElement {
  static override observed = ["on", "disabled"];
  render(): string {
    const cls = this.classes("qv-model-radio", this.flag("on") && "is-on", this.flag("disabled") && "is-disabled", this.passedClass());
    return `<span class="${escapeAttr(cls)}"${this.passed()}></span>`;
  }
}

const BADGE_VARIANTS = ["success", "caution", "danger", "neutral"];

export class QvBadge extends PassThroughElement {
  static override observed = ["label", "variant", "dot"];
  render(): string {
    const variant = this.attr("variant", "accent");
    const cls = this.classes("qv-badge", BADGE_VARIANTS.includes(variant) && `qv-badge--${variant}`, this.passedClass());
    const dot = this.flag("dot") ? '<span class="qv-badge-dot" aria-hidden="true"></span>' : "";
    return `<span class="${escapeAttr(cls)}"${this.passed()}>${dot}${escapeHtml(this.attr("label"))}</span>`;
  }
}

export class QvStatusPill extends PassThroughElement {
  static override observed = ["label"];
  render(): string {
    return `<span class="${escapeAttr(this.classes("qv-status-pill", this.passedClass()))}"${this.passed()}>${escapeHtml(this.attr("label"))}</span>`;
  }
}

export class QvReleaseNotes extends PassThroughElement {
  static override observed: readonly string[] = [];
  private list: string[] = [];

  /** Items are HTML fragments that releaseNoteLines already escaped. */
  set items(items: string[]) {
    this.list = [...items];
    this.invalidate();
  }
  get items(): string[] {
    return [...this.list];
  }

  render(): string {
    return (
      `<ul class="${escapeAttr(this.classes("qv-release-notes", this.passedClass()))}"${this.passed()}>` +
      this.list.map((item) => `<li>${item}</li>`).join("") +
      "</ul>"
    );
  }
}

/**
 * A bar whose fill is set often: the width changes in place, without a re-render. The width goes
 * through CSSOM, never a style attribute in markup, which the window's content policy refuses.
 */
abstract class FillBar extends PassThroughElement {
  protected value = 0;

  protected setFill(f: number): void {
    this.value = clamp01(f);
    this.ensureRendered();
    this.paint();
  }

  override rendered(): void {
    this.paint();
  }

  private paint(): void {
    const bar = this.querySelector<HTMLElement>("i");
    if (bar) bar.style.width = `${this.value * 100}%`;
  }

  protected bar(cls: string, extra = ""): string {
    return `<span class="${escapeAttr(cls)}"${extra}${this.passed()}><i></i></span>`;
  }
}

export class QvProgressBar extends FillBar {
  static override observed = ["narrow"];

  set fraction(f: number) {
    this.setFill(f);
  }

  render(): string {
    return this.bar(this.classes("qv-progress", this.flag("narrow") && "qv-progress--narrow", this.passedClass()));
  }
}

export class QvLevelMeter extends FillBar {
  static override observed: readonly string[] = [];

  set level(l: number) {
    this.setFill(l);
  }

  render(): string {
    return this.bar(this.classes("qv-meter", this.passedClass()), ' data-field="level"');
  }
}

export class QvLockedField extends PassThroughElement {
  static override observed = ["label", "leading-icon"];
  render(): string {
    const icon = this.attr("leading-icon");
    return (
      `<div class="${escapeAttr(this.classes("qv-field", "qv-field--locked", this.passedClass()))}"${this.passed()}>` +
      (icon ? iconSvg(icon, "qv-ico") : "") +
      `<span>${escapeHtml(this.attr("label"))}</span><span class="qv-flex-1"></span>` +
      `${iconSvg("lock", "qv-ico qv-ico--faint")}</div>`
    );
  }
}
