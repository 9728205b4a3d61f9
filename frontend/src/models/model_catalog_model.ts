// The speech models the backend offers, which of them are on disk, and the choice of one. The
// settings pages add downloads and speed tests on top.

import { action, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { ConfigPatch, Model, SpeedResult } from "../backend/types";

export const PARAKEET_LANGUAGES = [
  "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt", "ro",
  "sk", "sl", "es", "sv", "ru", "uk",
] as const;

export const isMultilingualWhisper = (m: Model) => m.engine === "whisper" && m.multilingual;
export const fixedLanguagesOf = (m: Model): readonly string[] => (m.engine === "parakeet" ? PARAKEET_LANGUAGES : []);
/** An English-only whisper model takes no language choice. */
export const offersLanguageChoice = (m: Model) => isMultilingualWhisper(m) || fixedLanguagesOf(m).length > 0;

export type ApplyConfigPatch = (patch: ConfigPatch) => Promise<void>;

export class ModelCatalogModel {
  static inject = ["Backend", "BackendEvents", "ApplyConfigPatch"] as const;

  models: Model[] = [];
  downloaded = new Set<string>();
  live: SpeedResult | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly applyPatch: ApplyConfigPatch,
  ) {
    makeObservable(this, { models: observable.ref, downloaded: observable.ref, live: observable.ref, setLive: action });
  }

  subscribe(): Promise<unknown> {
    return this.events.onTranscriptionSpeed((r) => this.setLive(r));
  }

  start(): void {
    this.load().catch(() => {});
  }

  setLive(result: SpeedResult | null): void {
    this.live = result;
  }

  async load(): Promise<void> {
    this.backend.transcriptionSpeed().then((r) => r && this.setLive(r), () => {});
    const models = await this.backend.listModels();
    const on = await Promise.all(models.map((m) => this.backend.modelDownloaded(m.name).catch(() => false)));
    runInAction(() => {
      this.models = models;
      this.downloaded = new Set(models.filter((_, i) => on[i]).map((m) => m.name));
    });
  }

  async select(name: string): Promise<void> {
    this.setLive(null);
    await this.applyPatch({ whisper_model: name });
  }
}
