// The day agenda in the rail: the shown day's meetings with a switch that keeps the recorder off
// during one, or, while a span is in the making, the "Associate with…" list that names it after
// a meeting. Without a connected calendar, a call-out that leads to the calendar settings.

import type { CalendarEvent, Span } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { formatTime, translate } from "../../i18n/format";
import { eventKey } from "../../models/calendar_model";

export interface AgendaInput {
  connected: boolean | null;
  loaded: boolean;
  events: readonly CalendarEvent[];
  /** The span in the making's event key; undefined while no span is in the making. */
  activeEventKey: string | null | undefined;
  syncing: boolean;
  spanFor(key: string): Span | null;
  isSkipped(key: string): boolean;
}

export function agendaHtml(input: AgendaInput): string {
  if (input.connected === null) return "";
  if (!input.connected) {
    return (
      `<div class="qv-cal-callout">${iconSvg("calendar", "qv-cal-callout-ico")}` +
      `<qv-button label="${escapeAttr(translate("app.spansEmpty.connectCalendar"))}" data-act="connect-calendar"></qv-button>` +
      `<p class="qv-cal-callout-hint">${escapeHtml(translate("app.spansEmpty.connectCalendarHint"))}</p></div>`
    );
  }
  const events = input.loaded ? input.events : [];
  const associate = input.activeEventKey !== undefined && events.length > 0;
  let html = '<div class="qv-agenda-head">';
  if (associate) {
    html += `<span class="qv-agenda-title">${escapeHtml(translate("app.spansEmpty.associateWith"))}</span>`;
  } else {
    const label = translate(input.syncing ? "settings.calendar.syncing" : "settings.calendar.syncNow");
    html +=
      `<span class="qv-agenda-title">${escapeHtml(translate("app.spansEmpty.agendaTitle"))}</span>` +
      `<qv-button variant="ghost" size="small" icon="refresh" icon-class="qv-btn-ico${input.syncing ? " is-spinning" : ""}"` +
      ` label="${escapeAttr(label)}" data-act="sync"${input.syncing ? " disabled" : ""}></qv-button>`;
  }
  html += "</div>";
  if (!input.loaded) return `${html}<p class="qv-agenda-note">${escapeHtml(translate("app.spansEmpty.eventsLoading"))}</p>`;
  if (events.length === 0) return `${html}<p class="qv-agenda-note">${escapeHtml(translate("app.spansEmpty.eventsEmpty"))}</p>`;
  html += '<ul class="qv-agenda">';
  for (const event of events) html += entryHtml(event, input, associate);
  return `${html}</ul>`;
}

function entryHtml(event: CalendarEvent, input: AgendaInput, associate: boolean): string {
  const key = eventKey(event);
  const span = input.spanFor(key);
  const skipped = input.isSkipped(key);
  const k = escapeAttr(key);
  const body =
    `<span class="qv-agenda-text"><span class="qv-agenda-event-title">${escapeHtml(event.title)}</span>` +
    `<span class="qv-agenda-time">${escapeHtml(`${formatTime(event.start)}–${formatTime(event.end)}`)}</span></span>`;
  let entry: string;
  if (!associate && !span) {
    entry = `<div class="qv-agenda-entry">${body}</div>`;
  } else {
    let attrs = "";
    let lead = "";
    let tail = "";
    let disabled = false;
    if (span) {
      tail = iconSvg("transcript", "qv-agenda-ico");
      if (associate) disabled = true;
      else attrs = ` data-act="open-span" data-span-id="${escapeAttr(span.id)}" title="${escapeAttr(translate("app.spansEmpty.openSpan"))}"`;
    } else if (skipped) {
      disabled = true;
    } else {
      attrs = ` data-act="pick-event" data-event-key="${k}" data-title="${escapeAttr(event.title)}" title="${escapeAttr(translate("app.spansEmpty.pickEvent"))}"`;
    }
    if (associate) {
      const on = input.activeEventKey === key;
      const dotDisabled = !!span || skipped;
      lead = `<qv-radio-dot${on ? " on" : ""}${dotDisabled ? " disabled" : ""}></qv-radio-dot>`;
      if (!disabled) attrs += ` aria-pressed="${on}"`;
    }
    entry = `<button type="button" class="qv-agenda-entry"${attrs}${disabled ? " disabled" : ""}>${lead}${body}${tail}</button>`;
  }
  let skip = "";
  if (!associate && !span) {
    const label = escapeAttr(translate(skipped ? "app.agenda.unskip" : "app.agenda.skip"));
    skip =
      `<button type="button" class="qv-agenda-skip${skipped ? " is-on" : ""}" data-act="skip" data-event-key="${k}"` +
      ` data-skipped="${skipped}" aria-pressed="${skipped}" title="${label}" aria-label="${label}">${iconSvg("mic-off")}</button>`;
  }
  return `<li class="qv-agenda-item${skipped ? " is-skipped" : ""}">${entry}${skip}</li>`;
}
