#include "calendar/ics_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"

namespace quorvel::calendar {
namespace {

constexpr std::string_view kIcsReaderLog = "quorvel_lib::calendar::ics";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first of the given characters at or after `pos`, or the size of the text. A plain loop:
// string_view::find_first_of calls memchr over the set for every character of the text.
template <typename... C>
std::size_t find_any(std::string_view text, std::size_t pos, C... set) {
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (((c == set) || ...)) return pos;
  }
  return text.size();
}

// Joins folded lines and ends every line with one LF, whatever break the feed uses.
std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t brk = find_any(text, i, '\r', '\n');
    out.append(text.substr(i, brk - i));
    if (brk == text.size()) break;
    i = brk + (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n' ? 2 : 1);
    if (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;  // a folded line goes on after its single leading blank
    } else {
      out += '\n';
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// Reads one parameter value, quoted or not, from `pos`; leaves `pos` on the character after it.
Result<std::string_view> param_value(std::string_view line, std::size_t& pos) {
  if (pos < line.size() && line[pos] == '"') {
    const std::size_t close = line.find('"', pos + 1);
    if (close == std::string_view::npos) return fail("a quoted parameter value is not closed");
    auto value = line.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    return value;
  }
  const std::size_t end = find_any(line, pos, ',', ';', ':');
  auto value = line.substr(pos, end - pos);
  pos = end;
  return value;
}

Result<IcsProperty> parse_line(std::string_view line) {
  IcsProperty property;
  std::size_t pos = find_any(line, 0, ';', ':');
  property.name = line.substr(0, pos);
  if (property.name.empty()) return fail("a content line has no name");
  while (pos < line.size() && line[pos] == ';') {
    ++pos;
    IcsParam param;
    const std::size_t name_end = find_any(line, pos, '=', ';', ':');
    param.name = line.substr(pos, name_end - pos);
    pos = name_end;
    if (pos < line.size() && line[pos] == '=') {
      do {
        ++pos;
        TRY(auto value, param_value(line, pos));
        param.values.push_back(value);
      } while (pos < line.size() && line[pos] == ',');
    }
    property.params.push_back(std::move(param));
  }
  if (pos < line.size()) {
    if (line[pos] != ':') return fail("a parameter is followed by neither ';' nor ':'");
    property.value = line.substr(pos + 1);
  }
  return property;
}

// Content lines that do not read are left out, and told of once for the whole document.
struct Skipped {
  std::size_t lines = 0;
  std::size_t first_line = 0;
  std::string first_reason;
};

Result<IcsComponent> read_calendar(std::string_view text, Skipped& skipped) {
  std::vector<IcsComponent> open;  // the components begun and not yet ended, innermost last
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line_no > kMaxIcsLines) return failf("the document has more than {} lines", kMaxIcsLines);
    auto parsed = parse_line(line);
    if (!parsed) {
      if (skipped.lines++ == 0) {
        skipped.first_line = line_no;
        skipped.first_reason = parsed.error().message();
      }
      continue;
    }
    IcsProperty& property = *parsed;
    if (ascii_iequal(property.name, "BEGIN")) {
      if (!property.value || property.value->empty()) return failf("line {}: BEGIN without a component name", line_no);
      if (open.empty() && !ascii_iequal(*property.value, "VCALENDAR")) {
        return failf("line {}: the document does not begin with BEGIN:VCALENDAR", line_no);
      }
      if (open.size() == kMaxIcsNesting) return failf("line {}: components nested more than {} deep", line_no, kMaxIcsNesting);
      open.push_back(IcsComponent{*property.value, {}, {}});
      continue;
    }
    if (open.empty()) return failf("line {}: the document does not begin with BEGIN:VCALENDAR", line_no);
    if (ascii_iequal(property.name, "END")) {
      if (!property.value || !ascii_iequal(*property.value, open.back().name)) {
        return failf("line {}: END:{} does not close BEGIN:{}", line_no, property.value.value_or(""), open.back().name);
      }
      IcsComponent done = std::move(open.back());
      open.pop_back();
      if (open.empty()) return done;
      open.back().children.push_back(std::move(done));
      continue;
    }
    open.back().properties.push_back(std::move(property));
  }
  return fail("the calendar ends without END:VCALENDAR");
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

const IcsParam* IcsProperty::param(std::string_view wanted) const {
  for (const auto& p : params) {
    if (ascii_iequal(p.name, wanted)) return &p;
  }
  return nullptr;
}

std::optional<std::string_view> IcsProperty::param_value(std::string_view wanted) const {
  const IcsParam* p = param(wanted);
  if (p == nullptr || p->values.empty()) return std::nullopt;
  return p->values.front();
}

const IcsProperty* IcsComponent::property(std::string_view wanted) const {
  for (const auto& p : properties) {
    if (ascii_iequal(p.name, wanted)) return &p;
  }
  return nullptr;
}

std::optional<std::string_view> IcsComponent::value(std::string_view wanted) const {
  const IcsProperty* p = property(wanted);
  return p != nullptr ? p->value : std::nullopt;
}

Result<IcsDocument> parse_ics(std::string_view text) {
  // Some servers begin the document with a UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto unfolded = std::make_unique<const std::string>(unfold(text));
  const bool has_content = std::any_of(unfolded->begin(), unfolded->end(), [](char c) { return c != '\n'; });
  if (!has_content) return fail("not an iCalendar document");
  Skipped skipped;
  auto calendar = read_calendar(*unfolded, skipped);
  if (!calendar) return fail(calendar.error().context("parse iCalendar feed"));
  if (skipped.lines > 0) {
    log::warn(kIcsReaderLog, "ICS feed: {} malformed lines skipped (the first, line {}: {})", skipped.lines,
              skipped.first_line, skipped.first_reason);
  }
  return IcsDocument{std::move(unfolded), std::move(*calendar)};
}

}  // namespace quorvel::calendar
