#pragma once
// The records of the transcript store: one line of a day file (`Record`), the marker that opens a
// span (`SpanStart`), a span as derived from its markers (`Span`) and the views handed to readers.
// Each record has one exact JSON form; key order and the omission of optional keys are part of it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/time_text.h"

namespace quorvel {

// A calendar date in the offset its time was taken in.
using LocalDate = std::chrono::year_month_day;

enum class SpanSource { User, Calendar };

std::string_view span_source_name(SpanSource source);

struct SpanStart {
  std::string id;
  std::string title;
  std::string notes;
  DateTime created_at;
  SpanSource source = SpanSource::User;
  std::optional<std::string> event_id;
  bool untitled = false;

  bool operator==(const SpanStart&) const = default;
};

struct Record {
  DateTime t;
  std::uint64_t d = 0;  // milliseconds
  std::string text;
  std::optional<std::string> lang;
  std::optional<SpanStart> span_start;
  std::optional<std::string> span_end;
};

struct Span {
  std::string id;
  std::string title;
  DateTime ts_start;
  DateTime ts_end;
  DateTime created_at;
  std::string notes;
  bool open = false;
  SpanSource source = SpanSource::User;
  std::optional<std::string> event_id;

  bool operator==(const Span&) const = default;
};

struct TranscriptLine {
  DateTime t;
  std::uint64_t d = 0;
  std::string text;
  std::optional<std::string> lang;

  bool operator==(const TranscriptLine&) const = default;
};

TranscriptLine transcript_line(const Record& record);

struct SpanWithLines {
  Span span;
  std::vector<TranscriptLine> lines;
};

struct SpanPage {
  std::vector<Span> spans;
  std::optional<std::string> next_cursor;
};

// A calendar meeting offered for saving as a span; written only.
struct PendingMeeting {
  std::string event_id;
  std::string title;
  DateTime ts_start;
  DateTime scheduled_end;
};

json::Json to_json(SpanSource source);
json::Json to_json(const SpanStart& start);
json::Json to_json(const Record& record);
json::Json to_json(const Span& span);
json::Json to_json(const TranscriptLine& line);
json::Json to_json(const SpanWithLines& span);
json::Json to_json(const SpanPage& page);
json::Json to_json(const PendingMeeting& meeting);

// Strict readers: unknown keys are skipped, a repeated key or a missing required key, a wrong
// type or a time that is not RFC 3339 text makes the value unreadable.
Result<void> read_value(const json::Json& v, SpanSource& out);
Result<void> read_value(const json::Json& v, SpanStart& out);
Result<void> read_value(const json::Json& v, Record& out);
Result<void> read_value(const json::Json& v, Span& out);

// A time plus a duration in milliseconds; fails ("date overflow") past the range that times can
// be written and read back in.
Result<DateTime> add_millis(const DateTime& t, std::uint64_t ms);

// One day-file line (without its line feed) as a record. A line whose end (`t` plus `d`) lies
// past the times that can be written is unreadable too: no span could end there.
Result<Record> parse_record(std::string_view line);
// The compact JSON text of a record, without a line feed.
std::string record_line(const Record& record);

// <folder>/<YYYY-MM-DD>.jsonl
std::filesystem::path day_file_path(const std::filesystem::path& folder, LocalDate date);

// A time as error texts show it: "2025-03-01 10:00:00 +01:00" (a fraction only when it has one).
std::string display_time(const DateTime& t);

}  // namespace quorvel
