// The settings dialog's frame: one native modal dialog with the navigation column and the pages
// of the eight sections, created once at the first opening and switched by `hidden`.

import { untracked } from "mobx";
import type { SettingsSection } from "../../backend/types";
import { escapeAttr } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import type { SettingsViewModel } from "./view_models";

export const SETTINGS_SECTIONS: readonly { id: SettingsSection; element: string; nav: string }[] = [
  { id: "general", element: "qv-settings-general", nav: "settings.nav.general" },
  { id: "storage", element: "qv-settings-storage", nav: "settings.nav.storage" },
  { id: "recording", element: "qv-settings-recording", nav: "settings.nav.recording" },
  { id: "transcription", element: "qv-settings-transcription", nav: "settings.nav.transcription" },
  { id: "agents", element: "qv-settings-agents", nav: "settings.nav.agents" },
  { id: "templates", element: "qv-settings-templates", nav: "settings.nav.templates" },
  { id: "mcp", element: "qv-settings-mcp", nav: "settings.nav.mcp" },
  { id: "flags", element: "qv-settings-flags", nav: "settings.nav.flags" },
];


/** What a pane offers the frame; each is optional. */
interface Pane extends HTMLElement {
  dialogOpened?(): void;
  dialogClosed?(): void;
}

export class QvSettingsView extends ViewElement<SettingsViewModel> {
  static override viewModelKey = "SettingsViewModel";

  private dialog: HTMLDialogElement | null = null;
  private shellWritten = false;
  private connectedOnce = false;

  observe(): void {
    const vm = this.viewModel;
    const first = !this.connectedOnce;
    if (!this.dialog) {
      const dialog = document.createElement("dialog");
      dialog.className = "qv-settings-dialog";
      dialog.setAttribute("aria-label", translate("app.settings"));
      dialog.addEventListener("close", () => this.onClosed());
      dialog.addEventListener("click", (e) => this.onClick(e));
      this.dialog = dialog;
      this.append(dialog, document.createElement("qv-add-model-dialog"));
    }
    this.connectedOnce = true;
    this.on(vm.loaded, () => {
      if (!this.shellWritten) return;
      this.renderNav();
      // The pages re-render on the same signal; the scroll target is measured once they have.
      queueMicrotask(() => this.applySection());
    });
    this.on(vm.show, () => this.openModal());
    if (first && untracked(() => vm.show.count) > 0) this.openModal();
    this.reactTo(
      () => [vm.section, vm.focus] as const,
      () => this.applySection(),
    );
    this.react(
      () => vm.flagsUnlocked,
      (on) => this.flagsButton()?.toggleAttribute("hidden", !on),
    );
  }

  private pane(id: SettingsSection): Pane | null {
    return this.dialog?.querySelector<Pane>(`.qv-settings-pane[data-section="${id}"]`) ?? null;
  }

  private flagsButton(): HTMLElement | null {
    return this.dialog?.querySelector<HTMLElement>('[data-nav="flags"]') ?? null;
  }

  private openModal(): void {
    const dialog = this.dialog!;
    if (!this.shellWritten) {
      this.shellWritten = true;
      dialog.innerHTML =
        `<nav class="qv-settings-nav" aria-label="${escapeAttr(translate("app.settings"))}"></nav>` +
        `<div class="qv-settings-content">` +
        SETTINGS_SECTIONS.map((s) => `<${s.element} class="qv-settings-pane" data-section="${s.id}"></${s.element}>`).join("") +
        `</div><qv-dialog-close class="qv-settings-close" label="${escapeAttr(translate("dialog.close"))}"></qv-dialog-close>`;
      untracked(() => {
        this.renderNav();
        this.applySection();
      });
    }
    this.pane("recording")?.dialogOpened?.();
    this.pane("transcription")?.dialogOpened?.();
    if (!dialog.open) {
      dialog.showModal();
      // The dialog's own pick would be whatever control comes first; the shown section's entry
      // is where the keyboard starts.
      dialog.querySelector<HTMLElement>(".qv-nav-item.is-active")?.focus();
    }
  }

  private renderNav(): void {
    const nav = this.dialog?.querySelector(".qv-settings-nav");
    if (!nav) return;
    // The entries are written anew when the settings load: the focus stays on the same one.
    const focused = nav.contains(document.activeElement) ? document.activeElement?.getAttribute("data-nav") : null;
    nav.innerHTML = SETTINGS_SECTIONS.map(
      (s) =>
        `<button type="button" class="qv-nav-item" data-nav="${s.id}"${s.id === "flags" ? " hidden" : ""}>` +
        `${translate(s.nav)}</button>`,
    ).join("");
    untracked(() => this.flagsButton()?.toggleAttribute("hidden", !this.viewModel.flagsUnlocked));
    if (focused) nav.querySelector<HTMLElement>(`[data-nav="${CSS.escape(focused)}"]`)?.focus();
  }

  private applySection(): void {
    const dialog = this.dialog;
    if (!dialog || !this.shellWritten) return;
    const { section, focus } = this.viewModel;
    for (const b of dialog.querySelectorAll("[data-nav]")) {
      const active = b.getAttribute("data-nav") === section;
      b.classList.toggle("is-active", active);
      if (active) b.setAttribute("aria-current", "page");
      else b.removeAttribute("aria-current");
    }
    for (const p of dialog.querySelectorAll<HTMLElement>(".qv-settings-pane")) {
      p.hidden = p.getAttribute("data-section") !== section;
    }
    const content = dialog.querySelector<HTMLElement>(".qv-settings-content");
    if (!content) return;
    content.scrollTop = 0;
    if (!focus) return;
    const target = dialog.querySelector<HTMLElement>(`[data-focus="${CSS.escape(focus)}"]`);
    if (!target) return;
    const padTop = parseFloat(getComputedStyle(content).paddingTop) || 0;
    content.scrollTop = target.getBoundingClientRect().top - content.getBoundingClientRect().top - padTop;
  }

  private onClick(e: MouseEvent): void {
    const target = e.target as Element;
    if (target === this.dialog || target.closest('[data-act="close"]')) {
      this.dialog?.close();
      return;
    }
    const navButton = target.closest<HTMLElement>("[data-nav]");
    if (navButton) {
      this.viewModel.setSection(navButton.getAttribute("data-nav") as SettingsSection);
      return;
    }
    if (target.closest(".qv-settings-nav")) this.viewModel.navBlankClick();
  }

  private onClosed(): void {
    for (const id of ["recording", "agents", "templates"] as const) this.pane(id)?.dialogClosed?.();
    this.viewModel.closed();
    this.pane("transcription")?.dialogClosed?.();
  }
}
