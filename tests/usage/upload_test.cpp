// The upload against a fake usage endpoint on 127.0.0.1: the request as sent, how answers map to
// outcomes, redirects not followed, and the time limit.

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "usage/outbox.h"

namespace quorvel::usage {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(UsageUpload, PostsTheBatchWithTheInstallationsToken) {
  test::FakeHttpServer server;
  server.route("POST", "/api/usage", [](const test::FakeRequest&) { return test::FakeResponse{204}; });
  auto uploader = http_uploader({server.url("/api"), "part-one.part-two"});
  ASSERT_TRUE(uploader->send({Json{{"name", "git_initialized"}, {"id", "a"}, {"app_version", "0.9.0"}, {"ago_s", 3}},
                              Json{{"name", "mcp_client_connected"}, {"client", "Zoë"}}},
                             5s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer part-one.part-two");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"events":[{"name":"git_initialized","id":"a","app_version":"0.9.0","ago_s":3},)"
            R"({"name":"mcp_client_connected","client":"Zo\u00eb"}]})");
}

TEST(UsageUpload, AnswersBecomeOutcomes) {
  test::FakeHttpServer server;
  int status = 200;
  server.route("POST", "/api/usage", [&](const test::FakeRequest&) { return test::FakeResponse{status}; });
  server.route("POST", "/moved/api/usage", [&](const test::FakeRequest&) {
    return test::FakeResponse{307, {{"Location", server.url("/api/usage")}}};
  });
  server.route("POST", "/slow/api/usage", [](const test::FakeRequest&) {
    test::FakeResponse r{200};
    r.delay = 3s;
    return r;
  });
  const std::pair<int, const char*> cases[] = {
      {200, nullptr}, {299, nullptr}, {404, "usage request answered 404 Not Found"},
      {503, "usage request answered 503 Service Unavailable"}, {599, "usage request answered 599 <unknown status code>"}};
  auto uploader = http_uploader({server.url("/api"), "a.b"});
  for (auto [code, error] : cases) {
    status = code;
    auto sent = uploader->send({Json::object()}, 5s);
    EXPECT_EQ(sent.has_value(), error == nullptr) << code;
    if (error != nullptr && !sent) {
      EXPECT_EQ(sent.error().what(), error);
    }
  }
  status = 200;
  auto moved = http_uploader({server.url("/moved/api"), "a.b"})->send({Json::object()}, 5s);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().what(), "usage request answered 307 Temporary Redirect");
  const std::size_t before = server.requests().size();
  test::LogCapture log;
  auto slow = http_uploader({server.url("/slow/api"), "secret-one.secret-two"})->send({Json::object()}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().what().starts_with("usage request failed: ")) << slow.error().what();
  EXPECT_EQ(slow.error().what().find("secret"), std::string::npos);
  EXPECT_EQ(slow.error().what().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  EXPECT_EQ(server.requests().size(), before + 1);  // the redirect's target was never asked
}

// The service's word is its status: a 2xx with a long body (or one that never ends) is a
// delivery, or the same events would go again and again.
TEST(UsageUpload, AnySuccessCountsWhateverItsBody) {
  test::FakeHttpServer server;
  server.route("POST", "/long/api/usage",
               [](const test::FakeRequest&) { return test::FakeResponse{200, {}, std::string(1 << 20, 'x')}; });
  server.route("POST", "/endless/api/usage", [](const test::FakeRequest&) {
    test::FakeResponse r{202};
    r.stream = []() -> std::optional<std::string> { return std::string(1 << 16, 'y'); };
    return r;
  });
  for (const char* base : {"/long/api", "/endless/api"}) {
    auto sent = http_uploader({server.url(base), "a.b"})->send({Json::object()}, 5s);
    EXPECT_TRUE(sent) << base << ": " << (sent ? "" : sent.error().what());
  }
}

TEST(UsageUpload, OnlyHttpsOrLoopbackAddressesAreUsed) {
  const std::pair<const char*, bool> cases[] = {
      {"https://usage.example/api", true}, {"http://127.0.0.1:8080/api", true}, {"http://localhost/api", true},
      {"http://[::1]:9/api", true},         {"http://usage.example/api", false}, {"http://127.0.0.1.evil/api", false},
      {"http://localhost.evil/api", false}, {"ftp://x/api", false},              {"https://", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(acceptable_service_url(url), ok) << url;
  test::ScopedEnv env;
  env.set("QUORVEL_USAGE_BASE_URL", std::nullopt);
  EXPECT_FALSE(usage_service_from_env());
  env.set("QUORVEL_USAGE_BASE_URL", "http://usage.example/api");
  EXPECT_FALSE(usage_service_from_env());
  // The token would go in clear text to the host after the user information.
  env.set("QUORVEL_USAGE_BASE_URL", "http://localhost:x@127.0.0.2:1/api");
  EXPECT_FALSE(usage_service_from_env());
  env.set("QUORVEL_USAGE_BASE_URL", "http://127.0.0.1:1/api").set("QUORVEL_USAGE_TOKEN", "x.y");
  ASSERT_TRUE(usage_service_from_env());
  EXPECT_EQ(usage_service_from_env()->token, "x.y");
}

}  // namespace
}  // namespace quorvel::usage
