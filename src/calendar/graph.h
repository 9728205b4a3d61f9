#pragma once
// Microsoft 365: the events of the account's calendar through Microsoft Graph.
//
// Read only, one request per call, no paging (at most the 250 events of the first answer) and no
// retry. Every call blocks for its whole exchange; a provider may be used from several threads at
// once, as it keeps nothing but its token source. It logs nothing: the caller decides what a
// failure means.
//
// The service's address is QUORVEL_GRAPH_ENDPOINT, else the build setting of the same name
// (https://graph.microsoft.com).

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
namespace graph {

struct When {
  std::string date_time;                 // "dateTime", required; read by graph_item_to_event
  std::optional<std::string> time_zone;  // "timeZone": the answers are asked for in UTC
};

struct EmailAddress {
  std::optional<std::string> address;
};

struct Attendee {
  std::optional<std::string> type;
  std::optional<EmailAddress> email_address;  // "emailAddress"
};

struct Recipient {
  std::optional<EmailAddress> email_address;  // "emailAddress"
};

struct OnlineMeeting {
  std::optional<std::string> join_url;  // "joinUrl"
};

struct Location {
  std::optional<std::string> display_name;  // "displayName"
};

struct ResponseStatus {
  std::optional<std::string> response;
};

struct Item {
  std::string id;
  std::optional<std::string> subject;
  bool is_all_day = false;                         // "isAllDay"
  bool is_cancelled = false;                       // "isCancelled"
  std::optional<ResponseStatus> response_status;  // "responseStatus"
  std::optional<When> start;
  std::optional<When> end;
  std::vector<Attendee> attendees;
  std::optional<Recipient> organizer;
  bool is_online_meeting = false;               // "isOnlineMeeting"
  std::optional<OnlineMeeting> online_meeting;  // "onlineMeeting"
  std::optional<Location> location;
  std::optional<std::string> body_preview;  // "bodyPreview"
};

struct EventsPage {
  std::vector<Item> value;
};

Result<void> read_value(const json::Json& v, When& out);
Result<void> read_value(const json::Json& v, EmailAddress& out);
Result<void> read_value(const json::Json& v, Attendee& out);
Result<void> read_value(const json::Json& v, Recipient& out);
Result<void> read_value(const json::Json& v, OnlineMeeting& out);
Result<void> read_value(const json::Json& v, Location& out);
Result<void> read_value(const json::Json& v, ResponseStatus& out);
Result<void> read_value(const json::Json& v, Item& out);
Result<void> read_value(const json::Json& v, EventsPage& out);

// The body of the calendar view request; errors read "error decoding response body: …".
Result<EventsPage> read_events_page(std::string_view body);

// A "dateTime" as the service writes it in UTC: date, "T", time, an optional fraction and nothing
// else (no "Z", no offset). Nothing when the text has another form.
std::optional<SysTime> read_utc_date_time(std::string_view text);

}  // namespace graph

class GraphProvider final : public ProviderClient {
 public:
  explicit GraphProvider(AccessTokenSource token) : token_(std::move(token)) {}
  ProviderKind kind() const override { return ProviderKind::Microsoft; }
  Result<std::vector<CalendarEvent>> fetch_events(LocalDate date) override;

  // An access token for the next request; its failure is the caller's, unchanged.
  Result<std::string> access_token() const { return token_(); }

 private:
  AccessTokenSource token_;
};

// A provider that asks `token` for an access token before every request.
std::shared_ptr<GraphProvider> new_graph_provider(AccessTokenSource token);
// The account's mail address, else its user principal name: the account's label. "Microsoft 365"
// when the member looked at is not a text (a null `mail` is not passed over).
Result<std::string> graph_profile(GraphProvider& provider);

// The events of one local day (from local midnight to 24 hours later) in the service's order;
// cancelled and declined events are kept with their flags set.
Result<std::vector<CalendarEvent>> graph_calendar_view(GraphProvider& provider, LocalDate date);
// One item as an event in the machine's zone; nothing when its start or end is missing or not in
// the service's UTC form.
std::optional<CalendarEvent> graph_item_to_event(const graph::Item& item);
// The text the meeting evidence is searched in: the join link, the location's name and the body
// preview, each followed by a blank.
std::string graph_event_text(const graph::Item& item);

}  // namespace quorvel::calendar
