// The composition root: every key of the page's container, in registration order. Models and
// view models of the later views register here as they arrive.

import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { ConfigPatch, Model } from "../backend/types";
import { makeDocUsage, makeTrackUsage, type TrackUsage } from "../backend/usage";
import { suggestedLanguages } from "../i18n/languages";
import { preferredLanguages } from "../i18n/runtime";
import { ActiveSpanModel } from "../models/active_span_model";
import { AgentsModel } from "../models/agents_model";
import { CalendarModel } from "../models/calendar_model";
import { AddModelJourneyModel } from "../models/add_model_journey_model";
import { CaptureModel } from "../models/capture_model";
import { DayModel } from "../models/day_model";
import { GitModel } from "../models/git_model";
import { MeetingShortcutModel } from "../models/meeting_shortcut_model";
import { ModelCatalogModel } from "../models/model_catalog_model";
import { OnboardingModel } from "../models/onboarding_model";
import { SelectionModel, type SelectionSource } from "../models/selection_model";
import { SettingsModel } from "../models/settings_model";
import { ShortcutsModel } from "../models/shortcuts_model";
import { SpansModel } from "../models/spans_model";
import { StatusModel } from "../models/status_model";
import { TranscriptModel } from "../models/transcript_model";
import { UiModel } from "../models/ui_model";
import { UpdateModel, type UpdateOptions } from "../models/update_model";
import { currentLocale } from "../i18n/runtime";
import { AppViewModel } from "../components/shell/app_view_model";
import { AgentComposerViewModel } from "../components/agents/agent_composer";
import { AgentStreamViewModel } from "../components/agents/agent_stream";
import { MinimapViewModel } from "../components/minimap/minimap";
import { PanelHeroViewModel, SpanPanelViewModel } from "../components/span_panel/span_panel_view_models";
import { TranscriptPaneViewModel } from "../components/transcript/transcript_pane_view_model";
import {
  SettingsFlagsViewModel, SettingsGeneralViewModel, SettingsRecordingViewModel, SettingsTranscriptionViewModel,
  SettingsUpdateViewModel, SettingsViewModel, FirstRunViewModel, UpdateBannerViewModel, GitBannerViewModel,
  SettingsAgentsViewModel, SettingsTemplatesViewModel, SettingsMcpViewModel,
} from "../components/settings/view_models";
import { DocDialogModel } from "../doc/doc_dialog_model";
import { DocModelFactory } from "../doc/doc_model";
import { ServiceContainer } from "./container";
import { localStorageOrNull } from "./helpers";

export interface AppOptions {
  /** Offer the first-run flow when it is needed. */
  onboarding?: boolean;
  /** Run the midnight timer that moves "today". */
  dayWatch?: boolean;
  /** Look for updates on a timer. */
  updateChecks?: boolean;
}

export function createAppContainer(backend: Backend, events: BackendEvents, options: AppOptions = {}): ServiceContainer {
  const appOptions: Required<AppOptions> = { onboarding: true, dayWatch: true, updateChecks: true, ...options };
  return new ServiceContainer()
    .value("Backend", backend)
    .value("BackendEvents", events)
    .value("AppOptions", appOptions)
    .value("Storage", localStorageOrNull())
    .value("SuggestedLanguages", suggestedLanguages(preferredLanguages()))
    .factory("TrackUsage", (c) => makeTrackUsage(c.get<Backend>("Backend")))
    .factory("DocUsage", (c) => makeDocUsage(c.get<Backend>("Backend"), c.get<TrackUsage>("TrackUsage")))
    .factory("ApplyConfigPatch", (c) => (patch: ConfigPatch) => c.get<SettingsModel>("SettingsModel").applyPatch(patch))
    .factory("AddCustomModel", (c) => (model: Model) => {
      c.get<ModelCatalogModel>("ModelCatalogModel").addCustom(model).catch((e) => console.error("add model failed", e));
    })
    .factory("UpdateOptions", (c): UpdateOptions => ({
      language: () => currentLocale().split("-")[0]!,
      track: c.get<TrackUsage>("TrackUsage"),
      storeInstall: () => c.get<StatusModel>("StatusModel").storeInstall,
      hasFeed: () => c.get<StatusModel>("StatusModel").updateFeed,
      isDev: import.meta.env.DEV,
      autoCheck: appOptions.updateChecks,
    }))
    .factory("SelectionSource", (c): SelectionSource => ({
      // TranscriptModel is looked up on first access: it owns the SelectionModel that reads this.
      get lines() {
        return c.get<TranscriptModel>("TranscriptModel").lines;
      },
      get spanMap() {
        return c.get<TranscriptModel>("TranscriptModel").spanMap;
      },
    }))
    .register("UiModel", UiModel)
    .register("StatusModel", StatusModel, { start: true })
    .register("CaptureModel", CaptureModel, { start: true })
    .register("ModelCatalogModel", ModelCatalogModel, { start: true })
    .register("CalendarModel", CalendarModel, { start: true })
    .register("DocModelFactory", DocModelFactory)
    .register("DocDialogModel", DocDialogModel)
    .factory("DocDialogViewModel", (c) => c.get("DocDialogModel"))
    .register("AgentsModel", AgentsModel, { start: true })
    .register("GitModel", GitModel, { start: true })
    .register("SettingsModel", SettingsModel, { start: true })
    .register("UpdateModel", UpdateModel, { start: true })
    .register("ShortcutsModel", ShortcutsModel)
    .register("AddModelJourneyModel", AddModelJourneyModel)
    .register("MeetingShortcutModel", MeetingShortcutModel, { start: true })
    .register("TranscriptModel", TranscriptModel, { start: true })
    .register("DayModel", DayModel, { start: true })
    .register("SpansModel", SpansModel)
    .register("SelectionModel", SelectionModel)
    .register("ActiveSpanModel", ActiveSpanModel)
    .register("OnboardingModel", OnboardingModel)
    .register("AppViewModel", AppViewModel)
    .factory("CalendarRailViewModel", (c) => c.get("UiModel"))
    .register("TranscriptPaneViewModel", TranscriptPaneViewModel)
    .factory("TranscriptSelectionViewModel", (c) => c.get("SelectionModel"))
    .register("MinimapViewModel", MinimapViewModel)
    .register("SpanPanelViewModel", SpanPanelViewModel)
    .register("PanelHeroViewModel", PanelHeroViewModel)
    .register("AgentStreamViewModel", AgentStreamViewModel)
    .register("AgentComposerViewModel", AgentComposerViewModel)
    .factory("SettingsCalendarViewModel", (c) => c.get("CalendarModel"))
    .factory("SettingsStorageViewModel", (c) => c.get("SettingsModel"))
    .factory("SettingsShortcutViewModel", (c) => c.get("ShortcutsModel"))
    .factory("SettingsModelCatalogViewModel", (c) => c.get("ModelCatalogModel"))
    .factory("FirstRunModelsViewModel", (c) => c.get("ModelCatalogModel"))
    .factory("AddModelDialogViewModel", (c) => c.get("AddModelJourneyModel"))
    .register("SettingsUpdateViewModel", SettingsUpdateViewModel)
    .register("SettingsViewModel", SettingsViewModel)
    .register("SettingsGeneralViewModel", SettingsGeneralViewModel)
    .register("SettingsRecordingViewModel", SettingsRecordingViewModel)
    .register("SettingsTranscriptionViewModel", SettingsTranscriptionViewModel)
    .register("SettingsFlagsViewModel", SettingsFlagsViewModel)
    .register("SettingsAgentsViewModel", SettingsAgentsViewModel)
    .register("SettingsTemplatesViewModel", SettingsTemplatesViewModel)
    .register("SettingsMcpViewModel", SettingsMcpViewModel)
    .factory("FirstRunOnboardingViewModel", (c) => c.get("OnboardingModel"))
    .register("FirstRunViewModel", FirstRunViewModel)
    .register("UpdateBannerViewModel", UpdateBannerViewModel)
    .register("GitBannerViewModel", GitBannerViewModel);
}
