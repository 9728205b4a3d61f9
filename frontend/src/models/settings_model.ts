// The page's one copy of the settings and the settings dialog's state. Every settings write of the
// page goes through applyPatch: it lays the patch over the local copy at once and sends it; there
// is no rollback. The dialog's loads, the transcripts-folder move, the git part of the storage page
// and the hidden feature-flags section live here too.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type {
  AgentCatalog, AgentDef, AgentTemplate, Config, ConfigPatch, GitOverview, GitSettings, SettingsSection, StorageInfo,
} from "../backend/types";
import type { TrackUsage } from "../backend/usage";
import { DEFAULT_MCP_PORT } from "../core/helpers";
import { OperationRunner } from "../elements/operation_runner";
import { Signal } from "../elements/signal";
import { translate } from "../i18n/format";
import type { CalendarModel } from "./calendar_model";
import type { GitModel } from "./git_model";
import type { ModelCatalogModel } from "./model_catalog_model";
import { pickDirectory } from "./pick_directory";
import type { StatusModel } from "./status_model";

/** Blank clicks on the settings navigation that reveal the feature-flags section. */
export const FLAGS_UNLOCK_CLICKS = 7;
export const FEATURE_FLAGS = "feature_flags";

export type RemoteForm = null | { kind: "add" } | { kind: "edit"; name: string };
export type GitCommitState = "off" | "day_end" | "spans" | "both";
export type CommitMessageKey = keyof GitSettings["messages"];

export interface AgentForm {
  name: string;
  command: string;
  env: string;
}

export interface TemplateForm {
  name: string;
  description: string;
  agent_id: string;
  cwd: string;
  instructions: string;
}

/** The command line cut at runs of white space, without quoting: the first piece is the command. */
export function splitCommandLine(text: string): { command: string; args: string[] } {
  const parts = text.trim().split(/\s+/).filter((p) => p !== "");
  return { command: parts[0] ?? "", args: parts.slice(1) };
}

/** One pair a line that holds "=", cut at its first "="; other lines are dropped. */
export function parseEnvLines(text: string): [string, string][] {
  const out: [string, string][] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    const at = line.indexOf("=");
    if (at >= 0) out.push([line.slice(0, at), line.slice(at + 1)]);
  }
  return out;
}

export class SettingsModel {
  static inject = [
    "Backend", "BackendEvents", "StatusModel", "ModelCatalogModel", "CalendarModel", "GitModel", "TrackUsage",
  ] as const;

  cfg: Config | null = null;
  devices: string[] = [];
  storage: StorageInfo | null = null;
  readonly moveOp = new OperationRunner();
  readonly gitOp = new OperationRunner();
  remoteForm: RemoteForm = null;
  section: SettingsSection = "general";
  focus: string | null = null;
  catalog: AgentCatalog | null = null;
  readonly catalogOp = new OperationRunner();
  catalogFetched = false;
  /** Fires after each completed load of the dialog's data. */
  readonly loaded = new Signal<void>();
  /** Fires each time the dialog is asked to open. */
  readonly show = new Signal<void>();
  readonly languageChanged = new Signal<void>();
  blankClicks = 0;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly status: StatusModel,
    private readonly models: ModelCatalogModel,
    private readonly calendar: CalendarModel,
    private readonly gitModel: GitModel,
    private readonly track: TrackUsage,
  ) {
    makeObservable(this, {
      cfg: observable.ref,
      devices: observable.shallow,
      storage: observable.ref,
      remoteForm: observable.ref,
      section: observable,
      focus: observable,
      catalog: observable.ref,
      catalogFetched: observable,
      blankClicks: observable,
      git: computed,
      gitCommitState: computed,
      gitConflictAgentOn: computed,
      mcpUrl: computed,
      setSection: action,
      setHideDockIcon: action,
      setShortcut: action,
      openRemoteForm: action,
      closeRemoteForm: action,
      navBlankClick: action,
    });
  }

  subscribe(): Promise<unknown> {
    return this.events.onHideDockIconChanged((on) => this.setHideDockIcon(on));
  }

  // ---- navigation and loading ----

  openDialog(section: SettingsSection = "general", focus: string | null = null): void {
    this.setSection(section, focus, true);
    this.show.emit();
    void this.open();
  }

  setSection(section: SettingsSection, focus: string | null = null, opened = false): void {
    this.section = section;
    this.focus = focus;
    this.track({ name: "settings_section_viewed", section, opened });
    if (section === "agents") void this.loadCatalog();
    if (section === "storage") {
      this.gitOp.reset();
      this.remoteForm = null;
      void this.loadGit();
    }
  }

  /** Reloads everything the dialog shows; a failed settings, folder or model read keeps what was shown. */
  async open(): Promise<void> {
    runInAction(() => {
      this.calendar.resetConnectFlow();
      this.moveOp.reset();
      this.blankClicks = 0;
    });
    try {
      const [cfg, devices, storage] = await Promise.all([
        this.backend.getConfig(),
        this.backend.listMicDevices().catch(() => ["default"]),
        this.backend.getStorageInfo(),
        this.models.load(),
        this.calendar.loadAccounts(),
        this.loadGit(),
      ]);
      runInAction(() => {
        this.cfg = cfg;
        this.devices = devices;
        this.storage = storage;
        this.loaded.emit();
      });
    } catch (e) {
      console.error("settings load failed", e);
    }
  }

  loadGit(): Promise<void> {
    return this.gitModel.load();
  }

  async loadCatalog(): Promise<void> {
    const catalog = await this.catalogOp.run("agents_catalog", () => this.backend.agentsCatalog(!this.catalogFetched));
    if (catalog) {
      runInAction(() => {
        this.catalog = catalog;
        this.catalogFetched = true;
      });
    }
  }

  get git(): GitOverview | null {
    return this.gitModel.info;
  }

  get mcpUrl(): string {
    return `http://127.0.0.1:${this.cfg?.mcp_port ?? DEFAULT_MCP_PORT}/mcp`;
  }

  // ---- settings writes ----

  /** Lays the patch over the local copy at once, sends it, then reloads the status. No rollback. */
  async applyPatch(patch: ConfigPatch): Promise<void> {
    if (this.cfg) {
      const merged = { ...this.cfg, ...patch } as Config;
      runInAction(() => (this.cfg = merged));
    }
    await this.backend.setConfig(patch);
    void this.status.load();
  }

  async setUiLanguage(code: string): Promise<void> {
    if (this.cfg?.ui_language === code) return;
    await this.applyPatch({ ui_language: code });
    this.languageChanged.emit();
  }

  setHideDockIcon(value: boolean): void {
    if (this.cfg) this.cfg = { ...this.cfg, hide_dock_icon: value };
  }

  setShortcut(accelerator: string | null): void {
    if (this.cfg) this.cfg = { ...this.cfg, shortcut: accelerator };
  }

  flagOn(id: string): boolean {
    return this.cfg?.feature_flags.includes(id) ?? false;
  }

  setFlag(id: string, on: boolean): Promise<void> {
    const list = (this.cfg?.feature_flags ?? []).filter((f) => f !== id);
    if (on) list.push(id);
    if (id === FEATURE_FLAGS && !on) {
      runInAction(() => (this.blankClicks = 0));
      if (this.section === "flags") this.setSection("general");
    }
    return this.applyPatch({ feature_flags: list });
  }

  /** Seven clicks on blank navigation space, with no time limit, reveal the flags section. */
  navBlankClick(): void {
    if (this.flagOn(FEATURE_FLAGS)) return;
    this.blankClicks += 1;
    if (this.blankClicks < FLAGS_UNLOCK_CLICKS) return;
    this.blankClicks = 0;
    void this.setFlag(FEATURE_FLAGS, true).catch((e) => console.error("set_config failed", e));
    this.setSection("flags");
  }

  // ---- transcripts folder ----

  pickDirectory(): Promise<string | null> {
    return pickDirectory(this.backend);
  }

  async moveStorage(dir: string): Promise<void> {
    const info = await this.moveOp.run("move_storage_dir", () => this.backend.moveStorageDir(dir));
    if (info) runInAction(() => (this.storage = info));
  }

  // ---- git ----

  /** Every change sends the whole git record. */
  patchGit(change: Partial<GitSettings>): Promise<void> {
    if (!this.cfg) return Promise.resolve();
    return this.applyPatch({ git: { ...this.cfg.git, ...change } });
  }

  get gitCommitState(): GitCommitState {
    const g = this.cfg?.git;
    if (!g) return "off";
    if (g.commit_day_end && g.commit_span_changes) return "both";
    if (g.commit_day_end) return "day_end";
    if (g.commit_span_changes) return "spans";
    return "off";
  }

  setGitCommitState(state: GitCommitState): Promise<void> {
    return this.patchGit({
      commit_day_end: state === "day_end" || state === "both",
      commit_span_changes: state === "spans" || state === "both",
    });
  }

  setGitBranches(kind: GitSettings["branches"]["kind"]): Promise<void> {
    if (kind !== "specific") return this.patchGit({ branches: { kind } });
    const now = this.cfg?.git.branches;
    const name = now?.kind === "specific" ? now.name ?? "" : this.git?.repo?.branch ?? "";
    return this.patchGit({ branches: { kind: "specific", name } });
  }

  setGitBranchName(text: string): Promise<void> {
    return this.patchGit({ branches: { kind: "specific", name: text.trim() } });
  }

  private selectedRemotes(): string[] {
    const push = this.cfg?.git.push;
    return push?.kind === "selected" ? [...(push.remotes ?? [])] : [];
  }

  setGitPush(kind: GitSettings["push"]["kind"]): Promise<void> {
    if (kind !== "selected") return this.patchGit({ push: { kind } });
    return this.patchGit({ push: { kind: "selected", remotes: this.selectedRemotes() } });
  }

  setGitPushRemote(name: string, on: boolean): Promise<void> {
    const remotes = this.selectedRemotes().filter((r) => r !== name);
    if (on) remotes.push(name);
    return this.patchGit({ push: { kind: "selected", remotes } });
  }

  get gitConflictAgentOn(): boolean {
    const enabled = this.cfg?.git.conflicts.enabled;
    if (typeof enabled === "boolean") return enabled;
    return (this.git?.agents.length ?? 0) > 0;
  }

  patchConflicts(change: Partial<GitSettings["conflicts"]>): Promise<void> {
    if (!this.cfg) return Promise.resolve();
    return this.patchGit({ conflicts: { ...this.cfg.git.conflicts, ...change } });
  }

  setConflictPrompt(text: string): Promise<void> {
    return this.patchConflicts({ prompt: text.trim() === "" ? null : text });
  }

  setCommitMessage(key: CommitMessageKey, text: string): Promise<void> {
    if (!this.cfg) return Promise.resolve();
    const trimmed = text.trim();
    return this.patchGit({ messages: { ...this.cfg.git.messages, [key]: trimmed === "" ? null : trimmed } });
  }

  private async changeRepo(name: string, fn: () => Promise<GitOverview>): Promise<boolean> {
    const overview = await this.gitOp.run(name, fn);
    if (!overview) return false;
    this.gitModel.setInfo(overview);
    this.closeRemoteForm();
    return true;
  }

  initGit(): Promise<boolean> {
    return this.changeRepo("git_init", () => this.backend.gitInit());
  }

  /** Lets git sync work in the repository that encloses the transcripts folder, or stops it. */
  async useEnclosingRepo(use: boolean): Promise<void> {
    const topLevel = this.git?.repo?.top_level;
    if (!topLevel) return;
    await this.patchGit({ enclosing_repo: use ? topLevel : null });
    await this.loadGit();
  }

  openRemoteForm(form: RemoteForm): void {
    this.gitOp.reset();
    this.remoteForm = form;
  }

  closeRemoteForm(): void {
    this.remoteForm = null;
  }

  addRemote(name: string, url: string): Promise<boolean> {
    return this.changeRepo("git_remote_add", () => this.backend.gitRemoteAdd(name.trim(), url.trim()));
  }

  setRemoteUrl(name: string, url: string): Promise<boolean> {
    return this.changeRepo("git_remote_set_url", () => this.backend.gitRemoteSetUrl(name, url.trim()));
  }

  async removeRemote(name: string): Promise<boolean> {
    const done = await this.changeRepo("git_remote_remove", () => this.backend.gitRemoteRemove(name));
    const push = this.cfg?.git.push;
    if (done && push?.kind === "selected" && (push.remotes ?? []).includes(name)) {
      await this.patchGit({ push: { kind: "selected", remotes: (push.remotes ?? []).filter((r) => r !== name) } });
    }
    return done;
  }

  // ---- agents and templates (each change sends the whole list) ----

  static agentFields(form: AgentForm): Omit<AgentDef, "id"> {
    return { name: form.name.trim(), ...splitCommandLine(form.command), env: parseEnvLines(form.env) };
  }

  private get agentList(): AgentDef[] {
    return this.cfg?.agents ?? [];
  }

  private get templateList(): AgentTemplate[] {
    return this.cfg?.agent_templates ?? [];
  }

  addAgent(form: AgentForm): Promise<void> {
    const agent: AgentDef = { id: `agent-${crypto.randomUUID()}`, ...SettingsModel.agentFields(form) };
    return this.applyPatch({ agents: [...this.agentList, agent] });
  }

  patchAgent(id: string, fn: (agent: AgentDef) => AgentDef): Promise<void> {
    return this.applyPatch({ agents: this.agentList.map((a) => (a.id === id ? fn(a) : a)) });
  }

  updateAgent(id: string, form: AgentForm): Promise<void> {
    return this.patchAgent(id, (a) => ({ ...a, ...SettingsModel.agentFields(form), id: a.id }));
  }

  removeAgent(id: string): Promise<void> {
    return this.applyPatch({ agents: this.agentList.filter((a) => a.id !== id) });
  }

  private templateFields(form: TemplateForm): Omit<AgentTemplate, "id" | "enabled"> {
    const instructions = form.instructions.trim();
    return {
      name: form.name.trim(),
      description: form.description.trim(),
      agent_id: form.agent_id,
      cwd: form.cwd,
      instructions: instructions === "" ? translate("agents.defaultInstructions") : instructions,
    };
  }

  addTemplate(form: TemplateForm): Promise<void> {
    const template: AgentTemplate = { id: `tpl-${crypto.randomUUID()}`, ...this.templateFields(form), enabled: true };
    return this.applyPatch({ agent_templates: [...this.templateList, template] });
  }

  patchTemplate(id: string, fn: (t: AgentTemplate) => AgentTemplate): Promise<void> {
    return this.applyPatch({ agent_templates: this.templateList.map((t) => (t.id === id ? fn(t) : t)) });
  }

  updateTemplate(id: string, form: TemplateForm): Promise<void> {
    return this.patchTemplate(id, (t) => ({ ...t, ...this.templateFields(form), id: t.id, enabled: t.enabled }));
  }

  removeTemplate(id: string): Promise<void> {
    return this.applyPatch({ agent_templates: this.templateList.filter((t) => t.id !== id) });
  }

  setTemplateEnabled(id: string, on: boolean): Promise<void> {
    return this.patchTemplate(id, (t) => ({ ...t, enabled: on }));
  }
}
