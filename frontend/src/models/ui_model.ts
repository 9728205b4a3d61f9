// The main window's shared view state: which day it shows, which day is today, which span the
// panel shows, and the days that have transcripts.

import { action, makeObservable, observable } from "mobx";
import type { Day } from "../backend/types";
import { dayKey } from "../core/helpers";
import { Signal } from "../elements/signal";

export class UiModel {
  static inject: readonly string[] = [];

  date: Day;
  today: Day;
  /** The span whose panel is open or opening. */
  openSpanId: string | null = null;
  /** The span the panel shows; it stays set while the panel slides out. */
  panelSpanId: string | null = null;
  activeDays: Day[] = [];
  /** Asks the transcript pane to scroll to a time (RFC 3339 text). */
  readonly scrollToTime = new Signal<string>();
  /** Asks the transcript pane to give the keyboard to a span's Open (the panel closed from it). */
  readonly focusSpan = new Signal<string>();

  constructor(now: number = Date.now()) {
    this.date = dayKey(now);
    this.today = this.date;
    makeObservable(this, {
      date: observable,
      today: observable,
      openSpanId: observable,
      panelSpanId: observable,
      activeDays: observable.ref,
      gotoDate: action,
      setToday: action,
      setActiveDays: action,
      openPanel: action,
      closePanel: action,
      releasePanel: action,
    });
  }

  gotoDate(day: Day): void {
    this.date = day;
  }

  /** A user looking at today follows it to the new day; one looking at another day stays there. */
  setToday(day: Day): void {
    if (day === this.today) return;
    if (this.date === this.today) this.date = day;
    this.today = day;
  }

  setActiveDays(days: Day[]): void {
    this.activeDays = [...days];
  }

  openPanel(id: string): void {
    this.openSpanId = id;
    this.panelSpanId = id;
  }

  closePanel(): void {
    this.openSpanId = null;
  }

  /** After the slide-out; a panel reopened meanwhile keeps its span. */
  releasePanel(): void {
    if (this.openSpanId === null) this.panelSpanId = null;
  }
}
