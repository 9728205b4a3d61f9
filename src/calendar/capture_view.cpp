#include "calendar/capture_view.h"

namespace quorvel::calendar {
namespace {

class EngineCaptureView final : public capture::CaptureCalendar {
 public:
  explicit EngineCaptureView(std::shared_ptr<CalendarEngine> engine) : engine_(std::move(engine)) {}

  capture::PlanState windows_for_capture(const DateTime& now, const std::vector<std::string>& skipped) override {
    return to_plan_state(engine_->windows_for_capture(now, skipped));
  }

  std::optional<std::vector<capture::CalendarEventView>> events_for_day(
      const std::vector<CalendarAccount>& accounts, std::chrono::year_month_day date, const DateTime& now) override {
    auto events = engine_->events_for_day(enabled_kinds(accounts), date, now);
    if (!events) return std::nullopt;
    std::vector<capture::CalendarEventView> views;
    views.reserve(events->size());
    for (const auto& e : *events) views.push_back(to_view(e));
    return views;
  }

  std::optional<capture::CalendarEventView> next_event(const DateTime& now) override {
    auto next = engine_->next_event(now);
    if (!next) return std::nullopt;
    return to_view(*next);
  }

 private:
  std::shared_ptr<CalendarEngine> engine_;
};

}  // namespace

capture::PlanState to_plan_state(const CaptureWindowAnswer& a) {
  using namespace capture;
  struct Visit {
    bool stale;
    PlanState operator()(const WindowUnavailable& u) const {
      switch (u.reason) {
        case UnavailableReason::NoCalendar: return Unplanned{false, FallbackReason::NoCalendar};
        case UnavailableReason::NoAgenda: return Unplanned{false, FallbackReason::NoAgenda};
        case UnavailableReason::None: break;
      }
      return Unplanned{false, std::nullopt};
    }
    PlanState operator()(const WindowInMeeting& m) const { return InMeeting{m.event_id, m.title, m.scheduled_end, stale}; }
    PlanState operator()(const WindowUpcoming& u) const {
      return BetweenMeetings{NextMeeting{u.event_id, u.title, u.start, u.capture_at}, stale};
    }
    PlanState operator()(const WindowClear&) const { return BetweenMeetings{std::nullopt, stale}; }
  };
  return std::visit(Visit{a.agenda_stale}, a.answer);
}

capture::CalendarEventView to_view(const CalendarEvent& e) {
  return capture::CalendarEventView{std::string(provider_name(e.provider)), e.id, e.title, e.start, e.end, e.all_day};
}

std::shared_ptr<capture::CaptureCalendar> capture_view(std::shared_ptr<CalendarEngine> engine) {
  return std::make_shared<EngineCaptureView>(std::move(engine));
}

}  // namespace quorvel::calendar
