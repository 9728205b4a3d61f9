// qv-span-panel: the right-hand pane in which one saved span is worked on: its title, copy and
// export of its transcript, deleting it, and the agent sessions about it. qv-panel-hero is the
// empty state of its body; qv-plan-dock shows the viewed session's plan.

import { copyText } from "../../backend/shell_helpers";
import type { AgentTemplate } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { RenderElement } from "../../elements/render_element";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import type { PlanEntry } from "../../models/agents_model";
import { confirmDialog } from "../../widgets/confirm_dialog";
import { exportFileName, exportJson, spanCopyText, spanMetaLine } from "./span_text";
import type { PanelHeroViewModel, SpanPanelViewModel } from "./span_panel_view_models";

export class QvPlanDock extends RenderElement {
  static override observed: readonly string[] = [];
  private list: PlanEntry[] = [];

  set entries(entries: PlanEntry[]) {
    this.list = [...entries];
    this.invalidate();
  }
  get entries(): PlanEntry[] {
    return [...this.list];
  }

  render(): string {
    if (this.list.length === 0) return "";
    const rows = this.list.map((e) => {
      const state = e.status === "completed" ? "is-done" : e.status === "in_progress" ? "is-active" : "is-pending";
      return `<li class="qv-plan-row ${state}"><span class="qv-plan-dot"></span><span class="qv-plan-text">${escapeHtml(e.content)}</span></li>`;
    });
    return `<ul class="qv-plan-dock">${rows.join("")}</ul>`;
  }
}

export class QvPanelHero extends ViewElement<PanelHeroViewModel> {
  static override viewModelKey = "PanelHeroViewModel";

  constructor() {
    super();
    this.addEventListener("click", (e) => {
      if (!this.hasViewModel) return;
      const el = (e.target as Element).closest<HTMLElement>("[data-act]");
      const vm = this.viewModel;
      if (el?.dataset.act === "start-template") {
        const template = vm.templates.find((t) => t.id === el.dataset.templateId);
        if (template) void vm.startTemplate(template);
      } else if (el?.dataset.act === "edit-templates") {
        vm.editTemplates();
      }
    });
  }

  observe(): void {
    this.auto(() => {
      const vm = this.viewModel;
      this.innerHTML = vm.hasAgents ? this.withAgents(vm.templates) : this.noAgents();
    });
  }

  private noAgents(): string {
    return (
      '<div class="qv-hero"><div class="qv-hero-glyph is-muted" aria-hidden="true">✳</div>' +
      `<div class="qv-hero-title">${escapeHtml(translate("panelHero.noAgentTitle"))}</div>` +
      `<div class="qv-hero-sub">${escapeHtml(translate("panelHero.noAgentSubtitle"))}</div></div>`
    );
  }

  private withAgents(templates: AgentTemplate[]): string {
    const suggestions = templates
      .map(
        (t) =>
          `<button type="button" class="qv-hero-suggestion" data-act="start-template" data-template-id="${escapeAttr(t.id)}">` +
          `<span class="qv-hero-suggestion-name">${escapeHtml(t.name)}</span>` +
          (t.description ? `<span class="qv-hero-suggestion-desc">${escapeHtml(t.description)}</span>` : "") +
          "</button>",
      )
      .join("");
    return (
      '<div class="qv-hero"><div class="qv-hero-glyph" aria-hidden="true">✳</div>' +
      `<div class="qv-hero-title">${escapeHtml(translate("panelHero.title"))}</div>` +
      `<div class="qv-hero-sub">${escapeHtml(translate("panelHero.subtitle"))}</div>` +
      `<div class="qv-hero-suggestions">${suggestions}</div>` +
      `<button type="button" class="qv-link-btn" data-act="edit-templates">${escapeHtml(translate("panelHero.editTemplates"))}</button></div>`
    );
  }
}

export class QvSpanPanel extends ViewElement<SpanPanelViewModel> {
  static override viewModelKey = "SpanPanelViewModel";

  editingSessionId: string | null = null;
  private editCancelled = false;
  private bodyShows: "stream" | "hero" | null = null;
  private footShows: "composer" | "ended" | null = null;

  constructor() {
    super();
    this.addEventListener("click", (e) => this.onClick(e));
    // Chromium gives a pointer press no click count; the mouse press carries it.
    this.addEventListener("mousedown", (e) => this.onPointerDown(e));
    this.addEventListener("keydown", (e) => this.onKeyDown(e));
    this.addEventListener("change", (e) => this.onChange(e));
    this.addEventListener("focusout", (e) => this.onFocusOut(e));
  }

  observe(): void {
    const vm = this.viewModel;
    this.react(() => vm.shownDetail, () => this.buildFrame());
    this.react(() => vm.plan, () => this.paintPlan(), false);
    this.auto(() => this.renderStrip());
    this.react(() => vm.hasSession, () => this.renderBody(), false);
    this.react(() => vm.sessionEnded, () => this.renderFoot(), false);
    this.on(vm.focusTitle, () => this.focusTitle());
    this.on(vm.focusPanel, () => this.querySelector<HTMLElement>(".qv-panel")?.focus());
  }

  private field<T extends Element = HTMLElement>(name: string): T | null {
    return this.querySelector<T>(`[data-field="${name}"]`);
  }

  private get titleInput(): HTMLInputElement | null {
    return this.field<HTMLInputElement>("title");
  }

  private buildFrame(): void {
    const detail = this.viewModel.shownDetail;
    this.bodyShows = null;
    this.footShows = null;
    this.editingSessionId = null;
    if (!detail) {
      this.innerHTML = "";
      return;
    }
    const close = escapeAttr(translate("spanPanel.close"));
    this.innerHTML =
      `<div class="qv-panel" tabindex="-1" role="region" aria-label="${escapeAttr(detail.span.title)}">` +
      `<div class="qv-panel-top"><button type="button" class="qv-panel-close" data-act="close" aria-label="${close}" title="${close}">` +
      `${iconSvg("panel-right")}</button></div>` +
      '<div class="qv-panel-title-row"><input type="text" class="qv-panel-title" data-field="title" spellcheck="false">' +
      `<qv-button variant="danger" size="small" label="${escapeAttr(translate("spanDetail.delete"))}" data-act="delete"></qv-button>` +
      `<qv-button variant="danger" size="small" label="${escapeAttr(translate("spanDetail.deleteWithTranscript"))}" data-act="delete-with-transcript"></qv-button></div>` +
      `<div class="qv-panel-meta" data-field="meta">${escapeHtml(spanMetaLine(detail))}</div>` +
      `<div class="qv-panel-actions"><span class="qv-panel-label">${escapeHtml(translate("spanPanel.transcriptLabel"))}</span>` +
      `<qv-button variant="ghost" size="small" label="${escapeAttr(translate("spanDetail.copy"))}" data-act="copy"></qv-button>` +
      `<qv-button variant="ghost" size="small" label="${escapeAttr(translate("spanPanel.export"))}" data-act="export"></qv-button></div>` +
      '<div class="qv-session-strip" data-field="sessions"></div>' +
      '<div class="qv-panel-body" data-field="body"></div>' +
      '<div class="qv-panel-foot"><qv-plan-dock data-field="plan"></qv-plan-dock><div class="qv-panel-composer" data-field="composer"></div></div>' +
      "</div>";
    this.showTitle(detail.span.title);
    this.paintPlan();
    this.renderStrip();
    this.renderBody();
    this.renderFoot();
  }

  private showTitle(title: string): void {
    const input = this.titleInput;
    if (!input) return;
    input.value = title;
    input.setAttribute("aria-label", title);
  }

  private paintPlan(): void {
    const dock = this.field<QvPlanDock>("plan");
    if (dock) dock.entries = this.viewModel.plan;
  }

  private renderStrip(): void {
    const vm = this.viewModel;
    const sessions = vm.sessions;
    const viewed = vm.viewSessionId;
    const strip = this.field("sessions");
    if (!strip) return;
    if (this.editingSessionId && strip.querySelector('[data-field="session-name"]')) return;
    let parts: string[];
    if (sessions.length === 0) {
      parts = [`<qv-chip label="${escapeAttr(translate("spanPanel.newSession"))}" active new data-act="new-session"></qv-chip>`];
    } else {
      const del = escapeAttr(translate("spanPanel.deleteSession"));
      parts = sessions
        .map((s) => {
          const name = escapeAttr(s.name || translate("spanPanel.sessionUnnamed"));
          const id = escapeAttr(s.id);
          if (s.id === this.editingSessionId) {
            return `<qv-chip-edit value="${escapeAttr(s.name)}" data-field="session-name" data-session-id="${id}" aria-label="${name}"></qv-chip-edit>`;
          }
          const running = s.status === "running" || s.status === "starting";
          return (
            `<qv-chip label="${name}"${s.id === viewed ? " active" : ""}${running ? " dot" : ""} data-act="open-session"` +
            ` data-session-id="${id}" action-icon="trash" action-label="${del}" action-data-act="delete-session" action-data-session-id="${id}"></qv-chip>`
          );
        });
      parts.push(`<qv-chip label="${escapeAttr(translate("spanPanel.newSessionAdd"))}" new data-act="new-session"></qv-chip>`);
    }
    this.drawChips(strip, parts);
    const edit = strip.querySelector<HTMLInputElement>('[data-field="session-name"]');
    if (edit) {
      edit.focus();
      edit.select();
    }
  }

  /**
   * Draws the strip's chips from their markup, keeping in place each chip whose markup is the one
   * it was drawn from: a session's state changes while the user presses another chip's button,
   * and a chip drawn anew between the press and its release would lose the click.
   */
  private drawChips(strip: HTMLElement, parts: string[]): void {
    const shown = [...strip.children];
    parts.forEach((part, i) => {
      const old = shown[i];
      if (old && this.chipMarkup.get(old) === part) return;
      const chip = strip.ownerDocument.createRange().createContextualFragment(part).firstElementChild!;
      this.chipMarkup.set(chip, part);
      if (old) old.replaceWith(chip);
      else strip.append(chip);
    });
    for (const extra of shown.slice(parts.length)) extra.remove();
  }

  /** The markup each chip on the strip was drawn from. */
  private readonly chipMarkup = new WeakMap<Element, string>();

  private renderBody(): void {
    const body = this.field("body");
    if (!body) return;
    const choice = this.viewModel.hasSession ? "stream" : "hero";
    if (choice === this.bodyShows) return;
    this.bodyShows = choice;
    body.innerHTML = choice === "stream" ? "<qv-agent-stream></qv-agent-stream>" : "<qv-panel-hero></qv-panel-hero>";
  }

  private renderFoot(): void {
    const foot = this.field("composer");
    if (!foot) return;
    const choice = this.viewModel.sessionEnded ? "ended" : "composer";
    if (choice === this.footShows) return;
    this.footShows = choice;
    foot.innerHTML =
      choice === "composer"
        ? "<qv-agent-composer></qv-agent-composer>"
        : `<div class="qv-panel-ended"><span>${escapeHtml(translate("spanPanel.ended"))}</span>` +
          `<qv-button variant="secondary" size="small" label="${escapeAttr(translate("spanPanel.newSession"))}" data-act="new-session"></qv-button></div>`;
  }

  private focusTitle(): void {
    const input = this.titleInput;
    if (!input) return;
    input.focus();
    input.select();
  }

  private sessionName(id: string): string {
    return this.viewModel.sessions.find((s) => s.id === id)?.name ?? "";
  }

  private async onClick(e: Event): Promise<void> {
    if (!this.hasViewModel) return;
    const el = (e.target as Element).closest<HTMLElement>("[data-act]");
    const vm = this.viewModel;
    const detail = vm.shownDetail;
    if (!el || !detail) return;
    const title = detail.span.title;
    switch (el.dataset.act) {
      case "close":
        vm.close();
        return;
      case "delete":
        if (await confirmDialog({ message: translate("spanDetail.deleteConfirm", { title }) })) {
          await vm.deleteSpan().catch((err) => console.error("delete_span failed", err));
        }
        return;
      case "delete-with-transcript":
        if (await confirmDialog({ message: translate("spanDetail.deleteWithTranscriptConfirm", { title }) })) {
          await vm.deleteSpanWithTranscript().catch((err) => console.error("delete with transcript failed", err));
        }
        return;
      case "copy":
        await copyText(spanCopyText(detail));
        return;
      case "export":
        this.download(exportFileName(title), exportJson(detail));
        return;
      case "new-session":
        vm.newSession();
        return;
      case "open-session":
        if (el.dataset.sessionId) vm.openSession(el.dataset.sessionId);
        return;
      case "delete-session": {
        const id = el.dataset.sessionId;
        if (!id) return;
        const name = this.sessionName(id) || translate("spanPanel.sessionUnnamed");
        if (await confirmDialog({ message: translate("spanPanel.deleteSessionConfirm", { name }) })) vm.deleteSession(id);
        return;
      }
    }
  }

  private download(name: string, json: string): void {
    const url = URL.createObjectURL(new Blob([json], { type: "application/json" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.hidden = true;
    this.append(a);
    a.click();
    a.remove();
    URL.revokeObjectURL(url);
  }

  private onPointerDown(e: MouseEvent): void {
    const chip = (e.target as Element).closest<HTMLElement>('.qv-session-strip [data-act="open-session"]');
    if (!chip || e.button !== 0 || e.detail !== 2) return;
    e.preventDefault();
    this.editingSessionId = chip.dataset.sessionId ?? null;
    this.editCancelled = false;
    this.renderStrip();
  }

  private onKeyDown(e: KeyboardEvent): void {
    const target = e.target as HTMLElement;
    // Menus and fields inside that take Escape for themselves stop it first.
    if (e.key === "Escape" && !e.defaultPrevented && !target.matches('[data-field="session-name"]')) {
      if (!this.hasViewModel || !this.viewModel.shownDetail) return;
      e.preventDefault();
      this.viewModel.closeToSpan();
      return;
    }
    if (target.matches('[data-field="title"]') && e.key === "Enter") {
      e.preventDefault();
      target.blur();
    } else if (target.matches('[data-field="session-name"]')) {
      if (e.key === "Enter") {
        e.preventDefault();
        target.blur();
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        this.editCancelled = true;
        target.blur();
      }
    }
  }

  private async onChange(e: Event): Promise<void> {
    const input = e.target as HTMLInputElement;
    if (!input.matches('[data-field="title"]') || !this.hasViewModel) return;
    const detail = this.viewModel.shownDetail;
    if (!detail) return;
    const title = input.value.trim();
    if (title === "") {
      this.showTitle(detail.span.title);
      return;
    }
    await this.viewModel.commitTitle(title, detail.span.notes ?? null);
    this.showTitle(this.viewModel.detail?.span.title ?? detail.span.title);
  }

  private onFocusOut(e: FocusEvent): void {
    const input = e.target as HTMLInputElement;
    if (!input.matches?.('[data-field="session-name"]')) return;
    const id = input.dataset.sessionId ?? this.editingSessionId;
    const cancelled = this.editCancelled;
    this.editingSessionId = null;
    this.editCancelled = false;
    if (id && !cancelled) {
      const name = input.value.trim();
      if (name !== "" && name !== this.sessionName(id)) this.viewModel.renameSession(id, name);
    }
    this.renderStrip();
  }
}
