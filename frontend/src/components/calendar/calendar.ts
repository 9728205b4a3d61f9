// qv-calendar: the month at the top of the rail, for moving between days. Days with a transcript
// and today can be picked; the arrows page through months without changing the shown day.

import { rebuildKeepingFocus } from "../../elements/keep_focus";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { ViewElement } from "../../elements/view_element";
import { formatMonthTitle, formatWeekdayNarrow, translate } from "../../i18n/format";
import { currentLocale } from "../../i18n/runtime";
import type { UiModel } from "../../models/ui_model";
import { firstDayOfWeek, monthGrid } from "./month";

export class QvCalendar extends ViewElement<UiModel> {
  static override viewModelKey = "CalendarRailViewModel";

  viewYear = 0;
  viewMonth = 0;
  private readonly firstDay = firstDayOfWeek(currentLocale());

  constructor() {
    super();
    this.addEventListener("click", (e) => this.onClick(e));
  }

  observe(): void {
    this.react(
      () => this.viewModel.date,
      (date) => {
        this.showMonthOf(date);
      },
    );
    this.auto(() => this.draw());
  }

  private showMonthOf(date: string): void {
    const [y, m] = date.split("-").map(Number);
    this.viewYear = y!;
    this.viewMonth = m! - 1;
  }

  draw(): void {
    const ui = this.viewModel;
    const grid = monthGrid(this.viewYear, this.viewMonth, this.firstDay, ui.date, ui.today, new Set(ui.activeDays));
    const first = new Date(this.viewYear, this.viewMonth, 1);
    // A week whose days are known: 2024-01-07 was a Sunday.
    const weekday = (i: number) => formatWeekdayNarrow(new Date(2024, 0, 7 + i));
    let cells = grid.weekdays.map((i) => `<span class="qv-cal-wd" aria-hidden="true">${escapeHtml(weekday(i))}</span>`).join("");
    cells += '<span class="qv-cal-blank"></span>'.repeat(grid.blanks);
    for (const c of grid.days) {
      const cls = ["qv-cal-day", c.selected && "is-selected", c.today && "is-today", c.future && "is-future", c.hasData && "has-data"]
        .filter(Boolean)
        .join(" ");
      cells +=
        `<button type="button" class="${cls}" data-day="${c.day}"${c.disabled ? " disabled" : ""}` +
        `${c.selected ? ' aria-current="date"' : ""}>${c.number}</button>`;
    }
    const markup =
      `<div class="qv-cal-head"><span class="qv-cal-title">${escapeHtml(formatMonthTitle(first))}</span>` +
      `<button type="button" class="qv-cal-arrow" data-act="prev" title="${escapeAttr(translate("calendar.prevMonth"))}"` +
      ` aria-label="${escapeAttr(translate("calendar.prevMonth"))}">${iconSvg("chevron-left")}</button>` +
      `<button type="button" class="qv-cal-arrow" data-act="next" title="${escapeAttr(translate("calendar.nextMonth"))}"` +
      ` aria-label="${escapeAttr(translate("calendar.nextMonth"))}">${iconSvg("chevron-right")}</button>` +
      `<qv-button variant="ghost" size="small" icon="calendar" label="${escapeAttr(translate("calendar.today"))}" data-act="today"></qv-button></div>` +
      `<div class="qv-cal-grid">${cells}</div>`;
    rebuildKeepingFocus(
      this,
      (el) => {
        const day = el.closest("[data-day]")?.getAttribute("data-day");
        const act = el.closest("[data-act]")?.getAttribute("data-act");
        return day ? `[data-day="${day}"]` : act ? `[data-act="${act}"]` : null;
      },
      () => (this.innerHTML = markup),
      '.qv-cal-day[aria-current="date"]',
    );
  }

  /** Picking the shown day only brings its month back into view. */
  private pick(day: string): void {
    const ui = this.viewModel;
    if (day === ui.date) {
      this.showMonthOf(day);
      this.draw();
    } else {
      ui.gotoDate(day);
    }
  }

  private onClick(e: Event): void {
    if (!this.hasViewModel) return;
    const target = e.target as Element;
    const act = target.closest("[data-act]")?.getAttribute("data-act");
    if (act === "prev" || act === "next") {
      const d = new Date(this.viewYear, this.viewMonth + (act === "next" ? 1 : -1), 1);
      this.viewYear = d.getFullYear();
      this.viewMonth = d.getMonth();
      this.draw();
      return;
    }
    if (act === "today") {
      this.pick(this.viewModel.today);
      return;
    }
    const day = target.closest<HTMLButtonElement>("button.qv-cal-day");
    if (day && !day.disabled && day.dataset.day) this.pick(day.dataset.day);
  }
}
