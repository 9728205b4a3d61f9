#include "calendar/google.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "calendar/evidence.h"
#include "calendar/online_service.h"

#ifndef QUORVEL_GOOGLE_CALENDAR_ENDPOINT
#define QUORVEL_GOOGLE_CALENDAR_ENDPOINT "https://www.googleapis.com"
#endif

namespace quorvel::calendar {

namespace google {
namespace {

using json::field;
using json::Json;
using json::Presence;

// The keys the records read, where they read them: only these may not be repeated.
const std::array<ListedKeys, 6> kListed = {{
    {{}, {"items"}},
    {{""},
     {"id", "summary", "status", "start", "end", "attendees", "organizer", "hangoutLink", "conferenceData",
      "location", "description"}},
    {{"", "start"}, {"dateTime", "date"}},
    {{"", "end"}, {"dateTime", "date"}},
    {{"", ""}, {"self", "responseStatus", "email", "resource"}},
    {{"", "organizer"}, {"email"}},
}};

// Text read through a parser of its own; null is absent.
template <typename T, typename Parse>
Result<void> read_parsed(const Json& v, std::optional<T>& out, Parse parse) {
  std::optional<std::string> text;
  TRY_VOID(json::read_value(v, text));
  if (!text) {
    out.reset();
    return {};
  }
  TRY(out, parse(*text));
  return {};
}

}  // namespace

Result<void> read_value(const Json& v, When& out) {
  return read_record<When>(
      v, "When",
      {field<When>("dateTime", [](When& s, const Json& x) { return read_parsed(x, s.date_time, parse_rfc3339); }),
       field<When>("date", [](When& s, const Json& x) { return read_parsed(x, s.date, parse_date); })},
      out);
}

Result<void> read_value(const Json& v, Attendee& out) {
  return read_record<Attendee>(
      v, "Attendee",
      {field("self", &Attendee::self), field("responseStatus", &Attendee::response_status),
       field("email", &Attendee::email), field("resource", &Attendee::resource)},
      out);
}

Result<void> read_value(const Json& v, Organizer& out) {
  return read_record<Organizer>(v, "Organizer", {field("email", &Organizer::email)}, out);
}

Result<void> read_value(const Json& v, Item& out) {
  return read_record<Item>(
      v, "Item",
      {field("id", &Item::id, Presence::Required), field("summary", &Item::summary), field("status", &Item::status),
       field("start", &Item::start), field("end", &Item::end), field("attendees", &Item::attendees),
       field("organizer", &Item::organizer), field("hangoutLink", &Item::hangout_link),
       field<Item>("conferenceData",
                   [](Item& s, const Json& x) -> Result<void> {
                     if (x.is_null()) {
                       s.conference_data.reset();
                     } else {
                       s.conference_data = x;
                     }
                     return {};
                   }),
       field("location", &Item::location), field("description", &Item::description)},
      out);
}

Result<void> read_value(const Json& v, EventsPage& out) {
  return read_record<EventsPage>(v, "EventsPage", {field("items", &EventsPage::items)}, out);
}

Result<EventsPage> read_events_page(std::string_view body) {
  TRY(auto json, parse_service_body(body, kListed));
  EventsPage page;
  if (auto read = read_value(json, page); !read) return fail(body_decoding_error(read.error()));
  return page;
}

}  // namespace google

namespace {

Result<std::string> calendar_endpoint() {
  return service_endpoint("QUORVEL_GOOGLE_CALENDAR_ENDPOINT", QUORVEL_GOOGLE_CALENDAR_ENDPOINT);
}

// A start or an end in the machine's zone: the instant of `dateTime`, else the local midnight that
// begins `date` (the earlier one when it occurs twice; nothing when it does not occur).
std::optional<DateTime> google_time(const google::When& when) {
  const Zone zone = Zone::machine();
  if (when.date_time) return zone.at(when.date_time->instant);
  if (when.date) {
    auto midnight = zone.earliest(std::chrono::local_days{*when.date});
    if (midnight) return *midnight;
  }
  return std::nullopt;
}

// A time of the day's range as the service reads it: local time with its offset, never "Z".
std::string google_query_time(const DateTime& t) {
  return format_rfc3339(Zone::machine().at(t.instant), ZeroOffset::Numeric);
}

}  // namespace

std::shared_ptr<GoogleProvider> new_google_provider(AccessTokenSource token) {
  return std::make_shared<GoogleProvider>(std::move(token));
}

Result<std::vector<CalendarEvent>> GoogleProvider::fetch_events(LocalDate date) {
  return google_list_events(*this, date);
}

Result<std::vector<CalendarEvent>> google_list_events(GoogleProvider& provider, LocalDate date) {
  TRY(auto token, provider.access_token());
  TRY(auto window, day_window_utc(date));
  TRY(auto endpoint, calendar_endpoint());
  TRY(auto authorization, bearer_header(token));
  const std::string url = fmt::format(
      "{}/calendar/v3/calendars/primary/events?timeMin={}&timeMax={}&singleEvents=true&maxResults=250", endpoint,
      url_encode(google_query_time(window.start)), url_encode(google_query_time(window.end)));
  TRY(auto body, service_get(url, {{"Authorization", authorization}}, "list Google Calendar events"));
  TRY(auto page, google::read_events_page(body));
  std::vector<CalendarEvent> events;
  events.reserve(page.items.size());
  for (const auto& item : page.items) {
    if (auto event = google_item_to_event(item)) events.push_back(std::move(*event));
  }
  return events;
}

std::optional<CalendarEvent> google_item_to_event(const google::Item& item) {
  if (!item.start || !item.end) return std::nullopt;
  auto start = google_time(*item.start);
  auto end = google_time(*item.end);
  if (!start || !end) return std::nullopt;

  CalendarEvent event;
  event.provider = ProviderKind::Google;
  event.id = item.id;
  event.title = item.summary.value_or("");
  event.start = *start;
  event.end = *end;
  event.all_day = !item.start->date_time && item.start->date;
  event.declined = std::any_of(item.attendees.begin(), item.attendees.end(), [](const google::Attendee& a) {
    return a.self && a.response_status == "declined";
  });
  event.cancelled = item.status == "cancelled";

  // Rooms and other resources are not people: they never make an event a meeting.
  std::vector<std::string> participants;
  if (item.organizer && item.organizer->email) participants.push_back(*item.organizer->email);
  for (const auto& attendee : item.attendees) {
    if (!attendee.resource && attendee.email) participants.push_back(*attendee.email);
  }
  event.evidence = meeting_link_evidence(participants, google_event_text(item), event.title);
  return event;
}

std::string google_event_text(const google::Item& item) {
  std::string text;
  for (const auto* part : {&item.hangout_link, &item.location, &item.description}) {
    if (*part) {
      text += **part;
      text += ' ';
    }
  }
  if (item.conference_data) text += json::compact(*item.conference_data);
  return text;
}

Result<std::string> google_primary_calendar(GoogleProvider& provider) {
  TRY(auto token, provider.access_token());
  TRY(auto endpoint, calendar_endpoint());
  TRY(auto authorization, bearer_header(token));
  TRY(auto body, service_get(endpoint + "/calendar/v3/calendars/primary", {{"Authorization", authorization}},
                             "fetch primary calendar"));
  TRY(auto json, parse_service_body(body, {}));
  if (json.is_object()) {
    auto id = json.find("id");
    if (id != json.end() && id->is_string()) return id->get<std::string>();
  }
  return std::string("Google Calendar");
}

}  // namespace quorvel::calendar
