// ICS feeds as a calendar server sends them: reading, the day's events with their recurrences, and
// the calendar's name, without harm for any text.
#include "calendar/ics.h"
#include "calendar/ics_reader.h"
#include "fuzz_target.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(ics) {
  const auto text = fuzz::as_text(data, size);
  auto document = calendar::parse_ics(text);
  (void)calendar::ics_calendar_name(text);
  auto events = calendar::ics_vevent(text, std::chrono::year{2025} / 3 / 12);
  // A text that is no calendar has no events.
  if (!document) FUZZ_CHECK(!events.has_value());
  if (events) {
    for (std::size_t i = 1; i < events->size(); ++i) FUZZ_CHECK(!((*events)[i].start < (*events)[i - 1].start));
  }
  return 0;
}
