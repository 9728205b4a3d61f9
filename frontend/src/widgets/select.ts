// A drop-down select that replaces the native one. Behaves like a form control: a `value`
// property and a bubbling "change" event when the user picks a different option.

import { escapeAttr } from "../core/markup";
import { iconSvg } from "../elements/icons";
import { RenderElement } from "../elements/render_element";
import { AnchoredPopover } from "./anchored_popover";
import { popoverItemHtml } from "./popover_markup";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export const TYPE_AHEAD_MS = 700;
let counter = 0;

export class QvSelect extends RenderElement {
  static override observed: readonly string[] = [];
  private opts: SelectOption[] = [];
  private current = "";
  private readChildren = false;
  private anchored: AnchoredPopover | null = null;
  private readonly menuId = `qv-select-${++counter}`;
  private typed = "";
  private typedAt = -Infinity;

  constructor() {
    super();
    this.addEventListener("click", (e) => this.onClick(e));
    this.addEventListener("keydown", (e) => this.onKey(e));
  }

  get options(): SelectOption[] {
    return this.opts.map((o) => ({ ...o }));
  }

  set options(list: SelectOption[]) {
    this.readChildren = true;
    this.opts = list.map((o) => ({ value: String(o.value), label: String(o.label), disabled: !!o.disabled }));
    if (!this.opts.some((o) => o.value === this.current)) this.current = this.firstEnabled()?.value ?? "";
    this.invalidate();
  }

  get value(): string {
    return this.current;
  }

  set value(v: string) {
    if (!this.opts.some((o) => o.value === v)) return;
    this.current = v;
    this.sync();
  }

  private firstEnabled(): SelectOption | undefined {
    return this.opts.find((o) => !o.disabled);
  }

  private takeChildren(): void {
    if (this.readChildren) return;
    this.readChildren = true;
    const options = [...this.querySelectorAll("option")];
    this.opts = options.map((o) => ({ value: o.value, label: o.textContent ?? "", disabled: o.disabled }));
    const selected = options.find((o) => o.hasAttribute("selected"));
    this.current = selected ? selected.value : this.firstEnabled()?.value ?? "";
  }

  override flush(): void {
    this.takeChildren();
    super.flush();
  }

  render(): string {
    const label = this.getAttribute("aria-label");
    const items = this.opts
      .map((o, i) =>
        popoverItemHtml({
          label: o.label,
          disabled: o.disabled,
          attrs: { role: "option", tabindex: "-1", "data-index": String(i) },
        }),
      )
      .join("");
    return (
      `<button type="button" class="qv-select qv-select-trigger" aria-haspopup="listbox" aria-expanded="false"` +
      ` aria-controls="${this.menuId}"${label !== null ? ` aria-label="${escapeAttr(label)}"` : ""}>` +
      `<span class="qv-select-label"></span>${iconSvg("chevron-down", "qv-select-chevron")}</button>` +
      `<div class="qv-popover qv-select-menu" role="listbox" id="${this.menuId}" hidden>${items}</div>`
    );
  }

  override rendered(): void {
    this.anchored?.dispose();
    this.anchored = new AnchoredPopover(this, this.trigger, this.menu);
    this.sync();
  }

  disconnectedCallback(): void {
    this.anchored?.dispose();
  }

  get isOpen(): boolean {
    return this.anchored?.isOpen ?? false;
  }

  private get trigger(): HTMLButtonElement {
    return this.querySelector(".qv-select-trigger") as HTMLButtonElement;
  }

  private get menu(): HTMLElement {
    return this.querySelector(".qv-select-menu") as HTMLElement;
  }

  private items(): HTMLButtonElement[] {
    return [...this.menu.querySelectorAll<HTMLButtonElement>(".qv-popover-item")];
  }

  private sync(): void {
    if (!this.isRendered) return;
    const chosen = this.opts.find((o) => o.value === this.current);
    (this.querySelector(".qv-select-label") as HTMLElement).textContent = chosen ? chosen.label : "";
    this.items().forEach((item, i) => {
      const on = this.opts[i]?.value === this.current;
      item.classList.toggle("is-checked", on);
      item.setAttribute("aria-selected", on ? "true" : "false");
    });
  }

  private open(): void {
    this.anchored!.open();
    const items = this.items();
    const index = Math.max(0, this.opts.findIndex((o) => o.value === this.current));
    const item = items[index];
    item?.focus();
    item?.scrollIntoView?.({ block: "nearest" });
  }

  private choose(index: number): void {
    const option = this.opts[index];
    if (!option || option.disabled) return;
    this.anchored!.close(true);
    if (option.value === this.current) return;
    this.current = option.value;
    this.sync();
    this.dispatchEvent(new Event("change", { bubbles: true }));
  }

  private onClick(e: MouseEvent): void {
    const target = e.target as Element;
    if (target.closest(".qv-select-trigger")) {
      if (this.anchored!.isOpen) this.anchored!.close(true);
      else this.open();
      return;
    }
    const item = target.closest<HTMLElement>(".qv-popover-item");
    if (item && this.menu.contains(item)) this.choose(Number(item.dataset.index));
  }

  private onKey(e: KeyboardEvent): void {
    const target = e.target as Element;
    if (target.closest(".qv-select-trigger")) {
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
        e.preventDefault();
        if (!this.anchored!.isOpen) this.open();
      }
      return;
    }
    if (!this.menu.contains(target)) return;
    const enabled = this.items().filter((item) => !item.disabled);
    const at = enabled.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => enabled[Math.max(0, Math.min(enabled.length - 1, i))]?.focus();
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        focus(at < 0 ? 0 : at + 1);
        return;
      case "ArrowUp":
        e.preventDefault();
        focus(at < 0 ? 0 : at - 1);
        return;
      case "Home":
        e.preventDefault();
        focus(0);
        return;
      case "End":
        e.preventDefault();
        focus(enabled.length - 1);
        return;
      case "Enter":
      case " ": {
        e.preventDefault();
        const item = enabled[at];
        if (item) this.choose(Number(item.dataset.index));
        return;
      }
    }
    if (e.key.length === 1 && !e.metaKey && !e.ctrlKey && !e.altKey) {
      const now = performance.now();
      this.typed = now - this.typedAt < TYPE_AHEAD_MS ? this.typed + e.key.toLowerCase() : e.key.toLowerCase();
      this.typedAt = now;
      const match = enabled.find((item) => (item.textContent ?? "").trim().toLowerCase().startsWith(this.typed));
      match?.focus();
    }
  }
}

