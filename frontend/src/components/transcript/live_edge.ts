// The live edge row at the bottom of today's transcript: what the recorder is doing, why it has
// stopped and when it starts again, with the matching action, the pause menu and the wave.

import type { CaptureStatus, Time } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { formatTime, formatTimeWithSeconds, translate } from "../../i18n/format";

export interface LiveEdgeInput {
  capture: CaptureStatus;
  /** The live time chip's text (`liveChipLabel`); "" leaves it to be set on the drawn row. */
  liveLabel: string;
  inBox: boolean;
  pauseMenuOpen: boolean;
  /** Start of the next calendar event, for the menu's "Until next meeting". */
  nextEventStart: Time | null;
}

const NO_TIME = "–";

export interface PauseChoice {
  label: string;
  act: "pause" | "pause-until-next-meeting" | "pause-until-tomorrow";
  minutes?: string;
  disabled?: boolean;
}

export function pauseChoices(nextEventStart: Time | null): PauseChoice[] {
  return [
    { label: translate("transcript.pause.forMinutes", { min: 15 }), act: "pause", minutes: "15" },
    { label: translate("transcript.pause.forMinutes", { min: 30 }), act: "pause", minutes: "30" },
    { label: translate("transcript.pause.forHour"), act: "pause", minutes: "60" },
    nextEventStart
      ? { label: translate("transcript.pause.untilNextMeeting", { time: formatTime(nextEventStart) }), act: "pause-until-next-meeting" }
      : { label: translate("transcript.pause.untilNextMeetingUnknown"), act: "pause-until-next-meeting", disabled: true },
    { label: translate("transcript.pause.untilTomorrow"), act: "pause-until-tomorrow" },
    { label: translate("transcript.pause.untilResume"), act: "pause", minutes: "" },
  ];
}

export function pauseMenuHtml(nextEventStart: Time | null): string {
  const label = translate("transcript.pause.menuLabel");
  let html = `<div class="qv-popover qv-pause-menu" role="menu" aria-label="${escapeAttr(label)}">`;
  html += `<div class="qv-popover-label" aria-hidden="true">${escapeHtml(label)}</div>`;
  for (const c of pauseChoices(nextEventStart)) {
    const minutes = c.minutes === undefined ? "" : ` data-minutes="${c.minutes}"`;
    html +=
      `<button type="button" class="qv-popover-item" role="menuitem" tabindex="-1" data-act="${c.act}"${minutes}` +
      `${c.disabled ? " disabled" : ""}>${escapeHtml(c.label)}</button>`;
  }
  return `${html}</div>`;
}

interface Stopped {
  time: string;
  title: string;
  sub: string;
  button: { label: string; act: string; icon: string };
}

/** When a skipped meeting or the gap between meetings ends, and how to say it. */
function resumeInfo(capture: CaptureStatus): { time: string; text: string } {
  const s = capture.suspended;
  if (s?.kind === "event" && capture.mode === "always_on") {
    const time = formatTime(s.until);
    return { time, text: translate("transcript.pause.startsAgainAt", { time }) };
  }
  const next = capture.next_meeting;
  if (next) {
    const time = formatTime(next.capture_at);
    return { time, text: translate("transcript.between.nextAt", { title: next.title, time }) };
  }
  return { time: NO_TIME, text: translate("transcript.between.nothingLeft") };
}

function stoppedForm(capture: CaptureStatus): Stopped | null {
  const s = capture.suspended;
  if (!s) return null;
  const resume = { label: translate("transcript.pause.resume"), act: "resume", icon: "play" };
  const paused = translate("transcript.pause.paused");
  if (s.kind === "manual") {
    if (s.until) {
      const time = formatTime(s.until);
      return { time, title: paused, sub: translate("transcript.pause.startsAgainAt", { time }), button: resume };
    }
    return { time: NO_TIME, title: paused, sub: translate("transcript.pause.startsAgainAfterResume"), button: resume };
  }
  const info = resumeInfo(capture);
  if (s.kind === "event") {
    return {
      time: info.time,
      title: translate("transcript.pause.skipping", { title: s.title }),
      sub: info.text,
      button: { label: translate("transcript.pause.recordAnyway"), act: "resume", icon: "play" },
    };
  }
  return {
    time: info.time,
    title: translate("transcript.between.waiting"),
    sub: info.text,
    button: { label: translate("transcript.between.recordNow"), act: "record-now", icon: "mic" },
  };
}

function smallButton(label: string, act: string, icon: string, extra = ""): string {
  return (
    `<qv-button variant="ghost" size="small" icon="${icon}" label="${escapeAttr(label)}" data-act="${act}"${extra}></qv-button>`
  );
}

export function liveEdgeHtml(input: LiveEdgeInput): string {
  const { capture } = input;
  const stopped = stoppedForm(capture);
  if (stopped) {
    return (
      `<div class="qv-line qv-listening-line is-stopped" data-live-edge>` +
      `<qv-time-chip label="${escapeAttr(stopped.time)}"></qv-time-chip>${iconSvg("mic-off", "qv-live-ico")}` +
      `<div class="qv-live-text"><div class="qv-live-title">${escapeHtml(stopped.title)}</div>` +
      `<div class="qv-live-sub">${escapeHtml(stopped.sub)}</div></div><span class="qv-flex-1"></span>` +
      smallButton(stopped.button.label, stopped.button.act, stopped.button.icon) +
      "</div>"
    );
  }
  const chip = input.liveLabel;
  let text: string;
  let button = "";
  if (capture.ad_hoc && !input.inBox) {
    text = translate("transcript.adHoc.recording");
    button = smallButton(translate("transcript.adHoc.stop"), "stop-recording", "pause");
  } else {
    text = capture.meeting
      ? translate("transcript.listeningForMeeting", { title: capture.meeting.title, time: formatTime(capture.meeting.scheduled_end) })
      : translate("transcript.listening");
    if (!input.inBox) {
      const open = input.pauseMenuOpen;
      button =
        `<span class="qv-popover-anchor qv-pause-anchor">` +
        smallButton(translate("transcript.pause.action"), "pause-menu", "pause", ` aria-haspopup="menu" aria-expanded="${open}"`) +
        (open ? pauseMenuHtml(input.nextEventStart) : "") +
        "</span>";
    }
  }
  return (
    `<div class="qv-line qv-listening-line${input.pauseMenuOpen && !input.inBox ? " is-menu-open" : ""}" data-live-edge>` +
    `<qv-time-chip live label="${escapeAttr(chip)}"></qv-time-chip>${iconSvg("mic", "qv-live-ico")}` +
    `<qv-listening-wave></qv-listening-wave><span class="qv-live-text">${escapeHtml(text)}</span>` +
    (button ? `<span class="qv-flex-1"></span>${button}` : "") +
    "</div>"
  );
}

/** The live chip's time: the last line's start with seconds, or now on a day without lines. */
export function liveChipLabel(lastLineT: Time | null, now: number): string {
  return formatTimeWithSeconds(lastLineT ?? now);
}

export const WAVE_BARS = 5;
export const WAVE_TICK_MS = 180;

/** Bar heights in px, oldest first: 16 × (0.2 + 0.8 × value), written with two decimals. */
export function waveHeights(history: readonly number[]): string[] {
  return history.map((v) => `${(16 * (0.2 + 0.8 * v)).toFixed(2)}px`);
}
