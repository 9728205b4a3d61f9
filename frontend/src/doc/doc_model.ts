// One Markdown file opened for review, as the backend last reported it: reading it, noticing
// when another program changed it, writing it back guarded by the digest last seen, revealing it.

import { action, makeObservable, observable } from "mobx";
import type { Backend } from "../backend/backend";
import type { DocUsage } from "../backend/usage";
import { OperationRunner } from "../elements/operation_runner";
import { Signal } from "../elements/signal";
import type { WriteOutcome } from "./save";

export type DocMode = "view" | "suggest" | "edit";

/** How often the file is looked at for changes made by other programs. */
export const POLL_MS = 2000;

export interface DocModelOptions {
  pollMs?: number;
  doc?: Document;
}

export class DocModel {
  path = "";
  name = "";
  text = "";
  hash = "";
  crlf = false;
  refusal: "" | "conflict" = "";
  readonly load = new OperationRunner();
  /** Emitted after every read attempt, whether it succeeded, failed or was skipped. */
  readonly rerendered = new Signal<void>();
  poll: ReturnType<typeof setInterval> | null = null;
  /** Writes what the window showing this file has pending; set by the window while it is bound. */
  settleWindow: (() => Promise<void>) | null = null;
  private readonly pollMs: number;
  private readonly doc: Document | null;
  private readonly onVisible = (): void => {
    if (this.doc?.visibilityState === "visible") void this.checkStale();
  };
  private stopped = false;

  constructor(
    private readonly backend: Backend,
    readonly handle: string,
    private readonly modeHook: (mode: DocMode) => void = () => {},
    options: DocModelOptions = {},
  ) {
    this.pollMs = options.pollMs ?? POLL_MS;
    this.doc = options.doc ?? (typeof document === "undefined" ? null : document);
    makeObservable(this, {
      path: observable,
      name: observable,
      text: observable,
      hash: observable,
      crlf: observable,
      refusal: observable,
      adoptWritten: action,
      reportConflict: action,
    });
  }

  async start(): Promise<void> {
    await this.reload();
    if (this.stopped) return;
    this.doc?.addEventListener("visibilitychange", this.onVisible);
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = setInterval(() => void this.checkStale(), this.pollMs);
  }

  stop(): void {
    this.stopped = true;
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
    this.doc?.removeEventListener("visibilitychange", this.onVisible);
  }

  async reload(): Promise<void> {
    await this.load.run("doc_read", async () => {
      const content = await this.backend.docRead(this.handle);
      action(() => {
        this.path = content.path;
        this.name = content.name;
        this.text = content.text;
        this.hash = content.hash;
        this.crlf = content.crlf;
      })();
    });
    this.rerendered.emit();
  }

  async checkStale(): Promise<void> {
    try {
      const { hash } = await this.backend.docStat(this.handle);
      if (hash !== this.hash && !this.stopped) await this.reload();
    } catch {
      // The file may be gone for a moment; the next look tries again.
    }
  }

  async writeText(text: string, expectedHash: string): Promise<WriteOutcome> {
    const outcome = await this.backend.docWrite(this.handle, text, expectedHash, this.crlf);
    return outcome.kind === "written" ? { kind: "written", hash: outcome.hash }
      : { kind: "conflict", text: outcome.text, hash: outcome.hash };
  }

  /** Sends a write and does not wait for it: the page is going away. */
  writeNow(text: string, expectedHash: string): void {
    this.backend.docWrite(this.handle, text, expectedHash, this.crlf).catch(() => {});
  }

  adoptWritten(text: string, hash: string): void {
    this.text = text;
    this.hash = hash;
    this.refusal = "";
  }

  reportConflict(): void {
    this.refusal = "conflict";
  }

  reveal(): void {
    this.backend.docReveal(this.handle).catch(() => {});
  }

  modeChanged(mode: DocMode): void {
    this.modeHook(mode);
  }
}

export class DocModelFactory {
  static inject = ["Backend", "DocUsage"] as const;

  constructor(private readonly backend: Backend, private readonly usage: DocUsage | null) {}

  create(handle: string): DocModel {
    return new DocModel(this.backend, handle, (mode) => this.usage?.modeChanged(mode));
  }
}
