#pragma once
// Google Calendar: the events of the account's primary calendar.

#include <memory>
#include <string>

#include "calendar/provider.h"
#include "common/result.h"

namespace quorvel::calendar {

class GoogleProvider;

// A provider that asks `token` for an access token before every request.
std::shared_ptr<GoogleProvider> new_google_provider(AccessTokenSource token);
// The identifier of the account's primary calendar: the account's label.
Result<std::string> google_primary_calendar(GoogleProvider& provider);

}  // namespace quorvel::calendar
