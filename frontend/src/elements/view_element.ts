// Elements bound to a view model found through the element tree, drawn from observable state.

import { autorun, comparer, reaction } from "mobx";

export interface ServiceProvider {
  has(key: string): boolean;
  get(key: string): unknown;
}

interface InjectRequest {
  key: string;
  answered: boolean;
  value: unknown;
}

const providers = new WeakMap<Element, ServiceProvider>();

function answer(this: Element, e: Event): void {
  const request = (e as CustomEvent<InjectRequest>).detail;
  const provider = providers.get(this);
  if (!provider || request.answered || !provider.has(request.key)) return;
  request.value = provider.get(request.key);
  request.answered = true;
  e.stopPropagation();
}

/** Makes the element answer service lookups from its descendants (and itself). */
export function provide(element: Element, provider: ServiceProvider): void {
  if (!providers.has(element)) element.addEventListener("qv-inject", answer);
  providers.set(element, provider);
}

export function requestService<T = unknown>(element: Element, key: string): T {
  const request: InjectRequest = { key, answered: false, value: undefined };
  element.dispatchEvent(new CustomEvent("qv-inject", { detail: request, bubbles: true }));
  if (!request.answered) {
    throw new Error(`<${element.tagName.toLowerCase()}> asked for "${key}" and nothing in the tree provides it`);
  }
  return request.value as T;
}

export interface Subscribable<T> {
  subscribe(fn: (payload: T) => void): () => void;
}

export type StreamSource<T> = (handler: (payload: T) => void) => Promise<() => unknown>;

export abstract class ViewElement<VM = unknown> extends HTMLElement {
  static viewModelKey = "";

  private vm: VM | null = null;
  private resolved = false;
  private disposers: (() => void)[] = [];

  get viewModel(): VM {
    if (!this.resolved) {
      throw new Error(`<${this.tagName.toLowerCase()}> has no view model before it connects`);
    }
    return this.vm as VM;
  }

  get hasViewModel(): boolean {
    return this.resolved;
  }

  abstract observe(): void;

  start(): void {
    this.dispose();
    this.observe();
  }

  dispose(): void {
    const list = this.disposers;
    this.disposers = [];
    for (const d of list) {
      try {
        d();
      } catch (e) {
        console.error("dispose failed", e);
      }
    }
  }

  /** Runs the function when the element stops observing. */
  own(dispose: () => void): void {
    this.disposers.push(dispose);
  }

  auto(fn: () => void): void {
    this.disposers.push(autorun(fn));
  }

  on<T>(signal: Subscribable<T>, handler: (payload: T) => void): void {
    this.disposers.push(signal.subscribe(handler));
  }

  stream<T>(source: StreamSource<T>, handler: (payload: T) => void): void {
    let disposed = false;
    let unsubscribe: (() => unknown) | null = null;
    const stop = (fn: () => unknown) => {
      Promise.resolve()
        .then(fn)
        .catch(() => {});
    };
    this.disposers.push(() => {
      disposed = true;
      if (unsubscribe) stop(unsubscribe);
    });
    source((payload) => {
      if (!disposed) handler(payload);
    }).then(
      (fn) => {
        if (disposed) stop(fn);
        else unsubscribe = fn;
      },
      () => {
        // A refused subscription leaves the handler uncalled.
      },
    );
  }

  react<T>(expression: () => T, effect: (value: T) => void, fireImmediately = true): void {
    this.disposers.push(reaction(expression, effect, { fireImmediately }));
  }

  /** As `react`, for an expression that lists several values: the effect runs when one of them changes. */
  reactTo<T extends readonly unknown[]>(expression: () => T, effect: (value: T) => void): void {
    this.disposers.push(reaction(expression, effect, { fireImmediately: true, equals: comparer.shallow }));
  }

  connectedCallback(): void {
    const key = (this.constructor as typeof ViewElement).viewModelKey;
    this.vm = requestService<VM>(this, key);
    this.resolved = true;
    this.start();
  }

  disconnectedCallback(): void {
    this.dispose();
  }
}
