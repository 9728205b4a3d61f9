// The recording of a new global shortcut. While the field records, the backend's global shortcuts
// are suspended, so that pressing the current shortcut records it instead of starting a meeting.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import { isMac } from "../core/helpers";
import { acceleratorProblem, defaultAccelerator, type ShortcutError } from "./accelerator";
import type { SettingsModel } from "./settings_model";
import type { StatusModel } from "./status_model";

export class ShortcutsModel {
  static inject = ["Backend", "SettingsModel", "StatusModel"] as const;

  recording = false;
  error: ShortcutError | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly settings: SettingsModel,
    private readonly status: StatusModel | null = null,
    readonly mac: boolean = isMac,
  ) {
    makeObservable(this, {
      recording: observable,
      error: observable,
      problem: computed,
      shortcut: computed,
      isDefault: computed,
      startRecording: action,
      cancel: action,
      record: action,
      useDefault: action,
      clear: action,
    });
  }

  get shortcut(): string | null {
    return this.settings.cfg?.shortcut ?? null;
  }

  /** What the field says is wrong: its own error, else why the stored shortcut does nothing. */
  get problem(): ShortcutError | null {
    if (this.error || this.recording) return this.error;
    return this.status?.shortcutProblem ?? null;
  }

  get isDefault(): boolean {
    return this.shortcut === defaultAccelerator(this.mac);
  }

  startRecording(): void {
    if (this.recording) return;
    this.recording = true;
    this.error = null;
    this.suspend(true);
  }

  cancel(): void {
    if (!this.recording) return;
    this.recording = false;
    this.suspend(false);
  }

  record(accelerator: string): void {
    if (!this.recording) return;
    const problem = acceleratorProblem(accelerator);
    if (problem) {
      this.error = problem;
      return;
    }
    this.recording = false;
    void this.save(accelerator);
  }

  useDefault(): void {
    this.recording = false;
    void this.save(defaultAccelerator(this.mac));
  }

  clear(): void {
    this.recording = false;
    void this.save(null);
  }

  /** A successful set_shortcut registers the new one and so also ends a suspension. */
  async save(accelerator: string | null): Promise<void> {
    runInAction(() => (this.error = null));
    try {
      const cfg = await this.backend.setShortcut(accelerator);
      this.settings.setShortcut(cfg.shortcut);
    } catch (e) {
      console.error("set_shortcut failed", e);
      // Where the desktop has no global shortcuts, no combination is another program's.
      runInAction(() => (this.error = this.status?.shortcutProblem === "unavailable" ? "unavailable" : "taken"));
    }
  }

  suspend(on: boolean): void {
    this.backend.shortcutsSuspend(on).catch(() => {});
  }
}
