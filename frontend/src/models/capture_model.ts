// The capture state as the backend keeps it, and the user's capture actions. Every answer and
// every capture:changed replaces the whole state; the page never edits it.

import { action, makeObservable, observable } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { CaptureStatus, Time } from "../backend/types";
import { startOfNextDay } from "../core/helpers";
import { OperationRunner } from "../elements/operation_runner";

export function initialCaptureStatus(): CaptureStatus {
  return {
    suspended: null, skipped_events: [], mode: "always_on", meeting: null, ad_hoc: null,
    fallback: null, agenda_stale: false, next_meeting: null,
  };
}

export class CaptureModel {
  static inject = ["Backend", "BackendEvents"] as const;

  state: CaptureStatus = initialCaptureStatus();
  readonly purgeOp = new OperationRunner();

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
  ) {
    makeObservable(this, { state: observable.ref, setState: action });
  }

  subscribe(): Promise<unknown> {
    return this.events.onCaptureChanged((status) => this.setState(status));
  }

  start(): Promise<void> {
    return this.load();
  }

  setState(status: CaptureStatus): void {
    this.state = status;
  }

  async load(): Promise<void> {
    try {
      this.setState(await this.backend.captureState());
    } catch {
      // The old state stays.
    }
  }

  /** A failed command re-reads the state, so the page shows what the backend really has. */
  private async act(call: () => Promise<CaptureStatus>): Promise<void> {
    try {
      this.setState(await call());
    } catch {
      await this.load();
    }
  }

  get suspended() {
    return this.state.suspended;
  }
  get mode() {
    return this.state.mode;
  }
  get meeting() {
    return this.state.meeting;
  }
  get nextMeeting() {
    return this.state.next_meeting;
  }
  get isAdHoc(): boolean {
    return this.state.ad_hoc !== null;
  }
  isEventSkipped(key: string): boolean {
    return this.state.skipped_events.includes(key);
  }

  pauseFor(minutes: number | null): Promise<void> {
    return this.act(() => this.backend.capturePause(minutes === null ? null : Math.round(minutes * 60_000)));
  }
  pauseUntilNextMeeting(): Promise<void> {
    return this.act(() => this.backend.capturePauseUntilNextMeeting());
  }
  pauseUntilTomorrow(now: number = Date.now()): Promise<void> {
    return this.act(() => this.backend.capturePause(startOfNextDay(now) - now));
  }
  resume(): Promise<void> {
    return this.act(() => this.backend.captureResume());
  }
  recordNow(): Promise<void> {
    return this.act(() => this.backend.captureRecordNow());
  }
  stopRecording(): Promise<void> {
    return this.act(() => this.backend.captureStopRecording());
  }
  setEventSkipped(key: string, skipped: boolean): Promise<void> {
    return this.act(() => this.backend.captureSetEventSkipped(key, skipped));
  }

  /** The number of purged lines, or nothing when the purge failed or another one was running. */
  purgeRange(start: Time, end: Time): Promise<number | undefined> {
    return this.purgeOp.run("purge range", () => this.backend.purgeRange(start, end));
  }
}
