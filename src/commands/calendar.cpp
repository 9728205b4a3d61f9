// The calendar commands that read and act on the engine: the day's events, the next meeting, the
// pending meetings, and the immediate sync. Blocking work (provider calls, the sync tick) runs in
// the asynchronous commands, on the runtime's workers; no engine lock is held across an emit.

#include "app/app_state.h"
#include "calendar/capture_view.h"
#include "calendar/engine_loop.h"
#include "commands/commands.h"
#include "commands/events.h"
#include "commands/time_args.h"
#include "common/log.h"

namespace quorvel::commands {

namespace {

using json::Json;

constexpr std::string_view kTarget = "quorvel_lib::commands::calendar";

std::vector<calendar::ProviderKind> enabled_kinds(const AppState& state) {
  std::lock_guard lock(state.config_mutex);
  return calendar::enabled_kinds(state.config.calendar_accounts);
}

Result<calendar::CalendarEngine*> engine_of(const AppState& state) {
  if (!state.calendar) return fail("the calendar is not available");
  return state.calendar.get();
}

Result<Json> calendar_list_events(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto date_text, call.arg<std::string>("date"));
  TRY(auto day, parse_day_arg(date_text));
  TRY(auto* engine, engine_of(*state));
  const DateTime now = system_clock().local_now();
  const auto kinds = enabled_kinds(*state);
  auto known = engine->events_for_day(kinds, day, now);
  if (!known) {
    TRY(auto fetched, engine->sync_now(kinds, day, now));
    return calendar::to_json(fetched);
  }
  // Answer what is known at once; the page hears of a difference when the fetch is done.
  std::weak_ptr<AppState> weak = state;
  std::weak_ptr<platform::Shell> weak_app = call.app();
  (void)call.app()->runtime().spawn([weak, weak_app, kinds, day, now, known = *known] {
    auto s = weak.lock();
    if (!s || !s->calendar) return;
    auto fetched = s->calendar->sync_now(kinds, day, now);
    if (!fetched) {
      log::warn(kTarget, "calendar background refresh failed for {}: {}", format_date(day), fetched.error().what());
      return;
    }
    if (*fetched == known) return;
    if (auto app = weak_app.lock()) emit_or_warn(*app, event::kCalendarEvents, calendar::to_json(*fetched), kTarget);
  });
  return calendar::to_json(*known);
}

Result<Json> calendar_next_event(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto* engine, engine_of(*state));
  auto next = engine->next_event(system_clock().local_now());
  if (!next) return nullptr;
  return calendar::to_json(*next);
}

Result<Json> calendar_pending(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto* engine, engine_of(*state));
  return calendar::to_json(engine->pending());
}

Result<Json> calendar_save_pending(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto key, call.arg<std::string>("eventId"));
  TRY(auto* engine, engine_of(*state));
  auto spans = calendar::store_spans(state->store);
  TRY(auto span, engine->save_pending(*spans, key, system_clock().local_now()));
  if (span) (void)call.app()->emit(event::kSpansChanged, nullptr);
  (void)call.app()->emit(event::kCalendarPending, calendar::to_json(engine->pending()));
  if (state->capture_commands) state->capture_commands->emit_capture_changed();
  if (!span) return nullptr;
  return to_json(*span);
}

Result<Json> calendar_discard_pending(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto key, call.arg<std::string>("eventId"));
  TRY(auto* engine, engine_of(*state));
  engine->discard_pending(key);
  (void)call.app()->emit(event::kCalendarPending, calendar::to_json(engine->pending()));
  return nullptr;
}

Result<Json> calendar_sync_now(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY_VOID(apply_calendar_changes(*state, *call.app(), system_clock()));
  return nullptr;
}

}  // namespace

Result<void> apply_calendar_changes(AppState& state, EventSink& events, const Clock& clock) {
  TRY(auto* engine, engine_of(state));
  engine->request_refresh();
  const auto kinds = enabled_kinds(state);
  engine->refresh_days(kinds, clock.local_now());
  const std::vector<std::string> skipped = state.capture ? state.capture->skipped_event_ids() : std::vector<std::string>{};
  auto spans = calendar::store_spans(state.store);
  TRY(auto outcome, engine->sync_tick(*spans, kinds, clock.local_now(), skipped));
  // The meeting-due notices are the engine thread's to show.
  calendar::emit_sync_outcome(events, *engine, outcome);
  return {};
}

void register_calendar_commands(Dispatch& dispatch) {
  dispatch.add("calendar_list_events", calendar_list_events);
  dispatch.add("calendar_next_event", calendar_next_event);
  dispatch.add("calendar_pending", calendar_pending);
  dispatch.add("calendar_save_pending", calendar_save_pending);
  dispatch.add("calendar_discard_pending", calendar_discard_pending);
  dispatch.add("calendar_sync_now", calendar_sync_now);
}

}  // namespace quorvel::commands
