// The view models of the settings pages: thin views of the models, registered in the container
// with the entry group so that the pages, loaded later, find them.

import { openExternalUrl } from "../../backend/shell_helpers";
import type { BackendEvents } from "../../backend/events";
import type { AgentEntry, AgentTemplate, ConfigPatch, GitLogEntry, SettingsSection } from "../../backend/types";
import type { AgentsModel } from "../../models/agents_model";
import type { DownloadProgress } from "../../backend/updates";
import type { GitModel } from "../../models/git_model";
import type { AddModelJourneyModel } from "../../models/add_model_journey_model";
import type { CalendarModel } from "../../models/calendar_model";
import type { ModelCatalogModel } from "../../models/model_catalog_model";
import type { OnboardingModel } from "../../models/onboarding_model";
import { FEATURE_FLAGS, type AgentForm, type SettingsModel, type TemplateForm } from "../../models/settings_model";
import type { ShortcutsModel } from "../../models/shortcuts_model";
import type { StatusModel } from "../../models/status_model";
import type { UpdateModel } from "../../models/update_model";
import { recordingConsentUrl } from "../../core/helpers";

export class SettingsViewModel {
  static inject = ["SettingsModel", "ShortcutsModel", "AddModelJourneyModel"] as const;

  constructor(
    private readonly settings: SettingsModel,
    private readonly shortcuts: ShortcutsModel,
    private readonly journey: AddModelJourneyModel,
  ) {}

  get section(): SettingsSection {
    return this.settings.section;
  }
  get focus(): string | null {
    return this.settings.focus;
  }
  get show() {
    return this.settings.show;
  }
  get loaded() {
    return this.settings.loaded;
  }
  get flagsUnlocked(): boolean {
    return this.settings.flagOn(FEATURE_FLAGS);
  }
  setSection(id: SettingsSection): void {
    this.settings.setSection(id);
  }
  navBlankClick(): void {
    this.settings.navBlankClick();
  }
  closed(): void {
    this.journey.close();
    this.shortcuts.cancel();
  }
}

export class SettingsUpdateViewModel {
  static inject = ["UpdateModel"] as const;
  constructor(private readonly update: UpdateModel) {}
  get currentVersion() {
    return this.update.currentVersion;
  }
  get storeInstall() {
    return this.update.storeInstall;
  }
  get hasFeed() {
    return this.update.hasFeed;
  }
  get phase() {
    return this.update.phase;
  }
  get availableVersion() {
    return this.update.available?.version ?? "";
  }
  get shownNotes() {
    return this.update.shownNotes;
  }
  get checking() {
    return this.update.checkOp.busy;
  }
  checkNow(): Promise<void> {
    return this.update.checkNow();
  }
  openHistory(): Promise<void> {
    return openExternalUrl(this.update.historyUrl);
  }
}

export class SettingsGeneralViewModel {
  static inject = ["SettingsModel", "StatusModel", "SettingsUpdateViewModel", "SettingsShortcutViewModel"] as const;
  constructor(
    private readonly settings: SettingsModel,
    private readonly status: StatusModel,
    readonly update: SettingsUpdateViewModel,
    readonly shortcut: ShortcutsModel,
  ) {}
  get loaded() {
    return this.settings.loaded;
  }
  get config() {
    return this.settings.cfg;
  }
  get loginBlocked(): string | null {
    return this.status.loginBlocked;
  }
  applyPatch(patch: ConfigPatch): Promise<void> {
    return this.settings.applyPatch(patch);
  }
  setUiLanguage(code: string): Promise<void> {
    return this.settings.setUiLanguage(code);
  }
}

export class SettingsRecordingViewModel {
  static inject = ["SettingsModel", "SettingsCalendarViewModel", "BackendEvents"] as const;
  constructor(
    private readonly settings: SettingsModel,
    readonly calendar: CalendarModel,
    private readonly events: BackendEvents,
  ) {}
  get loaded() {
    return this.settings.loaded;
  }
  get cfg() {
    return this.settings.cfg;
  }
  get devices() {
    return this.settings.devices;
  }
  applyPatch(patch: ConfigPatch): Promise<void> {
    return this.settings.applyPatch(patch);
  }
  onAudioLevel(handler: (level: number) => void): Promise<() => unknown> {
    return this.events.onAudioLevel((p) => handler(p.level));
  }
}

export class SettingsTranscriptionViewModel {
  static inject = ["SettingsModel", "SettingsModelCatalogViewModel", "AddModelJourneyModel", "BackendEvents"] as const;
  constructor(
    private readonly settings: SettingsModel,
    readonly models: ModelCatalogModel,
    readonly journey: AddModelJourneyModel,
    private readonly events: BackendEvents,
  ) {}
  get loaded() {
    return this.settings.loaded;
  }
  get cfg() {
    return this.settings.cfg;
  }
  onModelProgress(handler: (e: { name: string; downloaded: number; total: number | null }) => void) {
    return this.events.onModelProgress(handler);
  }
  openAddModel(): void {
    this.journey.open();
  }
  applyPatch(patch: ConfigPatch): Promise<void> {
    return this.settings.applyPatch(patch);
  }
}

export class SettingsFlagsViewModel {
  static inject = ["SettingsModel", "OnboardingModel"] as const;
  constructor(
    private readonly settings: SettingsModel,
    private readonly onboarding: OnboardingModel,
  ) {}
  get configLoaded(): boolean {
    return this.settings.cfg !== null;
  }
  flagOn(id: string): boolean {
    return this.settings.flagOn(id);
  }
  setFlag(id: string, on: boolean): Promise<void> {
    return this.settings.setFlag(id, on);
  }
  restartOnboarding(): Promise<void> {
    return this.onboarding.restart();
  }
}

export class FirstRunViewModel {
  static inject = ["FirstRunOnboardingViewModel", "FirstRunModelsViewModel", "BackendEvents"] as const;
  constructor(
    readonly onboarding: OnboardingModel,
    readonly models: ModelCatalogModel,
    private readonly events: BackendEvents,
  ) {}
  readonly onModelProgress = (handler: (e: { name: string; downloaded: number; total: number | null }) => void) =>
    this.events.onModelProgress(handler);
  /** The sound server asks its clients no permission, so there is no settings page to open. */
  async openSystemSettings(): Promise<void> {}
  openConsentHelp(): Promise<void> {
    return openExternalUrl(recordingConsentUrl());
  }
}

export class UpdateBannerViewModel {
  static inject = ["UpdateModel"] as const;
  constructor(private readonly update: UpdateModel) {}
  get stage(): "hidden" | "available" | "downloading" | "ready" {
    const phase = this.update.phase;
    if (this.update.dismissed) return "hidden";
    return phase === "available" || phase === "downloading" || phase === "ready" ? phase : "hidden";
  }
  get version(): string {
    return this.update.available?.version ?? "";
  }
  get notes(): string[] {
    return this.update.availableNotes;
  }
  get installFailed(): boolean {
    return this.update.installOp.error !== null;
  }
  install(): Promise<void> {
    return this.update.downloadAndInstall();
  }
  restart(): Promise<void> {
    return this.update.restart();
  }
  dismiss(): void {
    this.update.dismiss();
  }
  openHistory(): Promise<void> {
    return openExternalUrl(this.update.historyUrl);
  }
  /** The one progress listener; unsubscribing removes it only while it is still the one installed. */
  onProgress(listener: (p: DownloadProgress) => void): () => void {
    this.update.onProgress = listener;
    return () => {
      if (this.update.onProgress === listener) this.update.onProgress = null;
    };
  }
}

export class GitBannerViewModel {
  static inject = ["GitModel", "SettingsModel"] as const;
  constructor(
    private readonly git: GitModel,
    private readonly settings: SettingsModel,
  ) {}
  get problem(): GitLogEntry | null {
    return this.git.problem;
  }
  get repoRoot(): string {
    return this.git.info?.repo?.root ?? "";
  }
  openStorageSettings(): void {
    this.settings.openDialog("storage");
  }
  dismiss(): void {
    this.git.dismiss();
  }
}

export class SettingsAgentsViewModel {
  static inject = ["SettingsModel"] as const;
  constructor(private readonly settings: SettingsModel) {}
  get loaded() {
    return this.settings.loaded;
  }
  get cfg() {
    return this.settings.cfg;
  }
  get catalog() {
    return this.settings.catalog;
  }
  get catalogOp() {
    return this.settings.catalogOp;
  }
  get section(): SettingsSection {
    return this.settings.section;
  }
  loadCatalog(): Promise<void> {
    return this.settings.loadCatalog();
  }
  addAgent(form: AgentForm): Promise<void> {
    return this.settings.addAgent(form);
  }
  updateAgent(id: string, form: AgentForm): Promise<void> {
    return this.settings.updateAgent(id, form);
  }
  removeAgent(id: string): Promise<void> {
    return this.settings.removeAgent(id);
  }
  openGuide(url: string): void {
    void openExternalUrl(url);
  }
}

export class SettingsTemplatesViewModel {
  static inject = ["SettingsModel", "AgentsModel"] as const;
  constructor(
    private readonly settings: SettingsModel,
    private readonly agentsModel: AgentsModel,
  ) {}
  get loaded() {
    return this.settings.loaded;
  }
  get cfg() {
    return this.settings.cfg;
  }
  get section(): SettingsSection {
    return this.settings.section;
  }
  get templates(): AgentTemplate[] {
    return this.settings.cfg?.agent_templates ?? [];
  }
  get agents(): AgentEntry[] {
    return this.agentsModel.agents;
  }
  reloadAgents(): Promise<void> {
    return this.agentsModel.loadAgents();
  }
  pickDirectory(): Promise<string | null> {
    return this.agentsModel.pickDirectory();
  }
  addTemplate(form: TemplateForm): Promise<void> {
    return this.settings.addTemplate(form);
  }
  updateTemplate(id: string, form: TemplateForm): Promise<void> {
    return this.settings.updateTemplate(id, form);
  }
  removeTemplate(id: string): Promise<void> {
    return this.settings.removeTemplate(id);
  }
  setTemplateEnabled(id: string, on: boolean): Promise<void> {
    return this.settings.setTemplateEnabled(id, on);
  }
}

export class SettingsMcpViewModel {
  static inject = ["SettingsModel", "StatusModel"] as const;
  constructor(
    private readonly settings: SettingsModel,
    private readonly status: StatusModel,
  ) {}
  get loaded() {
    return this.settings.loaded;
  }
  get cfg() {
    return this.settings.cfg;
  }
  get mcpUrl(): string {
    return this.settings.mcpUrl;
  }
  get mcpCommand(): { command: string; args: string[] } {
    return this.status.mcpCommand;
  }
  applyPatch(patch: ConfigPatch): Promise<void> {
    return this.settings.applyPatch(patch);
  }
}
