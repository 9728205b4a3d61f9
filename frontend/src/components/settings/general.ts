// The general page: version and updates, interface language, appearance, start at login, the
// global meeting shortcut and usage statistics. Every control writes one key at once.

import type { ConfigPatch } from "../../backend/types";
import { isMac } from "../../core/helpers";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { RenderElement } from "../../elements/render_element";
import { ViewElement } from "../../elements/view_element";
import { UI_LANGUAGE_AUTONYMS } from "../../i18n/autonyms";
import { languageAutonym, translate } from "../../i18n/format";
import { SUPPORTED_UI_LANGUAGES, SYSTEM_LANGUAGE } from "../../i18n/languages";
import { currentLocale, systemUiLanguage } from "../../i18n/runtime";
import { acceleratorFromEvent, acceleratorLabel, shortcutErrorKey } from "../../models/accelerator";
import type { QvReleaseNotes } from "../../widgets/display";
import type { QvSelect } from "../../widgets/select";
import { button, checkedOf, fieldContent, fieldOf, groupContent, settingsField, settingsGroup, switchField, toggle } from "./blocks";
import type { SettingsGeneralViewModel } from "./view_models";

export const APPEARANCE_OPTIONS = [
  ["system", "settings.general.appearanceSystem", "sun-moon"],
  ["light", "settings.general.appearanceLight", "sun"],
  ["dark", "settings.general.appearanceDark", "moon"],
] as const;



/** A row of buttons of which one is pressed; a bubbling "change" when the user picks another. */
export class QvSegmented extends RenderElement {
  static override observed: readonly string[] = [];
  private options: { value: string; label: string; icon: string }[] | null = null;
  private current = "";

  constructor() {
    super();
    this.addEventListener("click", (e) => {
      const item = (e.target as Element).closest<HTMLElement>(".qv-segmented-item");
      const value = item?.dataset.value;
      if (value === undefined || value === this.current) return;
      this.value = value;
      item!.parentElement!.dispatchEvent(new Event("change", { bubbles: true }));
    });
  }

  get value(): string {
    return this.current;
  }
  set value(v: string) {
    this.current = String(v ?? "");
    this.mark();
  }

  override connectedCallback(): void {
    if (this.options === null && this.hasAttribute("value")) this.current = this.getAttribute("value") ?? "";
    super.connectedCallback();
  }

  render(): string {
    if (this.options === null) {
      this.options = [...this.querySelectorAll("option")].map((o) => ({
        value: o.value,
        label: o.textContent ?? "",
        icon: o.getAttribute("data-icon") ?? "",
      }));
    }
    const label = this.getAttribute("aria-label");
    return (
      `<div class="qv-segmented" role="group"${label ? ` aria-label="${escapeAttr(label)}"` : ""}>` +
      this.options
        .map(
          (o) =>
            `<button type="button" class="qv-segmented-item" data-value="${escapeAttr(o.value)}" aria-pressed="false">` +
            (o.icon ? iconSvg(o.icon, "qv-segmented-ico") : "") +
            `<span>${escapeHtml(o.label)}</span></button>`,
        )
        .join("") +
      "</div>"
    );
  }

  override rendered(): void {
    this.mark();
  }

  private mark(): void {
    for (const b of this.querySelectorAll(".qv-segmented-item")) {
      b.setAttribute("aria-pressed", String(b.getAttribute("data-value") === this.current));
    }
  }
}

export function interfaceLanguageSelect(current: string): string {
  const collator = new Intl.Collator(currentLocale());
  const langs = SUPPORTED_UI_LANGUAGES.map((code) => ({ code, name: languageAutonym(code, UI_LANGUAGE_AUTONYMS) })).sort((a, b) =>
    collator.compare(a.name, b.name),
  );
  const system = translate("settings.general.languageSystem", { language: languageAutonym(systemUiLanguage(), UI_LANGUAGE_AUTONYMS) });
  const option = (value: string, label: string) =>
    `<option value="${escapeAttr(value)}"${value === current ? " selected" : ""}>${escapeHtml(label)}</option>`;
  return (
    `<qv-select class="qv-flex-1" data-field="ui-language" aria-label="${escapeAttr(translate("settings.general.language"))}">` +
    option(SYSTEM_LANGUAGE, system) +
    langs.map((l) => option(l.code, l.name)).join("") +
    "</qv-select>"
  );
}

export function appearanceControl(current: string): string {
  return (
    `<qv-segmented class="qv-flex-1" value="${escapeAttr(current)}" data-field="appearance"` +
    ` aria-label="${escapeAttr(translate("settings.general.appearance"))}">` +
    APPEARANCE_OPTIONS.map(([v, key, icon]) => `<option value="${v}" data-icon="${icon}">${escapeHtml(translate(key))}</option>`).join("") +
    "</qv-segmented>"
  );
}

export class QvSettingsGeneral extends ViewElement<SettingsGeneralViewModel> {
  static override viewModelKey = "SettingsGeneralViewModel";
  private wired = false;

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("change", (e) => this.onChange(e));
      this.addEventListener("click", (e) => this.onClick(e));
      this.addEventListener("keydown", (e) => this.onKey(e));
      this.addEventListener("focusin", (e) => {
        if ((e.target as Element).closest("[data-shortcut]")) this.viewModel.shortcut.startRecording();
      });
      this.addEventListener("focusout", (e) => {
        if ((e.target as Element).closest("[data-shortcut]")) this.viewModel.shortcut.cancel();
      });
    }
    this.renderPage();
    this.on(this.viewModel.loaded, () => this.renderPage());
    const vm = this.viewModel;
    this.reactTo(
      () => [vm.update.phase, vm.update.checking, vm.update.currentVersion, vm.update.shownNotes, vm.update.storeInstall, vm.update.hasFeed] as const,
      () => this.renderVersion(),
    );
    this.react(
      () => vm.loginBlocked,
      () => this.renderLoginHint(),
    );
    this.reactTo(
      () => [vm.shortcut.recording, vm.shortcut.problem, vm.shortcut.shortcut, vm.shortcut.isDefault] as const,
      () => this.renderShortcut(),
    );
    this.react(
      () => vm.config?.hide_dock_icon ?? false,
      (on) => {
        const input = this.querySelector<HTMLInputElement>('input[data-field="hide-dock-icon"]');
        if (input) input.checked = on;
      },
    );
  }

  private renderPage(): void {
    const cfg = this.viewModel.config;
    const app = [
      settingsField({
        label: translate("settings.general.language"),
        control: interfaceLanguageSelect(cfg?.ui_language ?? SYSTEM_LANGUAGE),
        hint: translate("settings.general.languageHint"),
      }),
      settingsField({
        label: translate("settings.general.appearance"),
        control: appearanceControl(cfg?.appearance ?? "system"),
      }),
      switchField(
        translate("settings.general.launchAtLogin"),
        toggle("autostart", cfg?.start_at_login ?? false, translate("settings.general.launchAtLogin")),
      ),
      '<p class="qv-set-hint" data-field="login-blocked" hidden></p>',
    ];
    if (isMac) {
      app.push(
        switchField(
          translate("settings.general.hideDockIcon"),
          toggle("hide-dock-icon", cfg?.hide_dock_icon ?? false, translate("settings.general.hideDockIcon")),
        ),
        `<p class="qv-set-hint">${translate("settings.general.hideDockIconHint")}</p>`,
      );
    }
    const shortcutField = settingsField({
      label: translate("settings.shortcuts.meeting"),
      control:
        `<qv-text-field class="qv-flex-1" data-shortcut readonly aria-label="${escapeAttr(translate("settings.shortcuts.meeting"))}"></qv-text-field>` +
        button("secondary", translate("settings.shortcuts.default"), 'class="qv-shortcut-btn" data-shortcut-default') +
        button("secondary", translate("settings.shortcuts.disable"), 'class="qv-shortcut-btn" data-shortcut-clear'),
      hint: '<span data-shortcut-hint></span>',
    });
    this.innerHTML =
      `<section class="qv-settings-section" id="sec-general">` +
      `<div class="qv-set-group" data-field="update-row"></div>` +
      settingsGroup({ title: translate("settings.general.appTitle"), body: app.join("") }) +
      settingsGroup({ title: translate("settings.shortcuts.title"), body: shortcutField }) +
      settingsGroup({
        title: translate("settings.general.usageTitle"),
        body:
          switchField(
            translate("settings.general.usageSharing"),
            toggle("usage-sharing", cfg?.usage_sharing ?? true, translate("settings.general.usageSharing")),
          ) + `<p class="qv-set-hint">${translate("settings.general.usageSharingHint")}</p>`,
      }) +
      "</section>";
    this.renderVersion();
    this.renderLoginHint();
    this.renderShortcut();
  }

  private renderVersion(): void {
    const row = this.querySelector<HTMLElement>('[data-field="update-row"]');
    if (!row) return;
    const u = this.viewModel.update;
    let control = `<span class="qv-set-value">${escapeHtml(u.currentVersion)}</span>`;
    let hint = "";
    let danger = false;
    if (u.storeInstall) {
      hint = translate("settings.general.storeUpdates");
    } else if (!u.hasFeed) {
      hint = translate("settings.general.noUpdateFeed");
    } else {
      control += button(
        "secondary",
        translate(u.checking ? "settings.general.checking" : "settings.general.checkUpdates"),
        'data-act="update-check"',
        { small: true, disabled: u.checking },
      );
      if (u.phase === "upToDate") hint = translate("settings.general.upToDate");
      else if (u.phase === "available" || u.phase === "downloading")
        hint = translate("settings.general.updateAvailable", { version: u.availableVersion });
      else if (u.phase === "ready") hint = translate("settings.general.updateReady");
      else if (u.phase === "error") {
        hint = translate("settings.general.checkFailed");
        danger = true;
      }
    }
    const field =
      `<div class="qv-set-field">${fieldContent({ label: "", control })}` +
      (hint ? `<p class="qv-set-hint${danger ? " qv-set-hint--danger" : ""}">${escapeHtml(hint)}</p>` : "") +
      "</div>";
    const notes = u.shownNotes;
    row.innerHTML = groupContent({
      title: translate("settings.general.version"),
      action: button("ghost", translate("settings.general.history"), 'data-act="update-history"', { small: true }),
      body:
        field.replace('<span class="qv-set-label"></span>', "") +
        (notes
          ? `<div class="qv-set-notes"><span class="qv-set-notes-title">${escapeHtml(translate("settings.general.notesTitle", { version: notes.version }))}</span>` +
            `<qv-release-notes></qv-release-notes></div>`
          : ""),
    });
    const list = row.querySelector<QvReleaseNotes>("qv-release-notes");
    if (list && notes) list.items = notes.items;
  }

  private renderLoginHint(): void {
    const hint = this.querySelector<HTMLElement>('[data-field="login-blocked"]');
    if (!hint) return;
    const blocked = this.viewModel.loginBlocked;
    hint.hidden = blocked === null;
    hint.textContent =
      blocked === "user"
        ? translate("settings.general.loginBlockedByUser")
        : blocked === "policy"
          ? translate("settings.general.loginBlockedByPolicy")
          : "";
  }

  private renderShortcut(): void {
    const s = this.viewModel.shortcut;
    const input = this.querySelector<HTMLInputElement>("input[data-shortcut]");
    if (input) {
      input.value = !s.recording && s.shortcut ? acceleratorLabel(s.shortcut, s.mac) : "";
      input.placeholder = translate(s.recording ? "settings.shortcuts.press" : "settings.shortcuts.disabled");
    }
    this.querySelector("qv-button:has([data-shortcut-clear])")?.toggleAttribute("disabled", !s.shortcut);
    this.querySelector("qv-button:has([data-shortcut-default])")?.toggleAttribute("disabled", s.isDefault);
    const hint = this.querySelector<HTMLElement>("[data-shortcut-hint]");
    if (hint) {
      hint.textContent = translate(s.problem ? shortcutErrorKey(s.problem, s.mac) : "settings.shortcuts.meetingHint");
      hint.classList.toggle("qv-set-hint--danger", !!s.problem);
    }
  }

  private onKey(e: KeyboardEvent): void {
    const input = (e.target as Element).closest<HTMLInputElement>("input[data-shortcut]");
    if (!input) return;
    const modifier = e.ctrlKey || e.altKey || e.metaKey;
    if (e.key === "Tab" && !modifier) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat) return;
    const s = this.viewModel.shortcut;
    if (!modifier && !e.shiftKey && e.key === "Escape") {
      input.blur();
      return;
    }
    if (!modifier && !e.shiftKey && (e.key === "Backspace" || e.key === "Delete")) {
      input.blur();
      s.clear();
      return;
    }
    const accelerator = acceleratorFromEvent(e);
    if (!accelerator) return;
    s.startRecording();
    s.record(accelerator);
    if (!s.recording && !s.error) input.blur();
  }

  private onClick(e: MouseEvent): void {
    const t = e.target as Element;
    const vm = this.viewModel;
    if (t.closest("[data-shortcut-clear]")) vm.shortcut.clear();
    else if (t.closest("[data-shortcut-default]")) vm.shortcut.useDefault();
    else if (t.closest('[data-act="update-check"]')) void vm.update.checkNow();
    else if (t.closest('[data-act="update-history"]')) void vm.update.openHistory().catch((err) => console.error("open history failed", err));
  }

  private onChange(e: Event): void {
    const f = fieldOf(e);
    const vm = this.viewModel;
    if (!f || !vm.config) return;
    switch (f.field) {
      case "ui-language":
        void vm.setUiLanguage((f.el as unknown as QvSelect).value).catch((err) => console.error("set_config failed", err));
        break;
      case "appearance": {
        const value = (f.el.closest("qv-segmented") as QvSegmented | null)?.value ?? "";
        if (value) this.write({ appearance: value as "system" | "light" | "dark" });
        break;
      }
      case "autostart":
        this.write({ start_at_login: checkedOf(f.el) });
        break;
      case "hide-dock-icon":
        this.write({ hide_dock_icon: checkedOf(f.el) });
        break;
      case "usage-sharing":
        this.write({ usage_sharing: checkedOf(f.el) });
        break;
    }
  }

  private write(patch: ConfigPatch): void {
    this.viewModel.applyPatch(patch).catch((err) => console.error("set_config failed", err));
  }
}
