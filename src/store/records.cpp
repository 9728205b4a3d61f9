#include "store/records.h"

#include <array>

#include <fmt/format.h>

namespace quorvel {

using json::field;
using json::FieldSpec;
using json::Json;
using json::Presence;

namespace {

Json time_json(const DateTime& t) { return format_rfc3339(t, ZeroOffset::Z); }

Result<void> read_time(const Json& v, DateTime& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a date-time with an offset"));
  TRY(out, parse_rfc3339(v.get_ref<const std::string&>()));
  return {};
}

template <typename S>
FieldSpec<S> time_field(std::string_view key, DateTime S::*member) {
  return field<S>(key, [member](S& s, const Json& v) { return read_time(v, s.*member); },
                  Presence::Required);
}

}  // namespace

std::string_view span_source_name(SpanSource source) {
  return source == SpanSource::Calendar ? "calendar" : "user";
}

TranscriptLine transcript_line(const Record& record) {
  return TranscriptLine{record.t, record.d, record.text, record.lang};
}

Json to_json(SpanSource source) { return std::string(span_source_name(source)); }

Json to_json(const SpanStart& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["notes"] = s.notes;
  j["created_at"] = time_json(s.created_at);
  if (s.source == SpanSource::Calendar) j["source"] = to_json(s.source);
  if (s.event_id) j["event_id"] = *s.event_id;
  if (s.untitled) j["untitled"] = true;
  return j;
}

Json to_json(const Record& r) {
  Json j = Json::object();
  j["t"] = time_json(r.t);
  j["d"] = r.d;
  j["text"] = r.text;
  if (r.lang) j["lang"] = *r.lang;
  if (r.span_start) j["span_start"] = to_json(*r.span_start);
  if (r.span_end) j["span_end"] = *r.span_end;
  return j;
}

Json to_json(const Span& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["ts_start"] = time_json(s.ts_start);
  j["ts_end"] = time_json(s.ts_end);
  j["created_at"] = time_json(s.created_at);
  j["notes"] = s.notes;
  j["open"] = s.open;
  if (s.source == SpanSource::Calendar) j["source"] = to_json(s.source);
  if (s.event_id) j["event_id"] = *s.event_id;
  return j;
}

Json to_json(const TranscriptLine& l) {
  Json j = Json::object();
  j["t"] = time_json(l.t);
  j["d"] = l.d;
  j["text"] = l.text;
  if (l.lang) j["lang"] = *l.lang;
  return j;
}

Json to_json(const SpanWithLines& s) {
  Json lines = Json::array();
  for (const auto& line : s.lines) lines.push_back(to_json(line));
  Json j = Json::object();
  j["span"] = to_json(s.span);
  j["lines"] = std::move(lines);
  return j;
}

Json to_json(const SpanPage& page) {
  Json spans = Json::array();
  for (const auto& span : page.spans) spans.push_back(to_json(span));
  Json j = Json::object();
  j["spans"] = std::move(spans);
  j["next_cursor"] = json::optional_text(page.next_cursor);
  return j;
}

Json to_json(const PendingMeeting& m) {
  Json j = Json::object();
  j["event_id"] = m.event_id;
  j["title"] = m.title;
  j["ts_start"] = time_json(m.ts_start);
  j["scheduled_end"] = time_json(m.scheduled_end);
  return j;
}

Result<void> read_value(const Json& v, SpanSource& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "enum SpanSource"));
  const auto& text = v.get_ref<const std::string&>();
  if (text == "user") {
    out = SpanSource::User;
  } else if (text == "calendar") {
    out = SpanSource::Calendar;
  } else {
    return fail(json::unknown_variant(text, {"user", "calendar"}));
  }
  return {};
}

Result<void> read_value(const Json& v, SpanStart& out) {
  static const std::array<FieldSpec<SpanStart>, 7> fields{
      field("id", &SpanStart::id, Presence::Required),
      field("title", &SpanStart::title, Presence::Required),
      field("notes", &SpanStart::notes),
      time_field("created_at", &SpanStart::created_at),
      field("source", &SpanStart::source),
      field("event_id", &SpanStart::event_id),
      field("untitled", &SpanStart::untitled),
  };
  SpanStart s;
  TRY_VOID(json::read_struct<SpanStart>(v, "SpanStart", fields, s));
  out = std::move(s);
  return {};
}

Result<void> read_value(const Json& v, Record& out) {
  static const std::array<FieldSpec<Record>, 6> fields{
      time_field("t", &Record::t),
      field("d", &Record::d, Presence::Required),
      field("text", &Record::text, Presence::Required),
      field("lang", &Record::lang),
      field("span_start", &Record::span_start),
      field("span_end", &Record::span_end),
  };
  Record r;
  TRY_VOID(json::read_struct<Record>(v, "Record", fields, r));
  out = std::move(r);
  return {};
}

Result<void> read_value(const Json& v, Span& out) {
  static const std::array<FieldSpec<Span>, 9> fields{
      field("id", &Span::id, Presence::Required),
      field("title", &Span::title, Presence::Required),
      time_field("ts_start", &Span::ts_start),
      time_field("ts_end", &Span::ts_end),
      time_field("created_at", &Span::created_at),
      field("notes", &Span::notes),
      field("open", &Span::open),
      field("source", &Span::source),
      field("event_id", &Span::event_id),
  };
  Span s;
  TRY_VOID(json::read_struct<Span>(v, "Span", fields, s));
  out = std::move(s);
  return {};
}

Result<DateTime> add_millis(const DateTime& t, std::uint64_t ms) {
  using namespace std::chrono;
  // The last instant whose text reads back (year 2261, the end of the nanosecond range).
  static constexpr SysTime kLatest{sys_days{year{2261} / December / 31} + hours{23} + minutes{59} + seconds{59}};
  __int128 end = static_cast<__int128>(t.instant.time_since_epoch().count()) + static_cast<__int128>(ms) * 1'000'000;
  if (end > kLatest.time_since_epoch().count()) return fail("date overflow");
  return DateTime{SysTime{Nanos{static_cast<std::int64_t>(end)}}, t.offset_s};
}

Result<Record> parse_record(std::string_view line) {
  TRY(Json value, json::parse_strict(line));
  Record record;
  TRY_VOID(read_value(value, record));
  TRY_VOID(add_millis(record.t, record.d));
  return record;
}

std::string record_line(const Record& record) { return json::compact(to_json(record)); }

std::filesystem::path day_file_path(const std::filesystem::path& folder, LocalDate date) {
  return folder / (format_date(date) + ".jsonl");
}

std::string display_time(const DateTime& t) {
  // The record form with a blank for the "T" and before the offset, and a numeric zero offset.
  std::string text = format_rfc3339(t, ZeroOffset::Numeric);
  text[10] = ' ';
  text.insert(text.size() - 6, 1, ' ');
  return text;
}

}  // namespace quorvel
