// Adding a Whisper model of one's own: a hub repository in whisper.cpp's format, one the backend
// converts on the device, or a .bin file on disk. A model the backend added is handed to
// AddCustomModel, which lists, downloads and selects it after the dialog has closed.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { ConvertPlan, HubFile, HubLookup, HubRepo, Model } from "../backend/types";
import { OperationRunner } from "../elements/operation_runner";
import { preferredFile } from "./speech_models";

export type AddModelStep = "input" | "conversions" | "unsupported" | "files" | "convert";
export type AddCustomModel = (model: Model) => void;

export class AddModelJourneyModel {
  static inject = ["Backend", "AddCustomModel"] as const;

  isOpen = false;
  /** What the user typed; not observed, so typing does not rebuild the dialog. */
  draft = "";
  lookup: HubLookup | null = null;
  picked: HubRepo | null = null;
  file: string | null = null;
  converting = false;
  readonly lookupOp = new OperationRunner();
  readonly addOp = new OperationRunner();

  constructor(
    private readonly backend: Backend,
    private readonly addCustom: AddCustomModel,
  ) {
    makeObservable(this, {
      isOpen: observable,
      lookup: observable.ref,
      picked: observable.ref,
      file: observable,
      converting: observable,
      step: computed,
      convertible: computed,
      chosenFile: computed,
      busy: computed,
      open: action,
      close: action,
      pick: action,
      pickConversion: action,
      pickConvert: action,
      chooseFile: action,
      back: action,
    });
  }

  get step(): AddModelStep {
    if (this.picked) return "files";
    if (this.converting) return "convert";
    if (this.lookup) return this.lookup.kind === "needs_conversion" ? "conversions" : "unsupported";
    return "input";
  }

  get convertible(): ConvertPlan | null {
    return this.lookup?.kind === "needs_conversion" ? this.lookup.convert : null;
  }

  get chosenFile(): HubFile | null {
    return this.picked?.files.find((f) => f.path === this.file) ?? null;
  }

  get busy(): boolean {
    return this.lookupOp.busy || this.addOp.busy;
  }

  open(): void {
    this.draft = "";
    this.lookup = null;
    this.picked = null;
    this.file = null;
    this.converting = false;
    this.lookupOp.reset();
    this.addOp.reset();
    this.isOpen = true;
  }

  close(): void {
    this.isOpen = false;
  }

  async submit(): Promise<void> {
    const input = this.draft.trim();
    if (input === "") return;
    const answer = await this.lookupOp.run("model lookup", () => this.backend.hfLookup(input));
    if (!answer) return;
    runInAction(() => {
      this.lookup = answer;
      if (answer.kind === "ready") this.pick(answer.repo);
    });
  }

  pick(repo: HubRepo): void {
    this.picked = repo;
    this.file = preferredFile(repo.files)?.path ?? null;
  }

  pickConversion(id: string): void {
    if (this.lookup?.kind !== "needs_conversion") return;
    const repo = this.lookup.conversions.find((r) => r.id === id);
    if (repo) this.pick(repo);
  }

  pickConvert(): void {
    if (this.convertible) this.converting = true;
  }

  chooseFile(path: string): void {
    this.file = path;
  }

  back(): void {
    this.addOp.reset();
    if ((this.step === "files" || this.step === "convert") && this.lookup?.kind === "needs_conversion") {
      this.picked = null;
      this.converting = false;
      return;
    }
    this.picked = null;
    this.converting = false;
    this.lookup = null;
  }

  private handOn(model: Model | null | undefined): void {
    if (!model) return;
    this.addCustom(model);
    this.close();
  }

  async add(): Promise<void> {
    if (this.converting) return this.addConversion();
    const repo = this.picked;
    const file = this.file;
    if (!repo || !file) return;
    this.handOn(await this.addOp.run("add model", () => this.backend.addHfModel(repo.id, repo.revision, file)));
  }

  async addConversion(): Promise<void> {
    if (this.lookup?.kind !== "needs_conversion") return;
    const repo = this.lookup.repo;
    this.handOn(await this.addOp.run("add model", () => this.backend.addHfConversion(repo.id, repo.revision)));
  }

  async importFile(): Promise<void> {
    this.handOn(await this.addOp.run("import model", () => this.backend.importModelFile()));
  }
}
