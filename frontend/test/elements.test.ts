import { action, makeObservable, observable } from "mobx";
import { afterEach, describe, expect, it, vi } from "vitest";
import { OperationRunner } from "../src/elements/operation_runner";
import { RenderElement } from "../src/elements/render_element";
import { Signal } from "../src/elements/signal";
import { provide, requestService, ViewElement } from "../src/elements/view_element";
import { mount } from "./setup_elements";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("pass-through controls", () => {
  it("move class, data-act and title onto the button and keep them across re-renders", () => {
    const host = mount('<qv-button label="Save" class="wide" data-act="save" title="Saves"></qv-button>');
    const el = host.querySelector("qv-button")!;
    const button = () => el.querySelector("button")!;
    expect(button().className).toBe("wide qv-btn");
    expect(button().getAttribute("data-act")).toBe("save");
    expect(button().title).toBe("Saves");
    expect([...el.attributes].map((a) => a.name)).toEqual(["label"]);
    const first = button();
    el.setAttribute("label", "Saved");
    expect(button()).not.toBe(first);
    expect(button().textContent).toBe("Saved");
    expect(button().getAttribute("data-act")).toBe("save");
  });

  it("keep hidden on the host, written in markup or set later, across re-renders", () => {
    const host = mount('<qv-badge hidden label="New"></qv-badge><qv-button label="Save"></qv-button>');
    const badge = host.querySelector("qv-badge") as HTMLElement;
    expect(badge.hidden).toBe(true);
    expect(badge.querySelector(".qv-badge")!.hasAttribute("hidden")).toBe(false);
    const button = host.querySelector("qv-button") as HTMLElement;
    button.hidden = true;
    button.setAttribute("label", "Saved");
    expect(button.hidden).toBe(true);
    expect(button.querySelector("button")!.hasAttribute("hidden")).toBe(false);
    button.hidden = false;
    button.setAttribute("label", "Save");
    expect(button.hidden).toBe(false);
  });

  it.each([
    ['<qv-dialog-close class="x" label="Close"></qv-dialog-close>', "close"],
    ['<qv-dialog-close data-act="dismiss" label="Close"></qv-dialog-close>', "dismiss"],
    ['<qv-dialog-close aria-describedby="d" label="Close"></qv-dialog-close>', null],
  ])("%s gets data-act %s", (html, act) => {
    const button = mount(html).querySelector("button")!;
    expect(button.getAttribute("data-act")).toBe(act);
    expect(button.getAttribute("aria-label")).toBe("Close");
  });

  it.each([
    ['icon="pencil"', "qv-icon qv-btn-ico"],
    ['icon="pencil" icon-class=""', "qv-icon"],
    ['icon="pencil" icon-class="big"', "qv-icon big"],
  ])("a button with %s gives its icon the classes %j", (attrs, cls) => {
    const svg = mount(`<qv-button label="Edit" ${attrs}></qv-button>`).querySelector("svg")!;
    expect(svg.getAttribute("class")).toBe(cls);
  });

  it.each([
    ["", "qv-btn"], ["secondary", "qv-btn--secondary"], ["ghost", "qv-btn--ghost"], ["danger", "qv-btn--danger"], ["odd", ""],
  ])("variant %j gives class %j", (variant, cls) => {
    const button = mount(`<qv-button variant="${variant}" size="big"></qv-button>`).querySelector("button")!;
    expect(button.className).toBe(cls ? `${cls} qv-btn--lg` : "qv-btn--lg");
  });

  it("escapes outside text in labels and attributes", () => {
    const host = mount("<qv-button></qv-button><qv-text-field></qv-text-field>");
    host.querySelector("qv-button")!.setAttribute("label", '<img src=x onerror="1">');
    host.querySelector("qv-button")!.setAttribute("data-x", "\"'><b>");
    host.querySelector("qv-text-field")!.setAttribute("value", '"><script>');
    const button = host.querySelector("button")!;
    expect(button.textContent).toBe('<img src=x onerror="1">');
    expect(button.querySelector("img")).toBeNull();
    expect(host.querySelector("input")!.value).toBe('"><script>');
    expect(host.querySelector("script")).toBeNull();
  });

  it("draws an empty frame for an unknown icon", () => {
    const svg = mount('<qv-icon name="nope" class="extra"></qv-icon>').querySelector("svg")!;
    expect(svg.innerHTML).toBe("");
    expect(svg.getAttribute("class")).toBe("qv-icon extra");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
  });
});

class Counted extends RenderElement {
  static override observed = ["label"];
  renders = 0;
  render(): string {
    this.renders += 1;
    return this.attr("label", "none");
  }
}
customElements.define("qv-test-counted", Counted);

describe("render element", () => {
  it("renders once at connection however often it changed before, and not again for the same value", () => {
    const el = document.createElement("qv-test-counted") as Counted;
    el.setAttribute("label", "a");
    el.setAttribute("label", "b");
    expect(el.renders).toBe(0);
    document.body.appendChild(el);
    expect(el.renders).toBe(1);
    expect(el.textContent).toBe("b");
    el.setAttribute("label", "b");
    expect(el.renders).toBe(1);
    el.setAttribute("label", "c");
    expect(el.renders).toBe(2);
    el.remove();
    document.body.appendChild(el);
    expect(el.renders).toBe(2);
  });

  it("emits bubbling qv- events", () => {
    const el = document.createElement("qv-test-counted") as Counted;
    document.body.appendChild(el);
    const seen = vi.fn();
    document.body.addEventListener("qv-picked", (e) => seen((e as CustomEvent).detail));
    el.emit("picked", { id: 1 });
    expect(seen).toHaveBeenCalledWith({ id: 1 });
  });
});

class Model {
  value = 1;
  constructor() {
    makeObservable(this, { value: observable, set: action });
  }
  set(v: number) {
    this.value = v;
  }
}

class Probe extends ViewElement<Model> {
  static override viewModelKey = "Probe";
  runs = 0;
  starts = 0;
  unsubscribed = 0;
  resolveSub: ((fn: () => void) => void) | null = null;
  heard: number[] = [];
  observe(): void {
    this.starts += 1;
    this.auto(() => {
      this.runs += 1;
      this.textContent = String(this.viewModel.value);
    });
    this.stream<number>(
      (handler) =>
        new Promise((resolve) => {
          this.resolveSub = (fn) => resolve(fn);
          (this as unknown as { push: (n: number) => void }).push = handler;
        }),
      (n) => this.heard.push(n),
    );
  }
}
customElements.define("qv-test-probe", Probe);

describe("view element", () => {
  function providerWith(model: Model) {
    const root = document.createElement("div");
    provide(root, { has: (k) => k === "Probe", get: () => model });
    document.body.appendChild(root);
    return root;
  }

  it("resolves its view model through the tree and redraws on change", () => {
    const model = new Model();
    const root = providerWith(model);
    const probe = document.createElement("qv-test-probe") as Probe;
    expect(() => probe.viewModel).toThrow("<qv-test-probe> has no view model before it connects");
    root.appendChild(probe);
    expect(probe.textContent).toBe("1");
    model.set(2);
    expect(probe.textContent).toBe("2");
  });

  it("disposes and rebuilds when moved under the same provider", () => {
    const model = new Model();
    const root = providerWith(model);
    const a = document.createElement("div");
    const b = document.createElement("div");
    root.append(a, b);
    const probe = document.createElement("qv-test-probe") as Probe;
    a.appendChild(probe);
    b.appendChild(probe);
    expect(probe.starts).toBe(2);
    const runs = probe.runs;
    model.set(5);
    expect(probe.runs).toBe(runs + 1); // one live autorun, not two
    probe.remove();
    model.set(6);
    expect(probe.textContent).toBe("5");
  });

  it("calls an unsubscribe that arrives after disposal at once, and never the handler", async () => {
    const root = providerWith(new Model());
    const probe = document.createElement("qv-test-probe") as Probe;
    root.appendChild(probe);
    const resolveSub = probe.resolveSub!;
    const push = (probe as unknown as { push: (n: number) => void }).push;
    probe.remove();
    push(1);
    const unsubscribe = vi.fn();
    resolveSub(unsubscribe);
    await vi.waitFor(() => expect(unsubscribe).toHaveBeenCalledOnce());
    expect(probe.heard).toEqual([]);
  });

  it("keeps an unsubscribe that arrives first and calls it on disposal", async () => {
    const root = providerWith(new Model());
    const probe = document.createElement("qv-test-probe") as Probe;
    root.appendChild(probe);
    const unsubscribe = vi.fn();
    probe.resolveSub!(unsubscribe);
    await Promise.resolve();
    (probe as unknown as { push: (n: number) => void }).push(7);
    expect(probe.heard).toEqual([7]);
    expect(unsubscribe).not.toHaveBeenCalled();
    probe.remove();
    await vi.waitFor(() => expect(unsubscribe).toHaveBeenCalledOnce());
  });

  it("names the key nobody provides", () => {
    const el = document.createElement("span");
    document.body.appendChild(el);
    expect(() => requestService(el, "Missing")).toThrow('<span> asked for "Missing" and nothing in the tree provides it');
  });

  it("lets the nearest provider answer", () => {
    const outer = document.createElement("div");
    const inner = document.createElement("div");
    outer.appendChild(inner);
    document.body.appendChild(outer);
    provide(outer, { has: () => true, get: () => "outer" });
    provide(inner, { has: (k) => k === "Doc", get: () => "inner" });
    const leaf = document.createElement("i");
    inner.appendChild(leaf);
    expect(requestService(leaf, "Doc")).toBe("inner");
    expect(requestService(leaf, "Other")).toBe("outer");
  });
});

describe("Signal", () => {
  it("tells subscribers only of later emits, once per action with the last payload", () => {
    const signal = new Signal<string>();
    signal.emit("before");
    const heard: string[] = [];
    const stop = signal.subscribe((p) => heard.push(p));
    action(() => {
      signal.emit("a");
      signal.emit("b");
    })();
    signal.emit("c");
    stop();
    signal.emit("d");
    expect(heard).toEqual(["b", "c"]);
    expect(signal.count).toBe(5);
  });

  it("react with fireImmediately false waits for a change", () => {
    const model = new Model();
    const root = document.createElement("div");
    provide(root, { has: () => true, get: () => model });
    document.body.appendChild(root);
    const seen: number[] = [];
    class Reacting extends ViewElement<Model> {
      static override viewModelKey = "M";
      observe() {
        this.react(() => this.viewModel.value, (v) => seen.push(v), false);
      }
    }
    customElements.define("qv-test-reacting", Reacting);
    root.appendChild(document.createElement("qv-test-reacting"));
    expect(seen).toEqual([]);
    model.set(3);
    expect(seen).toEqual([3]);
  });
});

describe("OperationRunner", () => {
  it("drops a run while one is in flight, keeps a failure's text and clears busy", async () => {
    const runner = new OperationRunner();
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    let finish!: (v: string) => void;
    const first = runner.run("save_span", () => new Promise<string>((r) => (finish = r)));
    expect(runner.busy).toBe(true);
    expect(await runner.run("save_span", async () => "second")).toBeUndefined();
    finish("done");
    expect(await first).toBe("done");
    expect(runner.busy).toBe(false);
    expect(await runner.run("save_span", () => Promise.reject("end before start"))).toBeUndefined();
    expect(runner.error).toBe("end before start");
    expect(spy).toHaveBeenCalledWith("save_span failed", "end before start");
    await runner.run("save_span", () => Promise.reject("ignored"), { ignore: (e) => e === "ignored" });
    expect(runner.error).toBeNull();
    runner.reset();
    expect(runner.error).toBeNull();
    spy.mockRestore();
  });
});
