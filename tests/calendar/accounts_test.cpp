// Calendar accounts over stand-in providers: connecting Google through the real OAuth flow (the
// test's browser, the fake authorisation server), connecting a feed, restoring connections from
// the credential store and listing the accounts.

#include <gtest/gtest.h>

#include "calendar/accounts.h"
#include "calendar/fake_oauth_server.h"
#include "calendar/keychain.h"
#include "common/files.h"
#include "platform/browser.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StandInProvider final : public ProviderClient {
 public:
  StandInProvider(ProviderKind kind, AccessTokenSource token, std::string url = {})
      : kind_(kind), token(std::move(token)), url(std::move(url)) {}
  ProviderKind kind() const override { return kind_; }
  Result<std::vector<CalendarEvent>> fetch_events(LocalDate) override { return std::vector<CalendarEvent>{}; }
  ProviderKind kind_;
  AccessTokenSource token;
  std::string url;
};

struct StandIns {
  std::optional<std::string> feed_name;
  Result<std::string> feed = std::string("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  Result<std::vector<CalendarEvent>> feed_events = std::vector<CalendarEvent>{};
  std::vector<std::shared_ptr<StandInProvider>> made;

  ProviderMakers makers() {
    ProviderMakers m;
    m.online = [this](ProviderKind kind, AccessTokenSource token) {
      made.push_back(std::make_shared<StandInProvider>(kind, std::move(token)));
      return made.back();
    };
    // The label is read with the new provider's token, as the real providers do.
    m.online_label = [](ProviderClient& p) -> Result<std::string> {
      TRY(auto token, static_cast<StandInProvider&>(p).token());
      if (token == "label-fails") return fail("the service answered HTTP 500");
      return "primary@example.com";
    };
    m.ics = [this](std::string url) {
      made.push_back(std::make_shared<StandInProvider>(ProviderKind::Ics, nullptr, std::move(url)));
      return made.back();
    };
    m.fetch_ics = [this](ProviderClient&) { return feed; };
    m.ics_events = [this](std::string_view, LocalDate) { return feed_events; };
    m.ics_name = [this](std::string_view) { return feed_name; };
    return m;
  }
};

class Accounts : public ::testing::Test {
 protected:
  Accounts() {
    env_.set("QUORVEL_CREDENTIAL_FILE", credentials().string());
    use_credential_store({});
  }
  fs::path credentials() const { return dir_.path() / "credentials.json"; }
  bool stored(std::string_view account) { return keychain_read(account).value().has_value(); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  CalendarEngine engine_{dir_.path()};
  StandIns stand_ins_;
  const LocalDate today_ = std::chrono::year{2025} / 3 / 1;
};

TEST_F(Accounts, ConnectingGoogleRunsTheFlowAndLabelsTheAccount) {
  test::FakeOAuthServer server;
  env_.set("QUORVEL_GOOGLE_AUTH_URL", server.http().url("/authorize"))
      .set("QUORVEL_GOOGLE_TOKEN_URL", server.http().url("/token"))
      .set("QUORVEL_GOOGLE_CLIENT_ID", "1234-client.apps.example")
      .set("QUORVEL_BROWSER", (test::build_dir() / "quorvel-test-browser").string())
      .set("QUORVEL_TEST_BROWSER_PAGE", (dir_.path() / "page.html").string());
  std::atomic<bool> cancel{false};
  for (const char* access : {"ya29.first", "label-fails"}) {
    SCOPED_TRACE(access);
    server.answer_tokens(fmt::format(R"({{"access_token":"{}","token_type":"Bearer","refresh_token":"1//r"}})", access));
    auto label = connect_provider(engine_, ProviderKind::Google, platform::open_in_browser, cancel, stand_ins_.makers());
    ASSERT_TRUE(label) << label.error().what();
    // The flow's own access token is dropped: the provider's first request refreshes.
    EXPECT_EQ(*label, std::string(access) == "label-fails" ? "Google Calendar" : "primary@example.com");
    EXPECT_TRUE(engine_.has_provider(ProviderKind::Google));
    EXPECT_EQ(keychain_read("calendar.google").value(), "1//r");
    const auto forms = server.token_requests();
    EXPECT_EQ(test::form_map(forms.back().body)["grant_type"], "refresh_token");
  }
}

TEST_F(Accounts, AppleAndIcsAreNotConnectedThroughTheFlow) {
  std::atomic<bool> cancel{false};
  bool opened = false;
  const UrlOpener open = [&](const std::string&) -> Result<void> { opened = true; return {}; };
  EXPECT_EQ(connect_provider(engine_, ProviderKind::Apple, open, cancel, stand_ins_.makers()).error().message(),
            "Apple Calendar is only available on macOS");
  EXPECT_EQ(connect_provider(engine_, ProviderKind::Ics, open, cancel, stand_ins_.makers()).error().message(),
            "ICS connects via calendar_connect_ics");
  EXPECT_FALSE(opened);
}

TEST(IcsLink, OnlyHttpsAndWebcalAreTaken) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cal.example.com/feed.ics", "https://cal.example.com/feed.ics"},
      {"  webcal://cal.example.com/private-abc/basic.ics\n", "https://cal.example.com/private-abc/basic.ics"},
      {"webcal://", "https://"},
      {"http://cal.example.com/feed.ics", nullptr},
      {"HTTPS://cal.example.com/feed.ics", nullptr},
      {"Webcal://cal.example.com/feed.ics", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (auto [text, want] : cases) {
    auto got = check_ics_link(text);
    if (want) {
      EXPECT_EQ(got.value_or("refused"), want) << text;
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().message(), "the calendar link must start with https:// or webcal://");
    }
  }
  using namespace std::string_literals;
  for (const std::string& link : {"https://cal.example.com/a\0.ics"s, "webcal://cal.example.com/a\nHost: b"s,
                                  "https://cal.example.com/my feed.ics"s, "https://cal.example.com/a\x7f"s}) {
    auto got = check_ics_link(link);
    ASSERT_FALSE(got) << link;
    EXPECT_EQ(got.error().message(), "the calendar link cannot contain spaces or control characters");
  }
}

TEST_F(Accounts, AFeedIsLabelledByItsNameElseItsHost) {
  struct Case {
    const char* name;
    std::optional<std::string> feed_name;
    std::string address;
    std::string label;
  };
  const Case cases[] = {
      {"named", "Team calendar", "https://cal.example.com/a.ics", "Team calendar"},
      {"an empty name", "", "https://cal.example.com/a.ics", ""},
      {"no name", std::nullopt, "https://Cal.Example.COM/private-xyz/a.ics", "cal.example.com"},
      {"no host", std::nullopt, "https://", "ICS"},
      // A name of megabytes is cut (at a character's edge) before it reaches the settings.
      {"a huge name", std::string(8 << 20, 'x'), "https://cal.example.com/a.ics", std::string(kMaxLabelBytes, 'x')},
      {"a cut through a character", std::string(kMaxLabelBytes - 1, 'x') + "\u00e9", "https://cal.example.com/a.ics",
       std::string(kMaxLabelBytes - 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_ins_.feed_name = c.feed_name;
    auto label = connect_ics(engine_, c.address, today_, stand_ins_.makers());
    ASSERT_TRUE(label) << label.error().what();
    EXPECT_EQ(*label, c.label);
    EXPECT_EQ(keychain_read("calendar.ics").value(), c.address);
    EXPECT_EQ(stand_ins_.made.back()->url, c.address);
    EXPECT_TRUE(engine_.has_provider(ProviderKind::Ics));
  }
}

TEST_F(Accounts, AFeedThatFailsChangesNothing) {
  struct Case {
    const char* name;
    bool fetch_fails, parse_fails, store_fails;
    const char* message;
  };
  const Case cases[] = {
      {"download", true, false, false, "fetch ICS feed"},
      {"parse", false, true, false, "not an iCalendar document"},
      {"store", false, false, true, "store secret in keychain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_ins_.feed = c.fetch_fails ? Result<std::string>(fail("fetch ICS feed")) : std::string("BEGIN:VCALENDAR");
    stand_ins_.feed_events = c.parse_fails ? Result<std::vector<CalendarEvent>>(fail("not an iCalendar document"))
                                           : std::vector<CalendarEvent>{};
    if (c.store_fails) fs::create_directories(credentials());  // a folder where the file should be
    auto label = connect_ics(engine_, "https://cal.example.com/secret-token/a.ics", today_, stand_ins_.makers());
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().message(), c.message);
    EXPECT_EQ(label.error().what().find("secret-token"), std::string::npos);
    EXPECT_FALSE(engine_.has_provider(ProviderKind::Ics));
    if (!c.store_fails) {
      EXPECT_FALSE(stored("calendar.ics"));
    }
  }
}

TEST_F(Accounts, RestoringBuildsProvidersFromStoredCredentialsOnly) {
  env_.set("QUORVEL_GOOGLE_CLIENT_ID", "g-client").set("QUORVEL_MICROSOFT_CLIENT_ID", "m-client");
  ASSERT_TRUE(keychain_store("calendar.google", "1//g"));
  ASSERT_TRUE(keychain_store("calendar.ics", "https://cal.example.com/a.ics"));
  const std::vector<CalendarAccount> accounts{
      {"google", "me@example.com", false},  // a disabled account is restored all the same
      {"microsoft", "me@example.org", true},  // nothing stored
      {"ics", "Feed", true},
      {"ics", "Feed again", true},
      {"outlook", "?", true},
      {"apple", "?", true},
  };
  restore_connections(engine_, accounts, stand_ins_.makers());
  EXPECT_TRUE(engine_.has_provider(ProviderKind::Google));
  EXPECT_FALSE(engine_.has_provider(ProviderKind::Microsoft));
  EXPECT_TRUE(engine_.has_provider(ProviderKind::Ics));
  ASSERT_EQ(stand_ins_.made.size(), 3u);
  EXPECT_EQ(stand_ins_.made[1]->url, "https://cal.example.com/a.ics");

  const auto list = list_accounts(accounts, engine_);
  const std::vector<AccountStatus> want{
      {ProviderKind::Google, true, "me@example.com", false},
      {ProviderKind::Microsoft, false, "me@example.org", true},
      {ProviderKind::Ics, true, "Feed", true},
  };
  EXPECT_EQ(list, want);
  EXPECT_EQ(list_accounts({}, CalendarEngine(dir_.path())),
            (std::vector<AccountStatus>{{ProviderKind::Google, false, std::nullopt, true},
                                        {ProviderKind::Microsoft, false, std::nullopt, true},
                                        {ProviderKind::Ics, false, std::nullopt, true}}));
}

TEST_F(Accounts, ProvidersWithoutAnOAuthClientAreListedAsUnavailable) {
  env_.set("QUORVEL_GOOGLE_CLIENT_ID", std::nullopt).set("QUORVEL_MICROSOFT_CLIENT_ID", "m-client");
  if (!google_oauth().client_id.empty()) GTEST_SKIP() << "this build carries a Google client id";
  auto list = list_accounts({}, engine_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].unavailable, "no_client");
  EXPECT_EQ(list[1].unavailable, std::nullopt);
  EXPECT_EQ(list[2].unavailable, std::nullopt);
  EXPECT_EQ(to_json(list[0]),
            (json::Json{{"provider", "google"}, {"connected", false}, {"label", nullptr}, {"enabled", true},
                        {"truncated", false}, {"unavailable", "no_client"}}));
  EXPECT_FALSE(to_json(list[1]).contains("unavailable"));
}

TEST_F(Accounts, AStoreThatFailsAtStartUpIsAWarningPerAccount) {
  ASSERT_TRUE(write_file_atomic(credentials(), "not json"));
  test::LogCapture logs("warn");
  restore_connections(engine_, {{"google", "g", true}, {"microsoft", "m", true}, {"ics", "i", true}}, stand_ins_.makers());
  const std::string text = logs.text();
  for (const char* line : {"google token restore failed: read secret from keychain",
                           "microsoft token restore failed: read secret from keychain",
                           "ics url restore failed: read secret from keychain"}) {
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  EXPECT_TRUE(stand_ins_.made.empty());
}

}  // namespace
}  // namespace quorvel::calendar
