// The document dialog (qv-doc-dialog): a modal over the whole application that follows the open
// file of DocDialogModel, loads the document window's script on demand, mounts one window per
// file and closes only after the window has written what is pending.

import "../styles/doc_dialog.css";
import { provide, ViewElement } from "../elements/view_element";
import type { DocDialogModel } from "./doc_dialog_model";
import type { DocModel } from "./doc_model";

/** What the dialog needs of the document window, which lives in a chunk of its own. */
export interface DocWindowElement extends HTMLElement {
  readonly store: DocModel | null;
  readonly tookEscape: boolean;
  /** The user has text the file does not: closing would lose it. */
  readonly unwritten: boolean;
  settle(): Promise<void>;
  travel(direction: "undo" | "redo"): void;
  askDiscard(): void;
}

interface DocWindowModule {
  mountDocWindow(win: DocWindowElement, model: DocModel): Promise<void>;
}

let editor: Promise<DocWindowModule> | null = null;

/** Loads the document window's script once; every caller gets the same load. */
export function loadEditor(): Promise<DocWindowModule> {
  editor ??= import("./doc_window") as unknown as Promise<DocWindowModule>;
  editor.catch(() => (editor = null));
  return editor;
}

export const loadDocEditor = loadEditor;

/** Settles whatever document is open; the shell calls it before the program ends. */
declare global {
  interface Window {
    __quorvelBeforeExit?: () => Promise<void>;
  }
}

function isTextInput(el: Element | null): boolean {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

export class DocDialog extends ViewElement<DocDialogModel> {
  static override viewModelKey = "DocDialogViewModel";

  dialog: HTMLDialogElement | null = null;
  view: DocWindowElement | null = null;
  closing = false;
  /** A close whose write failed once: the next one closes whatever happens. */
  private closeFailed = false;

  get editor(): DocWindowElement | null {
    return this.view;
  }

  observe(): void {
    const vm = this.viewModel;
    if (!this.dialog) {
      provide(this, {
        has: (key) => key === "DocWindowViewModel" && vm.current !== null,
        get: () => vm.current,
      });
      const dialog = this.ownerDocument.createElement("dialog");
      dialog.className = "qv-doc-dialog";
      dialog.setAttribute("aria-labelledby", "qv-doc-name");
      dialog.addEventListener("cancel", (e) => {
        e.preventDefault();
        if (this.view?.tookEscape || isTextInput(this.ownerDocument.activeElement)) return;
        void this.requestClose();
      });
      dialog.addEventListener("close", () => {
        if (this.view) void this.requestClose();
      });
      dialog.addEventListener("doc-close", () => void this.requestClose());
      // The user chose to close without the text that could not be written.
      dialog.addEventListener("doc-discard", () => this.viewModel.close());
      this.dialog = dialog;
      this.append(dialog);
    }
    window.__quorvelBeforeExit = () => this.view?.settle().catch(() => {}) ?? Promise.resolve();
    this.own(() => {
      if (window.__quorvelBeforeExit) delete window.__quorvelBeforeExit;
    });
    this.react(() => this.viewModel.current, (model) => this.show(model));
  }

  show(model: DocModel | null): void {
    const dialog = this.dialog;
    if (!dialog) return;
    this.view?.remove();
    this.view = null;
    this.closeFailed = false;
    if (!model) {
      if (dialog.open) dialog.close();
      return;
    }
    if (!dialog.open) dialog.showModal();
    void this.mountEditor(dialog, model);
  }

  async mountEditor(dialog: HTMLDialogElement, model: DocModel): Promise<void> {
    let module: DocWindowModule;
    try {
      module = await loadEditor();
    } catch (e) {
      console.error("document editor failed to load", e);
      return;
    }
    if (this.viewModel.current !== model || this.view) return;
    const win = this.ownerDocument.createElement("qv-doc-window") as DocWindowElement;
    dialog.append(win);
    this.view = win;
    try {
      await module.mountDocWindow(win, model);
    } catch (e) {
      console.error(e);
    }
  }

  async requestClose(): Promise<void> {
    if (this.closing) return;
    this.closing = true;
    let failed = false;
    try {
      await this.view?.settle();
    } catch {
      failed = true;
    }
    this.closing = false;
    // Text that could not be written (a failed write, a conflict, metadata that cannot be read)
    // is never thrown away unasked: the first close keeps it in view with the reason, the next
    // one asks, with a copy offered.
    if (failed || this.view?.unwritten) {
      if (this.dialog && !this.dialog.open) this.dialog.showModal();
      if (this.closeFailed) this.view?.askDiscard();
      this.closeFailed = true;
      return;
    }
    this.viewModel.close();
  }
}
