// The page's event subscriptions: one method an event. Each starts listening and resolves to an
// unsubscribe function once the shell has registered the listener.

import type { Transport } from "./transport";
import type { EventName, EventPayloads } from "./types";

export type Unsubscribe = () => Promise<void>;
export type Subscribe<T> = (callback: (payload: T) => void) => Promise<Unsubscribe>;

type On<E extends EventName> = Subscribe<EventPayloads[E]>;

/** Payloads as the contract (EventPayloads) gives them. */
export interface BackendEvents {
  onStatusChanged: On<"status:changed">;
  onTranscriptLine: On<"transcript:line">;
  onTranscriptLineUpdated: On<"transcript:line_updated">;
  onSpansChanged: Subscribe<void>;
  onModelProgress: On<"model:progress">;
  onTranscriptionSpeed: On<"transcription:speed">;
  onBenchmarkStarted: On<"model:benchmark_started">;
  onAudioLevel: On<"audio:level">;
  onCalendarPending: On<"calendar:pending">;
  onCalendarStatus: On<"calendar:status">;
  onCalendarEvents: On<"calendar:events">;
  onCaptureChanged: On<"capture:changed">;
  onAgentUpdate: On<"agent:update">;
  onAgentsCatalog: On<"agents:catalog">;
  onGitChanged: On<"git:changed">;
  onHideDockIconChanged: On<"config:hide_dock_icon">;
  onShortcutSpan: Subscribe<void>;
}

export function subscribeTo<T>(transport: Transport, event: string, withPayload = true): Subscribe<T> {
  return async (callback) => {
    const id = await transport.listen(event, (payload) =>
      withPayload ? callback(payload as T) : (callback as () => void)(),
    );
    return () => transport.unlisten(event, id);
  };
}

export function createBackendEvents(transport: Transport): BackendEvents {
  const on = <E extends EventName>(event: E) => subscribeTo<EventPayloads[E]>(transport, event);
  const bare = (event: EventName) => subscribeTo<void>(transport, event, false);
  return {
    onStatusChanged: on("status:changed"),
    onTranscriptLine: on("transcript:line"),
    onTranscriptLineUpdated: on("transcript:line_updated"),
    onSpansChanged: bare("spans:changed"),
    onModelProgress: on("model:progress"),
    onTranscriptionSpeed: on("transcription:speed"),
    onBenchmarkStarted: on("model:benchmark_started"),
    onAudioLevel: on("audio:level"),
    onCalendarPending: on("calendar:pending"),
    onCalendarStatus: on("calendar:status"),
    onCalendarEvents: on("calendar:events"),
    onCaptureChanged: on("capture:changed"),
    onAgentUpdate: on("agent:update"),
    onAgentsCatalog: on("agents:catalog"),
    onGitChanged: on("git:changed"),
    onHideDockIconChanged: on("config:hide_dock_icon"),
    onShortcutSpan: bare("shortcut:span"),
  };
}

/** The entry module's own subscription; not part of BackendEvents. */
export function onMenuHistory(transport: Transport, callback: (payload: EventPayloads["menu:history"]) => void): Promise<Unsubscribe> {
  return subscribeTo<EventPayloads["menu:history"]>(transport, "menu:history")(callback);
}
