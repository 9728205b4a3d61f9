// Runs one kind of model operation at a time and keeps the text of its last failure.

import { action, makeObservable, observable, runInAction } from "mobx";

export interface RunOptions {
  /** A failure this accepts is not kept in `error`. */
  ignore?: (error: unknown) => boolean;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export class OperationRunner {
  busy = false;
  error: string | null = null;

  constructor() {
    makeObservable(this, { busy: observable, error: observable, reset: action });
  }

  /**
   * Runs the operation unless one is in flight (then the call is dropped). A failure is kept in
   * `error` and logged as "<name> failed"; nothing is yielded then.
   */
  async run<T>(name: string, operation: () => Promise<T>, options: RunOptions = {}): Promise<T | undefined> {
    if (this.busy) return undefined;
    runInAction(() => {
      this.busy = true;
      this.error = null;
    });
    try {
      return await operation();
    } catch (e) {
      if (!options.ignore?.(e)) runInAction(() => (this.error = errorText(e)));
      console.error(`${name} failed`, e);
      return undefined;
    } finally {
      runInAction(() => (this.busy = false));
    }
  }

  reset(): void {
    this.error = null;
  }
}
