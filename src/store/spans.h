#pragma once
// Spans are not stored as records: a start marker on a line opens one and an end marker naming its
// id on a line of the same day closes it. This derives the spans of a day from its lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/records.h"

namespace quorvel {

// "%Y-%m-%dT%H%M%S%.3f" of the start time in its own offset: 2025-03-01T093015.250.
std::string span_id(const DateTime& start);
// The day a span id names in its first ten bytes, or nothing for a malformed id.
std::optional<LocalDate> span_id_day(std::string_view id);

// The spans of one day's lines, in the order of their start markers. An open span ends where the
// day's last line ends; the last end marker of an id wins.
Result<std::vector<Span>> spans_from_records(const std::vector<Record>& records);

}  // namespace quorvel
