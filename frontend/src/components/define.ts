// Registers every element of the components group once.

import { QvButton, QvDialogClose, QvIcon, QvTextField, QvToggle } from "../elements/controls";
import {
  QvCheckBox, QvChip, QvChipEdit, QvFileChip, QvLineHint, QvListeningWave, QvTimeChip, QvTitlePill,
} from "../widgets/chips";
import { QvConfirmDialog } from "../widgets/confirm_dialog";
import {
  QvBadge, QvLevelMeter, QvLockedField, QvProgressBar, QvRadioDot, QvReleaseNotes, QvStatusPill,
} from "../widgets/display";
import { QvSelect } from "../widgets/select";
import { DocDialog } from "../doc/doc_dialog";
import { QvApp } from "./app_element";
import { QvCalendar } from "./calendar/calendar";
import { QvMinimap } from "./minimap/minimap";
import { QvPanelHero, QvPlanDock, QvSpanPanel } from "./span_panel/span_panel";
import { QvTranscriptPane } from "./transcript/transcript_pane";

export const ELEMENTS: Readonly<Record<string, CustomElementConstructor>> = {
  "qv-icon": QvIcon,
  "qv-button": QvButton,
  "qv-dialog-close": QvDialogClose,
  "qv-toggle": QvToggle,
  "qv-text-field": QvTextField,
  "qv-check-box": QvCheckBox,
  "qv-line-hint": QvLineHint,
  "qv-time-chip": QvTimeChip,
  "qv-file-chip": QvFileChip,
  "qv-chip": QvChip,
  "qv-chip-edit": QvChipEdit,
  "qv-title-pill": QvTitlePill,
  "qv-listening-wave": QvListeningWave,
  "qv-select": QvSelect,
  "qv-radio-dot": QvRadioDot,
  "qv-badge": QvBadge,
  "qv-status-pill": QvStatusPill,
  "qv-release-notes": QvReleaseNotes,
  "qv-progress-bar": QvProgressBar,
  "qv-level-meter": QvLevelMeter,
  "qv-locked-field": QvLockedField,
  "qv-confirm-dialog": QvConfirmDialog,
  "qv-calendar": QvCalendar,
  "qv-transcript-pane": QvTranscriptPane,
  "qv-minimap": QvMinimap,
  "qv-plan-dock": QvPlanDock,
  "qv-panel-hero": QvPanelHero,
  "qv-span-panel": QvSpanPanel,
  "qv-doc-dialog": DocDialog,
  "qv-app": QvApp,
};

export function defineElements(registry: CustomElementRegistry = customElements): void {
  for (const [name, ctor] of Object.entries(ELEMENTS)) {
    if (!registry.get(name)) registry.define(name, ctor);
  }
}
