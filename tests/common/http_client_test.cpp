#include "common/http_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

TEST(HttpClient, SharedClientIdentifiesItselfAndIsOne) {
  FakeHttpServer server;
  server.route("GET", "/ua", [](const FakeRequest& r) {
    return FakeResponse{200, {{"X-Echo", r.header("user-agent").value_or("")}}, "ok"};
  });
  const HttpClient* seen[2] = {};
  std::thread a([&] { seen[0] = &shared_http_client(); });
  std::thread b([&] { seen[1] = &shared_http_client(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  auto r = shared_http_client().send({.url = server.url("/ua")});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("x-echo"), "quorvel/0.9.0");
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpClient, StatusesAreResponsesAndBodiesTravel) {
  FakeHttpServer server;
  server.route("POST", "/echo", [](const FakeRequest& r) {
    return FakeResponse{503, {{"Content-Type", "text/plain"}}, "got " + r.body};
  });
  HttpClient client;
  auto r = client.send({.method = "POST", .url = server.url("/echo"), .body = std::string(100000, 'x')});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->body.size(), 100004u);
  EXPECT_EQ(server.requests().back().body.size(), 100000u);
}

TEST(HttpClient, FollowsRedirectsAndAsksForRanges) {
  FakeHttpServer server;
  server.route("GET", "/old", [&](const FakeRequest&) {
    return FakeResponse{302, {{"Location", server.url("/new")}}, ""};
  });
  server.route("GET", "/new", [](const FakeRequest& r) {
    return FakeResponse{206, {}, "range=" + r.header("range").value_or("none")};
  });
  HttpClient client;
  auto r = client.send({.url = server.url("/old"), .range_from = 100});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "range=bytes=100-");
  EXPECT_EQ(r->effective_url, server.url("/new"));
}

TEST(HttpClient, TimeLimitsStallsAndCancellation) {
  FakeHttpServer server;
  server.route("GET", "/slow", [](const FakeRequest&) {
    FakeResponse r{200, {}, "late"};
    r.delay = 3s;
    return r;
  });
  server.route("GET", "/stall", [](const FakeRequest&) {
    FakeResponse r{200, {}, std::string(1000, 'a')};
    r.stall_after = 10;
    return r;
  });
  HttpClient client(HttpClient::Options{200ms, "t"});
  auto timed_out = client.send({.url = server.url("/slow")});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().what(), "the request timed out");

  auto stalled = client.send({.url = server.url("/stall"), .timeout = 10s, .stall_timeout = 1s});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().what(), "the transfer stalled");

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto cancelled = client.send({.url = server.url("/stall"), .timeout = 10s, .cancel = &cancel});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().what(), "cancelled");
}

TEST(HttpClient, StreamsAndErrorsNeverNameTheUrl) {
  FakeHttpServer server;
  server.route("GET", "/big", [](const FakeRequest&) { return FakeResponse{200, {}, std::string(300000, 'b')}; });
  HttpClient client;
  std::size_t streamed = 0;
  auto r = client.send({.url = server.url("/big"), .on_data = [&](std::string_view c) {
                          streamed += c.size();
                          return true;
                        }});
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, 300000u);
  EXPECT_TRUE(r->body.empty());

  auto stopped = client.send({.url = server.url("/big"), .on_data = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);

  // A feed address can be a secret: a failure must not repeat it.
  auto refused = client.send({.url = "http://127.0.0.1:1/secret-token-abc"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what().find("secret-token-abc"), std::string::npos) << refused.error().what();
}

TEST(HttpClient, ReportsTheFinalHeadOnceBeforeTheBody) {
  FakeHttpServer server;
  server.route("GET", "/moved", [&](const FakeRequest&) {
    return FakeResponse{302, {{"Location", server.url("/file")}, {"X-Which", "redirect"}}, "redirect body"};
  });
  server.route("GET", "/file", [](const FakeRequest&) { return FakeResponse{200, {{"X-Which", "file"}}, "contents"}; });
  server.route("GET", "/missing", [](const FakeRequest&) { return FakeResponse{404, {}, "error page"}; });
  server.route("GET", "/empty", [](const FakeRequest&) { return FakeResponse{204, {}, ""}; });
  HttpClient client;
  struct Case {
    std::string path;
    bool accept;
    std::string heads, body;
    bool ok;
  } cases[] = {
      {"/moved", true, "200 file;", "contents", true},
      {"/missing", false, "404 ;", "", false},
      {"/empty", true, "204 ;", "", true},
  };
  for (const auto& c : cases) {
    std::string heads, body;
    HttpRequest request{.url = server.url(c.path)};
    request.on_head = [&](long status, const HttpHeaders& headers) {
      std::string which;
      for (const auto& [k, v] : headers) {
        if (k == "x-which") which = v;
      }
      heads += std::to_string(status) + " " + which + ";";
      return c.accept;
    };
    request.on_data = [&](std::string_view chunk) {
      body += chunk;
      return true;
    };
    auto r = client.send(request);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(heads, c.heads) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(599), "");
}

// An endless chunked body: pieces of `size` bytes until the client goes away.
FakeResponse endless(std::size_t size, std::chrono::milliseconds gap = 0ms) {
  FakeResponse r{200, {}, ""};
  r.stream = [size]() -> std::optional<std::string> { return std::string(size, 'z'); };
  r.gap = gap;
  return r;
}

TEST(HttpClient, BodiesStayWithinWhatWasAskedFor) {
  FakeHttpServer server;
  server.route("GET", "/announced", [](const FakeRequest&) { return FakeResponse{200, {}, std::string(5000, 'a')}; });
  server.route("GET", "/endless", [](const FakeRequest&) { return endless(4096); });
  server.route("GET", "/gzip", [](const FakeRequest& r) {
    return FakeResponse{200, {{"Content-Encoding", "gzip"}, {"X-Asked", r.header("accept-encoding").value_or("")}},
                        std::string("\x1f\x8b\x08\x00 compressed", 16)};
  });
  server.route("GET", "/plain", [](const FakeRequest& r) {
    return FakeResponse{200, {{"X-Asked", r.header("accept-encoding").value_or("")}}, "as stored"};
  });
  server.route("GET", "/drip", [](const FakeRequest&) {
    FakeResponse r{200, {}, ""};
    r.stream = []() -> std::optional<std::string> { return std::string("d"); };
    r.gap = 50ms;
    return r;
  });
  HttpClient client;
  struct Case {
    const char* what;
    HttpRequest request;
    std::string error;  // empty: a response
  } cases[] = {
      {"announced length over the limit", {.url = server.url("/announced"), .body_limit = 4999},
       "the answer is larger than 4999 bytes"},
      {"announced length at the limit", {.url = server.url("/announced"), .body_limit = 5000}, ""},
      {"chunked body over the limit", {.url = server.url("/endless"), .body_limit = 1 << 20},
       "the answer is larger than 1 MiB"},
      {"encoded answer while decoding is off", {.url = server.url("/gzip"), .decode_content = false},
       "the answer came encoded as gzip, which was not asked for"},
      {"a drip under the minimum rate",
       {.url = server.url("/drip"), .min_rate = HttpRequest::MinRate{100, 1s}},
       "the transfer is too slow (less than 100 bytes a second for 1 s)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool head_seen = false;
    std::size_t streamed = 0;
    c.request.on_head = [&](long, const HttpHeaders&) { return head_seen = true; };
    c.request.on_data = [&](std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    auto r = client.send(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(streamed, 5000u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.error);
    if (c.error.starts_with("the answer came encoded") || std::string(c.what).starts_with("announced")) {
      EXPECT_FALSE(head_seen);  // refused before the caller heard of it
      EXPECT_EQ(streamed, 0u);
    }
  }

  // With decoding off the client asks for the stored bytes; by default it offers encodings.
  auto plain = client.send({.url = server.url("/plain"), .decode_content = false});
  ASSERT_TRUE(plain) << plain.error().what();
  EXPECT_EQ(plain->header("x-asked"), "identity");
  EXPECT_EQ(plain->body, "as stored");
  auto offered = client.send({.url = server.url("/plain")});
  ASSERT_TRUE(offered);
  EXPECT_NE(offered->header("x-asked"), "identity");
  EXPECT_FALSE(offered->header("x-asked")->empty());
}

// Every address credentials go to passes this one check, judged on the host as libcurl reads it.
TEST(HttpClient, CredentialsGoOnlyToHttpsOrThisMachine) {
  struct Case {
    const char* url;
    const char* error;  // empty: allowed
  };
  const Case cases[] = {
      {"https://usage.example/api", ""},
      {"HTTPS://usage.example/api", ""},
      {"http://127.0.0.1:8080/api", ""},
      {"http://127.9.9.9/api", ""},
      {"http://localhost/api", ""},
      {"http://LOCALHOST:9/api", ""},
      {"http://[::1]:9/api", ""},
      // User information in front of another host: the text starts like this machine, the host is not.
      {"http://localhost:x@127.0.0.2:9/api", "the address carries a user name or password"},
      {"http://localhost:x@usage.example/api", "the address carries a user name or password"},
      {"http://127.0.0.1@usage.example/api", "the address carries a user name or password"},
      {"http://[::1]:9@usage.example/api", "the address carries a user name or password"},
      {"https://user:secret@usage.example/api", "the address carries a user name or password"},
      {"http://usage.example/api", "the address does not use https"},
      {"http://127.0.0.1.usage.example/api", "the address does not use https"},
      {"http://localhost.usage.example/api", "the address does not use https"},
      {"http://usage.example/http://127.0.0.1/", "the address does not use https"},
      {"http://usage.example?http://localhost/", "the address does not use https"},
      {"http://usage.example#@localhost/", "the address does not use https"},
      {"http://[::ffff:7f00:1]/api", "the address does not use https"},
      {"ftp://127.0.0.1/api", "the address does not use https"},
      {"file:///etc/passwd", "the address has no host"},
      {"https://", "the address is not a valid URL"},
      {"localhost/api", "the address is not a valid URL"},
      {"http://local host/api", "the address is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto checked = check_service_url(c.url);
    EXPECT_EQ(checked ? "" : checked.error().what(), c.error) << c.url;
    EXPECT_EQ(acceptable_service_url(c.url), *c.error == '\0') << c.url;
  }
}

TEST(HttpClient, UrlEncoding) {
  EXPECT_EQ(url_encode("a b/c?d=é~"), "a%20b%2Fc%3Fd%3D%C3%A9~");
}

}  // namespace
}  // namespace quorvel
