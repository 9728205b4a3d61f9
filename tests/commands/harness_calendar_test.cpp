// The calendar account commands through build/quorvel-harness as the page calls them: connecting
// Google through the OAuth flow (the test's browser, the fake authorisation server), listing,
// restoring after a restart and disconnecting; a second connect and the cancel command ending a
// sign-in that waits for the browser.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "calendar/fake_oauth_server.h"
#include "commands/harness_client.h"
#include "common/files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Json status(const char* provider, bool connected, Json label, bool enabled = true) {
  return Json{{"provider", provider}, {"connected", connected}, {"label", std::move(label)}, {"enabled", enabled}};
}

class HarnessCalendar : public ::testing::Test {
 protected:
  HarnessProcess::Env env(const std::string& browser) const {
    return {{"QUORVEL_GOOGLE_AUTH_URL", server_.http().url("/authorize")},
            {"QUORVEL_GOOGLE_TOKEN_URL", server_.http().url("/token")},
            {"QUORVEL_GOOGLE_CLIENT_ID", "1234-client.apps.example"},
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

  TempDir home_;
  FakeOAuthServer server_;
  const std::string browser_ = (build_dir() / "quorvel-test-browser").string();
};

TEST_F(HarnessCalendar, GoogleIsConnectedRestoredAndDisconnected) {
  server_.answer_tokens(R"({"access_token":"ya29.a","token_type":"Bearer","expires_in":3599,"refresh_token":"1//harness"})");
  {
    HarnessProcess h(home_.path(), env(browser_));
    auto connected = h.call("calendar_connect", {{"provider", "google"}});
    ASSERT_TRUE(connected.ok) << connected.error << h.stderr_text();
    const Json list{status("google", true, "Google Calendar"), status("microsoft", false, nullptr),
                    status("ics", false, nullptr)};
    EXPECT_EQ(connected.value, list);
    auto event = h.wait_event("calendar:status");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, list);
    EXPECT_EQ(stored()["quorvel"]["calendar.google"], "1//harness");
    EXPECT_EQ(accounts_on_disk(), Json::parse(R"([{"provider":"google","label":"Google Calendar","enabled":true}])"));
    // Nothing secret went to the page or the log.
    const std::string seen = Json(h.other_lines()).dump() + h.stderr_text();
    EXPECT_EQ(seen.find("1//harness"), std::string::npos);
    EXPECT_EQ(seen.find("ya29.a"), std::string::npos);
    EXPECT_EQ(h.finish(), 0);
  }
  {
    // The account comes back from the credential store, without a request.
    const auto requests = server_.http().requests().size();
    HarnessProcess h(home_.path(), env(browser_));
    auto listed = h.call("calendar_list_accounts");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value[0], status("google", true, "Google Calendar"));
    EXPECT_EQ(server_.http().requests().size(), requests);

    auto disconnected = h.call("calendar_disconnect", {{"provider", "google"}});
    ASSERT_TRUE(disconnected.ok) << disconnected.error;
    EXPECT_EQ(disconnected.value[0], status("google", false, nullptr));
    EXPECT_EQ(h.wait_event("calendar:status")->payload, disconnected.value);
    EXPECT_FALSE(stored().contains("quorvel"));
    EXPECT_EQ(accounts_on_disk(), Json::array());
    EXPECT_EQ(h.finish(), 0);
  }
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
  EXPECT_TRUE(h.events().empty() || std::none_of(h.events().begin(), h.events().end(),
                                                 [](const HarnessEvent& e) { return e.name == "calendar:status"; }));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace quorvel::test
