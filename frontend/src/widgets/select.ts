// A drop-down select that replaces the native one. Behaves like a form control: a `value`
// property and a bubbling "change" event when the user picks a different option.

import { escapeAttr } from "../core/markup";
import { iconSvg } from "../elements/icons";
import { RenderElement } from "../elements/render_element";
import { AnchoredPopover } from "./anchored_popover";
import { MenuKeys } from "./menu_keys";
import { popoverItemHtml } from "./popover_markup";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

let counter = 0;

export class QvSelect extends RenderElement {
  static override observed: readonly string[] = [];
  private opts: SelectOption[] = [];
  private current = "";
  /** A value set before the options were known; taken when they are, if offered. */
  private pending: string | null = null;
  private readChildren = false;
  /** The values the menu's items were drawn for, to find the focused option again after a patch. */
  private menuOptionValues: string[] = [];
  private anchored: AnchoredPopover | null = null;
  private readonly menuId = `qv-select-${++counter}`;
  private readonly keys = new MenuKeys({
    items: () => this.items().filter((item) => !item.disabled),
    choose: (item) => this.choose(Number(item.dataset.index)),
  });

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
    this.takePending();
    if (!this.opts.some((o) => o.value === this.current)) this.current = this.firstEnabled()?.value ?? "";
    if (this.isRendered) this.patchMenu();
    else this.invalidate();
  }

  get value(): string {
    return this.pending ?? this.current;
  }

  set value(v: string) {
    if (!this.readChildren) {
      this.pending = String(v);
      return;
    }
    if (!this.opts.some((o) => o.value === v)) return;
    this.current = v;
    this.sync();
  }

  /** Shows no option as chosen, as the rail's model select does while no model is active. */
  clear(): void {
    this.pending = null;
    this.current = "";
    this.sync();
  }

  private firstEnabled(): SelectOption | undefined {
    return this.opts.find((o) => !o.disabled);
  }

  private takePending(): void {
    const v = this.pending;
    this.pending = null;
    if (v !== null && this.opts.some((o) => o.value === v)) this.current = v;
  }

  private takeChildren(): void {
    if (this.readChildren) return;
    this.readChildren = true;
    const options = [...this.querySelectorAll("option")];
    this.opts = options.map((o) => ({ value: o.value, label: o.textContent ?? "", disabled: o.disabled }));
    const selected = options.find((o) => o.hasAttribute("selected"));
    this.current = selected ? selected.value : this.firstEnabled()?.value ?? "";
    this.takePending();
  }

  override flush(): void {
    this.takeChildren();
    super.flush();
  }

  private itemsHtml(): string {
    return this.opts
      .map((o, i) =>
        popoverItemHtml({
          label: o.label,
          disabled: o.disabled,
          attrs: { role: "option", tabindex: "-1", "data-index": String(i) },
        }),
      )
      .join("");
  }

  render(): string {
    const label = this.getAttribute("aria-label");
    // Named, the trigger reads as its name followed by the chosen option ("Model, small").
    const named =
      label !== null
        ? ` aria-label="${escapeAttr(label)}" id="${this.menuId}-trigger" aria-labelledby="${this.menuId}-trigger ${this.menuId}-value"`
        : "";
    const menuName = label !== null ? ` aria-label="${escapeAttr(label)}"` : ` aria-labelledby="${this.menuId}-value"`;
    return (
      `<button type="button" class="qv-select qv-select-trigger" aria-haspopup="listbox" aria-expanded="false"` +
      ` aria-controls="${this.menuId}"${named}>` +
      `<span class="qv-select-label" id="${this.menuId}-value"></span>${iconSvg("chevron-down", "qv-select-chevron")}</button>` +
      `<div class="qv-popover qv-select-menu" role="listbox" id="${this.menuId}"${menuName} hidden>${this.itemsHtml()}</div>`
    );
  }

  override rendered(): void {
    this.anchored?.dispose();
    this.anchored = new AnchoredPopover(this, this.trigger, this.menu);
    this.sync();
  }

  /**
   * New options after the first render replace only the menu's items, so an open menu stays open
   * and keeps the focus on the same option (or the chosen one, when that option went away).
   */
  private patchMenu(): void {
    const focused = this.items().indexOf(document.activeElement as HTMLButtonElement);
    const focusedValue = focused >= 0 ? this.menuOptionValues[focused] : undefined;
    this.menu.innerHTML = this.itemsHtml();
    this.sync();
    if (!this.isOpen) return;
    this.anchored!.place();
    if (focused < 0) return;
    const keep = this.opts.findIndex((o) => o.value === focusedValue && !o.disabled);
    this.focusOption(keep >= 0 ? keep : this.currentIndex());
  }

  disconnectedCallback(): void {
    this.anchored?.close(false);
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
    this.menuOptionValues = this.opts.map((o) => o.value);
    const chosen = this.opts.find((o) => o.value === this.current);
    (this.querySelector(".qv-select-label") as HTMLElement).textContent = chosen ? chosen.label : "";
    this.items().forEach((item, i) => {
      const on = this.opts[i]?.value === this.current;
      item.classList.toggle("is-checked", on);
      item.setAttribute("aria-selected", on ? "true" : "false");
    });
  }

  private currentIndex(): number {
    return Math.max(0, this.opts.findIndex((o) => o.value === this.current));
  }

  private focusOption(index: number): void {
    const item = this.items()[index];
    item?.focus();
    item?.scrollIntoView?.({ block: "nearest" });
  }

  private open(): void {
    this.anchored!.open();
    this.focusOption(this.currentIndex());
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
    // Escape is the popover's: it closes the menu before the key reaches a dialog around it.
    if (this.menu.contains(target)) this.keys.onKey(e);
  }
}
