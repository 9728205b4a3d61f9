// The page's one copy of the settings and the settings dialog's place. Every settings write of
// the page goes through applyPatch. The dialog's pages and their loads build on this.

import { action, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { Config, ConfigPatch, SettingsSection } from "../backend/types";
import type { TrackUsage } from "../backend/usage";
import { Signal } from "../elements/signal";
import type { StatusModel } from "./status_model";

export class SettingsModel {
  static inject = ["Backend", "StatusModel", "TrackUsage"] as const;

  cfg: Config | null = null;
  section: SettingsSection = "general";
  focus: string | null = null;
  /** Fires each time the dialog is asked to open. */
  readonly show = new Signal<void>();
  readonly languageChanged = new Signal<void>();

  constructor(
    private readonly backend: Backend,
    private readonly status: StatusModel,
    private readonly track: TrackUsage,
  ) {
    makeObservable(this, { cfg: observable.ref, section: observable, focus: observable, setSection: action });
  }

  openDialog(section: SettingsSection = "general", focus: string | null = null): void {
    this.setSection(section, focus, true);
    this.show.emit();
    void this.open();
  }

  setSection(section: SettingsSection, focus: string | null = null, opened = false): void {
    this.section = section;
    this.focus = focus;
    this.track({ name: "settings_section_viewed", section, opened });
  }

  async open(): Promise<void> {
    try {
      const cfg = await this.backend.getConfig();
      runInAction(() => (this.cfg = cfg));
    } catch (e) {
      console.error("get_config failed", e);
    }
  }

  /** Lays the patch over the local copy at once, sends it, then reloads the status. No rollback. */
  async applyPatch(patch: ConfigPatch): Promise<void> {
    if (this.cfg) {
      const merged = { ...this.cfg, ...patch } as Config;
      runInAction(() => (this.cfg = merged));
    }
    await this.backend.setConfig(patch);
    void this.status.load();
  }
}
