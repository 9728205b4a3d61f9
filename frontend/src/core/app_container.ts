// The composition root: every key of the page's container, in registration order. Models and
// view models of the later views register here as they arrive.

import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import { makeDocUsage, makeTrackUsage, type TrackUsage } from "../backend/usage";
import { suggestedLanguages } from "../i18n/languages";
import { preferredLanguages } from "../i18n/runtime";
import { ServiceContainer } from "./container";
import { localStorageOrNull } from "./helpers";

export interface AppOptions {
  /** Offer the first-run flow when it is needed. */
  onboarding?: boolean;
  /** Run the midnight timer that moves "today". */
  dayWatch?: boolean;
}

export function createAppContainer(backend: Backend, events: BackendEvents, options: AppOptions = {}): ServiceContainer {
  const appOptions: Required<AppOptions> = { onboarding: true, dayWatch: true, ...options };
  return new ServiceContainer()
    .value("Backend", backend)
    .value("BackendEvents", events)
    .value("AppOptions", appOptions)
    .value("Storage", localStorageOrNull())
    .value("SuggestedLanguages", suggestedLanguages(preferredLanguages()))
    .factory("TrackUsage", (c) => makeTrackUsage(c.get<Backend>("Backend")))
    .factory("DocUsage", (c) => makeDocUsage(c.get<Backend>("Backend"), c.get<TrackUsage>("TrackUsage")));
}
