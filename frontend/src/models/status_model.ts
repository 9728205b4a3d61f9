// The backend's status record, with the values the page shows while it is not known.

import { action, makeObservable, observable } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { AppStatus } from "../backend/types";
import { DEFAULT_MCP_COMMAND, DEFAULT_MCP_URL } from "../core/helpers";

export class StatusModel {
  static inject = ["Backend", "BackendEvents"] as const;

  status: AppStatus | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
  ) {
    makeObservable(this, { status: observable.ref, setStatus: action });
  }

  subscribe(): Promise<unknown> {
    return this.events.onStatusChanged(() => void this.load());
  }

  start(): Promise<void> {
    return this.load();
  }

  async load(): Promise<void> {
    let status: AppStatus | null;
    try {
      status = await this.backend.getStatus();
    } catch {
      status = null;
    }
    this.setStatus(status);
  }

  setStatus(status: AppStatus | null): void {
    this.status = status;
  }

  get mcpUrl(): string {
    return this.status?.mcp_url ?? DEFAULT_MCP_URL;
  }
  get mcpCommand(): { command: string; args: string[] } {
    return this.status ? { command: this.status.mcp_command, args: this.status.mcp_args } : { ...DEFAULT_MCP_COMMAND, args: [] };
  }
  get language(): string {
    return this.status?.whisper_language ?? "auto";
  }
  get model(): string | null {
    return this.status?.model ?? null;
  }
  get modelMultilingual(): boolean {
    return this.status?.model_multilingual ?? false;
  }
  get storeInstall(): boolean {
    return this.status?.store_install ?? false;
  }
  get shortcutProblem(): "unavailable" | "taken" | null {
    return this.status?.shortcut_problem ?? null;
  }
  /** Unknown until the status is read: nothing is checked meanwhile. */
  get updateFeed(): boolean {
    return this.status?.update_feed ?? false;
  }
  get loginBlocked(): string | null {
    return this.status?.login_blocked ?? null;
  }
  /** Without a status the recorder counts as recording. */
  get recording(): boolean {
    return this.status?.recording ?? true;
  }
}
