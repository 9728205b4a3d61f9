// The calendar commands: the accounts (connect, disconnect, list), the day's events, the next
// meeting, the pending meetings, and the immediate sync. Blocking work (the OAuth flow, provider
// calls, the cache file, the sync tick) runs in the asynchronous commands, on the runtime's
// blocking pool, so a slow calendar never holds the workers the other commands need; no engine
// lock is held across an emit. The config lock is taken before the engine's providers lock.
// "Now" is the engine's clock.

#include "app/app_state.h"
#include "calendar/accounts.h"
#include "calendar/keychain.h"
#include "calendar/capture_view.h"
#include "calendar/engine_loop.h"
#include "commands/commands.h"
#include "commands/events.h"
#include "commands/time_args.h"
#include "common/log.h"
#include "usage/events.h"

namespace quorvel::commands {

namespace {

using json::Json;

constexpr std::string_view kCalendarLog = "quorvel_lib::commands::calendar";

std::vector<calendar::ProviderKind> enabled_kinds(const AppState& state) {
  std::lock_guard lock(state.config_mutex);
  return calendar::enabled_kinds(state.config.calendar_accounts);
}

Result<calendar::CalendarEngine*> engine_of(const AppState& state) {
  if (!state.calendar) return fail("the calendar is not available");
  return state.calendar.get();
}

Result<calendar::ProviderKind> provider_arg(Call& call) {
  TRY(auto text, call.arg<std::string>("provider"));
  auto kind = calendar::parse_provider_kind(text);
  if (!kind) return fail("unknown provider: " + text);
  return *kind;
}

Json accounts_json(const AppState& state, const calendar::CalendarEngine& engine) {
  std::lock_guard lock(state.config_mutex);
  Json list = Json::array();
  for (const auto& status : calendar::list_accounts(state.config.calendar_accounts, engine)) {
    list.push_back(calendar::to_json(status));
  }
  return list;
}

void record_usage(const AppState& state, std::optional<usage::Event> event) {
  if (event && state.usage && state.usage->sharing()) state.usage->record_event(std::move(*event));
}

// Rewrites the provider's settings entries (`label`: one new entry, enabled; none: removed), saves
// config.json, and tells the page the accounts' new state. A failed save keeps the change in
// memory and answers the save's error.
Result<Json> settle_accounts(AppState& state, platform::Shell& app, calendar::ProviderKind kind,
                             std::optional<std::string> label) {
  {
    std::lock_guard lock(state.config_mutex);
    auto& accounts = state.config.calendar_accounts;
    std::erase_if(accounts, [&](const CalendarAccount& a) { return a.provider == calendar::provider_name(kind); });
    if (label) accounts.push_back(CalendarAccount{std::string(calendar::provider_name(kind)), std::move(*label), true});
    if (auto saved = save_config(state.config, state.data_dir); !saved) return fail(saved.error().message());
  }
  Json list = accounts_json(state, *state.calendar);
  (void)app.emit(event::kCalendarStatus, list);
  return list;
}

Result<Json> calendar_connect(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto kind, provider_arg(call));
  TRY(auto* engine, engine_of(*state));
  // A second connect ends the first one's wait for the browser.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto earlier = state->calendar_connect.with([&](auto& slot) { return std::exchange(slot, flag); })) {
    earlier->store(true, std::memory_order_relaxed);
  }
  std::weak_ptr<platform::Shell> weak_app = call.app();
  const calendar::UrlOpener open = [weak_app](const std::string& url) -> Result<void> {
    auto app = weak_app.lock();
    if (!app) return fail("the program is closing");
    return app->open_url(url);
  };
  auto label = calendar::connect_provider(*engine, kind, open, *flag);
  state->calendar_connect.with([&](auto& slot) {
    if (slot == flag) slot.reset();
  });
  if (!label) return fail(label.error().message());
  record_usage(*state, usage::calendar_connected(calendar::provider_name(kind)));
  return settle_accounts(*state, *call.app(), kind, std::move(*label));
}

Result<Json> calendar_connect_ics(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto url, call.arg<std::string>("url"));
  TRY(auto address, calendar::check_ics_link(url));
  TRY(auto* engine, engine_of(*state));
  auto label = calendar::connect_ics(*engine, address, local_date(engine->clock().local_now()));
  // The whole chain, so that the page can say why: refused, timed out, not a calendar. No cause
  // holds the feed's address.
  if (!label) return fail(label.error().what());
  record_usage(*state, usage::calendar_connected("ics"));
  return settle_accounts(*state, *call.app(), calendar::ProviderKind::Ics, std::move(*label));
}

Result<Json> calendar_connect_cancel(Call& call) {
  TRY(auto state, call.state<AppState>());
  if (auto flag = state->calendar_connect.take()) flag->store(true, std::memory_order_relaxed);
  return nullptr;
}

Result<Json> calendar_disconnect(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto kind, provider_arg(call));
  TRY(auto* engine, engine_of(*state));
  const bool connected = engine->has_provider(kind);
  engine->remove_provider(kind);
  if (auto account = calendar::credential_account(kind)) {
    if (auto deleted = calendar::keychain_delete(*account); !deleted) {
      // An account left from a run whose credential store cannot be reached now was never
      // restored; refusing here would keep it in the settings for good.
      if (connected) return fail(deleted.error().message());
      log::warn(kCalendarLog, "the {} account is removed from the settings; its credential entry could not be deleted: {}",
                calendar::provider_name(kind), deleted.error().what());
    }
  }
  record_usage(*state, usage::calendar_disconnected(calendar::provider_name(kind)));
  return settle_accounts(*state, *call.app(), kind, std::nullopt);
}

Result<Json> calendar_list_accounts(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto* engine, engine_of(*state));
  return accounts_json(*state, *engine);
}

Result<Json> calendar_list_events(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto date_text, call.arg<std::string>("date"));
  TRY(auto day, parse_day_arg(date_text));
  TRY(auto* engine, engine_of(*state));
  const DateTime now = engine->clock().local_now();
  const auto kinds = enabled_kinds(*state);
  auto known = engine->events_for_day(kinds, day, now);
  if (!known) {
    TRY(auto fetched, engine->sync_now(kinds, day, now));
    return calendar::to_json(fetched);
  }
  // Answer what is known at once; the page hears of a difference when the fetch is done.
  std::weak_ptr<AppState> weak = state;
  std::weak_ptr<platform::Shell> weak_app = call.app();
  (void)call.app()->runtime().spawn_blocking([weak, weak_app, kinds, day, now, date_text, known = *known] {
    auto s = weak.lock();
    if (!s || !s->calendar) return;
    auto fetched = s->calendar->sync_now(kinds, day, now);
    if (!fetched) {
      log::warn(kCalendarLog, "calendar background refresh failed for {}: {}", format_date(day), fetched.error().what());
      return;
    }
    if (*fetched == known) return;
    // Only the date, as the page wrote it: the page asks for the day's events again.
    if (auto app = weak_app.lock()) emit_or_warn(*app, event::kCalendarEvents, date_text, kCalendarLog);
  });
  return calendar::to_json(*known);
}

Result<Json> calendar_next_event(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto* engine, engine_of(*state));
  auto next = engine->next_event(engine->clock().local_now());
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
  TRY(auto span, engine->save_pending(*spans, key, engine->clock().local_now()));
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
  TRY(auto* engine, engine_of(*state));
  TRY_VOID(apply_calendar_changes(*state, *call.app(), engine->clock()));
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
  dispatch.add_blocking("calendar_connect", calendar_connect);
  dispatch.add_blocking("calendar_connect_ics", calendar_connect_ics);
  dispatch.add("calendar_connect_cancel", calendar_connect_cancel);
  dispatch.add("calendar_disconnect", calendar_disconnect);
  dispatch.add("calendar_list_accounts", calendar_list_accounts);
  dispatch.add_blocking("calendar_list_events", calendar_list_events);
  dispatch.add("calendar_next_event", calendar_next_event);
  dispatch.add("calendar_pending", calendar_pending);
  dispatch.add("calendar_save_pending", calendar_save_pending);
  dispatch.add("calendar_discard_pending", calendar_discard_pending);
  dispatch.add_blocking("calendar_sync_now", calendar_sync_now);
}

}  // namespace quorvel::commands
