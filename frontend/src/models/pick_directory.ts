// The folder dialog as the models ask for it: a failed dialog is logged and reads as a cancel.

import type { Backend } from "../backend/backend";

/** The folder the user picked; null when they cancelled or the dialog failed. */
export async function pickDirectory(backend: Backend): Promise<string | null> {
  try {
    return await backend.pickDirectory();
  } catch (e) {
    console.error("pick_directory failed", e);
    return null;
  }
}
