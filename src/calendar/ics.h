#pragma once
// ICS feeds: a calendar published at an address, downloaded and expanded for one local day.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/local_time.h"
#include "calendar/provider.h"
#include "common/result.h"

namespace quorvel::calendar {

class IcsProvider;

// A provider for the feed at `url` (https), with an empty cache; nothing is downloaded yet.
std::shared_ptr<IcsProvider> new_ics_provider(std::string url);
// Downloads the feed once, past the cache.
Result<std::string> fetch_ics(IcsProvider& provider);
// The events of the local day `date` in the feed's text, sorted by start.
Result<std::vector<CalendarEvent>> ics_vevent(std::string_view text, LocalDate date);
// The calendar's own name (X-WR-CALNAME), when it has one, even an empty one.
std::optional<std::string> ics_calendar_name(std::string_view text);

}  // namespace quorvel::calendar
