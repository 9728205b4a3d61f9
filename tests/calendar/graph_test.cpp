// The Microsoft Graph provider against a fake Graph v1.0 over TLS, and its reading of items. The
// binary runs with the machine in Europe/Prague (+01:00 in winter, clocks forward on 2026-03-29 at
// 02:00).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "calendar/graph.h"
#include "calendar/online_fakes.h"

namespace quorvel::calendar::test::microsoft {
namespace {

constexpr const char* kVariable = "QUORVEL_GRAPH_ENDPOINT";
constexpr const char* kViewPath = "/v1.0/me/calendarView";
constexpr const char* kProfilePath = "/v1.0/me";

LocalDate day(std::string_view text) { return parse_date(text).value(); }

// --- items ------------------------------------------------------------------------------------

TEST(GraphItem, TimesAndFlags) {
  struct Case {
    const char* name;
    const char* item;
    const char* start;  // nullptr: the item is skipped
    const char* end;
    bool all_day = false;
    bool declined = false;
    bool cancelled = false;
  };
  const Case cases[] = {
      {"UTC with seven fraction digits",
       R"({"id":"a","start":{"dateTime":"2026-12-15T09:00:00.0000000","timeZone":"UTC"},
           "end":{"dateTime":"2026-12-15T09:30:00.5","timeZone":"UTC"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T10:30:00.500+01:00"},
      {"the zone name is not used",
       R"({"id":"a","start":{"dateTime":"2026-12-15T09:00:00","timeZone":"Pacific Standard Time"},
           "end":{"dateTime":"2026-12-15T10:00:00"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T11:00:00+01:00"},
      {"all-day is the flag; times read alike",
       R"({"id":"a","isAllDay":true,"start":{"dateTime":"2026-12-15T00:00:00.0000000"},
           "end":{"dateTime":"2026-12-16T00:00:00.0000000"}})",
       "2026-12-15T01:00:00+01:00", "2026-12-16T01:00:00+01:00", true},
      {"the offset of each instant", R"({"id":"a","start":{"dateTime":"2026-03-29T00:30:00"},
           "end":{"dateTime":"2026-03-29T01:30:00"}})",
       "2026-03-29T01:30:00+01:00", "2026-03-29T03:30:00+02:00"},
      {"an end before the start is kept", R"({"id":"a","start":{"dateTime":"2026-12-15T10:00:00"},
           "end":{"dateTime":"2026-12-15T09:00:00"}})",
       "2026-12-15T11:00:00+01:00", "2026-12-15T10:00:00+01:00"},
      {"a zone letter", R"({"id":"a","start":{"dateTime":"2026-12-15T09:00:00Z"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       nullptr, nullptr},
      {"an offset", R"({"id":"a","start":{"dateTime":"2026-12-15T09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00+00:00"}})",
       nullptr, nullptr},
      {"a blank for the T", R"({"id":"a","start":{"dateTime":"2026-12-15 09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       nullptr, nullptr},
      {"a date alone", R"({"id":"a","start":{"dateTime":"2026-12-15"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       nullptr, nullptr},
      {"no start", R"({"id":"a","end":{"dateTime":"2026-12-15T10:00:00"}})", nullptr, nullptr},
      {"null start", R"({"id":"a","start":null,"end":{"dateTime":"2026-12-15T10:00:00"}})", nullptr, nullptr},
      {"no end", R"({"id":"a","start":{"dateTime":"2026-12-15T10:00:00"}})", nullptr, nullptr},
      {"declined", R"({"id":"a","responseStatus":{"response":"declined","time":"0001-01-01T00:00:00Z"},
           "start":{"dateTime":"2026-12-15T09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T11:00:00+01:00", false, true},
      {"Declined", R"({"id":"a","responseStatus":{"response":"Declined"},
           "start":{"dateTime":"2026-12-15T09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T11:00:00+01:00"},
      {"accepted", R"({"id":"a","responseStatus":{"response":"accepted"},
           "start":{"dateTime":"2026-12-15T09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T11:00:00+01:00"},
      {"cancelled", R"({"id":"a","isCancelled":true,"isAllDay":false,
           "start":{"dateTime":"2026-12-15T09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T11:00:00+01:00", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = graph_item_to_event(item_of<graph::Item>(c.item));
    if (c.start == nullptr) {
      EXPECT_FALSE(event.has_value());
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->provider, ProviderKind::Microsoft);
    EXPECT_EQ(event->id, "a");
    EXPECT_EQ(format_rfc3339(event->start), c.start);
    EXPECT_EQ(format_rfc3339(event->end), c.end);
    EXPECT_EQ(event->all_day, c.all_day);
    EXPECT_EQ(event->declined, c.declined);
    EXPECT_EQ(event->cancelled, c.cancelled);
  }
}

TEST(GraphItem, TitleAndEvidence) {
  struct Case {
    const char* name;
    const char* fields;  // inside the item, after its times
    const char* title;
    Evidence evidence;
  };
  const Case cases[] = {
      {"no subject, nobody", R"("id":"a")", "", Evidence::Hold},
      {"online meeting alone", R"("id":"a","isOnlineMeeting":true)", "", Evidence::Meeting},
      {"online meeting with a hold title", R"("id":"a","subject":"Focus","isOnlineMeeting":true)", "Focus",
       Evidence::Meeting},
      {"a hold-like title is not looked at", R"("id":"a","subject":"Team sync")", "Team sync", Evidence::Hold},
      {"organizer alone", R"("id":"a","organizer":{"emailAddress":{"name":"Me","address":"me@x.org"}})", "",
       Evidence::Hold},
      {"organizer again as attendee",
       R"("id":"a","organizer":{"emailAddress":{"address":"me@x.org"}},
          "attendees":[{"type":"required","emailAddress":{"address":" Me@X.ORG  "}}])",
       "", Evidence::Hold},
      {"organizer and a guest",
       R"("id":"a","organizer":{"emailAddress":{"address":"me@x.org"}},
          "attendees":[{"type":"optional","status":{"response":"none"},"emailAddress":{"address":"eva@y.org"}}])",
       "", Evidence::Meeting},
      {"a room is no guest",
       R"("id":"a","organizer":{"emailAddress":{"address":"me@x.org"}},
          "attendees":[{"type":"resource","emailAddress":{"address":"room@x.org"}}])",
       "", Evidence::Hold},
      {"Resource in capitals is a guest",
       R"("id":"a","organizer":{"emailAddress":{"address":"me@x.org"}},
          "attendees":[{"type":"Resource","emailAddress":{"address":"room@x.org"}}])",
       "", Evidence::Meeting},
      {"attendees without addresses",
       R"("id":"a","organizer":{"emailAddress":{"name":"Me"}},
          "attendees":[{"type":"required"},{"emailAddress":null},{"emailAddress":{"name":"Eva"}}])",
       "", Evidence::Hold},
      {"join link", R"("id":"a","onlineMeeting":{"joinUrl":"https://teams.microsoft.com/l/meetup-join/19%3a"})", "",
       Evidence::Meeting},
      {"location in capitals", R"("id":"a","subject":"Lunch","location":{"displayName":"https://Acme.ZOOM.us/j/1"})",
       "Lunch", Evidence::Meeting},
      {"body preview", R"("id":"a","bodyPreview":"Join with Google Meet meet.google.com/abc")", "",
       Evidence::Meeting},
      {"a plain location", R"("id":"a","location":{"displayName":"Room 4","locationType":"default"})", "",
       Evidence::Hold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = graph_item_to_event(item_of<graph::Item>(
        std::string(R"({"start":{"dateTime":"2026-12-15T09:00:00"},"end":{"dateTime":"2026-12-15T10:00:00"},)") +
        c.fields + "}"));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->title, c.title);
    EXPECT_EQ(event->evidence, c.evidence);
  }
}

TEST(GraphItem, EvidenceText) {
  struct Case {
    const char* fields;
    const char* text;
  };
  const Case cases[] = {
      {R"("id":"a","subject":"not part of it")", ""},
      {R"("id":"a","bodyPreview":"b","location":{"displayName":"l"},"onlineMeeting":{"joinUrl":"j"})", "j l b "},
      {R"("id":"a","location":{"displayName":""},"onlineMeeting":{},"bodyPreview":null)", " "},
      {R"("id":"a","location":{},"onlineMeeting":null,"bodyPreview":"")", " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graph_event_text(item_of<graph::Item>(std::string("{") + c.fields + "}")), c.text) << c.fields;
  }
}

TEST(GraphItem, BodiesThatDoNotDecode) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // nullptr: reads, with `items` items; "": fails, whatever the reader says
    std::size_t items = 0;
  };
  const Case cases[] = {
      {"empty object", "{}", nullptr, 0},
      {"a next page link", R"({"@odata.context":"x","value":[{"id":"a"}],"@odata.nextLink":"https://g/next"})",
       nullptr, 1},
      {"an unread key repeated", R"({"value":[{"id":"a","iCalUId":"1","iCalUId":"2"}]})", nullptr, 1},
      {"value null", R"({"value":null})", "error decoding response body: invalid type: null, expected a sequence"},
      {"an item without id", R"({"value":[{"id":"a"},{"subject":"b"}]})",
       "error decoding response body: missing field `id`"},
      {"a start without dateTime", R"({"value":[{"id":"a","start":{"timeZone":"UTC"}}]})",
       "error decoding response body: missing field `dateTime`"},
      {"isAllDay null", R"({"value":[{"id":"a","isAllDay":null}]})",
       "error decoding response body: invalid type: null, expected a boolean"},
      {"isAllDay a text", R"({"value":[{"id":"a","isAllDay":"true"}]})",
       "error decoding response body: invalid type: string \"true\", expected a boolean"},
      {"attendees not a list", R"({"value":[{"id":"a","attendees":"none"}]})",
       "error decoding response body: invalid type: string \"none\", expected a sequence"},
      {"subject repeated", R"({"value":[{"id":"a","subject":"x","subject":"y"}]})",
       "error decoding response body: duplicate field `subject`"},
      {"an address repeated", R"({"value":[{"id":"a","attendees":[{"emailAddress":{"address":"x","address":"y"}}]}]})",
       "error decoding response body: duplicate field `address`"},
      {"not JSON", "Service unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = graph::read_events_page(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(page.has_value()) << page.error().what();
      EXPECT_EQ(page->value.size(), c.items);
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error().message(), "error decoding response body");
      if (*c.error != '\0') {
        EXPECT_EQ(page.error().what(), c.error);
      }
    }
  }
}

// --- the service ------------------------------------------------------------------------------

class GraphService : public ::testing::Test {
 protected:
  FakeService service{kVariable};
  CountingTokens tokens;
  std::shared_ptr<GraphProvider> provider = new_graph_provider(tokens.source());
};

// The shapes Graph answers with: a next page link, an all-day item, a cancelled one, a Teams
// meeting, one with a time it does not write in UTC, a room among the attendees.
constexpr const char* kDay = R"({
  "@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users('me')/calendarView",
  "value": [
    {"@odata.etag": "W/\"1\"", "id": "AAMkAD1", "subject": "Holiday", "isAllDay": true, "isCancelled": false,
     "isOnlineMeeting": false, "onlineMeeting": null, "bodyPreview": "",
     "responseStatus": {"response": "organizer", "time": "0001-01-01T00:00:00Z"},
     "start": {"dateTime": "2026-12-14T23:00:00.0000000", "timeZone": "UTC"},
     "end": {"dateTime": "2026-12-15T23:00:00.0000000", "timeZone": "UTC"},
     "location": {"displayName": "", "locationType": "default"},
     "attendees": [], "organizer": {"emailAddress": {"name": "Me", "address": "me@example.org"}}},
    {"id": "AAMkAD2", "subject": "Standup", "isCancelled": true, "isOnlineMeeting": true,
     "onlineMeeting": {"joinUrl": "https://teams.microsoft.com/l/meetup-join/19%3ameeting"},
     "start": {"dateTime": "2026-12-15T08:00:00.0000000", "timeZone": "UTC"},
     "end": {"dateTime": "2026-12-15T08:15:00.0000000", "timeZone": "UTC"}},
    {"id": "AAMkAD3", "subject": "Odd", "start": {"dateTime": "2026-12-15T10:00:00Z", "timeZone": "UTC"},
     "end": {"dateTime": "2026-12-15T11:00:00.0000000", "timeZone": "UTC"}},
    {"id": "AAMkAD4", "subject": "Planning", "responseStatus": {"response": "declined"},
     "start": {"dateTime": "2026-12-15T13:00:00.0000000", "timeZone": "UTC"},
     "end": {"dateTime": "2026-12-15T14:00:00.0000000", "timeZone": "UTC"},
     "organizer": {"emailAddress": {"name": "Boss", "address": "boss@example.org"}},
     "attendees": [{"type": "resource", "status": {"response": "accepted"},
                    "emailAddress": {"name": "Room 4", "address": "room4@example.org"}},
                   {"type": "required", "status": {"response": "declined"},
                    "emailAddress": {"name": "Me", "address": "me@example.org"}}]}
  ],
  "@odata.nextLink": "https://graph.microsoft.com/v1.0/me/calendarView?$skip=250"})";

TEST_F(GraphService, ListsOneDayWithOneRequest) {
  service.answer(kViewPath, kDay);
  auto events = graph_calendar_view(*provider, day("2026-12-15"));
  ASSERT_TRUE(events.has_value()) << events.error().what();

  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].id, "AAMkAD1");
  EXPECT_TRUE((*events)[0].all_day);
  EXPECT_EQ(format_rfc3339((*events)[0].start), "2026-12-15T00:00:00+01:00");
  EXPECT_EQ((*events)[0].evidence, Evidence::Hold);
  EXPECT_EQ((*events)[1].id, "AAMkAD2");
  EXPECT_TRUE((*events)[1].cancelled);
  EXPECT_EQ((*events)[1].evidence, Evidence::Meeting);
  EXPECT_EQ((*events)[2].id, "AAMkAD4");
  EXPECT_TRUE((*events)[2].declined);
  EXPECT_EQ((*events)[2].evidence, Evidence::Meeting);
  EXPECT_EQ(format_rfc3339((*events)[2].end), "2026-12-15T15:00:00+01:00");

  auto requests = service.http.requests();
  ASSERT_EQ(requests.size(), 1u) << "the next page is not fetched";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kViewPath);
  EXPECT_EQ(requests[0].query,
            "startDateTime=2026-12-14T23%3A00%3A00%2B00%3A00&endDateTime=2026-12-15T23%3A00%3A00%2B00%3A00"
            "&%24top=250");
  EXPECT_EQ(requests[0].header("Prefer"), "outlook.timezone=\"UTC\"");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
}

TEST_F(GraphService, DayRangeIsTwentyFourHoursInUtc) {
  struct Case {
    const char* zone;
    const char* date;
    const char* query;
  };
  const Case cases[] = {
      {"Europe/Prague", "2026-03-29",
       "startDateTime=2026-03-28T23%3A00%3A00%2B00%3A00&endDateTime=2026-03-29T23%3A00%3A00%2B00%3A00"},
      {"Europe/Prague", "2026-10-25",
       "startDateTime=2026-10-24T22%3A00%3A00%2B00%3A00&endDateTime=2026-10-25T22%3A00%3A00%2B00%3A00"},
      {"America/New_York", "2026-12-15",
       "startDateTime=2026-12-15T05%3A00%3A00%2B00%3A00&endDateTime=2026-12-16T05%3A00%3A00%2B00%3A00"},
  };
  service.answer(kViewPath, "{}");
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    auto events = graph_calendar_view(*provider, day(c.date));
    ASSERT_TRUE(events.has_value()) << events.error().what();
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(service.http.requests().back().query, std::string(c.query) + "&%24top=250") << c.zone << " " << c.date;
  }
}

TEST_F(GraphService, FailuresBeforeAnyRequest) {
  {
    auto failing = new_graph_provider([]() -> Result<std::string> {
      return fail(Error("refresh the Microsoft access token", Error("AADSTS70008")));
    });
    auto events = graph_calendar_view(*failing, day("2026-12-15"));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), "refresh the Microsoft access token");
    EXPECT_EQ(events.error().what(), "refresh the Microsoft access token: AADSTS70008");
    auto label = graph_profile(*failing);
    ASSERT_FALSE(label.has_value());
    EXPECT_EQ(label.error().what(), "refresh the Microsoft access token: AADSTS70008");
  }
  {
    ScopedZone zone("America/Sao_Paulo");
    auto events = graph_calendar_view(*provider, day("2018-11-04"));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().what(), "invalid day start for 2018-11-04");
  }
  {
    quorvel::test::ScopedEnv env;
    env.set(kVariable, "ftp://127.0.0.1");
    auto label = graph_profile(*provider);
    ASSERT_FALSE(label.has_value());
    EXPECT_EQ(label.error().what(),
              "the calendar service address QUORVEL_GRAPH_ENDPOINT is neither https nor http to this machine");
  }
  EXPECT_TRUE(service.http.requests().empty());
}

TEST_F(GraphService, ErrorStatusesFailWithTheStatusAlone) {
  const StatusCase cases[] = {
      {400, "HTTP status client error (400 Bad Request)"},
      {401, "HTTP status client error (401 Unauthorized)"},
      {403, "HTTP status client error (403 Forbidden)"},
      {504, "HTTP status server error (504 Gateway Timeout)"},
  };
  expect_statuses_fail(service, cases, kViewPath,
                       R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is empty."}})",
                       kProfilePath, R"({"mail":"me@example.org"})",
                       [&] { return graph_calendar_view(*provider, day("2026-12-15")); },
                       [&] { return graph_profile(*provider); });
  // Nothing is cached here: every call asks the token source again.
  EXPECT_EQ(tokens.calls->load(), 8);
  EXPECT_EQ(service.http.requests().back().header("Authorization"), "Bearer token-8");
}

TEST_F(GraphService, TransportFailuresNameTheCall) {
  service.http.route("GET", kViewPath, [](const quorvel::test::FakeRequest&) {
    return quorvel::test::FakeResponse{200, {{"Content-Length", "100"}}, R"({"value":[)", {}, {}, 10};
  });
  auto events = graph_calendar_view(*provider, day("2026-12-15"));
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message(), "list Graph calendar view");
  ASSERT_NE(events.error().cause(), nullptr);

  // An authority nobody trusts: the certificate check is on.
  service.answer(kProfilePath, R"({"mail":"me@example.org"})");
  quorvel::test::ScopedEnv env;
  env.set("SSL_CERT_FILE", std::nullopt);
  auto label = graph_profile(*provider);
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().message(), "fetch Graph profile");
  EXPECT_EQ(label.error().what().find("token-"), std::string::npos);
}

TEST_F(GraphService, ProfileLabel) {
  struct Case {
    const char* body;
    const char* label;  // nullptr: the body does not decode
  };
  const Case cases[] = {
      {R"({"@odata.context":"x","userPrincipalName":"me@contoso.onmicrosoft.com","mail":"me@contoso.com"})",
       "me@contoso.com"},
      {R"({"userPrincipalName":"me@contoso.onmicrosoft.com"})", "me@contoso.onmicrosoft.com"},
      {R"({"mail":null,"userPrincipalName":"me@contoso.onmicrosoft.com"})", "Microsoft 365"},
      {R"({"mail":7,"userPrincipalName":"me@contoso.onmicrosoft.com"})", "Microsoft 365"},
      {R"({"mail":""})", ""},
      {R"({"userPrincipalName":null})", "Microsoft 365"},
      {R"({})", "Microsoft 365"},
      {R"([{"mail":"me@contoso.com"}])", "Microsoft 365"},
      {"<html>", nullptr},
  };
  for (const auto& c : cases) {
    service.answer(kProfilePath, c.body);
    auto label = graph_profile(*provider);
    if (c.label == nullptr) {
      ASSERT_FALSE(label.has_value()) << c.body;
      EXPECT_EQ(label.error().message(), "error decoding response body");
    } else {
      ASSERT_TRUE(label.has_value()) << c.body << ": " << label.error().what();
      EXPECT_EQ(*label, c.label);
    }
  }
  const auto request = service.http.requests().front();
  EXPECT_EQ(request.target, "/v1.0/me?$select=userPrincipalName,mail");
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(request.header("Prefer"), std::nullopt);
}

TEST_F(GraphService, ServedAsTheEngineSeesIt) {
  service.answer(kViewPath, kDay);
  std::shared_ptr<ProviderClient> client = provider;
  EXPECT_EQ(client->kind(), ProviderKind::Microsoft);
  auto events = client->fetch_events(day("2026-12-15"));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 3u);
}

}  // namespace
}  // namespace quorvel::calendar::test::microsoft
