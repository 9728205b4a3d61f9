// What the page knows of the calendars: the accounts, the shown day's events, the meetings in
// progress offered for saving, the next event, the connect flows and the manual sync.

import { action, computed, makeObservable, observable } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { AccountStatus, CalendarEvent, Day, PendingMeeting, Span } from "../backend/types";
import { OperationRunner } from "../elements/operation_runner";
import type { UiModel } from "./ui_model";

/** A calendar event is named by its provider and id, joined by a colon. */
export const eventKey = (e: { provider: string; id: string }) => `${e.provider}:${e.id}`;

const CANCELLED_CONNECT = "connect cancelled";
const isCancelled = (e: unknown) => String(e instanceof Error ? e.message : e).includes(CANCELLED_CONNECT);

export class CalendarModel {
  static inject = ["Backend", "BackendEvents", "UiModel"] as const;

  accounts: AccountStatus[] | null = null;
  dayEvents: CalendarEvent[] = [];
  dayEventsFor: Day | null = null;
  connecting: string | null = null;
  readonly connectOp = new OperationRunner();
  readonly sync = new OperationRunner();
  pending: PendingMeeting[] = [];
  nextEvent: CalendarEvent | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
    private readonly ui: UiModel,
  ) {
    makeObservable(this, {
      accounts: observable.ref,
      dayEvents: observable.ref,
      dayEventsFor: observable,
      connecting: observable,
      pending: observable.ref,
      nextEvent: observable.ref,
      connected: computed,
      setPending: action,
      setAccounts: action,
      setConnecting: action,
      setNextEvent: action,
      forgetDayEvents: action,
      storeDay: action,
      resetConnectFlow: action,
    });
  }

  /** Null while unknown. */
  get connected(): boolean | null {
    return this.accounts === null ? null : this.accounts.some((a) => a.connected);
  }

  subscribe(): Promise<unknown> {
    return Promise.all([
      this.events.onCalendarPending((list) => this.setPending(list)),
      this.events.onCalendarEvents((date) => {
        void this.refreshDayEvents(date).then(() => this.loadNextEvent());
      }),
      this.events.onCalendarStatus((list) => this.setAccounts(list)),
    ]);
  }

  start(): Promise<unknown> {
    return Promise.all([this.loadDayEvents(), this.loadNextEvent()]);
  }

  setPending(list: PendingMeeting[]): void {
    this.pending = list;
  }

  setAccounts(list: AccountStatus[]): void {
    this.accounts = list;
    this.dayEventsFor = null;
    void this.loadDayEvents();
    void this.loadNextEvent();
  }

  setConnecting(provider: string | null): void {
    this.connecting = provider;
  }

  setNextEvent(event: CalendarEvent | null): void {
    this.nextEvent = event;
  }

  forgetDayEvents(): void {
    this.dayEventsFor = null;
  }

  storeDay(accounts: AccountStatus[], date: Day, events: CalendarEvent[] | null): void {
    this.accounts = accounts;
    if (events !== null && this.ui.date === date) {
      this.dayEvents = events;
      this.dayEventsFor = date;
    }
  }

  resetConnectFlow(): void {
    this.connecting = null;
    this.connectOp.reset();
  }

  async loadAccounts(): Promise<void> {
    try {
      const list = await this.backend.calendarListAccounts();
      action(() => (this.accounts = list))();
    } catch {
      // The previous accounts stay.
    }
  }

  /** Today is always fetched again; another day only when its events are not known. */
  async loadDayEvents(): Promise<void> {
    const date = this.ui.date;
    const current = this.dayEventsFor === date && date !== this.ui.today;
    if (this.connected !== null && current) return;
    try {
      const accounts = await this.backend.calendarListAccounts();
      const events = accounts.some((a) => a.connected) && !current ? await this.backend.calendarListEvents(date) : null;
      this.storeDay(accounts, date, events);
    } catch {
      // Everything stays as it was.
    }
  }

  async refreshDayEvents(date: Day): Promise<void> {
    if (date !== this.ui.date) return;
    this.forgetDayEvents();
    await this.loadDayEvents();
  }

  async loadNextEvent(): Promise<void> {
    try {
      this.setNextEvent(await this.backend.calendarNextEvent());
    } catch {
      // The previous next event stays.
    }
  }

  async connect(provider: string): Promise<void> {
    if (this.connectOp.busy) return;
    this.setConnecting(provider);
    const list = await this.connectOp.run("calendar connect", () => this.backend.calendarConnect(provider), {
      ignore: isCancelled,
    });
    this.setConnecting(null);
    if (list) this.setAccounts(list);
  }

  async connectIcs(url: string): Promise<boolean> {
    if (url === "" || this.connecting !== null) return false;
    this.setConnecting("ics");
    const list = await this.connectOp.run("calendar connect", () => this.backend.calendarConnectIcs(url), {
      ignore: isCancelled,
    });
    this.setConnecting(null);
    if (list) this.setAccounts(list);
    return list !== undefined;
  }

  async cancelConnect(): Promise<void> {
    await this.backend.calendarConnectCancel().catch(() => {});
  }

  async disconnect(provider: string): Promise<void> {
    const list = await this.connectOp.run("calendar disconnect", () => this.backend.calendarDisconnect(provider));
    if (list) this.setAccounts(list);
  }

  async discardPending(eventId: string): Promise<void> {
    await this.backend.calendarDiscardPending(eventId).catch(() => {});
  }

  async savePending(eventId: string): Promise<Span | null> {
    try {
      return await this.backend.calendarSavePending(eventId);
    } catch {
      return null;
    }
  }

  async syncNow(): Promise<void> {
    if (this.sync.busy) return;
    await this.sync.run("calendar sync", () => this.backend.calendarSyncNow());
    this.forgetDayEvents();
    await Promise.all([this.loadDayEvents(), this.loadNextEvent()]);
  }
}
