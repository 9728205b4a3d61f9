import { configure } from "mobx";
import { defineElements } from "../src/components/define";

configure({ enforceActions: "observed" });
defineElements();

export function mount(html: string): HTMLElement {
  const host = document.createElement("div");
  host.innerHTML = html;
  document.body.appendChild(host);
  return host;
}

// jsdom lays nothing out and has no element scrolling; the views scroll their lists.
if (typeof Element.prototype.scrollTo !== "function") {
  Element.prototype.scrollTo = function scrollTo(this: Element, options?: ScrollToOptions | number) {
    if (typeof options === "object" && options?.top !== undefined) this.scrollTop = options.top;
  } as Element["scrollTo"];
}

// Nor CSS.escape; identifiers the views pass it are plain words.
if (typeof globalThis.CSS === "undefined") (globalThis as { CSS?: unknown }).CSS = {};
if (typeof CSS.escape !== "function") CSS.escape = (value: string) => value.replace(/[^\w-]/g, (c) => `\\${c}`);

// jsdom lays nothing out: ranges have no rectangles.
if (typeof Range.prototype.getBoundingClientRect !== "function") {
  Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);
}

// jsdom has the dialog element without its modal methods.
if (typeof HTMLDialogElement.prototype.showModal !== "function") {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    setTimeout(() => this.dispatchEvent(new Event("close")), 0);
  };
}
