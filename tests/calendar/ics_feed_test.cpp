// ICS feeds beyond the day's times: the content-line reader, an event's fields, the calendar's
// name, and the download against a fake feed server on 127.0.0.1 (plain http is accepted for
// loopback hosts only, so the fakes stand in for https feeds).

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "calendar/ics.h"
#include "calendar/ics_reader.h"
#include "calendar_fakes.h"
#include "common/digest.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_front.h"

namespace quorvel::calendar {
namespace {

using test::date;
using quorvel::test::FakeHttpServer;
using quorvel::test::FakeRequest;
using quorvel::test::FakeResponse;

std::string feed(std::string_view events, std::string_view calendar_lines = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(calendar_lines) + std::string(events) + "END:VCALENDAR\r\n";
}

const std::string kOneEvent = feed("BEGIN:VEVENT\r\nUID:one\r\nDTSTART:20250304T120000Z\r\nSUMMARY:Sync\r\nEND:VEVENT\r\n");

// ---- reader ----------------------------------------------------------------------------------

TEST(IcsReader, UnfoldsAndSplitsContentLines) {
  // CRLF and LF breaks, folds with a blank and with a tab, quoted parameter values holding the
  // separators, a parameter list, lower-case names, and a value kept with its escapes.
  const std::string text =
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VEVENT\n"
      "summary;LANGUAGE=en:Plan\\, then\r\n  review\\n\r\n"
      "ATTENDEE;CN=\"Doe, J: lead\";MEMBER=\"mailto:a@x\",\"mailto:b@x\";RSVP=TRUE:mailto:j@x\n"
      "DESCRIPTION:one\n\ttwo\n"
      "X-EMPTY:\n"
      "X-NOVALUE\n"
      "END:VEVENT\n"
      "END:VCALENDAR\n";
  auto doc = parse_ics(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().what();
  ASSERT_EQ(doc->calendar.children.size(), 1u);
  const IcsComponent& event = doc->calendar.children[0];
  EXPECT_EQ(event.value("SUMMARY"), "Plan\\, then review\\n");
  EXPECT_EQ(event.property("Summary")->param_value("language"), "en");
  const IcsProperty* attendee = event.property("ATTENDEE");
  ASSERT_NE(attendee, nullptr);
  EXPECT_EQ(attendee->param_value("CN"), "Doe, J: lead");
  ASSERT_NE(attendee->param("MEMBER"), nullptr);
  EXPECT_EQ(attendee->param("MEMBER")->values, (std::vector<std::string_view>{"mailto:a@x", "mailto:b@x"}));
  EXPECT_EQ(attendee->param_value("RSVP"), "TRUE");
  EXPECT_EQ(attendee->value, "mailto:j@x");
  EXPECT_EQ(event.value("DESCRIPTION"), "onetwo");
  EXPECT_EQ(event.value("X-EMPTY"), "");
  ASSERT_NE(event.property("X-NOVALUE"), nullptr);
  EXPECT_FALSE(event.property("X-NOVALUE")->value.has_value());
}

TEST(IcsReader, RefusesWhatIsNoCalendar) {
  std::string deep = "BEGIN:VCALENDAR\n";
  for (std::size_t i = 0; i < kMaxIcsNesting; ++i) deep += "BEGIN:X\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "not an iCalendar document"},
      {"blank lines", "\r\n\n\r\n", "not an iCalendar document"},
      {"html page", "<!DOCTYPE html>\n<html><body>Not found</body></html>\n",
       "parse iCalendar feed: line 1: the document does not begin with BEGIN:VCALENDAR"},
      {"event outside a calendar", "BEGIN:VEVENT\nEND:VEVENT\n",
       "parse iCalendar feed: line 1: the document does not begin with BEGIN:VCALENDAR"},
      {"not closed", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\n", "parse iCalendar feed: the calendar ends without END:VCALENDAR"},
      {"crossed ends", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR\n",
       "parse iCalendar feed: line 3: END:VCALENDAR does not close BEGIN:VEVENT"},
      {"open quote and no end", "BEGIN:VCALENDAR\nX;A=\"open:value\n", "parse iCalendar feed: the calendar ends without END:VCALENDAR"},
      {"too deep", deep, "parse iCalendar feed: line 33: components nested more than 32 deep"},
  };
  for (const auto& c : cases) {
    auto doc = parse_ics(c.text);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().what(), c.error) << c.name;
  }
}

TEST(IcsReader, PassesOverAByteOrderMarkAndLinesThatDoNotRead) {
  // A mark before BEGIN:VCALENDAR, and three lines a strict reader would refuse the feed for: a
  // quote never closed, a line without a name, a parameter followed by neither ';' nor ':'.
  const std::string text =
      "\xEF\xBB\xBF" +
      feed("BEGIN:VEVENT\r\nUID:one\r\nX-NOTE;A=\"open:value\r\nDTSTART:20250304T120000Z\r\n:no name\r\n"
           "SUMMARY:Sync\r\nX-ODD;A=\"b\"c:d\r\nEND:VEVENT\r\n");
  quorvel::test::LogCapture log("quorvel_lib::calendar::ics=warn");
  auto events = ics_vevent(text, date("2025-03-04"));
  ASSERT_TRUE(events.has_value()) << events.error().what();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().title, "Sync");
  EXPECT_EQ(quorvel::test::LogCapture::count(
                log.text(), "ICS feed: 3 malformed lines skipped (the first, line 5: a quoted parameter value is not closed)"),
            1)
      << log.text();
  EXPECT_EQ(ics_calendar_name("\xEF\xBB\xBF" + feed("", "X-WR-CALNAME:Team\r\n")), "Team");
}

TEST(IcsReader, ReadsOnlyTheFirstCalendar) {
  const std::string text = kOneEvent +
                           "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:two\nDTSTART:20250304T130000Z\nEND:VEVENT\nEND:VCALENDAR\n";
  auto events = ics_vevent(text, date("2025-03-04"));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().id, "one");
}

// ---- fields ----------------------------------------------------------------------------------

CalendarEvent only_event(std::string_view vevent_lines) {
  auto events = ics_vevent(feed("BEGIN:VEVENT\nUID:e\nDTSTART:20250304T120000Z\n" + std::string(vevent_lines) + "END:VEVENT\n"),
                           date("2025-03-04"));
  EXPECT_TRUE(events.has_value());
  EXPECT_EQ(events.value_or(std::vector<CalendarEvent>{}).size(), 1u);
  return events && !events->empty() ? events->front() : CalendarEvent{};
}

TEST(IcsFields, MapsAnEventsProperties) {
  struct Case {
    const char* name;
    const char* lines;
    const char* title;
    bool cancelled;
    Evidence evidence;
  } cases[] = {
      {"escapes in the title", "SUMMARY:a\\, b\\nc\\Nd\\;e\\\\f\\x\\\n", "a, b\nc\nd;e\\fx\\", false, Evidence::Unknown},
      {"no summary", "", "", false, Evidence::Unknown},
      {"summary without value", "SUMMARY\n", "", false, Evidence::Unknown},
      {"cancelled in lower case", "status:cancelled\n", "", true, Evidence::Unknown},
      {"other status", "STATUS:CONFIRMED\n", "", false, Evidence::Unknown},
      {"only rooms: an empty participant list", "ATTENDEE;CUTYPE=ROOM:mailto:room@x\nATTENDEE;CUTYPE=resource:mailto:beamer@x\n",
       "", false, Evidence::Hold},
      {"organizer and one attendee", "ORGANIZER:MAILTO:boss@x\nATTENDEE;CUTYPE=INDIVIDUAL:mailto:me@x\n", "", false,
       Evidence::Meeting},
      {"the same address twice is one participant", "ORGANIZER:mailto:Me@x\nATTENDEE:MAILTO:me@x\n", "", false, Evidence::Hold},
      {"an attendee without value is passed over", "ORGANIZER:mailto:boss@x\nATTENDEE\n", "", false, Evidence::Hold},
      // Were "tel:" taken off the first, the two would be two participants.
      {"another scheme stays whole", "ATTENDEE:tel:+1-555\nATTENDEE:mailto:tel:+1-555\n", "", false, Evidence::Hold},
      {"meeting link in the location", "LOCATION:https://zoom.us/j/123\n", "", false, Evidence::Meeting},
      {"link in a google conference property", "X-GOOGLE-CONFERENCE:https://meet.google.com/abc-defg-hij\n", "", false,
       Evidence::Meeting},
      {"hold title without participants", "SUMMARY:Focus time\n", "Focus time", false, Evidence::Hold},
  };
  for (const auto& c : cases) {
    const CalendarEvent e = only_event(c.lines);
    EXPECT_EQ(e.title, c.title) << c.name;
    EXPECT_EQ(e.cancelled, c.cancelled) << c.name;
    EXPECT_EQ(e.evidence, c.evidence) << c.name;
  }
}

TEST(IcsFields, TwoMastersWithOneUidBothAppear) {
  auto events = ics_vevent(feed("BEGIN:VEVENT\nUID:same\nDTSTART:20250304T120000Z\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nUID:same\nDTSTART:20250304T110000Z\nEND:VEVENT\n"),
                           date("2025-03-04"));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].id, "same");
  EXPECT_EQ((*events)[1].id, "same");
  EXPECT_LT((*events)[0].start, (*events)[1].start);
}

TEST(IcsFields, CalendarName) {
  EXPECT_EQ(ics_calendar_name(feed("", "X-WR-CALNAME:Team\\, shared\r\n")), "Team, shared");
  EXPECT_EQ(ics_calendar_name(feed("", "x-wr-calname:\r\n")), "");
  EXPECT_EQ(ics_calendar_name(feed("", "X-WR-CALNAME\r\n")), std::nullopt);
  EXPECT_EQ(ics_calendar_name(feed("")), std::nullopt);
  EXPECT_EQ(ics_calendar_name("<html></html>"), std::nullopt);
  // A name inside an event is not the calendar's.
  EXPECT_EQ(ics_calendar_name(feed("BEGIN:VEVENT\nX-WR-CALNAME:inner\nEND:VEVENT\n")), std::nullopt);
}

TEST(IcsFields, FeedHostIsTheOnlyPartShown) {
  EXPECT_EQ(ics_feed_host("https://Calendar.Example.COM/private-abc123/basic.ics?key=s3cret"), "calendar.example.com");
  EXPECT_EQ(ics_feed_host("https://"), std::nullopt);
  EXPECT_EQ(ics_feed_host("no address"), std::nullopt);
}

TEST(IcsAddress, OnlyHttpsLeavesTheMachine) {
  struct Case {
    const char* url;
    bool plain_loopback;  // the feed itself is a plain http address on this machine
    const char* error;    // empty: allowed
  } cases[] = {
      {"https://calendar.example.com/private/k3y.ics", false, ""},
      {"HTTPS://calendar.example.com/k3y.ics", false, ""},
      {"https://127.0.0.1:8443/k3y.ics", false, ""},
      // An https feed never redirects to plain http, not even on this machine.
      {"http://127.0.0.1:8080/k3y.ics", false, "the address does not use https"},
      {"http://127.0.0.1:8080/k3y.ics", true, ""},
      {"http://127.9.9.9/k3y.ics", true, ""},
      {"http://localhost/k3y.ics", true, ""},
      {"http://[::1]:8080/k3y.ics", true, ""},
      {"http://calendar.example.com/k3y.ics", true, "the address does not use https"},
      {"http://127.0.0.1.example.com/k3y.ics", true, "the address does not use https"},
      {"ftp://127.0.0.1/k3y.ics", true, "the address does not use https"},
      {"file:///etc/k3y", true, "the address has no host"},
      // A private feed may need a user name and password: over https only.
      {"https://user:k3y@calendar.example.com/", false, ""},
      {"https://user@calendar.example.com/", false, ""},
      {"http://user:k3y@127.0.0.1:8080/k3y.ics", true, "the address carries a user name or password and does not use https"},
      {"calendar.example.com/k3y.ics", false, "the address is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto checked = check_ics_address(c.url, c.plain_loopback);
    EXPECT_EQ(checked ? "" : checked.error().what(), c.error) << c.url;
  }
}

// ---- download --------------------------------------------------------------------------------

// Every address below carries this, as private feed addresses do; no error may repeat it.
constexpr std::string_view kSecret = "private-k3y";

class IcsDownload : public testing::Test {
 protected:
  std::string address(const std::string& path) { return server.url(path) + "?token=" + std::string(kSecret); }
  std::string fetch_error(const std::string& url) {
    auto provider = new_ics_provider(url, clock);
    auto text = fetch_ics(*provider);
    EXPECT_FALSE(text.has_value());
    const std::string what = text ? "" : text.error().what();
    EXPECT_EQ(what.find(kSecret), std::string::npos) << what;
    return what;
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }

  ManualClock clock{test::at("2025-03-04T08:00:00Z").instant};
  FakeHttpServer server;
};

TEST_F(IcsDownload, SendsOnlyItsUserAgentAndCachesForAMinute) {
  server.route("GET", "/feed.ics", [](const FakeRequest&) { return FakeResponse{200, {}, kOneEvent}; });
  auto provider = new_ics_provider(address("/feed.ics"), clock);
  ASSERT_TRUE(provider->fetch_events(date("2025-03-04")).has_value());
  clock.advance(std::chrono::seconds(10));
  auto again = provider->fetch_events(date("2025-03-05"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(requests_to("/feed.ics"), 1u);
  clock.advance(std::chrono::seconds(51));
  ASSERT_TRUE(provider->fetch_events(date("2025-03-04")).has_value());
  EXPECT_EQ(requests_to("/feed.ics"), 2u);
  // fetch_ics goes past the cache and leaves it alone.
  ASSERT_TRUE(fetch_ics(*provider).has_value());
  ASSERT_TRUE(provider->fetch_events(date("2025-03-04")).has_value());
  EXPECT_EQ(requests_to("/feed.ics"), 3u);

  const FakeRequest first = server.requests().front();
  EXPECT_EQ(first.query, "token=" + std::string(kSecret));
  EXPECT_EQ(first.header("user-agent"), "quorvel/0.9.0");
  EXPECT_FALSE(first.header("authorization").has_value());
  EXPECT_FALSE(first.header("cookie").has_value());
  EXPECT_EQ(provider->kind(), ProviderKind::Ics);
}

TEST_F(IcsDownload, AFailedDownloadKeepsTheCacheButNeverAnswersItStale) {
  bool broken = false;
  server.route("GET", "/feed.ics", [&](const FakeRequest&) {
    return broken ? FakeResponse{404, {}, "gone"} : FakeResponse{200, {}, kOneEvent};
  });
  auto provider = new_ics_provider(address("/feed.ics"), clock);
  ASSERT_TRUE(provider->fetch_events(date("2025-03-04")).has_value());
  broken = true;
  clock.advance(std::chrono::seconds(61));
  // The failure is remembered for a minute, as a body is; then the feed is asked again.
  for (int i = 0; i < 3; ++i) {
    if (i == 2) clock.advance(std::chrono::seconds(60));
    auto events = provider->fetch_events(date("2025-03-04"));
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), "fetch ICS feed");
    EXPECT_EQ(events.error().what(), "fetch ICS feed: HTTP status client error (404 Not Found)");
    EXPECT_EQ(requests_to("/feed.ics"), i == 2 ? 3u : 2u);
  }
  broken = false;
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(provider->fetch_events(date("2025-03-04")).has_value());
}

// A feed that sends a byte a second: the first caller waits out the limit, and the callers that
// waited behind it (for other days) get that failure at once instead of a download each.
TEST_F(IcsDownload, ADrippingFeedFailsOnceForEveryCallerWaiting) {
  quorvel::test::ScopedEnv env;
  env.set("QUORVEL_ICS_TIMEOUT_MS", "1500");
  server.route("GET", "/drip.ics", [](const FakeRequest&) {
    FakeResponse r;
    r.stream = [sent = 0]() mutable -> std::optional<std::string> {
      if (++sent > 60) return std::nullopt;
      return std::string(sent == 1 ? "BEGIN:VCALENDAR\r\n" : "X");
    };
    r.gap = std::chrono::milliseconds(1000);
    return r;
  });
  auto provider = new_ics_provider(address("/drip.ics"), clock);
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (const char* day : {"2025-03-04", "2025-03-05", "2025-03-06", "2025-03-07"}) {
    callers.emplace_back([&, day] { failed += !provider->fetch_events(date(day)).has_value(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 4);
  EXPECT_EQ(requests_to("/drip.ics"), 1u);
}

TEST_F(IcsDownload, CallersThatMeetShareOneDownload) {
  server.route("GET", "/slow.ics", [](const FakeRequest&) {
    FakeResponse r{200, {}, kOneEvent};
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  auto provider = new_ics_provider(address("/slow.ics"), clock);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { ok += provider->fetch_events(date("2025-03-04")).has_value(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(requests_to("/slow.ics"), 1u);
}

TEST_F(IcsDownload, AnswersThatAreNoFeed) {
  server.route("GET", "/empty", [](const FakeRequest&) { return FakeResponse{200, {}, ""}; });
  server.route("GET", "/html", [](const FakeRequest&) { return FakeResponse{200, {}, "<html><body>Sign in</body></html>"}; });
  server.route("GET", "/latin1", [](const FakeRequest&) {
    return FakeResponse{200, {}, feed("BEGIN:VEVENT\nUID:l\nDTSTART:20250304T120000Z\nSUMMARY:Caf\xE9\nEND:VEVENT\n")};
  });
  server.route("GET", "/moved-nowhere", [](const FakeRequest&) { return FakeResponse{302, {}, kOneEvent}; });
  auto empty = new_ics_provider(address("/empty"), clock)->fetch_events(date("2025-03-04"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().what(), "not an iCalendar document");
  auto html = new_ics_provider(address("/html"), clock)->fetch_events(date("2025-03-04"));
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().message(), "parse iCalendar feed");
  auto latin1 = new_ics_provider(address("/latin1"), clock)->fetch_events(date("2025-03-04"));
  ASSERT_TRUE(latin1.has_value());
  EXPECT_EQ(latin1->at(0).title, "Caf\uFFFD");
  // A redirect without a Location is an answer like any other.
  EXPECT_TRUE(fetch_ics(*new_ics_provider(address("/moved-nowhere"), clock)).has_value());
}

TEST_F(IcsDownload, FollowsAtMostFiveRedirectsWithoutCookies) {
  for (int i = 0; i < 7; ++i) {
    server.route("GET", "/r" + std::to_string(i), [i](const FakeRequest&) {
      // Relative and absolute locations, and a cookie that must not come back.
      return FakeResponse{i % 2 == 0 ? 302 : 301, {{"Location", "/r" + std::to_string(i + 1) + "?token=private-k3y"},
                                                   {"Set-Cookie", "session=abc; Path=/"}}, ""};
    });
  }
  server.route("GET", "/r7", [](const FakeRequest&) { return FakeResponse{200, {}, kOneEvent}; });
  auto five = fetch_ics(*new_ics_provider(address("/r2"), clock));
  ASSERT_TRUE(five.has_value()) << five.error().what();
  EXPECT_EQ(*five, kOneEvent);
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("cookie").has_value()) << r.path;
  EXPECT_EQ(fetch_error(address("/r1")), "fetch ICS feed: more than 5 redirects");
  EXPECT_EQ(requests_to("/r7"), 1u);
}

TEST_F(IcsDownload, RefusesAddressesAndRedirectsThatAreNotHttps) {
  server.route("GET", "/to-plain", [](const FakeRequest&) {
    return FakeResponse{302, {{"Location", "http://example.invalid/feed.ics?token=private-k3y"}}, ""};
  });
  server.route("GET", "/to-ftp", [](const FakeRequest&) {
    return FakeResponse{307, {{"Location", "ftp://127.0.0.1/feed.ics?token=private-k3y"}}, ""};
  });
  EXPECT_EQ(fetch_error(address("/to-plain")), "fetch ICS feed: a redirect is refused: the address does not use https");
  EXPECT_EQ(fetch_error(address("/to-ftp")), "fetch ICS feed: a redirect is refused: the address does not use https");
  EXPECT_EQ(fetch_error("http://example.invalid/feed.ics?token=private-k3y"),
            "fetch ICS feed: the address does not use https");
  EXPECT_EQ(fetch_error(server.url("/feed.ics").insert(7, "me:private-k3y@")),
            "fetch ICS feed: the address carries a user name or password and does not use https");
  EXPECT_EQ(fetch_error("https://"), "fetch ICS feed: the address is not a valid URL");
  // Nothing but the two redirecting requests reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(IcsDownload, AnHttpsFeedRedirectsOnlyToHttps) {
  quorvel::test::TlsFront tls(server.port());
  quorvel::test::ScopedEnv env;
  env.set("SSL_CERT_FILE", tls.ca_file().string());
  server.route("GET", "/feed.ics", [](const FakeRequest&) { return FakeResponse{200, {}, kOneEvent}; });
  server.route("GET", "/to-https", [&](const FakeRequest&) {
    return FakeResponse{302, {{"Location", tls.url("/feed.ics?token=private-k3y")}}, ""};
  });
  server.route("GET", "/to-plain", [&](const FakeRequest&) {
    return FakeResponse{302, {{"Location", server.url("/feed.ics?token=private-k3y")}}, ""};
  });
  auto text = fetch_ics(*new_ics_provider(tls.url("/to-https?token=private-k3y"), clock));
  ASSERT_TRUE(text.has_value()) << text.error().what();
  EXPECT_EQ(*text, kOneEvent);
  // Plain http to this machine is for plain local feeds; an https feed may not step down to it.
  EXPECT_EQ(fetch_error(tls.url("/to-plain?token=private-k3y")),
            "fetch ICS feed: a redirect is refused: the address does not use https");
  EXPECT_EQ(requests_to("/feed.ics"), 1u);
}

// A feed address with a user name and password: Basic authentication to the feed's host, also
// after a redirect there, and to no other host (localhost is this machine under another name).
TEST_F(IcsDownload, AUserNameAndPasswordGoToTheFeedsHostOnly) {
  quorvel::test::TlsFront tls(server.port());
  quorvel::test::ScopedEnv env;
  env.set("SSL_CERT_FILE", tls.ca_file().string());
  const std::string basic = "Basic " + base64_encode("me@example.com:" + std::string(kSecret) + "/+");
  server.route("GET", "/private.ics", [&](const FakeRequest& r) {
    if (r.header("authorization") != basic) return FakeResponse{401, {}, ""};
    return FakeResponse{302, {{"Location", "/moved.ics"}}, ""};
  });
  server.route("GET", "/moved.ics", [&](const FakeRequest& r) {
    if (r.header("authorization") != basic) return FakeResponse{401, {}, ""};
    return FakeResponse{302, {{"Location", "https://localhost:" + std::to_string(tls.port()) + "/elsewhere.ics"}}, ""};
  });
  server.route("GET", "/elsewhere.ics", [](const FakeRequest&) { return FakeResponse{200, {}, kOneEvent}; });
  // The password holds characters that the address escapes.
  std::string url = tls.url("/private.ics");
  url.insert(8, "me%40example.com:" + std::string(kSecret) + "%2F%2B@");
  auto text = fetch_ics(*new_ics_provider(url, clock));
  ASSERT_TRUE(text.has_value()) << text.error().what();
  EXPECT_EQ(*text, kOneEvent);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), basic);
  EXPECT_EQ(requests[1].header("authorization"), basic);
  EXPECT_EQ(requests[2].header("authorization"), std::nullopt) << "sent to another host";
  for (const auto& r : requests) EXPECT_EQ(r.target.find(kSecret), std::string::npos) << r.target;

  // A wrong password: the refusal names neither it nor the address.
  url.replace(url.find(kSecret), kSecret.size(), "wrong");
  EXPECT_EQ(fetch_error(url), "fetch ICS feed: HTTP status client error (401 Unauthorized)");
}

// ---- hostile feeds ----------------------------------------------------------------------------

// A 100 KB feed of 1,000 daily events that each last ten years: every day lies inside hundreds of
// thousands of their occurrences. A day keeps its share, the events that begin in it first; the
// cache file stays within its bound, and the cut is told once, in the log and to the account.
TEST_F(IcsDownload, AFeedOfEndlessEventsIsHeldToADaysShare) {
  std::string events;
  for (int i = 0; i < 1000; ++i) {
    events += fmt::format("BEGIN:VEVENT\r\nUID:decade-{}\r\nDTSTART:20200101T{:02}{:02}00Z\r\nDTEND:20300101T000000Z\r\n"
                          "RRULE:FREQ=DAILY\r\nSUMMARY:Decade {}\r\nEND:VEVENT\r\n",
                          i, i / 60 % 24, i % 60, i);
  }
  events += "BEGIN:VEVENT\r\nUID:standup\r\nDTSTART:20250304T090000Z\r\nDTEND:20250304T091500Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n";
  const std::string text = feed(events);
  server.route("GET", "/feed.ics", [&](const FakeRequest&) { return FakeResponse{200, {}, text}; });

  quorvel::test::LogCapture log("quorvel_lib::calendar::engine=warn");
  quorvel::test::TempDir data;
  CalendarEngine engine(data.path(), clock);
  engine.add_provider(new_ics_provider(address("/feed.ics"), clock));
  const std::vector<ProviderKind> ics = {ProviderKind::Ics};
  const DateTime now = clock.local_now();
  EXPECT_TRUE(engine.refresh_days(ics, now));
  engine.request_refresh();
  engine.fetch_day(ics, now);

  for (int d = 4; d <= 10; ++d) {
    const auto day = engine.events_for_day(ics, date(fmt::format("2025-03-{:02}", d)), now);
    ASSERT_TRUE(day.has_value()) << d;
    EXPECT_EQ(day->size(), kMaxDayEvents) << d;
  }
  const auto today = engine.events_for_day(ics, date("2025-03-04"), now).value();
  EXPECT_TRUE(std::any_of(today.begin(), today.end(), [](const CalendarEvent& e) { return e.id == "standup"; }))
      << "the one event that begins in the day is kept";
  EXPECT_LE(std::filesystem::file_size(engine.cache().path()), kMaxCacheBytes);
  EXPECT_TRUE(engine.events_cut(ProviderKind::Ics));
  EXPECT_EQ(quorvel::test::LogCapture::count(log.text(), "calendar ics has more events on"), 1) << log.text();
}

// Ten rules that each take millions of steps to reach the day (a COUNT walks from DTSTART, a
// second at a time) in a 1.5 KB feed: they share one allowance, and the rest of the feed is read.
TEST(IcsHostile, RulesThatTakeForeverShareOneAllowance) {
  std::string events;
  for (int i = 0; i < 10; ++i) {
    events += fmt::format("BEGIN:VEVENT\r\nUID:slow-{}\r\nDTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n"
                          "END:VEVENT\r\n", i);
  }
  events += "BEGIN:VEVENT\r\nUID:daily\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:once\r\nDTSTART:20250304T100000Z\r\nEND:VEVENT\r\n";
  quorvel::test::LogCapture log("quorvel_lib::calendar::ics=warn");
  auto day = ics_vevent(feed(events), date("2025-03-04"));
  ASSERT_TRUE(day.has_value()) << day.error().what();
  std::vector<std::string> ids;
  for (const auto& e : *day) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"daily/2025-03-04T10:00:00+01:00", "once"}));
  const std::string logged = log.text();
  EXPECT_EQ(quorvel::test::LogCapture::count(logged, "bad recurrence rule: expand RRULE"), 4) << logged;
  EXPECT_EQ(quorvel::test::LogCapture::count(
                logged, "ICS feed: 6 recurring events left out of 2025-03-04: its rules took more than 1000000 steps"),
            1)
      << logged;
}

TEST_F(IcsDownload, RefusesBodiesOver32MiB) {
  server.route("GET", "/announced", [](const FakeRequest&) {
    // Refused at the head: the first bytes never reach the reader.
    return FakeResponse{200, {{"Content-Length", std::to_string(kMaxIcsBody + 1)}}, "BEGIN:VCALENDAR\r\n"};
  });
  server.route("GET", "/streamed", [](const FakeRequest&) {
    FakeResponse r;
    auto sent = std::make_shared<std::uint64_t>(0);
    r.stream = [sent]() -> std::optional<std::string> {
      if (*sent > kMaxIcsBody) return std::nullopt;
      *sent += 1 << 20;
      return std::string(1 << 20, 'x');
    };
    return r;
  });
  server.route("GET", "/cut", [](const FakeRequest&) {
    FakeResponse r{200, {}, kOneEvent};
    r.cut_after = 20;
    return r;
  });
  EXPECT_EQ(fetch_error(address("/announced")), "read ICS feed body: the feed is larger than 32 MiB");
  EXPECT_EQ(fetch_error(address("/streamed")), "read ICS feed body: the feed is larger than 32 MiB");
  EXPECT_EQ(fetch_error(address("/cut")).rfind("read ICS feed body: ", 0), 0u);
}

TEST_F(IcsDownload, UnreachableFeedNamesNoAddress) {
  // A port nothing listens on: the server is made and dropped at once.
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url("/feed.ics") + "?token=" + std::string(kSecret);
  }
  const std::string what = fetch_error(url);
  EXPECT_EQ(what.rfind("fetch ICS feed: ", 0), 0u) << what;
  EXPECT_EQ(what.find("127.0.0.1"), std::string::npos) << what;
}

}  // namespace
}  // namespace quorvel::calendar
