// The keyboard of an open menu, shared by every menu of the page (the select, the pause, mode,
// agent and language menus): arrows move the focus one item and stop at the ends, Home and End go
// to the first and last item, Enter and Space choose, a typed prefix finds an item, Escape closes.

export const TYPE_AHEAD_MS = 700;

export interface MenuKeyOptions {
  /** The items that may take the focus, in menu order (disabled items left out). */
  items(): HTMLElement[];
  /** Enter or Space on the focused item. */
  choose(item: HTMLElement): void;
  /** Escape: closes the menu. Without it Escape is left to whoever else listens. */
  escape?(): void;
  /** The clock of the type-ahead buffer; performance.now by default. */
  now?(): number;
}

/**
 * The text an item is found by when typing: the label of a popover item, without the leading
 * glyph, the hint or the check mark.
 */
export function itemLabel(item: Element): string {
  const label = item.querySelector(".qv-popover-item-label");
  if (label) return label.textContent ?? "";
  let own = "";
  for (const node of item.childNodes) if (node.nodeType === Node.TEXT_NODE) own += node.textContent;
  return own.trim() !== "" ? own : item.textContent ?? "";
}

export class MenuKeys {
  private typed = "";
  private typedAt = -Infinity;

  constructor(private readonly options: MenuKeyOptions) {}

  /** The focused item's place among the items, or -1. */
  focusedIndex(): number {
    return this.options.items().indexOf(document.activeElement as HTMLElement);
  }

  /** Focuses the item at the index, held inside the list; nothing for an empty menu. */
  focusAt(index: number): HTMLElement | null {
    const items = this.options.items();
    const item = items[Math.max(0, Math.min(items.length - 1, index))] ?? null;
    item?.focus();
    item?.scrollIntoView?.({ block: "nearest" });
    return item;
  }

  /**
   * Handles a key pressed inside the menu. Returns true when the key was the menu's; its default
   * action is then prevented.
   */
  onKey(e: KeyboardEvent): boolean {
    const at = this.focusedIndex();
    const take = () => {
      e.preventDefault();
      return true;
    };
    switch (e.key) {
      case "ArrowDown":
        this.focusAt(at < 0 ? 0 : at + 1);
        return take();
      case "ArrowUp":
        this.focusAt(at < 0 ? 0 : at - 1);
        return take();
      case "Home":
        this.focusAt(0);
        return take();
      case "End":
        this.focusAt(this.options.items().length - 1);
        return take();
      case "Enter":
      case " ": {
        const item = this.options.items()[at];
        if (item) this.options.choose(item);
        return take();
      }
      case "Escape":
        if (!this.options.escape) return false;
        e.stopPropagation();
        this.options.escape();
        return take();
    }
    if (e.key.length === 1 && !e.metaKey && !e.ctrlKey && !e.altKey) {
      this.typeAhead(e.key);
      return take();
    }
    return false;
  }

  private typeAhead(key: string): void {
    const now = this.options.now?.() ?? performance.now();
    this.typed = now - this.typedAt < TYPE_AHEAD_MS ? this.typed + key.toLowerCase() : key.toLowerCase();
    this.typedAt = now;
    const items = this.options.items();
    const match = items.findIndex((item) => itemLabel(item).trim().toLowerCase().startsWith(this.typed));
    if (match >= 0) this.focusAt(match);
  }
}
