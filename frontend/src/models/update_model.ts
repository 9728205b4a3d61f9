// When to look for an update, what is on offer with its notes, the download and install, and the
// restart. Quiet checks reach the feed at most once a day across restarts; a check asked for in
// the settings always reaches it.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import { releaseNoteLines, type DownloadProgress, type LocalizedNotes, type UpdateInfo } from "../backend/updates";
import type { TrackUsage } from "../backend/usage";
import { changelogUrl, localStorageOrNull, siteUrl } from "../core/helpers";
import { OperationRunner } from "../elements/operation_runner";

export const FIRST_CHECK_DELAY = 15_000;
export const QUIET_CHECK_PERIOD = 21_600_000;
export const QUIET_CHECK_MIN_GAP = 86_400_000;
export const LAST_CHECK_KEY = "quorvel.update.lastCheck";
export const NOTES_KEY_PREFIX = "quorvel.update.notes.";

export type UpdatePhase = "idle" | "checking" | "upToDate" | "available" | "downloading" | "ready" | "error";

export interface UpdateOptions {
  /** The interface language's code. */
  language: () => string;
  track: TrackUsage;
  /** Whether a store or package manager updates this installation. */
  storeInstall: () => boolean;
  /** Whether this build has an update feed; without one nothing is checked. */
  hasFeed?: () => boolean;
  isDev?: boolean;
  autoCheck?: boolean;
  storage?: Storage | null;
}

const isSitePath = (v: unknown): v is string => typeof v === "string" && /^\/(?!\/)/.test(v);

export class UpdateModel {
  static inject = ["Backend", "UpdateOptions"] as const;

  phase: UpdatePhase = "idle";
  currentVersion = "";
  available: UpdateInfo | null = null;
  dismissed = false;
  installedNotes: LocalizedNotes | null = null;
  readonly checkOp = new OperationRunner();
  readonly installOp = new OperationRunner();
  onProgress: ((p: DownloadProgress) => void) | null = null;

  private readonly storage: Storage | null;
  private timers: ReturnType<typeof setTimeout>[] = [];

  constructor(
    private readonly backend: Backend,
    private readonly options: UpdateOptions,
  ) {
    this.storage = options.storage === undefined ? localStorageOrNull() : options.storage;
    makeObservable(this, {
      phase: observable,
      currentVersion: observable,
      available: observable.ref,
      dismissed: observable,
      installedNotes: observable.ref,
      offeredNotes: computed,
      offering: computed,
      availableNotes: computed,
      shownNotes: computed,
      historyUrl: computed,
      applyCheckResult: action,
      dismiss: action,
    });
  }

  get storeInstall(): boolean {
    return this.options.storeInstall();
  }

  get hasFeed(): boolean {
    return this.options.hasFeed?.() ?? true;
  }

  async start(): Promise<void> {
    const version = await this.backend.getAppVersion().catch(() => "");
    runInAction(() => {
      this.currentVersion = version;
      if (version) this.installedNotes = this.storedNotes(version);
    });
    if (this.options.autoCheck === false || this.options.isDev) return;
    this.timers.push(setTimeout(() => void this.checkQuietly(), FIRST_CHECK_DELAY));
    this.timers.push(setInterval(() => void this.checkQuietly(), QUIET_CHECK_PERIOD));
  }

  stop(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  private lastCheck(): number {
    try {
      const n = Number(this.storage?.getItem(LAST_CHECK_KEY) ?? "0");
      return Number.isFinite(n) ? n : 0;
    } catch {
      return 0;
    }
  }

  private markChecked(): void {
    try {
      this.storage?.setItem(LAST_CHECK_KEY, String(Date.now()));
    } catch {
      // An unwritable storage only means the next start checks again.
    }
  }

  async checkQuietly(): Promise<void> {
    if (this.options.isDev || this.storeInstall || !this.hasFeed) return;
    if (Date.now() - this.lastCheck() < QUIET_CHECK_MIN_GAP) return;
    this.markChecked();
    try {
      this.applyCheckResult(await this.backend.checkForUpdate());
    } catch {
      // A quiet check fails quietly; the next one comes a day later.
    }
  }

  async checkNow(): Promise<void> {
    if (this.storeInstall || !this.hasFeed) return;
    runInAction(() => (this.phase = "checking"));
    let checked = false;
    await this.checkOp.run("check for updates", async () => {
      const result = await this.backend.checkForUpdate();
      this.markChecked();
      this.applyCheckResult(result);
      checked = true;
    });
    if (!checked) runInAction(() => (this.phase = "error"));
  }

  applyCheckResult(result: UpdateInfo | null): void {
    if (!result) {
      this.phase = "upToDate";
      this.available = null;
      return;
    }
    if (result.version !== this.available?.version) this.dismissed = false;
    this.available = result;
    this.phase = "available";
    const notes = this.offeredNotes;
    if (notes) {
      try {
        this.storage?.setItem(NOTES_KEY_PREFIX + result.version, JSON.stringify(notes));
      } catch {
        // Notes that cannot be kept are only missing after the update.
      }
    }
    this.options.track({ name: "update_offered", version: result.version });
  }

  async downloadAndInstall(): Promise<void> {
    if (this.installOp.busy) return;
    if (this.available) this.options.track({ name: "update_started", version: this.available.version });
    runInAction(() => (this.phase = "downloading"));
    await this.installOp.run("download and install update", () =>
      this.backend.downloadAndInstallUpdate((p) => this.onProgress?.(p)),
    );
    runInAction(() => (this.phase = this.installOp.error !== null ? "available" : "ready"));
  }

  restart(): Promise<void> {
    return this.backend.relaunchApp();
  }

  dismiss(): void {
    this.dismissed = true;
  }

  storedNotes(version: string): LocalizedNotes | null {
    try {
      const raw = this.storage?.getItem(NOTES_KEY_PREFIX + version);
      if (!raw) return null;
      const v = JSON.parse(raw) as unknown;
      if (typeof v !== "object" || v === null || typeof (v as LocalizedNotes).notes !== "string") return null;
      const path = (v as LocalizedNotes).changelog_path;
      return { notes: (v as LocalizedNotes).notes, changelog_path: isSitePath(path) ? path : null };
    } catch {
      return null;
    }
  }

  get offeredNotes(): LocalizedNotes | null {
    const u = this.available;
    if (!u) return null;
    const local = u.notes_i18n[this.options.language()];
    if (local && local.notes !== "") return local;
    if (u.notes !== "") return { notes: u.notes, changelog_path: null };
    return null;
  }

  get offering(): boolean {
    return this.available !== null && (this.phase === "available" || this.phase === "downloading" || this.phase === "ready");
  }

  get availableNotes(): string[] {
    return releaseNoteLines(this.offeredNotes?.notes ?? "");
  }

  get shownNotes(): { version: string; items: string[] } | null {
    if (this.offering && this.availableNotes.length > 0) return { version: this.available!.version, items: this.availableNotes };
    const installed = releaseNoteLines(this.installedNotes?.notes ?? "");
    return installed.length > 0 ? { version: this.currentVersion, items: installed } : null;
  }

  get historyUrl(): string {
    const notes = this.offering && this.availableNotes.length > 0 ? this.offeredNotes : this.installedNotes;
    return notes?.changelog_path ? siteUrl(notes.changelog_path) : changelogUrl();
  }
}
