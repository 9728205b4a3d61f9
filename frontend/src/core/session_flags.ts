// The flag that reopens the settings dialog after the reload a language change causes.
// Session storage lives as long as the window, so the flag never outlives the application.

export const REOPEN_SETTINGS_KEY = "quorvel.reopenSettings";

function session(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function markReopenSettings(): void {
  try {
    session()?.setItem(REOPEN_SETTINGS_KEY, "1");
  } catch {
    // A window without session storage simply does not reopen the dialog.
  }
}

/** Reads and clears the flag; a storage that throws counts as not set. */
export function takeReopenSettings(): boolean {
  try {
    const s = session();
    if (!s) return false;
    const set = s.getItem(REOPEN_SETTINGS_KEY) !== null;
    s.removeItem(REOPEN_SETTINGS_KEY);
    return set;
  } catch {
    return false;
  }
}
