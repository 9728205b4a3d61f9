import { describe, expect, it, vi } from "vitest";
import { ServiceContainer } from "../src/core/container";

class Leaf {
  static inject: string[] = [];
}
class Needs {
  static inject = ["Leaf", "Value"];
  constructor(public leaf: Leaf, public value: number) {}
}

describe("ServiceContainer.get", () => {
  const build = () =>
    new ServiceContainer()
      .value("Value", 7)
      .register("Leaf", Leaf)
      .register("Needs", Needs)
      .factory("Alias", (c) => c.get("Leaf"))
      .factory("A", (c) => c.get("B"))
      .factory("B", (c) => c.get("C"))
      .factory("C", (c) => c.get("A"))
      .factory("Self", (c) => c.get("Self"));

  it.each([
    ["an alias and its target share one instance", (c: ServiceContainer) => expect(c.get("Alias")).toBe(c.get("Leaf"))],
    ["a class gets its inject list in order", (c: ServiceContainer) => {
      const n = c.get<Needs>("Needs");
      expect(n.leaf).toBe(c.get("Leaf"));
      expect(n.value).toBe(7);
    }],
    ["a class is built once", (c: ServiceContainer) => expect(c.get("Needs")).toBe(c.get("Needs"))],
    ["an unknown key names the key", (c: ServiceContainer) =>
      expect(() => c.get("Nope")).toThrow('container: nothing registered as "Nope"')],
    ["a cycle names the whole chain", (c: ServiceContainer) =>
      expect(() => c.get("A")).toThrow("container: cycle A → B → C → A")],
    ["a factory asking for itself is a cycle", (c: ServiceContainer) =>
      expect(() => c.get("Self")).toThrow("container: cycle Self → Self")],
  ])("%s", (_name, check) => check(build()));

  it("leaves the stack clean after a cycle, so unrelated keys still resolve", () => {
    const c = build();
    expect(() => c.get("B")).toThrow("container: cycle B → C → A → B");
    expect(c.get("Leaf")).toBeInstanceOf(Leaf);
    expect(() => c.get("A")).toThrow("container: cycle A → B → C → A");
  });

  it("lets a value win over a factory of the same key and lists keys once, values first", () => {
    const c = new ServiceContainer().factory("K", () => "factory").value("K", "value").register("L", Leaf).value("V", 1);
    expect(c.get("K")).toBe("value");
    expect(c.keys()).toEqual(["K", "V", "L"]);
    expect(c.has("L")).toBe(true);
    expect(c.has("M")).toBe(false);
  });
});

describe("ServiceContainer.start", () => {
  function service(log: string[], name: string, opts: { failSubscribe?: boolean; failStart?: string } = {}) {
    return class {
      static inject: string[] = [];
      constructor() {
        log.push(`build ${name}`);
      }
      subscribe() {
        log.push(`subscribe ${name}`);
        if (opts.failSubscribe) throw new Error(`${name} subscribe failed`);
      }
      async start() {
        log.push(`start ${name}`);
        await Promise.resolve();
        if (opts.failStart) throw new Error(opts.failStart);
        log.push(`started ${name}`);
      }
    };
  }

  it("builds all, then subscribes all, then starts all, without waiting between them", async () => {
    const log: string[] = [];
    const c = new ServiceContainer()
      .register("One", service(log, "one"), { start: true })
      .register("Quiet", service(log, "quiet"))
      .register("Two", service(log, "two"), { start: true });
    await c.start();
    expect(log).toEqual([
      "build one", "build two", "subscribe one", "subscribe two", "start one", "start two", "started one", "started two",
    ]);
  });

  it("rejects with the first failure while the other services still start", async () => {
    const log: string[] = [];
    const c = new ServiceContainer()
      .register("One", service(log, "one", { failStart: "one failed" }), { start: true })
      .register("Two", service(log, "two", { failSubscribe: true }), { start: true })
      .register("Three", service(log, "three"), { start: true });
    await expect(c.start()).rejects.toThrow("two subscribe failed");
    await vi.waitFor(() => expect(log).toContain("started three"));
    expect(log.filter((l) => l.startsWith("start "))).toEqual(["start one", "start two", "start three"]);
  });

  it("rejects when a started key cannot be resolved", async () => {
    const c = new ServiceContainer().factory("Bad", (c2) => c2.get("Missing"));
    (c as unknown as { startList: string[] }).startList.push("Bad");
    await expect(c.start()).rejects.toThrow('container: nothing registered as "Missing"');
  });
});
