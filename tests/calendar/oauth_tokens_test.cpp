// Access tokens from the refresh-token grant: when the cache is reused, rotation of the refresh
// token, what a failed refresh leaves behind, and one refresh at a time for callers that arrive
// together. Against the fake token endpoint, with the file credential store.

#include <gtest/gtest.h>

#include <thread>

#include "calendar/fake_oauth_server.h"
#include "calendar/keychain.h"
#include "calendar/oauth.h"
#include "support/temp_dir.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono_literals;
using test::form_map;

class AccessTokens : public ::testing::Test {
 protected:
  AccessTokens() {
    env_.set("QUORVEL_CREDENTIAL_FILE", (dir_.path() / "credentials.json").string());
    use_credential_store({});
    EXPECT_TRUE(keychain_store("calendar.google", "1//first"));
  }
  ~AccessTokens() override { use_credential_store({}); }

  Result<std::string> token() { return access_token(cache_, provider_); }
  std::size_t refreshes() const { return server_.token_requests().size(); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::FakeOAuthServer server_;
  OAuthProvider provider_ = server_.provider("calendar.google", /*with_secret=*/false);
  ManualClock clock_{SysTime{} + 1000h};
  AccessTokenCache cache_{clock_};
};

TEST_F(AccessTokens, ACachedTokenIsUsedUntilAMinuteBeforeItsExpiry) {
  struct Case {
    const char* name;
    const char* expires;  // the answer's expires_in member
    std::chrono::seconds later;
    bool refreshed;
  };
  const Case cases[] = {
      {"61 s before the expiry", R"(,"expires_in":3600)", 3600s - 61s, false},
      {"59 s before the expiry", R"(,"expires_in":3600)", 3600s - 59s, true},
      {"no expires_in: 3300 s", "", 3300s - 61s, false},
      {"no expires_in: 3300 s, late", "", 3300s - 59s, true},
      {"a lifetime of a minute is never reused", R"(,"expires_in":60)", 0s, true},
      // What a server says is held to a year, within the clock's range.
      {"the longest whole number", R"(,"expires_in":9223372036854775807)", 24h * 365, false},
      {"the longest whole number, a year on", R"(,"expires_in":9223372036854775807)", 24h * 367, true},
      {"seconds with a fraction", R"(,"expires_in":99999999999.5)", 24h * 365, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessTokenCache cache(clock_);
    server_.answer_tokens(std::string(R"({"access_token":"one","token_type":"Bearer")") + c.expires + "}");
    const std::size_t before = refreshes();
    ASSERT_EQ(access_token(cache, provider_).value(), "one");
    server_.answer_tokens(R"({"access_token":"two","token_type":"Bearer"})");
    clock_.advance(c.later);
    EXPECT_EQ(access_token(cache, provider_).value(), c.refreshed ? "two" : "one");
    EXPECT_EQ(refreshes() - before, c.refreshed ? 2u : 1u);
  }
}

TEST_F(AccessTokens, TheGrantSendsTheStoredTokenAndARotatedOneReplacesIt) {
  server_.answer_tokens(R"({"access_token":"a1","token_type":"Bearer","expires_in":30,"refresh_token":"1//second"})");
  ASSERT_EQ(token().value(), "a1");
  EXPECT_EQ(keychain_read("calendar.google").value(), "1//second");
  ASSERT_EQ(token().value(), "a1");  // 30 s: refreshed again, with the rotated token
  const auto requests = server_.token_requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = form_map(requests[0].body);
  EXPECT_EQ(first.size(), 3u) << "no scope";
  EXPECT_EQ(first["grant_type"], "refresh_token");
  EXPECT_EQ(first["refresh_token"], "1//first");
  EXPECT_EQ(first["client_id"], "1234-client.apps.example");
  EXPECT_EQ(form_map(requests[1].body)["refresh_token"], "1//second");
}

// A store whose writes fail, over the file store.
class ReadOnlyStore final : public platform::CredentialStore {
 public:
  explicit ReadOnlyStore(std::shared_ptr<platform::CredentialStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> read(std::string_view s, std::string_view a) override { return inner_->read(s, a); }
  Result<void> write(std::string_view, std::string_view, std::string_view) override { return fail("the keyring is locked"); }
  Result<void> remove(std::string_view s, std::string_view a) override { return inner_->remove(s, a); }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
};

TEST_F(AccessTokens, AFailedRefreshLeavesTheCacheAndTheStoredToken) {
  server_.answer_tokens(R"({"access_token":"a1","token_type":"Bearer","expires_in":100})");
  ASSERT_EQ(token().value(), "a1");
  clock_.advance(50s);  // within the last minute: the next call refreshes

  server_.answer_tokens(R"({"error":"invalid_grant"})", 400);
  auto failed = token();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refresh access token");
  EXPECT_EQ(failed.error().what().find("1//first"), std::string::npos);

  auto file = platform::file_credential_store(dir_.path() / "credentials.json");
  use_credential_store([file]() -> Result<std::shared_ptr<platform::CredentialStore>> {
    return std::make_shared<ReadOnlyStore>(file);
  });
  server_.answer_tokens(R"({"access_token":"a2","token_type":"Bearer","refresh_token":"1//second"})");
  failed = token();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store rotated refresh token");
  use_credential_store({});
  EXPECT_EQ(keychain_read("calendar.google").value(), "1//first");

  server_.answer_tokens(R"({"access_token":"a3","token_type":"Bearer"})");
  EXPECT_EQ(token().value(), "a3");
}

TEST_F(AccessTokens, WithoutAStoredTokenOrAClientIdNothingIsSent) {
  ASSERT_TRUE(keychain_delete("calendar.google"));
  EXPECT_EQ(token().error().message(), "not connected: no refresh token stored");
  ASSERT_TRUE(keychain_store("calendar.google", "1//first"));
  provider_.client_id.clear();
  EXPECT_EQ(token().error().message(), kNoClientId);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccessTokens, CallersArrivingTogetherShareOneRefresh) {
  server_.answer_tokens(R"({"access_token":"shared","token_type":"Bearer"})", 200, 300ms);
  std::vector<std::thread> callers;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = token().value_or("failed"); });
  }
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "shared");
  EXPECT_EQ(refreshes(), 1u);
}

}  // namespace
}  // namespace quorvel::calendar
