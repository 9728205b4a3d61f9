#pragma once
// Google Calendar: the events of the account's primary calendar.
//
// Read only, one request per call, no paging (at most the 250 events of the first answer) and no
// retry. Every call blocks for its whole exchange; a provider may be used from several threads at
// once, as it keeps nothing but its token source. It logs nothing: the caller decides what a
// failure means.
//
// The service's address is QUORVEL_GOOGLE_CALENDAR_ENDPOINT, else the build setting of the same
// name (https://www.googleapis.com).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/provider.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvel::calendar {

// The records of the service's answers. Keys they do not list are skipped; a listed key twice, or
// with a value of the wrong type, fails the whole answer; null counts as absent except for the
// lists and flags.
namespace google {

struct When {
  std::optional<DateTime> date_time;  // "dateTime": RFC 3339 with an offset
  std::optional<LocalDate> date;      // "date": %Y-%m-%d
};

struct Attendee {
  bool self = false;
  std::optional<std::string> response_status;  // "responseStatus"
  std::optional<std::string> email;
  bool resource = false;
};

struct Organizer {
  std::optional<std::string> email;
};

struct Item {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> status;
  std::optional<When> start;
  std::optional<When> end;
  std::vector<Attendee> attendees;
  std::optional<Organizer> organizer;
  std::optional<std::string> hangout_link;     // "hangoutLink"
  std::optional<json::Json> conference_data;  // "conferenceData", any value
  std::optional<std::string> location;
  std::optional<std::string> description;
};

struct EventsPage {
  std::vector<Item> items;
};

Result<void> read_value(const json::Json& v, When& out);
Result<void> read_value(const json::Json& v, Attendee& out);
Result<void> read_value(const json::Json& v, Organizer& out);
Result<void> read_value(const json::Json& v, Item& out);
Result<void> read_value(const json::Json& v, EventsPage& out);

// The body of the events request; errors read "error decoding response body: …".
Result<EventsPage> read_events_page(std::string_view body);

}  // namespace google

class GoogleProvider final : public ProviderClient {
 public:
  explicit GoogleProvider(AccessTokenSource token) : token_(std::move(token)) {}
  ProviderKind kind() const override { return ProviderKind::Google; }
  Result<std::vector<CalendarEvent>> fetch_events(LocalDate date) override;

  // An access token for the next request; its failure is the caller's, unchanged.
  Result<std::string> access_token() const { return token_(); }

 private:
  AccessTokenSource token_;
};

// A provider that asks `token` for an access token before every request.
std::shared_ptr<GoogleProvider> new_google_provider(AccessTokenSource token);
// The identifier of the account's primary calendar: the account's label. "Google Calendar" when
// the answer holds no text `id`.
Result<std::string> google_primary_calendar(GoogleProvider& provider);

// The events of one local day (from local midnight to 24 hours later) in the service's order;
// cancelled and declined events are kept with their flags set.
Result<std::vector<CalendarEvent>> google_list_events(GoogleProvider& provider, LocalDate date);
// One item as an event in the machine's zone; nothing when its start or end is missing or its
// all-day date has no local midnight.
std::optional<CalendarEvent> google_item_to_event(const google::Item& item);
// The text the meeting evidence is searched in: the hangout link, location and description, each
// followed by a blank, then the conference data as compact JSON.
std::string google_event_text(const google::Item& item);

}  // namespace quorvel::calendar
