// Opening addresses and writing the clipboard through the shell. Neither ever rejects.

import { PLUGIN } from "./commands";
import type { Transport } from "./transport";

let shell: Transport | null = null;

/** Boot hands the transport over once; tests may hand their own. */
export function setShellTransport(transport: Transport): void {
  shell = transport;
}

export async function openExternalUrl(url: string): Promise<void> {
  try {
    if (!shell) throw new Error("no shell");
    await shell.invoke(PLUGIN.openUrl, { url });
  } catch (e) {
    console.error("failed to open external url", e);
  }
}

export async function copyText(text: string): Promise<void> {
  try {
    if (!shell) throw new Error("no shell");
    await shell.invoke(PLUGIN.writeText, { text });
    return;
  } catch {
    // fall through to the web clipboard
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    console.error("clipboard write failed", e);
  }
}
