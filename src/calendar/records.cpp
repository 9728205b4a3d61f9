#include "calendar/records.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <tuple>

#include "common/unicode_text.h"

namespace quorvel::calendar {
namespace {

using json::Json;

constexpr std::array<std::string_view, 4> kProviderNames = {"apple", "google", "microsoft", "ics"};
constexpr std::array<std::string_view, 3> kEvidenceNames = {"meeting", "hold", "unknown"};

Json time_json(const DateTime& t) { return format_rfc3339(t); }

}  // namespace

std::string_view provider_name(ProviderKind kind) { return kProviderNames[static_cast<std::size_t>(kind)]; }

std::optional<ProviderKind> parse_provider_kind(std::string_view text) {
  for (std::size_t i = 0; i < kProviderNames.size(); ++i) {
    if (kProviderNames[i] == text) return static_cast<ProviderKind>(i);
  }
  return std::nullopt;
}

std::string_view evidence_name(Evidence evidence) { return kEvidenceNames[static_cast<std::size_t>(evidence)]; }

std::optional<Evidence> parse_evidence(std::string_view text) {
  for (std::size_t i = 0; i < kEvidenceNames.size(); ++i) {
    if (kEvidenceNames[i] == text) return static_cast<Evidence>(i);
  }
  return std::nullopt;
}

std::string event_key(ProviderKind provider, std::string_view id) {
  std::string key(provider_name(provider));
  key += ':';
  key += id;
  return key;
}

Json to_json(const CalendarEvent& e) {
  Json j = Json::object();
  j["provider"] = provider_name(e.provider);
  j["id"] = e.id;
  j["title"] = e.title;
  j["start"] = time_json(e.start);
  j["end"] = time_json(e.end);
  j["all_day"] = e.all_day;
  j["declined"] = e.declined;
  j["cancelled"] = e.cancelled;
  j["evidence"] = evidence_name(e.evidence);
  return j;
}

Json to_json(const std::vector<CalendarEvent>& events) {
  Json j = Json::array();
  for (const auto& e : events) j.push_back(to_json(e));
  return j;
}

Json to_json(const AccountStatus& s) {
  Json j = Json::object();
  j["provider"] = provider_name(s.provider);
  j["connected"] = s.connected;
  j["label"] = json::optional_text(s.label);
  j["enabled"] = s.enabled;
  j["truncated"] = s.truncated;
  if (s.unavailable) j["unavailable"] = *s.unavailable;
  return j;
}

Result<DateTime> read_time(const Json& value, const OffsetAt& offset_at) {
  if (!value.is_string()) return fail(json::invalid_type(value, "an RFC 3339 date-time"));
  TRY(DateTime t, parse_rfc3339(value.get_ref<const std::string&>()));
  return DateTime{t.instant, offset_at(t.instant)};
}

Result<CalendarEvent> read_event(const Json& value, const OffsetAt& offset_at) {
  CalendarEvent e;
  auto provider = [](CalendarEvent& out, const Json& v) -> Result<void> {
    std::string text;
    TRY_VOID(json::read_value(v, text));
    auto kind = parse_provider_kind(text);
    if (!kind) return fail(json::unknown_variant(text, {"apple", "google", "microsoft", "ics"}));
    out.provider = *kind;
    return {};
  };
  auto evidence = [](CalendarEvent& out, const Json& v) -> Result<void> {
    std::string text;
    TRY_VOID(json::read_value(v, text));
    auto parsed = parse_evidence(text);
    if (!parsed) return fail(json::unknown_variant(text, {"meeting", "hold", "unknown"}));
    out.evidence = *parsed;
    return {};
  };
  auto time = [&offset_at](DateTime CalendarEvent::*member) {
    return [&offset_at, member](CalendarEvent& out, const Json& v) -> Result<void> {
      TRY(out.*member, read_time(v, offset_at));
      return {};
    };
  };
  using json::Presence;
  using F = std::function<Result<void>(CalendarEvent&, const Json&)>;
  TRY_VOID(json::read_struct<CalendarEvent>(
      value, "CalendarEvent",
      {json::field<CalendarEvent>("provider", F(provider), Presence::Required),
       json::field("id", &CalendarEvent::id, Presence::Required),
       json::field("title", &CalendarEvent::title, Presence::Required),
       json::field<CalendarEvent>("start", F(time(&CalendarEvent::start)), Presence::Required),
       json::field<CalendarEvent>("end", F(time(&CalendarEvent::end)), Presence::Required),
       json::field("all_day", &CalendarEvent::all_day, Presence::Required),
       json::field("declined", &CalendarEvent::declined, Presence::Required),
       json::field("cancelled", &CalendarEvent::cancelled, Presence::Required),
       json::field<CalendarEvent>("evidence", F(evidence))},
      e));
  return e;
}

Result<std::vector<CalendarEvent>> read_events(const Json& value, const OffsetAt& offset_at) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<CalendarEvent> events;
  events.reserve(value.size());
  for (const auto& item : value) {
    TRY(auto e, read_event(item, offset_at));
    events.push_back(std::move(e));
  }
  return events;
}

void sort_by_start(std::vector<CalendarEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const CalendarEvent& a, const CalendarEvent& b) { return a.start < b.start; });
}

std::size_t bound_day_events(std::vector<CalendarEvent>& events, const DateTime& day_start, std::size_t limit) {
  std::size_t left_out =
      std::erase_if(events, [](const CalendarEvent& e) { return e.id.size() > kMaxEventIdBytes; });
  for (auto& e : events) {
    if (e.title.size() > kMaxTitleBytes) e.title.resize(utf8_prefix(e.title, kMaxTitleBytes).size());
  }
  if (events.size() <= limit) return left_out;
  std::vector<std::size_t> order(events.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto rank = [&](std::size_t i) { return std::tuple(events[i].start < day_start, events[i].start.instant, i); };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  std::vector<bool> keep(events.size());
  for (std::size_t k = 0; k < limit; ++k) keep[order[k]] = true;
  std::size_t next = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (keep[i]) events[next++] = std::move(events[i]);
  }
  left_out += events.size() - next;
  events.resize(next);
  return left_out;
}

}  // namespace quorvel::calendar
