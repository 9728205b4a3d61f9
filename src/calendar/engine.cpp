#include "calendar/engine.h"

#include <algorithm>

#include "common/log.h"

namespace quorvel::calendar {
namespace {

constexpr std::string_view kEngineLog = "quorvel_lib::calendar::engine";

using namespace std::chrono;

LocalDate add_days(LocalDate date, int n) { return LocalDate{sys_days{date} + days{n}}; }

std::vector<CalendarEvent> sorted(std::vector<CalendarEvent> events) {
  sort_by_start(events);
  return events;
}

}  // namespace

CalendarEngine::CalendarEngine(const std::filesystem::path& data_dir, const Clock& clock)
    : clock_(clock), cache_(data_dir / "calendar-cache.json", [&clock](SysTime t) { return clock.local_offset(t); }) {}

// --- providers ---------------------------------------------------------------------------------

void CalendarEngine::add_provider(std::shared_ptr<ProviderClient> provider) {
  const ProviderKind kind = provider->kind();
  std::shared_ptr<ProviderClient> replaced;
  {
    std::lock_guard lock(providers_mutex_);
    replaced = std::exchange(providers_[kind], std::move(provider));
  }
  {
    std::lock_guard lock(cut_mutex_);
    cut_days_.erase(kind);
  }
  request_refresh();
}

void CalendarEngine::remove_provider(ProviderKind kind) {
  std::shared_ptr<ProviderClient> removed;
  {
    std::lock_guard lock(providers_mutex_);
    if (auto found = providers_.find(kind); found != providers_.end()) {
      removed = std::move(found->second);
      providers_.erase(found);
    }
  }
  {
    std::lock_guard lock(cut_mutex_);
    cut_days_.erase(kind);
  }
  request_refresh();
}

bool CalendarEngine::has_provider(ProviderKind kind) const {
  std::lock_guard lock(providers_mutex_);
  return providers_.contains(kind);
}

void CalendarEngine::request_refresh() {
  std::lock_guard lock(last_fetch_mutex_);
  if (last_fetch_) last_fetch_->fetched_at = last_fetch_->fetched_at - kFetchReuse;
}

std::vector<std::shared_ptr<ProviderClient>> CalendarEngine::pick(const std::vector<ProviderKind>& enabled) const {
  std::vector<std::shared_ptr<ProviderClient>> picked;
  std::lock_guard lock(providers_mutex_);
  for (ProviderKind kind : enabled) {
    if (auto found = providers_.find(kind); found != providers_.end()) picked.push_back(found->second);
  }
  return picked;
}

bool CalendarEngine::events_cut(ProviderKind kind) const {
  std::lock_guard lock(cut_mutex_);
  return cut_days_.contains(kind);
}

void CalendarEngine::note_day(ProviderKind kind, LocalDate date, std::size_t left_out) {
  std::lock_guard lock(cut_mutex_);
  if (left_out == 0) {
    if (auto found = cut_days_.find(kind); found != cut_days_.end()) {
      found->second.erase(date);
      if (found->second.empty()) cut_days_.erase(found);
    }
    return;
  }
  auto [entry, first] = cut_days_.try_emplace(kind);
  auto& dates = entry->second;
  dates.insert(date);
  // Only the dates near the ones fetched matter; older ones are forgotten.
  std::erase_if(dates, [&](LocalDate d) { return days_between(d, date) > 2 * kCacheRetentionDays; });
  if (first) {
    log::warn(kEngineLog, "calendar {} has more events on {} than a day may hold; {} were left out, {} kept",
              provider_name(kind), format_date(date), left_out, kMaxDayEvents);
  }
}

CalendarEngine::Collected CalendarEngine::collect(const std::vector<std::shared_ptr<ProviderClient>>& providers,
                                                  LocalDate date) {
  const auto window = day_window_utc(date);
  const DateTime day_start = window ? window->start : DateTime{sys_days{date}};
  Collected out;
  for (const auto& provider : providers) {
    auto events = provider->fetch_events(date);
    if (!events) {
      log::warn(kEngineLog, "calendar fetch failed for {}: {}", provider_name(provider->kind()), events.error().what());
      out.failed.push_back(provider->kind());
      continue;
    }
    note_day(provider->kind(), date, bound_day_events(*events, day_start));
    out.events.insert(out.events.end(), std::make_move_iterator(events->begin()),
                      std::make_move_iterator(events->end()));
  }
  return out;
}

void CalendarEngine::put_cache(LocalDate date, std::vector<CalendarEvent> events, const DateTime& now) {
  if (auto put = cache_.put(date, CachedDay{now, std::move(events)}, local_date(now)); !put) {
    log::warn(kEngineLog, "calendar cache write failed for {}: {}", format_date(date), put.error().what());
  }
}

// --- fetching ----------------------------------------------------------------------------------

std::vector<CalendarEvent> CalendarEngine::fetch_day(const std::vector<ProviderKind>& enabled, const DateTime& now) {
  const LocalDate today = local_date(now);
  std::optional<std::vector<CalendarEvent>> earlier;
  {
    std::lock_guard lock(last_fetch_mutex_);
    if (last_fetch_ && local_date(last_fetch_->fetched_at) == today) {
      if (now.instant - last_fetch_->fetched_at.instant < kFetchReuse) {
        std::lock_guard agenda(agenda_mutex_);
        agenda_ = last_fetch_->agenda;
        return last_fetch_->events;
      }
      earlier = last_fetch_->events;
    }
  }
  if (!earlier) {
    if (auto cached = cache_.get(today)) earlier = std::move(cached->events);
  }

  const auto providers = pick(enabled);
  Collected got = collect(providers, today);
  if (!got.failed.empty() && earlier) {
    for (const auto& e : *earlier) {
      if (std::find(got.failed.begin(), got.failed.end(), e.provider) != got.failed.end()) got.events.push_back(e);
    }
  }
  AgendaState state = providers.empty()                        ? AgendaState::NoCalendar
                      : got.failed.size() < providers.size() ? AgendaState::Fresh
                      : earlier                                ? AgendaState::Stale
                                                               : AgendaState::NoAgenda;
  {
    std::lock_guard lock(agenda_mutex_);
    agenda_ = state;
  }
  if (state == AgendaState::Fresh) put_cache(today, got.events, now);
  {
    std::lock_guard lock(last_fetch_mutex_);
    last_fetch_ = LastFetch{got.events, now, state};
  }
  return std::move(got.events);
}

Result<CalendarEngine::LaterDay> CalendarEngine::ask_later_day(const std::vector<ProviderKind>& enabled,
                                                               LocalDate day) {
  const auto providers = pick(enabled);
  Collected got = collect(providers, day);
  if (!providers.empty() && got.failed.size() == providers.size()) {
    if (auto cached = cache_.get(day)) return LaterDay{sorted(std::move(cached->events)), false};
    return failf("all calendar providers failed for {}", format_date(day));
  }
  sort_by_start(got.events);
  return LaterDay{std::move(got.events), true};
}

Result<std::vector<CalendarEvent>> CalendarEngine::fetch_later_day(const std::vector<ProviderKind>& enabled,
                                                                   LocalDate day, const DateTime& now) {
  TRY(LaterDay later, ask_later_day(enabled, day));
  if (later.fetched) put_cache(day, later.events, now);
  return std::move(later.events);
}

bool CalendarEngine::refresh_days(const std::vector<ProviderKind>& enabled, const DateTime& now) {
  if (pick(enabled).empty()) return false;
  fetch_day(enabled, now);
  const LocalDate today = local_date(now);
  bool ok = true;
  // The six days go into the cache together: one read and one write of the file, not six.
  std::vector<std::pair<LocalDate, CachedDay>> fetched;
  for (int i = 1; i <= kLaterDays; ++i) {
    const LocalDate day = add_days(today, i);
    auto later = ask_later_day(enabled, day);
    if (!later) {
      log::warn(kEngineLog, "calendar prefetch failed for {}: {}", format_date(day), later.error().what());
      ok = false;
    } else if (later->fetched) {
      fetched.emplace_back(day, CachedDay{now, std::move(later->events)});
    }
  }
  if (fetched.empty()) return ok;
  const std::string first = format_date(fetched.front().first);
  const std::string last = format_date(fetched.back().first);
  if (auto put = cache_.put_days(std::move(fetched), today); !put) {
    log::warn(kEngineLog, "calendar cache write failed for {}: {}", first == last ? first : first + " to " + last,
              put.error().what());
  }
  return ok;
}

Result<std::vector<CalendarEvent>> CalendarEngine::sync_now(const std::vector<ProviderKind>& enabled, LocalDate day,
                                                            const DateTime& now) {
  if (day == local_date(now)) return sorted(fetch_day(enabled, now));
  return fetch_later_day(enabled, day, now);
}

// --- answers without fetching ------------------------------------------------------------------

std::optional<std::vector<CalendarEvent>> CalendarEngine::today_events(const DateTime& now) const {
  const LocalDate today = local_date(now);
  {
    std::lock_guard lock(last_fetch_mutex_);
    if (last_fetch_ && local_date(last_fetch_->fetched_at) == today) return last_fetch_->events;
  }
  auto cached = cache_.get(today);
  if (!cached) return std::nullopt;
  return std::move(cached->events);
}

std::optional<std::vector<CalendarEvent>> CalendarEngine::events_for_day(const std::vector<ProviderKind>& enabled,
                                                                         LocalDate day, const DateTime& now) const {
  std::optional<std::vector<CalendarEvent>> events;
  if (day == local_date(now)) {
    events = today_events(now);
  } else if (auto cached = cache_.get(day)) {
    events = std::move(cached->events);
  }
  if (!events) return std::nullopt;
  std::erase_if(*events, [&](const CalendarEvent& e) {
    return std::find(enabled.begin(), enabled.end(), e.provider) == enabled.end();
  });
  sort_by_start(*events);
  return events;
}

std::optional<CalendarEvent> CalendarEngine::next_event(const DateTime& now) const {
  auto events = today_events(now);
  if (!events) return std::nullopt;
  const CalendarEvent* best = nullptr;
  for (const auto& e : *events) {
    if (!qualifies_for_window(e) || e.start <= now) continue;
    if (!best || e.start < best->start) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<PendingMeeting> CalendarEngine::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

AgendaState CalendarEngine::agenda() const {
  std::lock_guard lock(agenda_mutex_);
  return agenda_;
}

WindowState CalendarEngine::window_state() const {
  std::lock_guard lock(window_mutex_);
  return window_state_;
}

// --- the sync pass -----------------------------------------------------------------------------

Result<SyncOutcome> CalendarEngine::sync_tick(SpanStore& store, const std::vector<ProviderKind>& enabled,
                                              const DateTime& now, const std::vector<std::string>& skipped) {
  const std::vector<CalendarEvent> events = fetch_day(enabled, now);
  TRY(const std::vector<TranscriptLine> lines, store.load_day(local_date(now)));
  const std::vector<TrackedMeeting> plan = plan_meetings(events);
  Reconciled reconciled;
  {
    std::lock_guard dismissed(dismissed_mutex_);
    std::lock_guard tracked(tracked_mutex_);
    TRY(reconciled, reconcile_spans(store, plan, now, lines, skipped, dismissed_, tracked_));
  }

  std::vector<CaptureWindow> windows = build_windows(events);
  std::optional<WindowOverrun> previous;
  {
    std::lock_guard lock(window_mutex_);
    previous = window_state_.overrun;
  }
  std::optional<WindowOverrun> overrun;
  if (auto running = current_window(windows, now, previous)) {
    std::vector<TranscriptLine> since;
    for (const auto& line : lines) {
      if (line.t >= running->open_at) since.push_back(line);
    }
    if (window_check(now, *running, talk_samples(since))) overrun = WindowOverrun{running->key, now + kOverrunHold};
  }

  SyncOutcome outcome;
  outcome.spans_changed = reconciled.spans_changed;
  {
    std::lock_guard lock(notified_mutex_);
    for (const auto& w : windows) {
      if (now < w.end || now >= w.end + kNoticeWindow || contains_key(skipped, w.key)) continue;
      if (notified_.insert(w.key).second) outcome.notices.push_back(Notice{w.key, w.title, w.end});
    }
  }
  {
    std::lock_guard agenda(agenda_mutex_);
    std::lock_guard window(window_mutex_);
    window_state_ = WindowState{std::move(windows), std::move(overrun), agenda_, now};
  }
  {
    std::lock_guard lock(pending_mutex_);
    outcome.pending_changed = pending_ != reconciled.pending;
    pending_ = std::move(reconciled.pending);
  }
  return outcome;
}

bool CalendarEngine::init_windows(const std::vector<ProviderKind>& enabled, const DateTime& now) {
  if (pick(enabled).empty()) return false;
  if (window_state().agenda != AgendaState::Unknown) return false;
  auto cached = cache_.get(local_date(now));
  if (!cached) return false;
  std::vector<CaptureWindow> windows = build_windows(cached->events);
  std::lock_guard lock(window_mutex_);
  // A pass that ran meanwhile knows better than the cache.
  if (window_state_.agenda != AgendaState::Unknown) return false;
  window_state_ = WindowState{std::move(windows), std::nullopt, AgendaState::Stale, now};
  return true;
}

CaptureWindowAnswer CalendarEngine::windows_for_capture(const DateTime& now,
                                                        const std::vector<std::string>& skipped) const {
  std::lock_guard saved(saved_mutex_);
  std::lock_guard window(window_mutex_);
  if (saved_keys_.empty()) return pick_capture_window(window_state_, now, skipped);
  std::vector<std::string> excluded = skipped;
  excluded.insert(excluded.end(), saved_keys_.begin(), saved_keys_.end());
  return pick_capture_window(window_state_, now, excluded);
}

std::optional<DateTime> CalendarEngine::next_boundary(const DateTime& now) const {
  std::lock_guard lock(window_mutex_);
  return calendar::next_boundary(window_state_, now);
}

Result<std::optional<Span>> CalendarEngine::save_pending(SpanStore& store, const std::string& key,
                                                         const DateTime& now) {
  std::optional<Span> saved;
  {
    // Held across the store calls, as the reconciliation holds them: a pass can then neither
    // save the same meeting again nor see it half saved.
    std::lock_guard dismissed(dismissed_mutex_);
    std::lock_guard tracked(tracked_mutex_);
    auto found = tracked_.find(key);
    if (found == tracked_.end()) return std::optional<Span>{};
    const TrackedMeeting m = found->second;
    TRY(const auto lines, store.load_day(local_date(m.start)));
    std::vector<DateTime> times;
    for (const auto& line : lines) {
      if (line.t >= m.start && line.t <= now && (!m.lines_end() || line.t < *m.lines_end())) times.push_back(line.t);
    }
    if (!times.empty()) {
      TRY(saved, store.save_span(times.front(), times.back(), m.title, "", SpanSource::Calendar, key, false));
    }
    dismissed_.insert(key);
    tracked_.erase(key);
  }
  discard_pending(key);
  is_event_span_open(key, now);
  return saved;
}

void CalendarEngine::discard_pending(const std::string& key) {
  {
    std::lock_guard lock(dismissed_mutex_);
    dismissed_.insert(key);
  }
  {
    std::lock_guard lock(tracked_mutex_);
    tracked_.erase(key);
  }
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_, [&](const PendingMeeting& m) { return m.event_id == key; });
}

bool CalendarEngine::is_event_span_open(const std::string& key, const DateTime& now) {
  bool open = false;
  {
    std::lock_guard lock(window_mutex_);
    open = std::any_of(window_state_.windows.begin(), window_state_.windows.end(),
                       [&](const CaptureWindow& w) { return w.key == key && w.open_at <= now; });
  }
  if (!open) return false;
  std::lock_guard lock(saved_mutex_);
  saved_keys_.insert(key);
  return true;
}

}  // namespace quorvel::calendar
