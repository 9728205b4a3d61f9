// The calendar account commands through build/quorvel-harness as the page calls them: connecting
// Google and Microsoft through the OAuth flow (the test's browser, the fake authorisation server, a
// fake Google Calendar and Graph) and a feed (over TLS), listing accounts and a day's events, restoring after a restart
// and disconnecting; a second connect and the cancel command ending a sign-in that waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "calendar/fake_oauth_server.h"
#include "commands/harness_client.h"
#include "common/files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/tls_front.h"

namespace quorvel::test {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Json status(const char* provider, bool connected, Json label, bool enabled = true) {
  return Json{{"provider", provider},
              {"connected", connected},
              {"label", std::move(label)},
              {"enabled", enabled},
              {"truncated", false}};
}

class HarnessCalendar : public ::testing::Test {
 protected:
  HarnessCalendar() {
    google_.route("GET", "/calendar/v3/calendars/primary", [](const FakeRequest& r) {
      if (r.header("authorization") != "Bearer ya29.refreshed") return FakeResponse{401, {}, "{}"};
      return FakeResponse{200, {{"Content-Type", "application/json"}}, R"({"id":"primary@example.com","summary":"Me"})"};
    });
    google_.route("GET", "/calendar/v3/calendars/primary/events", [](const FakeRequest& r) {
      if (r.header("authorization") != "Bearer ya29.refreshed") return FakeResponse{401, {}, "{}"};
      return FakeResponse{200, {{"Content-Type", "application/json"}}, R"({"items":[{"id":"ev1","summary":"Planning",
          "status":"confirmed","start":{"dateTime":"2025-03-03T10:00:00+02:00"},"end":{"dateTime":"2025-03-03T11:00:00+02:00"}}]})"};
    });
    graph_.route("GET", "/v1.0/me", [](const FakeRequest& r) {
      if (r.header("authorization") != "Bearer ya29.refreshed") return FakeResponse{401, {}, "{}"};
      return FakeResponse{200, {{"Content-Type", "application/json"}}, R"({"mail":"me@example.org"})"};
    });
    graph_.route("GET", "/v1.0/me/calendarView", [](const FakeRequest& r) {
      if (r.header("authorization") != "Bearer ya29.refreshed") return FakeResponse{401, {}, "{}"};
      return FakeResponse{200, {{"Content-Type", "application/json"}}, R"({"value":[{"id":"AAMk1","subject":"Review",
          "start":{"dateTime":"2025-03-03T09:00:00.0000000","timeZone":"UTC"},
          "end":{"dateTime":"2025-03-03T09:30:00.0000000","timeZone":"UTC"}}]})"};
    });
    feed_.route("GET", "/private-key-123/feed.ics", [](const FakeRequest&) {
      return FakeResponse{200, {{"Content-Type", "text/calendar"}},
                          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Team\r\n"
                          "BEGIN:VEVENT\r\nUID:standup-1\r\nDTSTAMP:20250301T000000Z\r\nDTSTART:20250303T070000Z\r\n"
                          "DTEND:20250303T071500Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"};
    });
  }

  HarnessProcess::Env env(const std::string& browser) const {
    return {{"QUORVEL_GOOGLE_AUTH_URL", server_.http().url("/authorize")},
            {"QUORVEL_GOOGLE_TOKEN_URL", server_.http().url("/token")},
            {"QUORVEL_GOOGLE_CLIENT_ID", "1234-client.apps.example"},
            {"QUORVEL_GOOGLE_CALENDAR_ENDPOINT", "http://127.0.0.1:" + std::to_string(google_.port())},
            {"QUORVEL_MICROSOFT_AUTH_URL", server_.http().url("/authorize")},
            {"QUORVEL_MICROSOFT_TOKEN_URL", server_.http().url("/token")},
            {"QUORVEL_MICROSOFT_CLIENT_ID", "5678-client-ms"},
            {"QUORVEL_GRAPH_ENDPOINT", "http://127.0.0.1:" + std::to_string(graph_.port())},
            {"SSL_CERT_FILE", feed_tls_.ca_file().string()},
            {"QUORVEL_BROWSER", browser},
            {"QUORVEL_TEST_BROWSER_PAGE", (home_.path() / "page.html").string()}};
  }
  Json stored() const {
    auto text = read_file(home_.path() / ".local/share/quorvel-test/credentials.json");
    return text ? json::parse_strict(*text).value() : Json::object();
  }
  Json accounts_on_disk() const {
    auto text = read_file(home_.path() / ".local/share/com.orbelmistra.quorvel/config.json");
    return text ? json::parse_strict(*text).value()["calendar_accounts"] : Json();
  }
  // Waits until the harness has asked the shell to open the browser `count` times.
  static bool browser_opened(HarnessProcess& h, std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      std::size_t n = 0;
      for (const auto& line : h.other_lines()) n += line.value("shell", "") == "open_url";
      if (n >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The (provider, id, title) of each listed event, in order.
  static std::vector<std::string> titles(const Json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["provider"].get<std::string>() + ":" + e["id"].get<std::string>() + " " +
                                               e["title"].get<std::string>());
    return out;
  }

  TempDir home_;
  FakeOAuthServer server_;
  FakeHttpServer google_;
  FakeHttpServer graph_;
  FakeHttpServer feed_;
  TlsFront feed_tls_{feed_.port()};
  const std::string browser_ = (build_dir() / "quorvel-test-browser").string();
};

TEST_F(HarnessCalendar, GoogleMicrosoftAndAFeedAreConnectedListedRestoredAndDisconnected) {
  // The flow's own access token is dropped; the label's request refreshes with the stored token.
  server_.answer_tokens(R"({"access_token":"ya29.refreshed","token_type":"Bearer","expires_in":3599,"refresh_token":"1//harness"})");
  const std::string feed_link = " webcal://127.0.0.1:" + std::to_string(feed_tls_.port()) + "/private-key-123/feed.ics";
  const Json all{status("google", true, "primary@example.com"), status("microsoft", true, "me@example.org"),
                 status("ics", true, "Team")};
  {
    HarnessProcess h(home_.path(), env(browser_));
    auto connected = h.call("calendar_connect", {{"provider", "google"}});
    ASSERT_TRUE(connected.ok) << connected.error << h.stderr_text();
    EXPECT_EQ(connected.value[0], status("google", true, "primary@example.com"));
    EXPECT_EQ(h.wait_event("calendar:status")->payload, connected.value);
    EXPECT_EQ(stored()["quorvel"]["calendar.google"], "1//harness");
    auto forms = server_.token_requests();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(form_map(forms[1].body)["grant_type"], "refresh_token");

    connected = h.call("calendar_connect", {{"provider", "microsoft"}});
    ASSERT_TRUE(connected.ok) << connected.error << h.stderr_text();
    EXPECT_EQ(connected.value[1], status("microsoft", true, "me@example.org"));
    EXPECT_EQ(h.wait_event("calendar:status", 1)->payload, connected.value);
    EXPECT_EQ(stored()["quorvel"]["calendar.microsoft"], "1//harness");
    forms = server_.token_requests();
    ASSERT_EQ(forms.size(), 4u);
    EXPECT_EQ(form_map(forms[2].body)["client_id"], "5678-client-ms");
    EXPECT_EQ(form_map(forms[3].body)["grant_type"], "refresh_token");

    auto feed = h.call("calendar_connect_ics", {{"url", feed_link}});
    ASSERT_TRUE(feed.ok) << feed.error << h.stderr_text();
    EXPECT_EQ(feed.value, all);
    EXPECT_EQ(h.wait_event("calendar:status", 2)->payload, all);
    EXPECT_EQ(stored()["quorvel"]["calendar.ics"], "https://127.0.0.1:" + std::to_string(feed_tls_.port()) +
                                                       "/private-key-123/feed.ics");
    EXPECT_EQ(accounts_on_disk(), Json::parse(R"([{"provider":"google","label":"primary@example.com","enabled":true},
                                                  {"provider":"microsoft","label":"me@example.org","enabled":true},
                                                  {"provider":"ics","label":"Team","enabled":true}])"));

    auto day = h.call("calendar_list_events", {{"date", "2025-03-03"}});
    ASSERT_TRUE(day.ok) << day.error << h.stderr_text();
    EXPECT_EQ(titles(day.value), (std::vector<std::string>{"ics:standup-1 Standup", "google:ev1 Planning",
                                                           "microsoft:AAMk1 Review"}));

    // No token and no feed address reached the page or the log.
    std::string seen = h.stderr_text();
    for (const auto& line : h.other_lines()) seen += line.dump();
    for (const auto& e : h.events()) seen += e.payload.dump();
    for (const char* secret : {"1//harness", "ya29.refreshed", "private-key-123"}) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(h.finish(), 0);
  }
  {
    // All come back from the credential store at start-up.
    HarnessProcess h(home_.path(), env(browser_));
    auto listed = h.call("calendar_list_accounts");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value, all);

    auto disconnected = h.call("calendar_disconnect", {{"provider", "ics"}});
    ASSERT_TRUE(disconnected.ok) << disconnected.error;
    EXPECT_EQ(disconnected.value[2], status("ics", false, nullptr));
    EXPECT_EQ(h.wait_event("calendar:status")->payload, disconnected.value);
    EXPECT_FALSE(stored()["quorvel"].contains("calendar.ics"));
    auto day = h.call("calendar_list_events", {{"date", "2025-03-03"}});
    ASSERT_TRUE(day.ok) << day.error;
    EXPECT_EQ(titles(day.value), (std::vector<std::string>{"google:ev1 Planning", "microsoft:AAMk1 Review"}));

    disconnected = h.call("calendar_disconnect", {{"provider", "microsoft"}});
    ASSERT_TRUE(disconnected.ok) << disconnected.error;
    EXPECT_EQ(disconnected.value[1], status("microsoft", false, nullptr));
    EXPECT_FALSE(stored()["quorvel"].contains("calendar.microsoft"));
    day = h.call("calendar_list_events", {{"date", "2025-03-03"}});
    ASSERT_TRUE(day.ok) << day.error;
    EXPECT_EQ(titles(day.value), (std::vector<std::string>{"google:ev1 Planning"}));

    disconnected = h.call("calendar_disconnect", {{"provider", "google"}});
    ASSERT_TRUE(disconnected.ok) << disconnected.error;
    EXPECT_EQ(disconnected.value[0], status("google", false, nullptr));
    EXPECT_FALSE(stored().contains("quorvel"));
    EXPECT_EQ(accounts_on_disk(), Json::array());
    EXPECT_EQ(h.finish(), 0);
  }
}

TEST_F(HarnessCalendar, AFailedSaveRejectsTheConnectButKeepsTheAccountUntilTheEnd) {
  const fs::path config = home_.path() / ".local/share/com.orbelmistra.quorvel/config.json";
  HarnessProcess h(home_.path(), env(browser_));
  ASSERT_TRUE(h.call("set_config", {{"patch", {{"calendar_accounts", Json::array()}}}}).ok);
  const auto before = read_file(config);
  ASSERT_TRUE(before.has_value());
  // The save writes beside config.json first; a folder in that place makes it fail.
  fs::create_directory(config.native() + ".tmp");

  auto feed = h.call("calendar_connect_ics",
                     {{"url", "https://127.0.0.1:" + std::to_string(feed_tls_.port()) + "/private-key-123/feed.ics"}});
  EXPECT_FALSE(feed.ok);
  EXPECT_EQ(feed.error, "Is a directory (os error 21)");
  auto listed = h.call("calendar_list_accounts");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value[2], status("ics", true, "Team"));
  auto day = h.call("calendar_list_events", {{"date", "2025-03-03"}});
  ASSERT_TRUE(day.ok) << day.error;
  EXPECT_EQ(titles(day.value), (std::vector<std::string>{"ics:standup-1 Standup"}));
  EXPECT_EQ(read_file(config).value_or(""), *before);
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(HarnessCalendar, AFeedWithoutASecretStoreSaysWhatIsMissingAndWhatToDo) {
  auto without_store = env(browser_);
  // No session bus at all, so no Secret Service can answer or be started; no credential file.
  without_store.emplace_back("QUORVEL_CREDENTIAL_FILE", std::nullopt);
  without_store.emplace_back("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  HarnessProcess h(home_.path(), without_store);
  auto feed = h.call("calendar_connect_ics",
                     {{"url", "https://127.0.0.1:" + std::to_string(feed_tls_.port()) + "/private-key-123/feed.ics"}});
  ASSERT_FALSE(feed.ok);
  EXPECT_TRUE(feed.error.starts_with("open keychain entry: no secret store is running (a Secret Service such as GNOME "
                                     "Keyring or KWallet): start one, or set QUORVEL_CREDENTIAL_FILE to a file to keep "
                                     "calendar secrets in (not encrypted)"))
      << feed.error;
  // The feed's private address reaches no text.
  EXPECT_EQ(feed.error.find("private-key-123"), std::string::npos);
  EXPECT_EQ(h.call("calendar_list_accounts").value[2], status("ics", false, nullptr));
  EXPECT_EQ(h.finish(), 0);
}

// An unreachable feed says why, and its address reaches no text.
TEST_F(HarnessCalendar, AFeedThatCannotBeReachedSaysWhy) {
  HarnessProcess h(home_.path(), env(browser_));
  auto feed = h.call("calendar_connect_ics", {{"url", "https://127.0.0.1:9/private-key-123/feed.ics"}});
  ASSERT_FALSE(feed.ok);
  EXPECT_EQ(feed.error, "fetch ICS feed: HTTP request failed: Couldn't connect to server");
  EXPECT_EQ(h.call("calendar_list_accounts").value[2], status("ics", false, nullptr));
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(HarnessCalendar, ALostCredentialShowsTheAccountDisconnectedAfterARestart) {
  {
    HarnessProcess h(home_.path(), env(browser_));
    auto set = h.call("set_config", {{"patch", {{"calendar_accounts", Json::parse(
        R"([{"provider":"google","label":"me@example.com","enabled":false}])")}}}});
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(h.finish(), 0);
  }
  HarnessProcess h(home_.path(), env(browser_));
  auto listed = h.call("calendar_list_accounts");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value[0], status("google", false, "me@example.com", false)) << h.stderr_text();
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(HarnessCalendar, ASecondConnectOrACancelEndsTheSignInThatWaits) {
  // A browser that opens nothing: the sign-in waits until it is cancelled.
  HarnessProcess h(home_.path(), env("/bin/true"));
  h.send(Json{{"id", 1000}, {"cmd", "calendar_connect"}, {"args", {{"provider", "google"}}}});
  ASSERT_TRUE(browser_opened(h, 1));
  auto apple = h.call("calendar_connect", {{"provider", "apple"}});
  EXPECT_EQ(apple.error, "Apple Calendar is only available on macOS");
  EXPECT_EQ(h.answer(1000).error, "connect cancelled");

  h.send(Json{{"id", 1001}, {"cmd", "calendar_connect"}, {"args", {{"provider", "google"}}}});
  ASSERT_TRUE(browser_opened(h, 2));
  auto cancel = h.call("calendar_connect_cancel");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, nullptr);
  EXPECT_EQ(h.answer(1001).error, "connect cancelled");
  // Nothing changed: no account, no credential, no status event.
  EXPECT_EQ(h.call("calendar_list_accounts").value[0], status("google", false, nullptr));
  const auto events = h.events();
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const HarnessEvent& e) { return e.name == "calendar:status"; }));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace quorvel::test
