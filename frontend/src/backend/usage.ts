// Usage reporting hooks. Reporting never waits and never fails for the caller.

import type { Backend } from "./backend";
import type { FrontendEvent } from "./types";

export type TrackUsage = (event: FrontendEvent) => void;

export interface DocUsage {
  opened(): void;
  modeChanged(mode: "view" | "suggest" | "edit"): void;
}

export function makeTrackUsage(backend: Backend): TrackUsage {
  return (event) => {
    try {
      backend.usageEvent(event).catch(() => {});
    } catch {
      // A reporting failure never reaches the caller.
    }
  };
}

export function makeDocUsage(backend: Backend, track: TrackUsage): DocUsage {
  return {
    opened: () => {
      try {
        backend.usageCount("doc_opened").catch(() => {});
      } catch {
        // ignored like every usage report
      }
    },
    modeChanged: (mode) => track({ name: "doc_mode_changed", mode }),
  };
}
