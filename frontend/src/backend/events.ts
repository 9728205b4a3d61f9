// The page's event subscriptions: one method an event. Each starts listening and resolves to an
// unsubscribe function once the shell has registered the listener.

import type { Transport } from "./transport";
import type {
  AccountStatus, AgentCatalog, AgentUpdate, CaptureStatus, Day, GitLogEntry, PendingMeeting,
  SpeedResult, TranscriptLine,
} from "./types";

export type Unsubscribe = () => Promise<void>;
export type Subscribe<T> = (callback: (payload: T) => void) => Promise<Unsubscribe>;

export interface BackendEvents {
  onStatusChanged: Subscribe<unknown>;
  onTranscriptLine: Subscribe<TranscriptLine>;
  onTranscriptLineUpdated: Subscribe<TranscriptLine>;
  onSpansChanged: Subscribe<void>;
  onModelProgress: Subscribe<{ name: string; downloaded: number; total: number | null }>;
  onTranscriptionSpeed: Subscribe<SpeedResult>;
  onBenchmarkStarted: Subscribe<{ name: string; cap_secs: number }>;
  onAudioLevel: Subscribe<{ level: number }>;
  onCalendarPending: Subscribe<PendingMeeting[]>;
  onCalendarStatus: Subscribe<AccountStatus[]>;
  onCalendarEvents: Subscribe<Day>;
  onCaptureChanged: Subscribe<CaptureStatus>;
  onAgentUpdate: Subscribe<AgentUpdate>;
  onAgentsCatalog: Subscribe<AgentCatalog>;
  onGitChanged: Subscribe<GitLogEntry>;
  onHideDockIconChanged: Subscribe<boolean>;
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
  const on = <T>(event: string) => subscribeTo<T>(transport, event);
  const bare = (event: string) => subscribeTo<void>(transport, event, false);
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
export function onMenuHistory(transport: Transport, callback: (payload: unknown) => void): Promise<Unsubscribe> {
  return subscribeTo<unknown>(transport, "menu:history")(callback);
}
