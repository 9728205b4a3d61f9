// The document dialog and window over the fake backend in jsdom: opening a file, placing the
// caret and the selection, and sending the inputs the browser sends.

import { vi } from "vitest";
import { createBackend } from "../../src/backend/backend";
import { createBackendEvents } from "../../src/backend/events";
import { FakeBackend, type FakeOptions } from "../../src/backend/fake/fake_backend";
import { setShellTransport } from "../../src/backend/shell_helpers";
import { createAppContainer } from "../../src/core/app_container";
import type { ServiceContainer } from "../../src/core/container";
import { provide } from "../../src/elements/view_element";
import type { DocDialog } from "../../src/doc/doc_dialog";
import type { DocDialogModel } from "../../src/doc/doc_dialog_model";
import type { DocWindow } from "../../src/doc/doc_window";
import "../setup_elements";
import "../../src/doc/doc_window";

export const HOME = "/home/user";

export interface DocFixture {
  fake: FakeBackend;
  c: ServiceContainer;
  dialog: DocDialog;
  model: DocDialogModel;
  win(): DocWindow;
  body(): HTMLElement;
  /** The file's bytes as the fake holds them. */
  file(path?: string): string;
  /** The banner's text, "" while it is hidden. */
  banner(): string;
  path: string;
  /** Lets timers and the fake's answers run for `ms`. */
  pass(ms?: number): Promise<void>;
  /** Lets timers run until `promise` settles, and answers it. */
  wait<T>(promise: Promise<T>): Promise<T>;
}

/**
 * Opens `path` of `files` in the document dialog, with fake timers; close with `done`. The frame
 * after the first paint comes too (the cards, the rest of a long document) unless `firstPaint`.
 */
export async function openDoc(files: Record<string, string>, path = Object.keys(files)[0]!, options: FakeOptions = {},
                              firstPaint = false): Promise<DocFixture> {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  const fake = new FakeBackend({ files, ...options });
  const c = createAppContainer(createBackend(fake), createBackendEvents(fake), { dayWatch: false, onboarding: false, updateChecks: false });
  // The clipboard is the shell's: a copy shows in the fake's calls.
  setShellTransport(fake);
  const host = document.createElement("div");
  provide(host, c);
  document.body.append(host);
  const dialog = document.createElement("qv-doc-dialog") as DocDialog;
  host.append(dialog);
  const model = c.get<DocDialogModel>("DocDialogModel");
  const pass = async (ms = 0): Promise<void> => {
    await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
  };
  const wait = async <T>(promise: Promise<T>): Promise<T> => {
    let over = false;
    const watched = promise.finally(() => (over = true));
    for (let i = 0; i < 200 && !over; i++) await pass(10);
    return watched;
  };
  await wait(model.open(path));
  await pass();
  const win = (): DocWindow => dialog.querySelector("qv-doc-window") as DocWindow;
  for (let i = 0; i < 50 && !(win()?.editor && model.current?.hash); i++) await pass(10);
  // The cards come a frame after the document's first paint; jsdom paints no frames.
  if (!firstPaint) win()?.rail.render();
  return {
    fake, c, dialog, model, win, path, pass, wait,
    body: () => win().querySelector(".qv-doc-body") as HTMLElement,
    file: (p = path) => fake.files[p]!,
    banner: () => {
      const b = win().querySelector<HTMLElement>(".qv-doc-banner")!;
      return b.hidden ? "" : b.textContent ?? "";
    },
  };
}

export function done(): void {
  document.body.innerHTML = "";
  vi.useRealTimers();
}

/** The first DOM text node in `root` holding `needle`. */
export function textNode(root: Node, needle: string): Text {
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) {
    if (t.data.includes(needle)) return t;
  }
  throw new Error(`no text holds ${JSON.stringify(needle)}`);
}

/** Puts the caret `after` characters into the first text holding `needle`. */
export function caretAt(root: HTMLElement, needle: string, after = 0): void {
  const t = textNode(root, needle);
  document.getSelection()!.collapse(t, t.data.indexOf(needle) + after);
  document.dispatchEvent(new Event("selectionchange"));
}

/** Selects `needle` in the first text holding it. */
export function selectText(root: HTMLElement, needle: string): void {
  const t = textNode(root, needle);
  const at = t.data.indexOf(needle);
  document.getSelection()!.setBaseAndExtent(t, at, t, at + needle.length);
  document.dispatchEvent(new Event("selectionchange"));
}

interface Target {
  startContainer: Node;
  startOffset: number;
  endContainer: Node;
  endOffset: number;
}

/** Sends a beforeinput as the browser does; `target` is its first target range. */
export function input(root: HTMLElement, inputType: string, data: string | null = null,
                      extra: { target?: Target | null; transfer?: Record<string, string> } = {}): InputEvent {
  const e = new InputEvent("beforeinput", { inputType, data, bubbles: true, cancelable: true });
  const target = extra.target;
  Object.defineProperty(e, "getTargetRanges", { value: () => (target ? [target] : []) });
  if (extra.transfer) {
    const items = extra.transfer;
    Object.defineProperty(e, "dataTransfer", { value: { getData: (t: string) => items[t] ?? "", files: [] } });
  }
  root.dispatchEvent(e);
  return e;
}

/** The target range the browser gives an erasure of `count` characters before (or after) the caret. */
export function around(count: number, forward: boolean): Target {
  const sel = document.getSelection()!;
  const node = sel.focusNode!;
  const offset = sel.focusOffset;
  return forward
    ? { startContainer: node, startOffset: offset, endContainer: node, endOffset: offset + count }
    : { startContainer: node, startOffset: offset - count, endContainer: node, endOffset: offset };
}

/** The range of the current selection, as a target range. */
export function selectionTarget(): Target {
  const r = document.getSelection()!.getRangeAt(0);
  return { startContainer: r.startContainer, startOffset: r.startOffset, endContainer: r.endContainer, endOffset: r.endOffset };
}

export const type = (root: HTMLElement, text: string): void => {
  for (const ch of text) input(root, "insertText", ch);
};
