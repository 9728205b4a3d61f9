#include "store/spans.h"

#include <unordered_map>

#include <fmt/format.h>

namespace quorvel {

using namespace std::chrono;

std::string span_id(const DateTime& start) {
  auto local = start.local();
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<Nanos> tod{local - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}{:02}{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     duration_cast<milliseconds>(tod.subseconds()).count());
}

std::optional<LocalDate> span_id_day(std::string_view id) {
  if (id.size() < 10) return std::nullopt;
  // The tenth byte must end a character, not split one.
  if (id.size() > 10 && (static_cast<unsigned char>(id[10]) & 0xC0) == 0x80) return std::nullopt;
  auto day = parse_date(id.substr(0, 10));
  if (!day) return std::nullopt;
  return *day;
}

Result<std::vector<Span>> spans_from_records(const std::vector<Record>& records) {
  std::vector<Span> spans;
  if (records.empty()) return spans;
  TRY(DateTime day_end, add_millis(records.back().t, records.back().d));

  std::unordered_map<std::string_view, DateTime> ends;
  bool any_start = false;
  for (const auto& r : records) {
    any_start = any_start || r.span_start.has_value();
    if (!r.span_end) continue;
    TRY(DateTime end, add_millis(r.t, r.d));
    ends.insert_or_assign(std::string_view(*r.span_end), end);
  }
  if (!any_start) return spans;

  for (const auto& r : records) {
    if (!r.span_start) continue;
    const SpanStart& s = *r.span_start;
    Span span;
    span.id = s.id;
    span.title = s.title;
    span.ts_start = r.t;
    if (auto end = ends.find(s.id); end != ends.end()) {
      span.ts_end = end->second;
      span.open = false;
    } else {
      span.ts_end = day_end;
      span.open = true;
    }
    span.created_at = s.created_at;
    span.notes = s.notes;
    span.source = s.source;
    span.event_id = s.event_id;
    spans.push_back(std::move(span));
  }
  return spans;
}

}  // namespace quorvel
