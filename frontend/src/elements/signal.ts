// A model's one-off notice with a payload. Subscribers hear only emits made after they
// subscribed, and several emits inside one action reach them once, with the last payload.

import { action, makeObservable, observable, reaction } from "mobx";

export class Signal<T = void> {
  count = 0;
  last: T | undefined = undefined;

  constructor() {
    makeObservable(this, { count: observable, emit: action });
  }

  emit(payload: T): void {
    this.last = payload;
    this.count += 1;
  }

  subscribe(fn: (payload: T) => void): () => void {
    return reaction(
      () => this.count,
      () => fn(this.last as T),
    );
  }
}
