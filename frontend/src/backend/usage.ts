// Usage reporting hooks. Reporting never waits and never fails for the caller.

import type { Backend } from "./backend";
import type { FrontendEvent } from "./types";

export type TrackUsage = (event: FrontendEvent) => void;

export interface DocUsage {
  opened(): void;
  modeChanged(mode: "view" | "suggest" | "edit"): void;
}

/** Sends one report and forgets it: neither a throw nor a rejection reaches the caller. */
function report(send: () => Promise<unknown>): void {
  try {
    send().catch(() => {});
  } catch {
    // A reporting failure never reaches the caller.
  }
}

export function makeTrackUsage(backend: Backend): TrackUsage {
  return (event) => report(() => backend.usageEvent(event));
}

export function makeDocUsage(backend: Backend, track: TrackUsage): DocUsage {
  return {
    opened: () => report(() => backend.usageCount("doc_opened")),
    modeChanged: (mode) => track({ name: "doc_mode_changed", mode }),
  };
}
