// The page's one holder of the speech models: the list the backend offers, which are on disk, the
// one download and the one speed test under way, the speed-test results of this page's life and
// the live speed of the running transcriber.

import { action, makeObservable, observable, runInAction } from "mobx";
import type { Backend, ModelSource } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { ConfigPatch, Model, SpeedResult } from "../backend/types";
import { OperationRunner } from "../elements/operation_runner";
import type { BenchmarkClock, ModelSpeed } from "./speech_models";

export {
  fixedLanguagesOf, isMultilingualWhisper, offersLanguageChoice, PARAKEET_LANGUAGES,
} from "./speech_models";

export type ApplyConfigPatch = (patch: ConfigPatch) => Promise<void>;

export class ModelCatalogModel {
  static inject = ["Backend", "BackendEvents", "ApplyConfigPatch"] as const;

  models: Model[] = [];
  downloaded = new Set<string>();
  downloading: string | null = null;
  /** The last download that failed, with the backend's reason; cleared when another starts. */
  downloadFailed: { name: string; reason: string } | null = null;
  readonly downloadOp = new OperationRunner();
  benchmarks = new Map<string, SpeedResult>();
  benchmarking: string | null = null;
  benchmarkClock: BenchmarkClock | null = null;
  benchmarkFailed: string | null = null;
  readonly benchmarkOp = new OperationRunner();
  live: SpeedResult | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly applyPatch: ApplyConfigPatch,
  ) {
    makeObservable(this, {
      models: observable.ref,
      downloaded: observable.ref,
      downloading: observable,
      downloadFailed: observable.ref,
      benchmarks: observable.ref,
      benchmarking: observable,
      benchmarkClock: observable.ref,
      benchmarkFailed: observable,
      live: observable.ref,
      setLive: action,
      benchmarkStarted: action,
    });
  }

  subscribe(): Promise<unknown> {
    return Promise.all([
      this.events.onTranscriptionSpeed((r) => this.setLive(r)),
      this.events.onBenchmarkStarted((e) => this.benchmarkStarted(e)),
    ]);
  }

  start(): void {
    this.load().catch(() => {});
  }

  setLive(result: SpeedResult | null): void {
    this.live = result;
  }

  isDownloaded(name: string): boolean {
    return this.downloaded.has(name);
  }

  /** The figures a row of this model is drawn from. */
  speedOf(name: string, withLive = true): ModelSpeed {
    return {
      tested: this.benchmarks.get(name) ?? null,
      testing: this.benchmarking,
      failed: this.benchmarkFailed === name,
      live: withLive ? this.live : null,
      clock: this.benchmarking === name ? this.benchmarkClock : null,
    };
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

  async download(name: string, source: ModelSource = "settings"): Promise<void> {
    if (this.downloadOp.busy) return;
    runInAction(() => {
      this.downloading = name;
      this.downloadFailed = null;
    });
    let installed = false;
    await this.downloadOp.run("model download", async () => {
      await this.backend.downloadModel(name, source);
      installed = true;
      runInAction(() => (this.downloaded = new Set([...this.downloaded, name])));
      await this.select(name);
    });
    runInAction(() => {
      this.downloading = null;
      // A download that went through but could not be selected is no failed download.
      if (!installed) this.downloadFailed = { name, reason: this.downloadOp.error ?? "" };
    });
  }

  async select(name: string): Promise<void> {
    this.setLive(null);
    await this.applyPatch({ whisper_model: name });
  }

  async benchmark(name: string): Promise<void> {
    if (this.benchmarkOp.busy) return;
    runInAction(() => {
      this.benchmarking = name;
      this.benchmarkFailed = null;
    });
    const result = await this.benchmarkOp.run("speed test", () => this.backend.benchmarkModel(name));
    runInAction(() => {
      if (result) this.benchmarks = new Map(this.benchmarks).set(name, result);
      else this.benchmarkFailed = name;
      this.benchmarking = null;
      this.benchmarkClock = null;
    });
  }

  benchmarkStarted(e: { name: string; cap_secs: number }): void {
    if (e.name === this.benchmarking) this.benchmarkClock = { startedAt: Date.now(), capSecs: e.cap_secs };
  }

  /** A model the backend has just added: listed, downloaded, and held to its one language. */
  async addCustom(model: Model): Promise<void> {
    runInAction(() => (this.models = [...this.models.filter((m) => m.name !== model.name), model]));
    await this.download(model.name, "settings");
    const languages = model.custom?.languages ?? [];
    if (this.downloaded.has(model.name) && languages.length === 1) {
      await this.applyPatch({ whisper_language: languages[0]! });
    }
  }

  async delete(name: string): Promise<void> {
    try {
      await this.backend.deleteModel(name);
    } catch (e) {
      console.error("delete failed", e);
      return;
    }
    runInAction(() => {
      const left = new Set(this.downloaded);
      left.delete(name);
      this.downloaded = left;
      this.models = this.models.filter((m) => m.name !== name || !m.custom);
    });
  }
}
