// The page's one modal confirmation dialog.

import { escapeAttr, escapeHtml } from "../core/markup";
import { RenderElement } from "../elements/render_element";
import { translate } from "../i18n/format";

export interface ConfirmRequest {
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
}

let counter = 0;

export class QvConfirmDialog extends RenderElement {
  private request: Required<ConfirmRequest> = { message: "", confirmLabel: "", cancelLabel: "" };
  private settle: ((value: boolean) => void) | null = null;
  private readonly messageId = `qv-confirm-${++counter}`;

  constructor() {
    super();
    this.addEventListener("click", (e) => {
      const target = e.target as Element;
      const act = target.closest("[data-act]")?.getAttribute("data-act");
      if (act === "confirm") this.finish(true);
      else if (act === "cancel") this.finish(false);
      else if (target === this.dialog) this.finish(false); // the backdrop
    });
  }

  get dialog(): HTMLDialogElement | null {
    return this.querySelector("dialog");
  }

  render(): string {
    const r = this.request;
    return (
      // The question is the dialog's name, so a screen reader announces it as the dialog opens.
      `<dialog class="qv-confirm-dialog" aria-labelledby="${this.messageId}"><div class="qv-dialog-body">` +
      `<p class="qv-confirm-message" id="${this.messageId}">${escapeHtml(r.message)}</p></div>` +
      `<footer class="qv-dialog-footer">` +
      `<qv-button variant="secondary" data-act="cancel" label="${escapeAttr(r.cancelLabel)}"></qv-button>` +
      `<qv-button variant="danger" data-act="confirm" label="${escapeAttr(r.confirmLabel)}"></qv-button>` +
      `</footer></dialog>`
    );
  }

  override rendered(): void {
    this.dialog?.addEventListener("cancel", (e) => {
      e.preventDefault();
      this.finish(false);
    });
  }

  confirm(request: ConfirmRequest): Promise<boolean> {
    // Only one question is meant to be open; a new one answers the old one with "no".
    this.settle?.(false);
    this.settle = null;
    const wasOpen = this.dialog?.open ?? false;
    this.request = {
      message: request.message,
      confirmLabel: request.confirmLabel ?? translate("confirm.delete"),
      cancelLabel: request.cancelLabel ?? translate("confirm.cancel"),
    };
    if (wasOpen) this.refill();
    else this.flush();
    const dialog = this.dialog!;
    if (!dialog.open) dialog.showModal();
    return new Promise((resolve) => (this.settle = resolve));
  }

  private refill(): void {
    const r = this.request;
    const message = this.querySelector(".qv-confirm-message");
    if (message) message.textContent = r.message;
    this.querySelector('[data-act="cancel"]')?.closest("qv-button")?.setAttribute("label", r.cancelLabel);
    this.querySelector('[data-act="confirm"]')?.closest("qv-button")?.setAttribute("label", r.confirmLabel);
  }

  private finish(value: boolean): void {
    const settle = this.settle;
    if (!settle) return;
    this.settle = null;
    this.dialog?.close();
    settle(value);
  }
}

let shared: QvConfirmDialog | null = null;

export function confirmDialog(request: ConfirmRequest): Promise<boolean> {
  if (!shared || !shared.isConnected) {
    shared = document.createElement("qv-confirm-dialog") as QvConfirmDialog;
    document.body.appendChild(shared);
  }
  return shared.confirm(request);
}
