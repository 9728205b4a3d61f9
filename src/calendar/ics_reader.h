#pragma once
// The iCalendar content-line reader: lines unfolded, each property split into its name, its
// parameters (value lists, quotes taken off) and its value, kept exactly as written (no
// unescaping). Components nest as the document nests them, read without recursion and at most
// kMaxIcsNesting deep. Only the document's first VCALENDAR is read. A leading byte-order mark is
// passed over; a content line that does not read is left out with one warning for the document.
//
// Names keep their letter case; compare them with ascii_iequal.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::calendar {

inline constexpr std::size_t kMaxIcsNesting = 32;
// Lines of one document; each costs a parsed property, so a feed of tiny lines cannot fill the
// memory.
inline constexpr std::size_t kMaxIcsLines = 1'000'000;

bool ascii_iequal(std::string_view a, std::string_view b);

struct IcsParam {
  std::string_view name;
  std::vector<std::string_view> values;
};

struct IcsProperty {
  std::string_view name;
  std::vector<IcsParam> params;
  // Absent for a line without a colon; empty for "NAME:".
  std::optional<std::string_view> value;

  // The first parameter of that name, if any.
  const IcsParam* param(std::string_view name) const;
  // The first value of the first parameter of that name, when it has one.
  std::optional<std::string_view> param_value(std::string_view name) const;
};

struct IcsComponent {
  std::string_view name;
  std::vector<IcsProperty> properties;
  std::vector<IcsComponent> children;

  // The first property of that name, if any.
  const IcsProperty* property(std::string_view name) const;
  // Its value; nothing when the property is missing or has no value.
  std::optional<std::string_view> value(std::string_view name) const;
};

// The views of a document point into its own unfolded copy of the text, so it may be moved.
struct IcsDocument {
  std::unique_ptr<const std::string> text;
  IcsComponent calendar;
};

// The first calendar of the text. Fails with "not an iCalendar document" when the text has no
// content line, and with "parse iCalendar feed" (the reason as its cause) when the first content
// line does not open a VCALENDAR, the calendar is not well nested or has too many lines.
Result<IcsDocument> parse_ics(std::string_view text);

}  // namespace quorvel::calendar
