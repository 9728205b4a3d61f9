// The page's dependency container: every model and view model is one value under a string key,
// built on first use from its class's static `inject` list and kept for the life of the page.

export interface Injectable<T = unknown> {
  new (...deps: any[]): T;
  readonly inject?: readonly string[];
}

export interface Startable {
  subscribe?(): unknown;
  start?(): unknown;
}

export type Factory<T = unknown> = (container: ServiceContainer) => T;

export class ServiceContainer {
  private readonly values = new Map<string, unknown>();
  private readonly factories = new Map<string, Factory>();
  private readonly resolving: string[] = [];
  private readonly startList: string[] = [];

  register<T>(key: string, cls: Injectable<T>, options: { start?: boolean } = {}): this {
    this.factories.set(key, (c) => new cls(...(cls.inject ?? []).map((dep) => c.get(dep))));
    if (options.start) this.startList.push(key);
    return this;
  }

  value<T>(key: string, value: T): this {
    this.values.set(key, value);
    return this;
  }

  factory<T>(key: string, fn: Factory<T>): this {
    this.factories.set(key, fn);
    return this;
  }

  has(key: string): boolean {
    return this.values.has(key) || this.factories.has(key);
  }

  keys(): string[] {
    const out = [...this.values.keys()];
    for (const k of this.factories.keys()) if (!this.values.has(k)) out.push(k);
    return out;
  }

  get<T = unknown>(key: string): T {
    if (this.values.has(key)) return this.values.get(key) as T;
    const factory = this.factories.get(key);
    if (!factory) throw new Error(`container: nothing registered as "${key}"`);
    if (this.resolving.includes(key)) {
      throw new Error(`container: cycle ${[...this.resolving, key].join(" → ")}`);
    }
    this.resolving.push(key);
    try {
      const value = factory(this);
      this.values.set(key, value);
      return value as T;
    } finally {
      this.resolving.pop();
    }
  }

  /**
   * Builds every started service, then calls all their subscribe() and then all their start()
   * without waiting in between, so the first loads run interleaved. Rejects with the first
   * rejection while the others still run to their end.
   */
  start(): Promise<void> {
    let services: Startable[];
    try {
      services = this.startList.map((key) => this.get<Startable>(key));
    } catch (e) {
      return Promise.reject(e);
    }
    const pending: Promise<unknown>[] = [];
    const call = (fn: () => unknown) => {
      try {
        pending.push(Promise.resolve(fn()));
      } catch (e) {
        pending.push(Promise.reject(e));
      }
    };
    for (const s of services) if (typeof s.subscribe === "function") call(() => s.subscribe!());
    for (const s of services) if (typeof s.start === "function") call(() => s.start!());
    return Promise.all(pending).then(() => undefined);
  }
}
