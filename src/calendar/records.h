#pragma once
// The records in which calendar data crosses the calendar's boundaries: an event as the program
// sees it, the kinds of calendar source, what an event says about being a real meeting, and the
// state of one account. Their JSON forms are exact: every key always written, in table order.
//
// Times are held as an instant with the offset in force where the program runs; they compare as
// instants. Reading a time gives it the offset of the zone passed in at that instant.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/local_time.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time_text.h"

namespace quorvel::calendar {

enum class ProviderKind { Apple, Google, Microsoft, Ics };
enum class Evidence { Meeting, Hold, Unknown };

std::string_view provider_name(ProviderKind kind);
// Exactly "apple", "google", "microsoft" or "ics", byte for byte.
std::optional<ProviderKind> parse_provider_kind(std::string_view text);
std::string_view evidence_name(Evidence evidence);
std::optional<Evidence> parse_evidence(std::string_view text);

struct CalendarEvent {
  ProviderKind provider = ProviderKind::Google;
  std::string id;
  std::string title;
  DateTime start;
  DateTime end;
  bool all_day = false;
  bool declined = false;
  bool cancelled = false;
  Evidence evidence = Evidence::Unknown;

  // All nine fields; times as instants.
  bool operator==(const CalendarEvent&) const = default;
};

// "<provider>:<id>": how an event is named everywhere outside the providers.
std::string event_key(ProviderKind provider, std::string_view id);
inline std::string event_key(const CalendarEvent& event) { return event_key(event.provider, event.id); }

struct AccountStatus {
  ProviderKind provider = ProviderKind::Google;
  bool connected = false;
  std::optional<std::string> label;
  bool enabled = true;
  // Why this build cannot connect the provider ("no_client": no OAuth client id); written only
  // when there is a reason.
  std::optional<std::string> unavailable;
  // The calendar had more events on a day than are kept (CalendarEngine::events_cut).
  bool truncated = false;
  bool operator==(const AccountStatus&) const = default;
};

// The offset a read time is given: the local zone's at that instant.
using OffsetAt = std::function<std::int32_t(SysTime)>;

json::Json to_json(const CalendarEvent& event);
json::Json to_json(const std::vector<CalendarEvent>& events);
json::Json to_json(const AccountStatus& status);
Result<CalendarEvent> read_event(const json::Json& value, const OffsetAt& offset_at);
Result<std::vector<CalendarEvent>> read_events(const json::Json& value, const OffsetAt& offset_at);
// An RFC 3339 time with any offset, moved to the local offset at its instant.
Result<DateTime> read_time(const json::Json& value, const OffsetAt& offset_at);

// Stable sort on start, earliest first.
void sort_by_start(std::vector<CalendarEvent>& events);

// What one calendar's day may hold, so that no calendar fills the memory or the event cache: at
// most kMaxDayEvents events, ids of at most kMaxEventIdBytes (an event with a longer one is left
// out) and titles of at most kMaxTitleBytes (longer ones are cut).
inline constexpr std::size_t kMaxDayEvents = 500;
inline constexpr std::size_t kMaxEventIdBytes = 1024;
inline constexpr std::size_t kMaxTitleBytes = 1024;
// Holds `events` to those bounds (`limit` events), keeping their order. Events that begin at or
// after `day_start` are kept before those that began earlier (an event running for years is the
// one to go), then the earliest. Answers how many events were left out.
std::size_t bound_day_events(std::vector<CalendarEvent>& events, const DateTime& day_start,
                             std::size_t limit = kMaxDayEvents);

}  // namespace quorvel::calendar
