// Places a menu that floats beside its trigger, and opens and closes it.

export const PREFERRED_ROOM_BELOW = 320;
export const MAX_MENU_HEIGHT = 400;
export const WINDOW_MARGIN = 8;

export interface Placement {
  below: boolean;
  top: number | null;
  bottom: number | null;
  left: number;
  minWidth: number;
  maxHeight: number;
}

/** Where a menu of the given width goes for a trigger box in a window of the given size. */
export function placeMenu(
  r: { top: number; bottom: number; left: number; width: number },
  menuWidth: number,
  windowWidth: number,
  windowHeight: number,
): Placement {
  const roomBelow = windowHeight - r.bottom - 16;
  const roomAbove = r.top - 16;
  const below = roomBelow >= PREFERRED_ROOM_BELOW || roomBelow >= roomAbove;
  const width = Math.max(menuWidth, r.width);
  const left = Math.max(WINDOW_MARGIN, Math.min(r.left, windowWidth - WINDOW_MARGIN - width));
  return {
    below,
    top: below ? r.bottom + 4 : null,
    bottom: below ? null : windowHeight - r.top + 4,
    left,
    minWidth: r.width,
    maxHeight: Math.max(0, Math.min(below ? roomBelow : roomAbove, MAX_MENU_HEIGHT)),
  };
}

export class AnchoredPopover {
  private listening = false;

  constructor(
    private readonly host: HTMLElement,
    private readonly trigger: HTMLElement,
    private readonly menu: HTMLElement,
    private readonly onClose: () => void = () => {},
  ) {}

  get isOpen(): boolean {
    return !this.menu.hidden;
  }

  open(): void {
    if (this.isOpen) return;
    this.menu.hidden = false;
    this.trigger.setAttribute("aria-expanded", "true");
    this.place();
    this.listen(true);
  }

  close(focusTrigger = false): void {
    if (!this.isOpen) return;
    this.menu.hidden = true;
    this.trigger.setAttribute("aria-expanded", "false");
    this.listen(false);
    if (focusTrigger) this.trigger.focus();
    this.onClose();
  }

  toggle(): void {
    if (this.isOpen) this.close(true);
    else this.open();
  }

  place(): void {
    const r = this.trigger.getBoundingClientRect();
    const menuWidth = this.menu.getBoundingClientRect().width;
    const p = placeMenu(r, menuWidth, window.innerWidth, window.innerHeight);
    const s = this.menu.style;
    s.position = "fixed";
    s.minWidth = `${p.minWidth}px`;
    s.maxHeight = `${p.maxHeight}px`;
    s.top = p.top === null ? "auto" : `${p.top}px`;
    s.bottom = p.bottom === null ? "auto" : `${p.bottom}px`;
    s.left = `${p.left}px`;
    this.menu.classList.toggle("is-above", !p.below);
  }

  dispose(): void {
    this.listen(false);
  }

  private readonly onPointerDown = (e: Event) => {
    if (!this.host.contains(e.target as Node)) this.close(false);
  };

  private readonly onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      this.close(true);
    } else if (e.key === "Tab") {
      this.close(true);
    }
  };

  private readonly onMove = (e: Event) => {
    if (e.type === "scroll" && this.menu.contains(e.target as Node)) return;
    this.place();
  };

  private listen(on: boolean): void {
    if (on === this.listening) return;
    this.listening = on;
    const method = on ? "addEventListener" : "removeEventListener";
    document[method]("pointerdown", this.onPointerDown, true);
    document[method]("keydown", this.onKeyDown as EventListener, true);
    document[method]("scroll", this.onMove, true);
    window[method]("resize", this.onMove);
  }
}
