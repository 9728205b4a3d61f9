// The recording page: when to record, from which devices (with live level meters while the
// dialog is open), and the calendars, including the small dialog for calendar links.

import { levelToMeter } from "../../core/helpers";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import type { QvSelect } from "../../widgets/select";
import { button, fieldOf, groupContent, hintLine, itemRow, settingsField, settingsGroup } from "./blocks";
import type { SettingsRecordingViewModel } from "./view_models";

export const PROVIDER_LABEL_KEYS: Readonly<Record<string, string>> = {
  apple: "settings.calendar.provider.apple",
  google: "settings.calendar.provider.google",
  microsoft: "settings.calendar.provider.microsoft",
  ics: "settings.calendar.provider.ics",
};

/** The calendar-driven mode needs a connected calendar, unless it is already the mode. */
export const calendarModeUnavailable = (mode: string, connected: boolean | null) =>
  connected === false && mode !== "calendar_driven";


export class QvSettingsRecording extends ViewElement<SettingsRecordingViewModel> {
  static override viewModelKey = "SettingsRecordingViewModel";
  private wired = false;
  private icsUrlDraft = "";
  private icsDialog: HTMLDialogElement | null = null;
  private stopLevels: (() => void) | null = null;

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => this.onClick(e));
      this.addEventListener("change", (e) => this.onChange(e));
    }
    this.renderPage();
    this.on(this.viewModel.loaded, () => this.renderPage());
    const vm = this.viewModel;
    const cal = vm.calendar;
    this.reactTo(
      () => [vm.cfg?.capture_mode ?? "always_on", cal.connected] as const,
      () => this.renderModes(),
    );
    this.reactTo(
      () => [cal.accounts, cal.connecting, cal.connectOp.error, cal.sync.busy] as const,
      () => this.renderCalendars(),
    );
    this.reactTo(
      () => [cal.connecting, cal.connectOp.error] as const,
      () => this.renderIcsBody(true),
    );
  }

  override disconnectedCallback(): void {
    this.dialogClosed();
    super.disconnectedCallback();
  }

  dialogOpened(): void {
    this.stopLevels?.();
    this.stopLevels = null;
    let stopped = false;
    let stop: (() => unknown) | null = null;
    this.stopLevels = () => {
      stopped = true;
      if (stop) Promise.resolve().then(stop).catch(() => {});
    };
    this.viewModel
      .onAudioLevel((level) => {
        const width = `${levelToMeter(level) * 100}%`;
        for (const bar of this.querySelectorAll<HTMLElement>("qv-level-meter i")) bar.style.width = width;
      })
      .then((fn) => {
        if (stopped) Promise.resolve().then(fn).catch(() => {});
        else stop = fn;
      })
      .catch(() => {});
  }

  dialogClosed(): void {
    this.icsDialog?.close();
    this.stopLevels?.();
    this.stopLevels = null;
  }

  private renderPage(): void {
    this.icsDialog?.close();
    const vm = this.viewModel;
    const current = vm.cfg?.mic_device;
    const mic =
      `<qv-select class="qv-flex-1" data-field="mic" aria-label="${escapeAttr(translate("settings.audio.microphone"))}">` +
      vm.devices.map((d) => `<option value="${escapeAttr(d)}"${d === current ? " selected" : ""}>${escapeHtml(d)}</option>`).join("") +
      `</qv-select><qv-level-meter></qv-level-meter>`;
    const modeLabel = escapeAttr(translate("settings.recording.modeTitle"));
    this.innerHTML =
      `<section class="qv-settings-section" id="sec-recording">` +
      settingsGroup({
        title: translate("settings.recording.modeTitle"),
        body: `<div class="qv-mode-cards" role="radiogroup" aria-label="${modeLabel}" data-field="mode-cards"></div>`,
      }) +
      settingsGroup({
        title: translate("settings.recording.devicesTitle"),
        body:
          settingsField({ label: translate("settings.audio.microphone"), control: mic }) +
          settingsField({
            label: translate("settings.audio.systemAudio"),
            control:
              `<qv-locked-field class="qv-flex-1" label="${escapeAttr(translate("settings.audio.systemAudioValue"))}"></qv-locked-field>` +
              `<qv-level-meter></qv-level-meter>`,
          }),
      }) +
      `<div class="qv-set-group" id="sec-recording-cal" data-focus="calendars"></div></section>`;
    this.renderModes();
    this.renderCalendars();
  }

  private renderModes(): void {
    const host = this.querySelector('[data-field="mode-cards"]');
    if (!host) return;
    const vm = this.viewModel;
    const mode = vm.cfg?.capture_mode ?? "always_on";
    const calendarOff = calendarModeUnavailable(mode, vm.calendar.connected);
    const card = (value: string, title: string, desc: string, disabled: boolean) => {
      const selected = mode === value;
      return (
        `<button type="button" class="qv-mode-card${selected ? " is-selected" : ""}${disabled ? " is-disabled" : ""}" role="radio"` +
        ` aria-checked="${selected}" data-mode="${value}"${disabled ? " disabled" : ""}>` +
        `<qv-radio-dot${selected ? " on" : ""}${disabled ? " disabled" : ""}></qv-radio-dot>` +
        `<strong>${translate(title)}</strong><span class="qv-mode-card-desc">${translate(desc)}` +
        (disabled ? ` <span class="qv-mode-card-need">${translate("settings.recording.modeNeedsCalendar")}</span>` : "") +
        `</span></button>`
      );
    };
    host.innerHTML =
      card("always_on", "settings.recording.modeAlwaysOn", "settings.recording.modeAlwaysOnDesc", false) +
      card("calendar_driven", "settings.recording.modeCalendarDriven", "settings.recording.modeCalendarDrivenDesc", calendarOff);
  }

  private connectError(): string {
    const error = this.viewModel.calendar.connectOp.error;
    return error ? hintLine(translate("settings.calendar.connectFailed", { error }), true) : "";
  }

  private renderCalendars(): void {
    const host = this.querySelector("#sec-recording-cal");
    if (!host) return;
    const cal = this.viewModel.calendar;
    const syncing = cal.sync.busy;
    const rows = (cal.accounts ?? []).map((a) => {
      const name = translate(PROVIDER_LABEL_KEYS[a.provider] ?? a.provider);
      const detail = a.connected
        ? escapeHtml(translate("settings.calendar.connectedAs", { label: a.label || name })) +
          (a.truncated ? `<br>${escapeHtml(translate("settings.calendar.truncated"))}` : "")
        : a.unavailable
          ? escapeHtml(translate("settings.calendar.unavailableNoClient"))
          : translate("settings.calendar.notConnected");
      // An account the settings still name but that is not connected (its keyring entry is gone or
      // cannot be reached) can be removed as well as connected again.
      const remove =
        !a.connected && a.label !== null
          ? button("ghost", translate("settings.calendar.remove"), `data-cal-disconnect="${a.provider}"`, { small: true })
          : "";
      let action: string;
      if (!a.connected && a.unavailable) {
        action = remove;
      } else if (cal.connecting === a.provider) {
        action =
          `<qv-status-pill label="${escapeAttr(translate("settings.calendar.connecting"))}"></qv-status-pill>` +
          button("ghost", translate("settings.calendar.cancel"), "data-cal-cancel", { small: true });
      } else if (a.connected) {
        action = button("secondary", translate("settings.calendar.disconnect"), `data-cal-disconnect="${a.provider}"`, { small: true });
      } else if (a.provider === "ics") {
        action = remove + button("secondary", translate("settings.calendar.connect"), "data-cal-ics-open", { small: true });
      } else {
        action = remove + button("secondary", translate("settings.calendar.connect"), `data-cal-connect="${a.provider}"`, { small: true });
      }
      return itemRow(escapeHtml(name), detail, action);
    });
    host.innerHTML = groupContent({
      title: translate("settings.calendar.title"),
      action: button("ghost", translate(syncing ? "settings.calendar.syncing" : "settings.calendar.syncNow"), 'data-act="calendar-sync"', {
        small: true,
        disabled: syncing,
      }),
      intro: translate("settings.calendar.hint"),
      body: (rows.length > 0 ? `<div class="qv-set-list">${rows.join("")}</div>` : "") + this.connectError(),
    });
  }

  private openIcsDialog(): void {
    this.icsUrlDraft = "";
    const dialog = document.createElement("dialog");
    dialog.className = "qv-ics-dialog";
    dialog.setAttribute("aria-label", translate("settings.calendar.provider.ics"));
    dialog.addEventListener("close", () => {
      dialog.remove();
      if (this.icsDialog === dialog) this.icsDialog = null;
      // The focus goes back to the button that opened the dialog: WebKit does not focus a button
      // on a click, so the dialog's own return would send it to the body or the navigation.
      this.querySelector<HTMLElement>("[data-cal-ics-open]")?.focus();
    });
    dialog.addEventListener("click", (e) => {
      e.stopPropagation();
      const t = e.target as Element;
      if (t === dialog || t.closest("[data-cal-ics-cancel]")) dialog.close();
      else if (t.closest("[data-cal-connect-ics]")) void this.connectIcs();
    });
    dialog.addEventListener("input", (e) => {
      const input = (e.target as Element).closest<HTMLInputElement>("input[data-cal-ics-url]");
      if (!input) return;
      this.icsUrlDraft = input.value;
      dialog.querySelector("qv-button:has([data-cal-connect-ics])")?.toggleAttribute("disabled", this.icsUrlDraft.trim() === "");
    });
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.target as Element).closest("input[data-cal-ics-url]")) {
        e.preventDefault();
        void this.connectIcs();
      }
    });
    this.icsDialog = dialog;
    (this.closest("dialog") ?? this).append(dialog);
    this.renderIcsBody(false);
    dialog.showModal();
    dialog.querySelector<HTMLInputElement>("input[data-cal-ics-url]")?.focus();
  }

  private renderIcsBody(refocus: boolean): void {
    const dialog = this.icsDialog;
    if (!dialog) return;
    const busy = this.viewModel.calendar.connecting === "ics";
    const empty = this.icsUrlDraft.trim() === "";
    dialog.innerHTML =
      `<header>${escapeHtml(translate("settings.calendar.provider.ics"))}` +
      `<qv-dialog-close label="${escapeAttr(translate("dialog.close"))}" data-cal-ics-cancel></qv-dialog-close></header>` +
      `<div class="body qv-ics-body">` +
      `<qv-text-field type="url" data-cal-ics-url value="${escapeAttr(this.icsUrlDraft)}"${busy ? " disabled" : ""}` +
      ` placeholder="${escapeAttr(translate("settings.calendar.icsUrlPlaceholder"))}" aria-label="${escapeAttr(translate("settings.calendar.provider.ics"))}"></qv-text-field>` +
      this.connectError() +
      `<p class="qv-set-hint">${translate("settings.calendar.icsHint")}</p>` +
      `<p class="qv-ics-help-title">${translate("settings.calendar.icsHelpTitle")}</p>` +
      `<p class="qv-set-hint">${translate("settings.calendar.icsHelpOutlook")}</p>` +
      `<p class="qv-set-hint">${translate("settings.calendar.icsHelpGoogle")}</p>` +
      `<p class="qv-set-hint">${translate("settings.calendar.icsHelpNote")}</p></div>` +
      `<footer>` +
      button("ghost", translate("confirm.cancel"), "data-cal-ics-cancel", { disabled: busy }) +
      (busy
        ? `<qv-status-pill label="${escapeAttr(translate("settings.calendar.connecting"))}"></qv-status-pill>`
        : button("secondary", translate("settings.calendar.icsAdd"), 'class="qv-btn" data-cal-connect-ics', { disabled: empty })) +
      `</footer>`;
    if (refocus && !busy) dialog.querySelector<HTMLInputElement>("input[data-cal-ics-url]")?.focus();
  }

  private async connectIcs(): Promise<void> {
    const url = this.icsUrlDraft.trim();
    if (!url) return;
    const ok = await this.viewModel.calendar.connectIcs(url);
    if (ok) {
      this.icsUrlDraft = "";
      this.icsDialog?.close();
    }
  }

  private onClick(e: MouseEvent): void {
    const t = e.target as Element;
    const vm = this.viewModel;
    const cal = vm.calendar;
    const modeCard = t.closest<HTMLButtonElement>("[data-mode]");
    if (modeCard) {
      if (!modeCard.disabled && vm.cfg) {
        vm.applyPatch({ capture_mode: modeCard.getAttribute("data-mode") as "always_on" | "calendar_driven" }).catch(logFail);
      }
      return;
    }
    const el = (sel: string) => t.closest<HTMLElement>(sel);
    if (el('[data-act="calendar-sync"]')) void cal.syncNow();
    else if (el("[data-cal-connect]")) void cal.connect(el("[data-cal-connect]")!.getAttribute("data-cal-connect")!);
    else if (el("[data-cal-ics-open]")) this.openIcsDialog();
    else if (el("[data-cal-cancel]")) void cal.cancelConnect();
    else if (el("[data-cal-disconnect]")) void cal.disconnect(el("[data-cal-disconnect]")!.getAttribute("data-cal-disconnect")!);
  }

  private onChange(e: Event): void {
    const f = fieldOf(e);
    if (!f || f.field !== "mic" || !this.viewModel.cfg) return;
    this.viewModel.applyPatch({ mic_device: (f.el as unknown as QvSelect).value }).catch(logFail);
  }
}

const logFail = (e: unknown) => console.error("set_config failed", e);
