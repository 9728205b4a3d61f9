import { afterEach, describe, expect, it, vi } from "vitest";
import { placeMenu } from "../src/widgets/anchored_popover";
import type { QvProgressBar } from "../src/widgets/display";
import { itemLabel, MenuKeys } from "../src/widgets/menu_keys";
import { attrsHtml, lineHtml, popoverHtml, popoverItemHtml } from "../src/widgets/popover_markup";
import type { QvSelect } from "../src/widgets/select";
import { mount } from "./setup_elements";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("chips", () => {
  it("split a chip into a main action and a second action", () => {
    const host = mount(
      '<qv-chip label="Notes" action-icon="trash" action-label="Remove" data-act="open" data-id="7" action-data-act="delete" action-data-id="7"></qv-chip>',
    );
    const main = host.querySelector(".qv-chip-main")!;
    const act = host.querySelector(".qv-chip-act")!;
    expect(main.getAttribute("data-act")).toBe("open");
    expect(main.getAttribute("data-id")).toBe("7");
    expect(main.hasAttribute("action-data-act")).toBe(false);
    expect(act.getAttribute("data-act")).toBe("delete");
    expect(act.getAttribute("data-id")).toBe("7");
    expect(act.getAttribute("title")).toBe("Remove");
    expect(host.querySelector(".qv-chip")!.className).toBe("qv-chip qv-chip--split");
  });

  it.each([
    ['dot icon="pencil"', ".qv-chip-dot"],
    ['icon="pencil" logo="claude"', ".qv-chip-ico"],
    ['logo="claude" glyph="Z"', ".qv-chip-logo svg"],
    ['logo="nobody" glyph="Z"', null],
    ['glyph="Z"', ".qv-chip-glyph"],
  ])("with %s leads with %s", (attrs, selector) => {
    const host = mount(`<qv-chip label="x" ${attrs}></qv-chip>`);
    const marks = host.querySelectorAll(".qv-chip-dot, .qv-chip-ico, .qv-chip-logo, .qv-chip-glyph");
    if (selector === null) expect(marks).toHaveLength(0);
    else {
      expect(marks).toHaveLength(1);
      expect(host.querySelector(selector)).not.toBeNull();
    }
  });

  it.each([
    ["ab", "8"], ["twelve chars", "12"],
  ])("a chip editor with %j has size %s", (value, size) => {
    expect(mount(`<qv-chip-edit value="${value}"></qv-chip-edit>`).querySelector("input")!.getAttribute("size")).toBe(size);
  });

  it.each([
    ["/home/u/out/notes.md", "notes.md"], ["notes.md", "notes.md"], ["/home/u/dir/", "/home/u/dir/"],
  ])("a file chip for %j shows %j", (path, shown) => {
    const host = mount(`<qv-file-chip path="${path}" reveal-label="Show"></qv-file-chip>`);
    expect(host.querySelector(".qv-file-chip-open")!.textContent).toBe(shown);
    expect(host.querySelector(".qv-file-chip-reveal")!.getAttribute("data-path")).toBe(path);
  });

  it("renders a locked chip as a span", () => {
    expect(mount('<qv-chip label="x" locked data-act="go"></qv-chip>').querySelector("span.qv-chip--locked")!.getAttribute("data-act")).toBe("go");
  });
});

describe("check box", () => {
  // A click on the drawn box or the label text toggles once, wrapped in a label or standing alone.
  it.each([
    ["alone, on the box", '<qv-check-box aria-label="Push"></qv-check-box>', ".qv-check"],
    ["in a label, on the box", "<label><qv-check-box></qv-check-box> Push</label>", ".qv-check"],
    ["in a label, on its text", "<label><qv-check-box></qv-check-box> <span class=\"text\">Push</span></label>", ".text"],
  ])("%s toggles once a click", (_where, html, target) => {
    const host = mount(html);
    const input = host.querySelector<HTMLInputElement>(".qv-check-input")!;
    const change = vi.fn();
    host.addEventListener("change", change);
    host.querySelector<HTMLElement>(target)!.click();
    expect(input.checked).toBe(true);
    host.querySelector<HTMLElement>(target)!.click();
    expect(input.checked).toBe(false);
    expect(change).toHaveBeenCalledTimes(2);
  });
});

describe("select", () => {
  const make = () =>
    mount('<qv-select aria-label="Mode"><option value="a">Alpha</option><option value="b" selected>Beta</option><option value="c" disabled>Gamma</option></qv-select>')
      .querySelector("qv-select") as QvSelect;

  it("reads its options once and takes the selected one", () => {
    const select = make();
    expect(select.value).toBe("b");
    expect(select.querySelector(".qv-select-label")!.textContent).toBe("Beta");
    expect(select.querySelector(".qv-select-trigger")!.getAttribute("aria-label")).toBe("Mode");
    expect(select.querySelectorAll('[role="option"]')).toHaveLength(3);
    expect(select.querySelector('[aria-selected="true"]')!.textContent).toBe("Beta");
  });

  it("ignores values it does not offer and sends no change for programmatic updates", () => {
    const select = make();
    const change = vi.fn();
    select.addEventListener("change", change);
    select.value = "zzz";
    expect(select.value).toBe("b");
    select.value = "a";
    expect(select.querySelector(".qv-select-label")!.textContent).toBe("Alpha");
    select.options = [
      { value: "x", label: "X", disabled: true },
      { value: "y", label: "Y" },
    ];
    expect(select.value).toBe("y");
    select.options = [{ value: "q", label: "Q", disabled: true }];
    expect(select.value).toBe("");
    expect(change).not.toHaveBeenCalled();
  });

  it("keeps a value set before its options are known", () => {
    const early = document.createElement("qv-select") as QvSelect;
    early.value = "b";
    expect(early.value).toBe("b");
    early.innerHTML = '<option value="a">Alpha</option><option value="b">Beta</option>';
    document.body.appendChild(early);
    expect(early.value).toBe("b");
    expect(early.querySelector(".qv-select-label")!.textContent).toBe("Beta");

    const viaOptions = document.createElement("qv-select") as QvSelect;
    viaOptions.value = "y";
    viaOptions.options = [{ value: "x", label: "X" }, { value: "y", label: "Y" }];
    expect(viaOptions.value).toBe("y");

    const notOffered = document.createElement("qv-select") as QvSelect;
    notOffered.value = "z";
    notOffered.options = [{ value: "x", label: "X" }];
    expect(notOffered.value).toBe("x");
  });

  it("stays open with the focus on the same option when its options are replaced", () => {
    const select = make();
    const trigger = select.querySelector<HTMLElement>(".qv-select-trigger")!;
    trigger.click();
    const key = (k: string) => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
    key("ArrowUp");
    expect(document.activeElement!.textContent).toBe("Alpha");
    const change = vi.fn();
    select.addEventListener("change", change);
    select.options = [
      { value: "a", label: "Alpha" }, { value: "b", label: "Beta" }, { value: "d", label: "Delta" },
    ];
    expect(select.isOpen).toBe(true);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(document.activeElement!.textContent).toBe("Alpha");
    key("End");
    expect(document.activeElement!.textContent).toBe("Delta");
    // The focused option went away: the focus goes to the chosen one.
    select.options = [{ value: "a", label: "Alpha" }, { value: "b", label: "Beta" }];
    expect(document.activeElement!.textContent).toBe("Beta");
    key("Enter");
    expect(select.isOpen).toBe(false);
    expect(document.activeElement).toBe(trigger);
    expect(change).not.toHaveBeenCalled();
  });

  it("names its trigger with the label and the value, and its listbox with the label", () => {
    const select = make();
    const trigger = select.querySelector(".qv-select-trigger")!;
    const ids = trigger.getAttribute("aria-labelledby")!.split(" ");
    expect(ids.map((id) => document.getElementById(id)!.getAttribute("aria-label") ?? document.getElementById(id)!.textContent)).toEqual(["Mode", "Beta"]);
    expect(select.querySelector('[role="listbox"]')!.getAttribute("aria-label")).toBe("Mode");
  });

  it("gives each select its own menu id", () => {
    const a = make();
    const b = make();
    const id = (s: QvSelect) => s.querySelector(".qv-select-menu")!.id;
    expect(id(a)).toMatch(/^qv-select-\d+$/);
    expect(id(a)).not.toBe(id(b));
    expect(a.querySelector(".qv-select-trigger")!.getAttribute("aria-controls")).toBe(id(a));
  });
});

describe("menu keys", () => {
  // One controller drives every menu: here a plain popover menu with a glyph, a hint and a check.
  const menu = () => {
    let t = 0;
    const chosen: string[] = [];
    const escape = vi.fn();
    const host = mount(
      popoverHtml(
        popoverItemHtml({ label: "Claude", glyph: "C", checked: true }) +
          popoverItemHtml({ label: "Codex", hint: "OpenAI" }) +
          popoverItemHtml({ label: "Cursor", disabled: true }) +
          popoverItemHtml({ label: "Gemini" }),
      ),
    );
    const items = () => [...host.querySelectorAll<HTMLButtonElement>(".qv-popover-item:not(:disabled)")];
    const keys = new MenuKeys({ items, choose: (i) => chosen.push(itemLabel(i)), escape, now: () => t });
    host.addEventListener("keydown", (e) => keys.onKey(e));
    items()[0]!.focus();
    const press = (key: string, after = 0) => {
      t += after;
      const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(e);
      return e;
    };
    const focused = () => itemLabel(document.activeElement!);
    return { press, focused, chosen, escape, host };
  };

  it.each([
    ["ArrowUp at the top stays", ["ArrowUp"], "Claude"],
    ["ArrowDown skips disabled items", ["ArrowDown", "ArrowDown"], "Gemini"],
    ["ArrowDown at the end stays", ["End", "ArrowDown"], "Gemini"],
    ["Home goes to the first", ["End", "Home"], "Claude"],
    ["typing finds by label, not by glyph or hint", ["c", "o"], "Codex"],
    ["a single letter finds the first match", ["g"], "Gemini"],
  ])("%s", (_name, keys, want) => {
    const m = menu();
    for (const k of keys) expect(m.press(k).defaultPrevented).toBe(true);
    expect(m.focused()).toBe(want);
  });

  it("starts the typed prefix over after a pause", () => {
    const m = menu();
    m.press("c");
    m.press("g", 700);
    expect(m.focused()).toBe("Gemini");
  });

  it("chooses on Enter and Space, and closes on Escape without letting the key go further", () => {
    const m = menu();
    m.press("Enter");
    m.press("ArrowDown");
    m.press(" ");
    expect(m.chosen).toEqual(["Claude", "Codex"]);
    const outer = vi.fn();
    document.body.addEventListener("keydown", outer);
    m.press("Escape");
    expect(m.escape).toHaveBeenCalledOnce();
    expect(outer).not.toHaveBeenCalled();
    document.body.removeEventListener("keydown", outer);
  });
});

describe("menu placement", () => {
  const trigger = (top: number, left = 100, width = 200) => ({ top, bottom: top + 30, left, width });
  it.each([
    ["room below", trigger(100), 1000, 800, { below: true, top: 134, maxHeight: 400 }],
    ["little room below, more above", trigger(700), 1000, 800, { below: false, bottom: 104, maxHeight: 400 }],
    ["little room on either side, more below", trigger(200), 1000, 500, { below: true, top: 234, maxHeight: 254 }],
    ["exactly 320 below", trigger(800 - 30 - 16 - 320), 1000, 800, { below: true }],
  ])("%s", (_name, r, w, h, want) => {
    expect(placeMenu(r, 150, w, h)).toMatchObject(want);
  });

  it.each([
    [trigger(100, 2), 8],
    [trigger(100, 900, 40), 1000 - 8 - 150],
    [trigger(100, 300), 300],
  ])("keeps the left edge of %j at %i", (r, left) => {
    expect(placeMenu(r, 150, 1000, 800).left).toBe(left);
  });
});

describe("popover markup and display", () => {
  it("writes attributes bare for true and quoted and escaped otherwise", () => {
    expect(attrsHtml({ "data-act": "pause", "data-minutes": "", hidden: true, title: 'a"b' })).toBe(
      ' data-act="pause" data-minutes="" hidden title="a&quot;b"',
    );
  });

  it("draws an item with only its icon when it has an icon and a glyph", () => {
    const html = popoverItemHtml({ label: "Claude", iconName: "clock", glyph: "C", checked: true, hint: "<x>" });
    const el = mount(html).querySelector("button")!;
    expect(el.className).toBe("qv-popover-item is-checked has-hint");
    expect(el.querySelector(".qv-popover-item-glyph")).toBeNull();
    expect(el.querySelector(".qv-popover-item-hint")!.textContent).toBe("<x>");
    expect(el.querySelector(".qv-popover-check")!.textContent).toBe("✓");
  });

  it("escapes a transcript line", () => {
    const el = mount(lineHtml({ t: "2025-03-01T09:30:15+01:00", text: "<b>&</b>", lang: "de" }, 4)).querySelector(".qv-line")!;
    expect(el.querySelector(".qv-text")!.textContent).toBe("<b>&</b>");
    expect(el.querySelector(".qv-lang")!.textContent).toBe("de");
    expect(el.getAttribute("data-idx")).toBe("4");
    expect(el.querySelector(".qv-time-chip")!.textContent).toMatch(/^\d{2}:30:15/);
  });

  it.each([[1.7, "100%"], [-0.2, "0%"], [0.25, "25%"], [Number.NaN, "0%"]])("a progress fraction of %d shows %s", (f, width) => {
    const bar = mount("<qv-progress-bar></qv-progress-bar>").querySelector("qv-progress-bar") as QvProgressBar;
    bar.fraction = f;
    expect(bar.querySelector("i")!.style.width).toBe(width);
  });

  it.each([
    ["accent", "qv-badge"], ["neutral", "qv-badge qv-badge--neutral"], ["danger", "qv-badge qv-badge--danger"],
  ])("a %s badge has classes %j", (variant, cls) => {
    expect(mount(`<qv-badge variant="${variant}" label="x"></qv-badge>`).querySelector("span")!.className).toBe(cls);
  });
});
