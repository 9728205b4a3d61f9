#pragma once
// The calendar as the capture plan asks it: the capture decision from the engine's window state,
// a day's known events and the next meeting. Nothing here fetches.

#include <memory>

#include "calendar/engine.h"
#include "capture/capture_plan.h"

namespace quorvel::calendar {

capture::PlanState to_plan_state(const CaptureWindowAnswer& answer);
capture::CalendarEventView to_view(const CalendarEvent& event);

std::shared_ptr<capture::CaptureCalendar> capture_view(std::shared_ptr<CalendarEngine> engine);

}  // namespace quorvel::calendar
