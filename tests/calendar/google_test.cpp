// The Google Calendar provider against a fake Calendar API v3 over TLS, and its reading of items.
// The binary runs with the machine in Europe/Prague (+01:00 in winter, clocks forward on
// 2026-03-29 at 02:00).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "calendar/google.h"
#include "calendar/online_fakes.h"

namespace quorvel::calendar::test {
namespace {

constexpr const char* kVariable = "QUORVEL_GOOGLE_CALENDAR_ENDPOINT";
constexpr const char* kEventsPath = "/calendar/v3/calendars/primary/events";
constexpr const char* kPrimaryPath = "/calendar/v3/calendars/primary";

LocalDate day(std::string_view text) { return parse_date(text).value(); }

// --- items ------------------------------------------------------------------------------------

TEST(GoogleItem, TimesAndFlags) {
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
      {"instant in the local zone", R"({"id":"a","start":{"dateTime":"2026-12-15T09:00:00Z"},
        "end":{"dateTime":"2026-12-15T10:30:00-05:00","timeZone":"America/New_York"}})",
       "2026-12-15T10:00:00+01:00", "2026-12-15T16:30:00+01:00"},
      {"all-day from midnight to the next midnight",
       R"({"id":"a","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"}})", "2026-12-15T00:00:00+01:00",
       "2026-12-16T00:00:00+01:00", true},
      {"all-day decided by the start alone",
       R"({"id":"a","start":{"date":"2026-12-15"},"end":{"dateTime":"2026-12-15T12:00:00+01:00"}})",
       "2026-12-15T00:00:00+01:00", "2026-12-15T12:00:00+01:00", true},
      {"a start with both forms is timed",
       R"({"id":"a","start":{"date":"2026-12-15","dateTime":"2026-12-15T08:00:00+01:00"},"end":{"date":"2026-12-16"}})",
       "2026-12-15T08:00:00+01:00", "2026-12-16T00:00:00+01:00"},
      {"all-day over the spring change", R"({"id":"a","start":{"date":"2026-03-29"},"end":{"date":"2026-03-30"}})",
       "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00", true},
      {"no start", R"({"id":"a","end":{"date":"2026-12-16"}})", nullptr, nullptr},
      {"null start", R"({"id":"a","start":null,"end":{"date":"2026-12-16"}})", nullptr, nullptr},
      {"no end", R"({"id":"a","start":{"date":"2026-12-15"}})", nullptr, nullptr},
      {"a start with neither form", R"({"id":"a","start":{"timeZone":"UTC"},"end":{"date":"2026-12-16"}})", nullptr,
       nullptr},
      {"own entry declined", R"({"id":"a","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"},
        "attendees":[{"email":"a@x.org","responseStatus":"accepted"},{"self":true,"responseStatus":"declined"}]})",
       "2026-12-15T00:00:00+01:00", "2026-12-16T00:00:00+01:00", true, true},
      {"someone else declined", R"({"id":"a","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"},
        "attendees":[{"self":false,"responseStatus":"declined"},{"responseStatus":"declined"}]})",
       "2026-12-15T00:00:00+01:00", "2026-12-16T00:00:00+01:00", true},
      {"own entry Declined", R"({"id":"a","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"},
        "attendees":[{"self":true,"responseStatus":"Declined"}]})",
       "2026-12-15T00:00:00+01:00", "2026-12-16T00:00:00+01:00", true},
      {"cancelled", R"({"id":"a","status":"cancelled","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"}})",
       "2026-12-15T00:00:00+01:00", "2026-12-16T00:00:00+01:00", true, false, true},
      {"Cancelled", R"({"id":"a","status":"Cancelled","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"}})",
       "2026-12-15T00:00:00+01:00", "2026-12-16T00:00:00+01:00", true},
      {"CANCELLED", R"({"id":"a","status":"CANCELLED","start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"}})",
       "2026-12-15T00:00:00+01:00", "2026-12-16T00:00:00+01:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = google_item_to_event(item_of<google::Item>(c.item));
    if (c.start == nullptr) {
      EXPECT_FALSE(event.has_value());
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->provider, ProviderKind::Google);
    EXPECT_EQ(event->id, "a");
    EXPECT_EQ(format_rfc3339(event->start), c.start);
    EXPECT_EQ(format_rfc3339(event->end), c.end);
    EXPECT_EQ(event->all_day, c.all_day);
    EXPECT_EQ(event->declined, c.declined);
    EXPECT_EQ(event->cancelled, c.cancelled);
  }
}

TEST(GoogleItem, AllDayDateWithoutMidnightIsSkipped) {
  // São Paulo moved its clocks from 00:00 to 01:00 on 2018-11-04.
  ScopedZone zone("America/Sao_Paulo");
  EXPECT_FALSE(google_item_to_event(
      item_of<google::Item>(R"({"id":"a","start":{"date":"2018-11-04"},"end":{"date":"2018-11-05"}})")));
  auto next = google_item_to_event(
      item_of<google::Item>(R"({"id":"a","start":{"date":"2018-11-05"},"end":{"date":"2018-11-06"}})"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(format_rfc3339(next->start), "2018-11-05T00:00:00-02:00");
}

TEST(GoogleItem, TitleAndEvidence) {
  struct Case {
    const char* name;
    const char* fields;  // inside the item, after its times
    const char* title;
    Evidence evidence;
  };
  const Case cases[] = {
      {"no summary, nobody", R"("id":"a")", "", Evidence::Hold},
      {"a hold-like title is not looked at", R"("id":"a","summary":"Team sync")", "Team sync", Evidence::Hold},
      {"organizer alone", R"("id":"a","organizer":{"email":"me@x.org","displayName":"Me"})", "", Evidence::Hold},
      {"organizer again as attendee",
       R"("id":"a","organizer":{"email":"me@x.org"},"attendees":[{"email":"  ME@X.org "}])", "", Evidence::Hold},
      {"organizer and a guest", R"("id":"a","organizer":{"email":"me@x.org"},"attendees":[{"email":"eva@y.org"}])", "",
       Evidence::Meeting},
      {"a room is no guest",
       R"("id":"a","organizer":{"email":"me@x.org"},"attendees":[{"email":"room@r.org","resource":true}])", "",
       Evidence::Hold},
      {"a room beside a guest",
       R"("id":"a","organizer":{"email":"me@x.org"},
          "attendees":[{"email":"room@r.org","resource":true},{"email":"eva@y.org","resource":false}])",
       "", Evidence::Meeting},
      {"two guests without organizer",
       R"("id":"a","summary":"Focus","attendees":[{"email":"a@x.org"},{"email":"b@x.org"}])", "Focus",
       Evidence::Meeting},
      {"attendees without addresses", R"("id":"a","attendees":[{"self":true},{"responseStatus":"accepted"}])", "",
       Evidence::Hold},
      {"hangout link", R"("id":"a","hangoutLink":"https://meet.google.com/abc-defg-hij")", "", Evidence::Meeting},
      {"location in capitals", R"("id":"a","summary":"Lunch","location":"HTTPS://ACME.ZOOM.US/j/1")", "Lunch",
       Evidence::Meeting},
      {"description", R"("id":"a","description":"Join: https://teams.microsoft.com/l/meetup-join/1")", "",
       Evidence::Meeting},
      {"conference data",
       R"("id":"a","conferenceData":{"entryPoints":[{"entryPointType":"video","uri":"https://meet.google.com/x"}]})",
       "", Evidence::Meeting},
      {"a plain location", R"("id":"a","location":"Room 4","description":"Agenda")", "", Evidence::Hold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = google_item_to_event(item_of<google::Item>(
        std::string(R"({"start":{"date":"2026-12-15"},"end":{"date":"2026-12-16"},)") + c.fields + "}"));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->title, c.title);
    EXPECT_EQ(event->evidence, c.evidence);
  }
}

TEST(GoogleItem, EvidenceText) {
  struct Case {
    const char* fields;
    const char* text;
  };
  const Case cases[] = {
      {R"("id":"a","summary":"not part of it")", ""},
      {R"("id":"a","description":"d","location":"l","hangoutLink":"h")", "h l d "},
      {R"("id":"a","location":"","description":null)", " "},
      {R"("id":"a","conferenceData":{"b": [1, "two"],"a":{"x":null}},"location":"l")", R"(l {"b":[1,"two"],"a":{"x":null}})"},
      {R"("id":"a","conferenceData":"just text")", R"("just text")"},
      {R"("id":"a","conferenceData":null)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(google_event_text(item_of<google::Item>(std::string("{") + c.fields + "}")), c.text) << c.fields;
  }
}

TEST(GoogleItem, BodiesThatDoNotDecode) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // nullptr: reads, with `items` items; "": fails, whatever the reader says
    std::size_t items = 0;
  };
  const Case cases[] = {
      {"empty object", "{}", nullptr, 0},
      {"further keys and a next page", R"({"kind":"calendar#events","nextPageToken":"p2","items":[{"id":"a"}]})",
       nullptr, 1},
      {"an unread key repeated", R"({"etag":"1","etag":"2","items":[{"id":"a","kind":"x","kind":"y"}]})", nullptr, 1},
      {"items null", R"({"items":null})", "error decoding response body: invalid type: null, expected a sequence"},
      {"an item without id", R"({"items":[{"id":"a"},{"summary":"b"}]})",
       "error decoding response body: missing field `id`"},
      {"id repeated", R"({"items":[{"id":"a","id":"b"}]})", "error decoding response body: duplicate field `id`"},
      {"items repeated", R"({"items":[],"items":[]})", "error decoding response body: duplicate field `items`"},
      {"attendees not a list", R"({"items":[{"id":"a","attendees":{}}]})",
       "error decoding response body: invalid type: map, expected a sequence"},
      {"self null", R"({"items":[{"id":"a","attendees":[{"self":null}]}]})",
       "error decoding response body: invalid type: null, expected a boolean"},
      {"dateTime without offset", R"({"items":[{"id":"a","start":{"dateTime":"2026-12-15T09:00:00"}}]})",
       "error decoding response body: invalid RFC 3339 time: \"2026-12-15T09:00:00\""},
      {"not JSON", "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = google::read_events_page(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(page.has_value()) << page.error().what();
      EXPECT_EQ(page->items.size(), c.items);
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

class GoogleService : public ::testing::Test {
 protected:
  FakeService service{kVariable};
  CountingTokens tokens;
  std::shared_ptr<GoogleProvider> provider = new_google_provider(tokens.source());
};

// The shapes the real service answers with: a next page token, a cancelled occurrence of a
// recurring event, an all-day item, a timed one in another zone, the user's own declined entry.
constexpr const char* kDay = R"({
  "kind": "calendar#events", "summary": "me@example.org", "timeZone": "Europe/Prague",
  "nextPageToken": "CigKGjVx", "items": [
    {"kind": "calendar#event", "id": "allday1", "status": "confirmed", "summary": "Holiday",
     "start": {"date": "2026-12-15"}, "end": {"date": "2026-12-16"}},
    {"kind": "calendar#event", "id": "rec_20261215T080000Z", "status": "cancelled", "recurringEventId": "rec",
     "start": {"dateTime": "2026-12-15T09:00:00+01:00", "timeZone": "Europe/Prague"},
     "end": {"dateTime": "2026-12-15T09:30:00+01:00", "timeZone": "Europe/Prague"}},
    {"kind": "calendar#event", "id": "broken", "summary": "no end", "start": {"dateTime": "2026-12-15T11:00:00Z"}},
    {"kind": "calendar#event", "id": "ny", "summary": "Review", "status": "confirmed",
     "start": {"dateTime": "2026-12-15T10:00:00-05:00", "timeZone": "America/New_York"},
     "end": {"dateTime": "2026-12-15T11:00:00-05:00", "timeZone": "America/New_York"},
     "organizer": {"email": "boss@example.org"},
     "attendees": [{"email": "boss@example.org", "organizer": true, "responseStatus": "accepted"},
                   {"email": "me@example.org", "self": true, "responseStatus": "declined"}],
     "conferenceData": {"entryPoints": [{"entryPointType": "video", "uri": "https://meet.google.com/aaa-bbbb-ccc"}],
                        "conferenceSolution": {"key": {"type": "hangoutsMeet"}, "name": "Google Meet"}}}
  ]})";

TEST_F(GoogleService, ListsOneDayWithOneRequest) {
  service.answer(kEventsPath, kDay);
  auto events = google_list_events(*provider, day("2026-12-15"));
  ASSERT_TRUE(events.has_value()) << events.error().what();

  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].id, "allday1");
  EXPECT_TRUE((*events)[0].all_day);
  EXPECT_EQ((*events)[0].evidence, Evidence::Hold);
  EXPECT_EQ((*events)[1].id, "rec_20261215T080000Z");
  EXPECT_TRUE((*events)[1].cancelled);
  EXPECT_EQ((*events)[2].id, "ny");
  EXPECT_EQ(format_rfc3339((*events)[2].start), "2026-12-15T16:00:00+01:00");
  EXPECT_TRUE((*events)[2].declined);
  EXPECT_EQ((*events)[2].evidence, Evidence::Meeting);

  auto requests = service.http.requests();
  ASSERT_EQ(requests.size(), 1u) << "the next page is not fetched";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kEventsPath);
  EXPECT_EQ(requests[0].query,
            "timeMin=2026-12-15T00%3A00%3A00%2B01%3A00&timeMax=2026-12-16T00%3A00%3A00%2B01%3A00"
            "&singleEvents=true&maxResults=250");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("Prefer"), std::nullopt);
}

TEST_F(GoogleService, DayRangeIsTwentyFourHoursInLocalOffsets) {
  struct Case {
    const char* zone;
    const char* date;
    const char* query;
  };
  const Case cases[] = {
      {"Europe/Prague", "2026-03-29",
       "timeMin=2026-03-29T00%3A00%3A00%2B01%3A00&timeMax=2026-03-30T01%3A00%3A00%2B02%3A00"},
      {"Europe/Prague", "2026-10-25",
       "timeMin=2026-10-25T00%3A00%3A00%2B02%3A00&timeMax=2026-10-25T23%3A00%3A00%2B01%3A00"},
      {"UTC", "2026-12-15", "timeMin=2026-12-15T00%3A00%3A00%2B00%3A00&timeMax=2026-12-16T00%3A00%3A00%2B00%3A00"},
      {"America/New_York", "2026-12-15",
       "timeMin=2026-12-15T00%3A00%3A00-05%3A00&timeMax=2026-12-16T00%3A00%3A00-05%3A00"},
  };
  service.answer(kEventsPath, "{}");
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    auto events = google_list_events(*provider, day(c.date));
    ASSERT_TRUE(events.has_value()) << events.error().what();
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(service.http.requests().back().query, std::string(c.query) + "&singleEvents=true&maxResults=250")
        << c.zone << " " << c.date;
  }
}

TEST_F(GoogleService, FailuresBeforeAnyRequest) {
  {
    auto failing = new_google_provider([]() -> Result<std::string> {
      return fail(Error("refresh the Google access token", Error("invalid_grant")));
    });
    auto events = google_list_events(*failing, day("2026-12-15"));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), "refresh the Google access token");
    EXPECT_EQ(events.error().what(), "refresh the Google access token: invalid_grant");
    auto label = google_primary_calendar(*failing);
    ASSERT_FALSE(label.has_value());
    EXPECT_EQ(label.error().what(), "refresh the Google access token: invalid_grant");
  }
  {
    ScopedZone zone("America/Sao_Paulo");
    auto events = google_list_events(*provider, day("2018-11-04"));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().what(), "invalid day start for 2018-11-04");
  }
  {
    quorvel::test::ScopedEnv env;
    for (const char* address : {"http://calendar.example.org", "http://localhost:x@calendar.example.org"}) {
      env.set(kVariable, address);
      auto events = google_list_events(*provider, day("2026-12-15"));
      ASSERT_FALSE(events.has_value()) << address;
      EXPECT_EQ(events.error().what(),
                "the calendar service address QUORVEL_GOOGLE_CALENDAR_ENDPOINT is neither https nor http to this "
                "machine");
    }
  }
  {
    auto odd = new_google_provider([]() -> Result<std::string> { return std::string("abc\r\nX-Injected: 1"); });
    auto events = google_list_events(*odd, day("2026-12-15"));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().what(), "the access token holds characters that cannot be sent in a request");
  }
  EXPECT_TRUE(service.http.requests().empty());
}

TEST_F(GoogleService, ErrorStatusesFailWithTheStatusAlone) {
  const StatusCase cases[] = {
      {401, "HTTP status client error (401 Unauthorized)"},
      {403, "HTTP status client error (403 Forbidden)"},
      {404, "HTTP status client error (404 Not Found)"},
      {429, "HTTP status client error (429 Too Many Requests)"},
      {500, "HTTP status server error (500 Internal Server Error)"},
      {503, "HTTP status server error (503 Service Unavailable)"},
  };
  expect_statuses_fail(service, cases, kEventsPath,
                       R"({"error":{"code":1,"message":"token-1 is not valid","status":"X"}})",
                       kPrimaryPath, R"({"id":"me@example.org"})",
                       [&] { return google_list_events(*provider, day("2026-12-15")); },
                       [&] { return google_primary_calendar(*provider); });
  // Nothing is cached here: every call asks the token source again.
  EXPECT_EQ(tokens.calls->load(), 12);
  EXPECT_EQ(service.http.requests().back().header("Authorization"), "Bearer token-12");
}

TEST_F(GoogleService, TransportFailuresNameTheCall) {
  service.http.route("GET", kEventsPath, [](const quorvel::test::FakeRequest&) {
    return quorvel::test::FakeResponse{200, {{"Content-Length", "100"}}, R"({"items":[)", {}, {}, 11};
  });
  auto events = google_list_events(*provider, day("2026-12-15"));
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message(), "list Google Calendar events");
  ASSERT_NE(events.error().cause(), nullptr);

  // An authority nobody trusts: the certificate check is on.
  service.answer(kPrimaryPath, R"({"id":"me@example.org"})");
  quorvel::test::ScopedEnv env;
  env.set("SSL_CERT_FILE", std::nullopt);
  auto label = google_primary_calendar(*provider);
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().message(), "fetch primary calendar");
  EXPECT_EQ(label.error().what().find("token-"), std::string::npos);
}

TEST_F(GoogleService, PrimaryCalendarLabel) {
  struct Case {
    const char* body;
    const char* label;  // nullptr: the body does not decode
  };
  const Case cases[] = {
      {R"({"kind":"calendar#calendar","id":"me@example.org","summary":"Me","timeZone":"Europe/Prague"})",
       "me@example.org"},
      {R"({"id":""})", ""},
      {R"({"id":42})", "Google Calendar"},
      {R"({"id":null})", "Google Calendar"},
      {R"({"summary":"Me"})", "Google Calendar"},
      {R"(["me@example.org"])", "Google Calendar"},
      {R"("me@example.org")", "Google Calendar"},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    service.answer(kPrimaryPath, c.body);
    auto label = google_primary_calendar(*provider);
    if (c.label == nullptr) {
      ASSERT_FALSE(label.has_value()) << c.body;
      EXPECT_EQ(label.error().message(), "error decoding response body");
    } else {
      ASSERT_TRUE(label.has_value()) << c.body << ": " << label.error().what();
      EXPECT_EQ(*label, c.label);
    }
  }
  const auto request = service.http.requests().front();
  EXPECT_EQ(request.target, kPrimaryPath);
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
}

TEST_F(GoogleService, ServedAsTheEngineSeesIt) {
  service.answer(kEventsPath, kDay);
  std::shared_ptr<ProviderClient> client = provider;
  EXPECT_EQ(client->kind(), ProviderKind::Google);
  auto events = client->fetch_events(day("2026-12-15"));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 3u);
}

TEST(GoogleEndpoint, PlainHttpToThisMachine) {
  quorvel::test::FakeHttpServer http;
  http.route("GET", kPrimaryPath, [](const quorvel::test::FakeRequest&) {
    return quorvel::test::FakeResponse{200, {}, R"({"id":"plain@example.org"})"};
  });
  quorvel::test::ScopedEnv env;
  env.set(kVariable, http.url("/"));
  auto label = google_primary_calendar(*new_google_provider([] { return Result<std::string>("t"); }));
  ASSERT_TRUE(label.has_value()) << label.error().what();
  EXPECT_EQ(*label, "plain@example.org");
  EXPECT_EQ(http.requests().at(0).target, kPrimaryPath);
}

}  // namespace
}  // namespace quorvel::calendar::test
