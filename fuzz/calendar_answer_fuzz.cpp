// The events answers of Google Calendar and Microsoft Graph, as the providers read them: whatever a
// server (or whoever stands in for it) sends, the events read from it are kept in the event cache,
// which reads them back.
//
// The first byte chooses the service; the rest is the answer's body.
#include "calendar/event_cache.h"
#include "calendar/google.h"
#include "calendar/graph.h"
#include "fuzz_target.h"

using namespace quorvel;
using namespace quorvel::calendar;

QUORVEL_FUZZ_TARGET(calendar_answer) {
  if (size < 1) return 0;
  const auto body = fuzz::as_text(data + 1, size - 1);
  std::vector<CalendarEvent> events;
  if (data[0] & 1) {
    auto page = graph::read_events_page(body);
    if (!page) return 0;
    for (const auto& item : page->value) {
      (void)graph_event_text(item);
      if (auto event = graph_item_to_event(item)) events.push_back(std::move(*event));
    }
  } else {
    auto page = google::read_events_page(body);
    if (!page) return 0;
    for (const auto& item : page->items) {
      (void)google_event_text(item);
      if (auto event = google_item_to_event(item)) events.push_back(std::move(*event));
    }
  }
  if (events.empty()) return 0;

  const OffsetAt offset_at = [](SysTime) { return std::int32_t{3600}; };
  CacheMap cache;
  const std::size_t count = events.size();
  // Kept under the day they were asked for, as a fetch keeps them.
  const LocalDate day{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(1)};
  cache[day] = CachedDay{DateTime{SysTime(std::chrono::seconds(1740816000)), 3600}, std::move(events)};
  auto again = parse_cache(cache_text(cache), offset_at);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == 1 && again->begin()->second.events.size() == count);
  return 0;
}
