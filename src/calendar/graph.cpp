#include "calendar/graph.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "calendar/evidence.h"
#include "calendar/online_service.h"

#ifndef QUORVEL_GRAPH_ENDPOINT
#define QUORVEL_GRAPH_ENDPOINT "https://graph.microsoft.com"
#endif

namespace quorvel::calendar {

namespace graph {
namespace {

using json::field;
using json::Json;
using json::Presence;

// The keys the records read, where they read them: only these may not be repeated.
const std::array<ListedKeys, 11> kListed = {{
    {{}, {"value"}},
    {{""},
     {"id", "subject", "isAllDay", "isCancelled", "responseStatus", "start", "end", "attendees", "organizer",
      "isOnlineMeeting", "onlineMeeting", "location", "bodyPreview"}},
    {{"", "start"}, {"dateTime", "timeZone"}},
    {{"", "end"}, {"dateTime", "timeZone"}},
    {{"", ""}, {"type", "emailAddress"}},
    {{"", "", "emailAddress"}, {"address"}},
    {{"", "organizer"}, {"emailAddress"}},
    {{"", "organizer", "emailAddress"}, {"address"}},
    {{"", "onlineMeeting"}, {"joinUrl"}},
    {{"", "location"}, {"displayName"}},
    {{"", "responseStatus"}, {"response"}},
}};

}  // namespace

Result<void> read_value(const Json& v, When& out) {
  return read_record<When>(
      v, "When", {field("dateTime", &When::date_time, Presence::Required), field("timeZone", &When::time_zone)},
      out);
}

Result<void> read_value(const Json& v, EmailAddress& out) {
  return read_record<EmailAddress>(v, "EmailAddress", {field("address", &EmailAddress::address)}, out);
}

Result<void> read_value(const Json& v, Attendee& out) {
  return read_record<Attendee>(
      v, "Attendee", {field("type", &Attendee::type), field("emailAddress", &Attendee::email_address)}, out);
}

Result<void> read_value(const Json& v, Recipient& out) {
  return read_record<Recipient>(v, "Recipient", {field("emailAddress", &Recipient::email_address)}, out);
}

Result<void> read_value(const Json& v, OnlineMeeting& out) {
  return read_record<OnlineMeeting>(v, "OnlineMeeting", {field("joinUrl", &OnlineMeeting::join_url)}, out);
}

Result<void> read_value(const Json& v, Location& out) {
  return read_record<Location>(v, "Location", {field("displayName", &Location::display_name)}, out);
}

Result<void> read_value(const Json& v, ResponseStatus& out) {
  return read_record<ResponseStatus>(v, "ResponseStatus", {field("response", &ResponseStatus::response)}, out);
}

Result<void> read_value(const Json& v, Item& out) {
  return read_record<Item>(
      v, "Item",
      {field("id", &Item::id, Presence::Required), field("subject", &Item::subject),
       field("isAllDay", &Item::is_all_day), field("isCancelled", &Item::is_cancelled),
       field("responseStatus", &Item::response_status), field("start", &Item::start), field("end", &Item::end),
       field("attendees", &Item::attendees), field("organizer", &Item::organizer),
       field("isOnlineMeeting", &Item::is_online_meeting), field("onlineMeeting", &Item::online_meeting),
       field("location", &Item::location), field("bodyPreview", &Item::body_preview)},
      out);
}

Result<void> read_value(const Json& v, EventsPage& out) {
  return read_record<EventsPage>(v, "EventsPage", {field("value", &EventsPage::value)}, out);
}

Result<EventsPage> read_events_page(std::string_view body) {
  TRY(auto json, parse_service_body(body, kListed));
  EventsPage page;
  if (auto read = read_value(json, page); !read) return fail(body_decoding_error(read.error()));
  return page;
}

std::optional<SysTime> read_utc_date_time(std::string_view text) {
  // The RFC 3339 reader with a "Z" of ours: a text that brings its own zone or offset ends up with
  // two and is refused.
  if (text.size() < 19 || text[10] != 'T') return std::nullopt;
  auto parsed = parse_rfc3339(std::string(text) + "Z");
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

}  // namespace graph

namespace {

Result<std::string> graph_endpoint() { return service_endpoint("QUORVEL_GRAPH_ENDPOINT", QUORVEL_GRAPH_ENDPOINT); }

std::optional<DateTime> graph_time(const std::optional<graph::When>& when) {
  if (!when) return std::nullopt;
  auto instant = graph::read_utc_date_time(when->date_time);
  if (!instant) return std::nullopt;
  return Zone::machine().at(*instant);
}

// A time of the day's range as the service reads it: UTC, written "+00:00".
std::string graph_query_time(const DateTime& t) { return format_rfc3339(DateTime{t.instant, 0}, ZeroOffset::Numeric); }

const std::optional<std::string>& address_of(const std::optional<graph::EmailAddress>& email) {
  static const std::optional<std::string> none;
  return email ? email->address : none;
}

}  // namespace

std::shared_ptr<GraphProvider> new_graph_provider(AccessTokenSource token) {
  return std::make_shared<GraphProvider>(std::move(token));
}

Result<std::vector<CalendarEvent>> GraphProvider::fetch_events(LocalDate date) {
  return graph_calendar_view(*this, date);
}

Result<std::vector<CalendarEvent>> graph_calendar_view(GraphProvider& provider, LocalDate date) {
  TRY(auto token, provider.access_token());
  TRY(auto window, day_window_utc(date));
  TRY(auto endpoint, graph_endpoint());
  TRY(auto authorization, bearer_header(token));
  const std::string url =
      fmt::format("{}/v1.0/me/calendarView?startDateTime={}&endDateTime={}&{}=250", endpoint,
                  url_encode(graph_query_time(window.start)), url_encode(graph_query_time(window.end)),
                  url_encode("$top"));
  TRY(auto body, service_get(url, {{"Prefer", "outlook.timezone=\"UTC\""}, {"Authorization", authorization}},
                             "list Graph calendar view"));
  TRY(auto page, graph::read_events_page(body));
  std::vector<CalendarEvent> events;
  events.reserve(page.value.size());
  for (const auto& item : page.value) {
    if (auto event = graph_item_to_event(item)) events.push_back(std::move(*event));
  }
  return events;
}

std::optional<CalendarEvent> graph_item_to_event(const graph::Item& item) {
  auto start = graph_time(item.start);
  auto end = graph_time(item.end);
  if (!start || !end) return std::nullopt;

  CalendarEvent event;
  event.provider = ProviderKind::Microsoft;
  event.id = item.id;
  event.title = item.subject.value_or("");
  event.start = *start;
  event.end = *end;
  event.all_day = item.is_all_day;
  event.declined = item.response_status && item.response_status->response == "declined";
  event.cancelled = item.is_cancelled;

  if (item.is_online_meeting) {
    event.evidence = Evidence::Meeting;
    return event;
  }
  // Rooms and equipment are not people: they never make an event a meeting.
  std::vector<std::string> participants;
  if (item.organizer) {
    if (const auto& address = address_of(item.organizer->email_address)) participants.push_back(*address);
  }
  for (const auto& attendee : item.attendees) {
    if (attendee.type == "resource") continue;
    if (const auto& address = address_of(attendee.email_address)) participants.push_back(*address);
  }
  event.evidence = meeting_link_evidence(participants, graph_event_text(item), event.title);
  return event;
}

std::string graph_event_text(const graph::Item& item) {
  std::string text;
  const std::optional<std::string> none;
  const auto& join_url = item.online_meeting ? item.online_meeting->join_url : none;
  const auto& place = item.location ? item.location->display_name : none;
  for (const auto* part : {&join_url, &place, &item.body_preview}) {
    if (*part) {
      text += **part;
      text += ' ';
    }
  }
  return text;
}

Result<std::string> graph_profile(GraphProvider& provider) {
  TRY(auto token, provider.access_token());
  TRY(auto endpoint, graph_endpoint());
  TRY(auto authorization, bearer_header(token));
  TRY(auto body, service_get(endpoint + "/v1.0/me?$select=userPrincipalName,mail", {{"Authorization", authorization}},
                             "fetch Graph profile"));
  TRY(auto json, parse_service_body(body, {}));
  if (json.is_object()) {
    // A mail that is there but null does not fall back to the principal name.
    auto member = json.find("mail");
    if (member == json.end()) member = json.find("userPrincipalName");
    if (member != json.end() && member->is_string()) return member->get<std::string>();
  }
  return std::string("Microsoft 365");
}

}  // namespace quorvel::calendar
