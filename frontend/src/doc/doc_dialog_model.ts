// Which file the document dialog shows: opening a file through the backend, making its model
// and letting the previous one go.

import { action, makeObservable, observable } from "mobx";
import type { Backend } from "../backend/backend";
import type { DocUsage } from "../backend/usage";
import { OperationRunner } from "../elements/operation_runner";
import type { DocModel, DocModelFactory } from "./doc_model";

export class DocDialogModel {
  static inject = ["Backend", "DocModelFactory", "DocUsage"] as const;

  current: DocModel | null = null;
  handle: string | null = null;
  readonly openOp = new OperationRunner();

  constructor(
    private readonly backend: Backend,
    private readonly factory: DocModelFactory,
    private readonly usage: DocUsage | null,
  ) {
    makeObservable(this, { current: observable.ref, handle: observable, close: action, release: action });
  }

  /** Opens a file; while one opening runs, another is ignored. The open file stays open on failure. */
  async open(path: string): Promise<void> {
    await this.openOp.run("doc_open", async () => {
      const handle = await this.backend.docOpen(path);
      // Only now is the previous file let go: a refused opening keeps it. What its window has not
      // written yet is written first. The same file opened again has the same handle, which one
      // close would end for the new model too.
      await this.current?.settleWindow?.().catch(() => {});
      this.release(handle);
      const model = this.factory.create(handle);
      this.usage?.opened();
      action(() => {
        this.handle = handle;
        this.current = model;
      })();
    });
  }

  close(): void {
    this.release();
    this.current = null;
  }

  release(keep?: string): void {
    this.current?.stop();
    if (this.handle !== null && this.handle !== keep) this.backend.docClose(this.handle).catch(() => {});
    this.handle = null;
  }
}
