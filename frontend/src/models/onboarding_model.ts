// The first-run setup: welcome, the choice of a model (downloaded and speed-tested on the spot,
// with the languages of the user's meetings), the two capture permissions and the consent
// acknowledgement. Choices become settings only when a step's main button is pressed.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { Config, OnboardingBusy, OnboardingStep, PermissionReport } from "../backend/types";
import type { TrackUsage } from "../backend/usage";
import type { ApplyConfigPatch, ModelCatalogModel } from "./model_catalog_model";
import { isMultilingualWhisper, speedVerdict } from "./speech_models";

export const ONBOARDING_STEPS: readonly OnboardingStep[] = ["welcome", "model", "permissions", "consent"];
export const RECOMMENDED_MODEL = "large-v3-turbo";
/** The completion marker of an earlier version of the page; only read and removed. */
export const OLD_COMPLETED_KEY = "qv-first-run-completed";

export type ModelsShown = "suggested" | "all";

const VERDICT_NAMES = { fast: "keeps_up", tight: "tight", slow: "slow" } as const;

export class OnboardingModel {
  static inject = ["Backend", "ModelCatalogModel", "ApplyConfigPatch", "SuggestedLanguages", "Storage", "TrackUsage"] as const;

  active = false;
  step = 0;
  chosen = RECOMMENDED_MODEL;
  languages: string;
  readonly suggested: string;
  perms: PermissionReport | null = null;
  tooSlow: string | null = null;
  tested: string | null = null;
  /** The too-slow model the user chose to keep anyway, accepting that it lags. */
  acceptedSlow: string | null = null;

  constructor(
    private readonly backend: Backend,
    readonly models: ModelCatalogModel,
    private readonly applyPatch: ApplyConfigPatch,
    suggestedLanguages: string,
    private readonly storage: Storage | null,
    private readonly track: TrackUsage,
  ) {
    this.languages = suggestedLanguages;
    this.suggested = suggestedLanguages;
    makeObservable(this, {
      active: observable,
      step: observable,
      chosen: observable,
      languages: observable,
      perms: observable.ref,
      tooSlow: observable,
      tested: observable,
      acceptedSlow: observable,
      stepName: computed,
      takesLanguage: computed,
      canContinue: computed,
      hasLighterModel: computed,
      choose: action,
      setLanguages: action,
      next: action,
      back: action,
    });
  }

  get stepName(): OnboardingStep {
    return ONBOARDING_STEPS[this.step] ?? "welcome";
  }

  private hasOldMarker(): boolean {
    try {
      return this.storage?.getItem(OLD_COMPLETED_KEY) != null;
    } catch {
      return false;
    }
  }

  private dropOldMarker(): void {
    try {
      this.storage?.removeItem(OLD_COMPLETED_KEY);
    } catch {
      // Nothing to keep: the marker is only ever removed.
    }
  }

  async openIfNeeded(): Promise<void> {
    let cfg: Config;
    try {
      cfg = await this.backend.getConfig();
    } catch {
      return;
    }
    if (cfg.onboarding_done) return;
    if (this.hasOldMarker()) {
      try {
        await this.applyPatch({ onboarding_done: true });
        this.dropOldMarker();
      } catch {
        // The flow stays closed; the next start tries again.
      }
      return;
    }
    await this.open(false);
  }

  async restart(): Promise<void> {
    this.dropOldMarker();
    await this.applyPatch({ onboarding_done: false }).catch(() => {});
    await this.open(true);
  }

  async open(restart = false): Promise<void> {
    runInAction(() => {
      this.active = true;
      this.step = 0;
      this.tooSlow = null;
      this.tested = null;
      this.acceptedSlow = null;
    });
    this.track({ name: "onboarding_started", restart });
    this.viewed();
    const [, cfg] = await Promise.all([
      this.models.load().catch(() => {}),
      this.backend.getConfig().catch(() => null),
    ]);
    runInAction(() => {
      if (cfg && cfg.whisper_language !== "auto") this.languages = cfg.whisper_language;
      const list = this.models.models;
      // A model the settings name and that is in place already needs no download of another.
      const named = cfg?.whisper_model;
      if (named && this.models.isDownloaded(named) && list.some((m) => m.name === named)) this.chosen = named;
      else if (list.length > 0 && !list.some((m) => m.name === this.chosen)) this.chosen = list[0]!.name;
    });
  }

  viewed(): void {
    this.track({ name: "onboarding_step_viewed", step: this.stepName });
    this.busy("none");
  }

  busy(b: OnboardingBusy): void {
    this.backend.usageOnboardingState(this.stepName, b).catch(() => {});
  }

  choose(name: string): void {
    this.chosen = name;
  }

  setLanguages(text: string): void {
    this.languages = text;
  }

  next(): void {
    this.step = Math.min(this.step + 1, ONBOARDING_STEPS.length - 1);
    this.viewed();
  }

  back(): void {
    if (this.step === 0) return;
    this.track({ name: "onboarding_back_pressed", from: this.stepName });
    this.step -= 1;
    this.viewed();
  }

  get takesLanguage(): boolean {
    const m = this.models.models.find((x) => x.name === this.chosen);
    return !!m && isMultilingualWhisper(m);
  }

  isTooSlow(name: string): boolean {
    const r = this.models.benchmarks.get(name);
    return !!r && (r.timed_out || speedVerdict(r.real_time_factor) === "slow");
  }

  /** A listed model smaller than the chosen one, which the too-slow notice may send the user to. */
  get hasLighterModel(): boolean {
    const size = this.models.models.find((m) => m.name === this.chosen)?.size_mb;
    return size !== undefined && this.models.models.some((m) => m.size_mb < size);
  }

  get canContinue(): boolean {
    return (
      this.models.downloading === null &&
      this.models.benchmarking === null &&
      (!this.isTooSlow(this.chosen) || this.acceptedSlow === this.chosen)
    );
  }

  /** Keeps the chosen model although its test proved it too slow, and moves on as after a pass. */
  async useAnyway(shown: ModelsShown): Promise<void> {
    if (this.tested !== this.chosen || !this.isTooSlow(this.chosen)) return;
    runInAction(() => {
      this.acceptedSlow = this.chosen;
      this.tooSlow = null;
    });
    await this.continueFromModel(shown);
  }

  async continueFromModel(shown: ModelsShown): Promise<void> {
    if (!this.canContinue) return;
    const chosen = this.chosen;
    const models = this.models;
    this.track({
      name: "onboarding_model_continued",
      model: chosen,
      default_model: chosen === RECOMMENDED_MODEL,
      languages: this.takesLanguage ? this.languages : null,
      suggested_languages: this.languages === this.suggested,
      downloaded: models.isDownloaded(chosen),
      models_shown: shown,
      outcome: this.tested === chosen ? "next" : "test",
    });
    if (this.takesLanguage) await this.applyPatch({ whisper_language: this.languages }).catch(() => {});
    if (this.tested === chosen) {
      await this.recheckPermissions("enter");
      runInAction(() => (this.step = 2));
      this.viewed();
      return;
    }
    if (models.isDownloaded(chosen)) {
      await models.select(chosen).catch(() => {});
    } else {
      this.busy("downloading");
      await models.download(chosen, "onboarding");
      this.busy("none");
      if (!models.isDownloaded(chosen)) return;
    }
    this.busy("testing");
    await models.benchmark(chosen);
    this.busy("none");
    const result = models.benchmarks.get(chosen);
    const failed = models.benchmarkFailed === chosen || !result;
    this.track({
      name: "onboarding_speed_tested",
      model: chosen,
      speed: failed || result.timed_out ? null : result.real_time_factor,
      verdict: failed ? "failed" : result.timed_out ? "timed_out" : VERDICT_NAMES[speedVerdict(result.real_time_factor)],
    });
    runInAction(() => {
      this.tested = chosen;
      this.tooSlow = this.isTooSlow(chosen) ? chosen : null;
    });
  }

  async recheckPermissions(trigger: "enter" | "recheck" = "recheck"): Promise<void> {
    const perms = await this.backend.permissionsCheck().catch(() => null);
    runInAction(() => (this.perms = perms));
    this.track({
      name: "onboarding_permissions_checked",
      trigger,
      mic: perms?.mic ?? "unknown",
      system_audio: perms?.system_audio ?? "unknown",
    });
  }

  noteSettingsOpened(): void {
    this.track({ name: "onboarding_settings_opened", permission: "system_audio" });
  }

  noteConsentHelp(): void {
    this.track({ name: "onboarding_consent_help_opened" });
  }

  async finish(): Promise<void> {
    await this.applyPatch({ consent_ack: true, onboarding_done: true }).catch(() => {});
    this.track({ name: "onboarding_completed", model: this.chosen });
    runInAction(() => (this.active = false));
  }
}
