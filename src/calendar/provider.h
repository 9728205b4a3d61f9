#pragma once
// One calendar source. The engine holds providers as shared objects and may call one from several
// threads at once; a fetch may block as long as its network exchange takes. A provider keeps its
// own credentials and caches; the engine passes it nothing but the day.

#include <functional>
#include <string>
#include <vector>

#include "calendar/records.h"

namespace quorvel::calendar {

// Answers an access token for the next request to a calendar service, refreshing it when it is
// about to expire; blocks while it refreshes. Errors are one line, fit for the page.
using AccessTokenSource = std::function<Result<std::string>()>;

class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  virtual ProviderKind kind() const = 0;
  // The events of one local day, or a one-line error.
  virtual Result<std::vector<CalendarEvent>> fetch_events(LocalDate date) = 0;
};

}  // namespace quorvel::calendar
