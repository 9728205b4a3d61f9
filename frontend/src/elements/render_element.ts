// Bases of the presentational elements: their whole content is a function of their attributes
// and properties, rebuilt as one HTML string.

import { escapeAttr } from "../core/markup";

export abstract class RenderElement extends HTMLElement {
  /** Attributes whose change re-renders; subclasses list theirs. */
  static observed: readonly string[] = [];

  static get observedAttributes(): string[] {
    return [...this.observed];
  }

  protected isRendered = false;
  protected isDirty = false;

  abstract render(): string;

  /** Called after each render; subclasses attach to or set up the new content here. */
  rendered(): void {}

  flush(): void {
    this.isRendered = true;
    this.isDirty = false;
    this.innerHTML = this.render();
    this.rendered();
  }

  invalidate(): void {
    if (this.isRendered) this.flush();
    else this.isDirty = true;
  }

  ensureRendered(): void {
    if (!this.isRendered || this.isDirty) this.flush();
  }

  connectedCallback(): void {
    this.ensureRendered();
  }

  attributeChangedCallback(_name: string, oldValue: string | null, newValue: string | null): void {
    if (oldValue !== newValue) this.invalidate();
  }

  flag(name: string): boolean {
    return this.hasAttribute(name);
  }

  attr(name: string, fallback = ""): string {
    return this.getAttribute(name) ?? fallback;
  }

  emit<T>(name: string, detail?: T): void {
    this.dispatchEvent(new CustomEvent(`qv-${name}`, { detail, bubbles: true }));
  }
}

/** Attributes that stay on a pass-through host: `hidden` hides the host itself (see main.css). */
const HOST_ATTRIBUTES: readonly string[] = ["hidden"];

/**
 * A control whose host carries only its observed attributes and `hidden`: every other attribute
 * (a class, data-act, ARIA, title, type) moves to the one inner element it renders.
 */
export abstract class PassThroughElement extends RenderElement {
  private readonly passedAttrs = new Map<string, string>();

  private collect(): void {
    const observed = (this.constructor as typeof RenderElement).observed;
    for (const { name, value } of [...this.attributes]) {
      if (observed.includes(name) || HOST_ATTRIBUTES.includes(name)) continue;
      this.passedAttrs.set(name, value);
      this.removeAttribute(name);
    }
  }

  override flush(): void {
    this.collect();
    super.flush();
  }

  override connectedCallback(): void {
    this.collect();
    super.connectedCallback();
  }

  passedClass(): string {
    this.collect();
    return this.passedAttrs.get("class") ?? "";
  }

  /** The passed attributes other than class as markup, each value double-quoted and escaped. */
  passed(exclude?: (name: string) => boolean): string {
    this.collect();
    let out = "";
    for (const [name, value] of this.passedAttrs) {
      if (name === "class" || exclude?.(name)) continue;
      out += value === "" ? ` ${name}` : ` ${name}="${escapeAttr(value)}"`;
    }
    return out;
  }

  passedNames(): string[] {
    this.collect();
    return [...this.passedAttrs.keys()];
  }

  passedValue(name: string): string | undefined {
    this.collect();
    return this.passedAttrs.get(name);
  }

  classes(...parts: (string | false | null | undefined)[]): string {
    return parts.filter((p): p is string => !!p).join(" ");
  }
}
