// A test-only page that shows every shared widget so browser tests can drive each by keyboard
// and mouse, plus a probe that invokes a command and lists the events that arrive.

import { configure } from "mobx";
import "../src/styles/components.css";
import { createBackend, type Backend } from "../src/backend/backend";
import { createBackendEvents, type BackendEvents } from "../src/backend/events";
import { shellTransport } from "../src/backend/providers";
import { releaseNoteLines } from "../src/backend/updates";
import { defineElements } from "../src/components/define";
import { escapeHtml } from "../src/core/markup";
import { ICON_NAMES } from "../src/elements/icons";
import { loadUiLanguage } from "../src/i18n/runtime";
import { errorText } from "../src/elements/operation_runner";
import { followColorScheme } from "../src/theme/follow";
import { confirmDialog } from "../src/widgets/confirm_dialog";
import type { QvLevelMeter, QvProgressBar, QvReleaseNotes } from "../src/widgets/display";
import { lineHtml, popoverHtml, popoverItemHtml, popoverLabelHtml, popoverSeparatorHtml } from "../src/widgets/popover_markup";
import type { QvSelect } from "../src/widgets/select";

declare global {
  interface Window {
    __quorvelPage?: { backend: Backend; events: BackendEvents };
  }
}

configure({ enforceActions: "observed" });
followColorScheme();

const FRUITS = ["Apple", "Apricot", "Banana", "Mango", "Melon", "Morello cherry", "Orange", "Peach"];

function sections(): string {
  const options = FRUITS.map((f, i) => `<option value="${f.toLowerCase()}"${i === 2 ? " disabled" : ""}>${f}</option>`).join("");
  return `
  <section id="controls"><h2>Basic controls</h2>
    ${ICON_NAMES.map((n) => `<qv-icon name="${n}" class="g-icon" data-icon="${n}"></qv-icon>`).join("")}
    <qv-button label="Primary" data-act="primary" title="A primary button"></qv-button>
    <qv-button label="Secondary" variant="secondary" size="small" icon="refresh" data-act="secondary"></qv-button>
    <qv-button label="Ghost" variant="ghost" size="big" trailing-icon="chevron-right" data-act="ghost"></qv-button>
    <qv-button label="Danger" variant="danger" data-act="danger"></qv-button>
    <qv-button label="Disabled" disabled data-act="disabled"></qv-button>
    <qv-dialog-close label="Close"></qv-dialog-close>
    <qv-toggle id="toggle" data-act="toggle" aria-label="Toggle"></qv-toggle>
    <qv-text-field id="text-field" value="a &quot;quoted&quot; value" placeholder="Type" aria-label="Note"></qv-text-field>
    <span id="hidden-cases"><qv-badge hidden label="Hidden badge"></qv-badge><qv-button label="Hide me"></qv-button></span>
  </section>
  <section id="chips"><h2>Chips</h2>
    <qv-check-box id="check" data-act="check" aria-label="Check"></qv-check-box>
    <qv-check-box checked disabled aria-label="Disabled check"></qv-check-box>
    <label id="check-label"><qv-check-box></qv-check-box> <span class="g-label-text">Push to origin</span></label>
    <div class="g-hint-row"><qv-line-hint label="End here"></qv-line-hint></div>
    <qv-line-hint label="Follow live" interactive data-act="follow"></qv-line-hint>
    <qv-time-chip label="10:42:07"></qv-time-chip><qv-time-chip label="Live" live></qv-time-chip>
    <qv-file-chip path="/home/user/notes/meeting.md" reveal-label="Show in file manager"></qv-file-chip>
    <qv-chip label="Active" active data-act="chip"></qv-chip>
    <qv-chip label="Locked" locked data-act="locked-chip"></qv-chip>
    <qv-chip label="New" new icon="queue" data-act="new-chip"></qv-chip>
    <qv-chip label="Claude" logo="claude" data-act="logo-chip"></qv-chip>
    <qv-chip label="Running" dot></qv-chip>
    <qv-chip label="Split" action-icon="trash" action-label="Remove" data-act="open" action-data-act="delete"></qv-chip>
    <qv-chip-edit value="ab" data-act="chip-edit" aria-label="Chip text"></qv-chip-edit>
    <qv-title-pill label="Weekly sync"></qv-title-pill>
    <qv-listening-wave></qv-listening-wave>
  </section>
  <section id="selects"><h2>Select</h2>
    <qv-select id="select" aria-label="Fruit">${options}</qv-select>
    <div id="bottom-select"><qv-select id="select-low" aria-label="Low fruit">${options}</qv-select></div>
    <div class="log" id="select-log"></div>
  </section>
  <section id="in-dialog"><h2>Select in a dialog</h2>
    <button id="open-dialog" data-act="open-dialog">Open dialog</button>
    <dialog id="dialog"><div class="qv-dialog-body"><qv-select id="select-dialog" aria-label="Dialog fruit">${options}</qv-select></div>
      <footer class="qv-dialog-footer"><qv-dialog-close label="Close dialog" class="g-close"></qv-dialog-close></footer></dialog>
  </section>
  <section id="display"><h2>Display</h2>
    <qv-radio-dot on></qv-radio-dot><qv-radio-dot disabled></qv-radio-dot>
    <qv-badge label="Accent"></qv-badge><qv-badge label="Success" variant="success" dot></qv-badge>
    <qv-badge label="Caution" variant="caution"></qv-badge><qv-badge label="Danger" variant="danger"></qv-badge>
    <qv-badge label="Neutral" variant="neutral"></qv-badge>
    <qv-status-pill label="Looking up…"></qv-status-pill>
    <qv-release-notes></qv-release-notes>
    <qv-progress-bar></qv-progress-bar><qv-progress-bar narrow></qv-progress-bar>
    <button id="progress-full" data-act="progress-full">Over full</button>
    <button id="progress-empty" data-act="progress-empty">Below empty</button>
    <qv-level-meter></qv-level-meter>
    <qv-locked-field label="Monitor of the default output" leading-icon="mic"></qv-locked-field>
  </section>
  <section id="long-texts"><h2>Long texts in a narrow column</h2>
    <div class="g-narrow" id="narrow">
      <qv-chip label="A chip whose label runs far past its column"></qv-chip>
      <qv-chip label="A split chip whose label runs past it" action-icon="trash" action-label="Remove"></qv-chip>
      <qv-chip-edit value="an editor that holds a very long value" aria-label="Chip text"></qv-chip-edit>
      <qv-title-pill label="Quarterly planning with the whole product group"></qv-title-pill>
      <qv-button label="A button whose label is far too long" variant="secondary"></qv-button>
      <qv-file-chip path="/home/user/notes/a-file-name-much-longer-than-its-chip-allows.md" reveal-label="Show in file manager"></qv-file-chip>
    </div>
  </section>
  <section id="confirm"><h2>Confirm dialog</h2>
    <button id="ask" data-act="ask">Delete something</button>
    <div class="log" id="confirm-log"></div>
  </section>
  <section id="popover-section"><h2>Popover</h2>
    <div class="qv-popover-anchor" id="popover-anchor"></div>
    <div id="line"></div>
  </section>
  <section id="probe"><h2>Backend probe</h2>
    <input id="probe-cmd" value="get_span" aria-label="Command">
    <input id="probe-args" value='{"id":"2025-01-01T000000.000"}' aria-label="Arguments">
    <button id="probe-run" data-act="probe">Invoke</button>
    <div class="log" id="probe-result"></div>
    <div class="log" id="probe-events"></div>
  </section>
  <div class="log" id="act-log"></div>`;
}

async function main(): Promise<void> {
  await loadUiLanguage("en", { systemTag: "en-US" });
  defineElements();
  const root = document.getElementById("gallery")!;
  root.innerHTML = sections();

  const log = (id: string, line: string) => {
    const el = document.getElementById(id)!;
    el.textContent = el.textContent ? `${el.textContent}\n${line}` : line;
  };
  document.addEventListener("click", (e) => {
    const act = (e.target as Element).closest("[data-act]")?.getAttribute("data-act");
    if (act) log("act-log", act);
  });

  for (const id of ["select", "select-low"]) {
    document.getElementById(id)!.addEventListener("change", (e) => {
      log("select-log", `${id}=${(e.target as QvSelect).value}`);
    });
  }

  const dialog = document.getElementById("dialog") as HTMLDialogElement;
  document.getElementById("open-dialog")!.addEventListener("click", () => dialog.showModal());
  dialog.addEventListener("click", (e) => {
    if ((e.target as Element).closest('[data-act="close"]')) dialog.close();
  });

  (document.querySelector("#display qv-release-notes") as QvReleaseNotes).items = releaseNoteLines(
    "What changed:\n- **Faster** start-up\n- Fixed `git push` over <ssh>\n",
  );
  // Pass-through elements hand their ids to their inner element, so find the hosts by tag.
  const progress = document.querySelector("#display qv-progress-bar") as QvProgressBar;
  progress.fraction = 0.4;
  (document.querySelector("#display qv-level-meter") as QvLevelMeter).level = 0.6;
  document.getElementById("progress-full")!.addEventListener("click", () => (progress.fraction = 1.7));
  document.getElementById("progress-empty")!.addEventListener("click", () => (progress.fraction = -0.2));

  document.getElementById("ask")!.addEventListener("click", async () => {
    const answer = await confirmDialog({ message: 'Delete "<b>plan</b>"?' });
    log("confirm-log", String(answer));
  });

  document.getElementById("popover-anchor")!.innerHTML = popoverHtml(
    popoverLabelHtml("Pause") +
      popoverItemHtml({ label: "For 15 minutes", iconName: "pause", attrs: { "data-act": "pause", "data-minutes": "" } }) +
      popoverItemHtml({ label: "Claude", glyph: "C", iconName: "clock", checked: true, attrs: { "data-act": "agent" } }) +
      popoverSeparatorHtml() +
      popoverItemHtml({ label: "Off", hint: "No <recording>", disabled: true }),
    "is-below",
  );
  document.getElementById("line")!.innerHTML = lineHtml({ t: "2025-03-01T09:30:15.250+01:00", text: "<i>not markup</i>", lang: "en" }, 3);

  const transport = shellTransport();
  const events = createBackendEvents(transport);
  // The page's own client objects, for tests that drive a backend through them.
  window.__quorvelPage = { backend: createBackend(transport), events };
  await events.onTranscriptLine((line) => log("probe-events", `transcript:line ${line.text}`));
  await events.onSpansChanged(() => log("probe-events", "spans:changed"));
  document.getElementById("probe-run")!.addEventListener("click", async () => {
    const cmd = (document.getElementById("probe-cmd") as HTMLInputElement).value;
    const args = JSON.parse((document.getElementById("probe-args") as HTMLInputElement).value || "{}");
    try {
      const result = await transport.invoke(cmd, args);
      document.getElementById("probe-result")!.textContent = `ok ${JSON.stringify(result)}`;
    } catch (e) {
      document.getElementById("probe-result")!.innerHTML = `rejected <span class="text">${escapeHtml(errorText(e))}</span>`;
    }
  });
  document.body.dataset.ready = "1";
}

void main();
