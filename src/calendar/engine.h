#pragma once
// The calendar engine: the connected providers, today's events from the last fetch, the event
// cache, today's capture windows, the meetings the reconciliation follows and offers, and the key
// sets that remember what was dismissed, saved and notified. One engine lives as long as the
// program; its own thread, the commands and the capture plan's threads use it at once.
//
// Every field has a lock of its own. Locks held together are always taken in these orders:
// dismissed then tracked (across the whole reconciliation, store calls included); last fetch then
// agenda; agenda then window; saved then window. No engine lock is held across a provider call or
// an emit, and the cache's lock is taken with no other engine lock held. Operations take `now`
// from the caller; the clock given at construction only tells the local zone's offset.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/event_cache.h"
#include "calendar/provider.h"
#include "calendar/reconcile.h"
#include "calendar/span_store.h"
#include "calendar/windows.h"
#include "common/clock.h"

namespace quorvel::calendar {

inline constexpr std::chrono::seconds kFetchReuse{60};
inline constexpr int kLaterDays = 6;
inline constexpr std::chrono::seconds kNoticeWindow{120};

struct LastFetch {
  std::vector<CalendarEvent> events;
  DateTime fetched_at;
  AgendaState agenda = AgendaState::Unknown;
};

// A meeting due to end.
struct Notice {
  std::string key;
  std::string title;
  DateTime end;
};

struct SyncOutcome {
  bool spans_changed = false;
  bool pending_changed = false;
  std::vector<Notice> notices;
};

class CalendarEngine {
 public:
  // Reads nothing: the cache file at `data_dir`/calendar-cache.json is read on each access.
  explicit CalendarEngine(const std::filesystem::path& data_dir, const Clock& clock = system_clock());
  CalendarEngine(const CalendarEngine&) = delete;
  CalendarEngine& operator=(const CalendarEngine&) = delete;

  EventCache& cache() { return cache_; }
  // The clock the engine was made with; the commands read "now" from it.
  const Clock& clock() const { return clock_; }

  // --- providers -------------------------------------------------------------------------------
  // Replaces a provider of the same kind; both ask the next fetch to go to the providers.
  void add_provider(std::shared_ptr<ProviderClient> provider);
  void remove_provider(ProviderKind kind);
  bool has_provider(ProviderKind kind) const;
  // Whether the provider of that kind answered more events for a day than a day may hold
  // (kMaxDayEvents), on a day fetched since it was connected and not fetched whole since.
  bool events_cut(ProviderKind kind) const;
  // Makes the next fetch of today ask the providers whatever the age of the last one.
  void request_refresh();

  // --- fetching --------------------------------------------------------------------------------
  // Today's merged list; a fetch younger than 60 s is reused. Never fails: failed providers keep
  // their events from the last fetch or the cache.
  std::vector<CalendarEvent> fetch_day(const std::vector<ProviderKind>& enabled, const DateTime& now);
  Result<std::vector<CalendarEvent>> fetch_later_day(const std::vector<ProviderKind>& enabled, LocalDate day,
                                                     const DateTime& now);
  // Today and the next six days; false when no provider is picked or a later day failed.
  bool refresh_days(const std::vector<ProviderKind>& enabled, const DateTime& now);
  // A day fetched now, sorted by start.
  Result<std::vector<CalendarEvent>> sync_now(const std::vector<ProviderKind>& enabled, LocalDate day,
                                              const DateTime& now);

  // --- answers without fetching ----------------------------------------------------------------
  std::optional<std::vector<CalendarEvent>> today_events(const DateTime& now) const;
  // The day's events of the enabled kinds, sorted by start; nothing when the day is not known.
  std::optional<std::vector<CalendarEvent>> events_for_day(const std::vector<ProviderKind>& enabled, LocalDate day,
                                                           const DateTime& now) const;
  // The earliest real meeting of today that starts after `now`.
  std::optional<CalendarEvent> next_event(const DateTime& now) const;
  std::vector<PendingMeeting> pending() const;
  AgendaState agenda() const;
  WindowState window_state() const;

  // --- the sync pass ---------------------------------------------------------------------------
  Result<SyncOutcome> sync_tick(SpanStore& store, const std::vector<ProviderKind>& enabled, const DateTime& now,
                                const std::vector<std::string>& skipped);
  // Builds today's windows from the cache before the first pass; true when it did.
  bool init_windows(const std::vector<ProviderKind>& enabled, const DateTime& now);
  CaptureWindowAnswer windows_for_capture(const DateTime& now, const std::vector<std::string>& skipped) const;
  std::optional<DateTime> next_boundary(const DateTime& now) const;
  // Saves the tracked meeting's lines up to `now` as a span; nothing when the key is not tracked
  // or no line was spoken (the meeting is discarded all the same).
  Result<std::optional<Span>> save_pending(SpanStore& store, const std::string& key, const DateTime& now);
  void discard_pending(const std::string& key);
  // Whether the event's window has opened; if so the key is treated as skipped from then on.
  bool is_event_span_open(const std::string& key, const DateTime& now);

 private:
  std::vector<std::shared_ptr<ProviderClient>> pick(const std::vector<ProviderKind>& enabled) const;
  struct Collected {
    std::vector<CalendarEvent> events;
    std::vector<ProviderKind> failed;
  };
  // Each provider's answer held to a day's bounds, the cuts noted.
  Collected collect(const std::vector<std::shared_ptr<ProviderClient>>& providers, LocalDate date);
  void note_day(ProviderKind kind, LocalDate date, std::size_t left_out);
  // A later day from the providers, sorted, and whether it is to be cached; or the cached day
  // when every provider failed.
  struct LaterDay {
    std::vector<CalendarEvent> events;
    bool fetched = false;
  };
  Result<LaterDay> ask_later_day(const std::vector<ProviderKind>& enabled, LocalDate day);
  void put_cache(LocalDate date, std::vector<CalendarEvent> events, const DateTime& now);

  const Clock& clock_;
  EventCache cache_;

  mutable std::mutex providers_mutex_;
  std::map<ProviderKind, std::shared_ptr<ProviderClient>> providers_;
  mutable std::mutex dismissed_mutex_;
  DismissedKeys dismissed_;
  mutable std::mutex tracked_mutex_;
  TrackedMeetings tracked_;
  mutable std::mutex pending_mutex_;
  std::vector<PendingMeeting> pending_;
  mutable std::mutex last_fetch_mutex_;
  std::optional<LastFetch> last_fetch_;
  mutable std::mutex window_mutex_;
  WindowState window_state_;
  mutable std::mutex saved_mutex_;
  std::set<std::string> saved_keys_;
  mutable std::mutex notified_mutex_;
  std::set<std::string> notified_;
  mutable std::mutex agenda_mutex_;
  AgendaState agenda_ = AgendaState::Unknown;
  // Per provider kind, the dates whose answer was cut to a day's bounds.
  mutable std::mutex cut_mutex_;
  std::map<ProviderKind, std::set<LocalDate>> cut_days_;
};

// The kinds of the enabled accounts with a known provider text, in the settings' order; an
// account listed twice gives its kind twice.
template <typename Accounts>
std::vector<ProviderKind> enabled_kinds(const Accounts& accounts) {
  std::vector<ProviderKind> kinds;
  for (const auto& account : accounts) {
    if (!account.enabled) continue;
    if (auto kind = parse_provider_kind(account.provider)) kinds.push_back(*kind);
  }
  return kinds;
}

}  // namespace quorvel::calendar
