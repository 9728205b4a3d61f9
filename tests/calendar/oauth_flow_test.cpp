// The OAuth connect flow end to end: the real browser opener starts the test's browser
// (QUORVEL_BROWSER), which follows the authorisation URL to the fake server and is redirected to
// the flow's loopback listener; the code is exchanged at the fake token endpoint and the refresh
// token lands in the file credential store. The listener's own limits are driven by raw sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "calendar/fake_oauth_server.h"
#include "calendar/keychain.h"
#include "calendar/oauth_flow.h"
#include "common/digest.h"
#include "common/files.h"
#include "platform/browser.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono_literals;
using test::FakeOAuthServer;
using test::form_map;
namespace fs = std::filesystem;

class OAuthFlow : public ::testing::Test {
 protected:
  OAuthFlow() {
    env_.set("QUORVEL_CREDENTIAL_FILE", (dir_.path() / "secrets/credentials.json").string());
    env_.set("QUORVEL_BROWSER", (test::build_dir() / "quorvel-test-browser").string());
    env_.set("QUORVEL_TEST_BROWSER_PAGE", page_file().string());
    env_.set("QUORVEL_TEST_BROWSER_ICON", std::nullopt);
    use_credential_store({});
  }

  fs::path page_file() const { return dir_.path() / "page.html"; }
  // The page the browser ended on; it writes it after the flow has answered it.
  std::string browser_page() const {
    for (int i = 0; i < 200; ++i) {
      if (auto text = read_file(page_file()); text && text->find("--- end of page ---") != std::string::npos) return *text;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  Result<std::string> connect(bool with_secret, RedirectTimes times = {}) {
    times.deadline = 20s;
    return oauth_connect(server_.provider("calendar.google", with_secret), platform::open_in_browser, cancel_, times);
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  FakeOAuthServer server_;
  std::atomic<bool> cancel_{false};
};

TEST_F(OAuthFlow, TheCodeIsExchangedWithItsVerifierAndTheRefreshTokenStored) {
  server_.answer_tokens(R"({"access_token":"ya29.access","token_type":"Bearer","expires_in":3599,"refresh_token":"1//refresh"})");
  env_.set("QUORVEL_TEST_BROWSER_ICON", "1");  // the browser asks for the page icon first
  auto token = connect(/*with_secret=*/true);
  ASSERT_TRUE(token) << token.error().what();
  EXPECT_EQ(*token, "ya29.access");
  EXPECT_EQ(keychain_read("calendar.google").value(), "1//refresh");

  ASSERT_EQ(server_.authorize_requests().size(), 1u);
  auto query = form_map(server_.authorize_requests()[0].query);
  const std::string redirect_uri = query["redirect_uri"];
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:")) << redirect_uri;
  EXPECT_EQ(redirect_uri.find('/', 7), std::string::npos) << "no path, no trailing slash";
  EXPECT_EQ(query["response_type"], "code");
  EXPECT_EQ(query["client_id"], "1234-client.apps.example");
  EXPECT_EQ(query["scope"], "https://www.googleapis.com/auth/calendar.readonly offline_access");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["access_type"], "offline");
  EXPECT_EQ(query["prompt"], "consent");
  EXPECT_EQ(query["state"].size(), 22u);
  EXPECT_EQ(query["code_challenge"].size(), 43u);

  ASSERT_EQ(server_.token_requests().size(), 1u);
  const auto requests = server_.token_requests();
  const auto& exchange = requests[0];
  auto form = form_map(exchange.body);
  EXPECT_EQ(form.size(), 4u) << exchange.body;
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "4/0Ab-code/with+signs") << "the redirect's escapes are decoded";
  EXPECT_EQ(form["redirect_uri"], redirect_uri);
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  EXPECT_EQ(base64url_encode(sha256_bytes(form["code_verifier"])), query["code_challenge"]);
  EXPECT_EQ(exchange.header("content-type"), "application/x-www-form-urlencoded");
  // RFC 6749 section 2.3.1: id and secret form-encoded, then joined and base64-encoded.
  EXPECT_EQ(exchange.header("authorization"),
            "Basic " + base64_encode("1234-client.apps.example:GOCSPX-secret%3Awith%26signs"));

  const std::string page = browser_page();
  EXPECT_NE(page.find("<title>quorvel \u2014 Connected</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("location.href = \"quorvel://oauth/done\""), std::string::npos);
}

TEST_F(OAuthFlow, AClientWithoutSecretSendsItsIdInTheForm) {
  server_.answer_tokens(R"({"access_token":"a","token_type":"bearer","refresh_token":"r"})");
  ASSERT_TRUE(connect(/*with_secret=*/false));
  const auto requests = server_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& exchange = requests[0];
  EXPECT_FALSE(exchange.header("authorization"));
  EXPECT_EQ(form_map(exchange.body)["client_id"], "1234-client.apps.example");
}

TEST_F(OAuthFlow, FailuresStoreNothing) {
  struct Case {
    const char* name;
    FakeOAuthServer::Consent consent;
    std::string token_answer;
    int token_status;
    std::string message;
    std::size_t token_requests;
    const char* page_title;
  };
  const Case cases[] = {
      {"denied consent", FakeOAuthServer::Consent::Deny, "", 200, "authorization failed: access_denied", 0, "Not connected"},
      {"state mismatch", FakeOAuthServer::Consent::WrongState, "", 200, "OAuth state mismatch; aborting", 0, "Connected"},
      {"no refresh token", FakeOAuthServer::Consent::Grant, R"({"access_token":"a","token_type":"Bearer"})", 200,
       "provider returned no refresh token", 1, "Connected"},
      {"no token type", FakeOAuthServer::Consent::Grant, R"({"access_token":"a","refresh_token":"r"})", 200,
       "exchange authorization code", 1, "Connected"},
      {"an error answer", FakeOAuthServer::Consent::Grant, R"({"error":"invalid_grant","error_description":"bad code"})",
       400, "exchange authorization code", 1, "Connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    env_.set("QUORVEL_CREDENTIAL_FILE", (dir.path() / "credentials.json").string());
    fs::remove(page_file());
    FakeOAuthServer server;
    server.consent = c.consent;
    server.answer_tokens(c.token_answer, c.token_status);
    RedirectTimes times;
    times.deadline = 20s;
    auto token = oauth_connect(server.provider("calendar.google", true), platform::open_in_browser, cancel_, times);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.message) << token.error().what();
    EXPECT_EQ(server.token_requests().size(), c.token_requests);
    EXPECT_FALSE(fs::exists(dir.path() / "credentials.json"));
    EXPECT_NE(browser_page().find(std::string("quorvel \u2014 ") + c.page_title + "</title>"), std::string::npos);
  }
}

TEST_F(OAuthFlow, AnErrorTextNeverCarriesAToken) {
  // A server that echoes what it was sent into its error answer.
  server_.answer_tokens(R"({"error":"invalid_grant 4/0Ab-code/with+signs","error_description":"4/0Ab-code/with+signs"})", 400);
  auto token = connect(true);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().what().find("4/0Ab-code"), std::string::npos) << token.error().what();
}

TEST_F(OAuthFlow, NoClientIdFailsBeforeTheBrowserOpens) {
  auto provider = server_.provider("calendar.google", true);
  provider.client_id.clear();
  bool opened = false;
  auto token = oauth_connect(provider, [&](const std::string&) -> Result<void> { opened = true; return {}; }, cancel_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), kNoClientId);
  EXPECT_FALSE(opened);
}

TEST_F(OAuthFlow, PlainHttpEndpointsOnlyToThisMachine) {
  auto provider = server_.provider("calendar.google", true);
  provider.token_endpoint = "http://oauth.example.com/token";
  auto token = oauth_connect(provider, platform::open_in_browser, cancel_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(server_.authorize_requests().empty());
}

TEST_F(OAuthFlow, ABrowserThatCannotStartIsReported) {
  env_.set("QUORVEL_BROWSER", "/nonexistent/browser");
  auto token = connect(true);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "open browser: cannot start /nonexistent/browser");
}

TEST_F(OAuthFlow, TheBrowserStartsWithNoSignalBlocked) {
  // The program's threads block the termination signals; a browser started from one must not.
  const fs::path script = dir_.path() / "browser.py";
  const fs::path seen = dir_.path() / "sigblk";
  {
    std::ofstream out(script);
    // Python, not sh: dash clears its blocked signals when it starts.
    out << "#!/usr/bin/python3\nimport os\nline = [l for l in open('/proc/self/status') if l.startswith('SigBlk')][0]\n"
        << "open('" << seen.string() << ".tmp', 'w').write(line)\nos.rename('" << seen.string() << ".tmp', '"
        << seen.string() << "')\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  env_.set("QUORVEL_BROWSER", script.string());
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto opened = platform::open_in_browser("https://example.com/");
    EXPECT_TRUE(opened) << opened.error().what();
  }).join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "SigBlk:\t0000000000000000");
}

// --- the listener ------------------------------------------------------------------------------

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  return fd;
}

// Sends `bytes` on a new connection and answers what came back (empty when closed unanswered).
std::string send_request(std::uint16_t port, const std::string& bytes) {
  UniqueFd fd(connect_to(port));
  (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

struct Waiting {
  LoopbackListener listener;
  std::atomic<bool> cancel{false};
  std::future<Result<RedirectResult>> result;
  explicit Waiting(RedirectTimes times) : listener(LoopbackListener::bind().value()) {
    result = std::async(std::launch::async, [this, times] { return wait_for_redirect(listener, cancel, times); });
  }
};

TEST(OAuthListener, RequestsWithoutTheRedirectAreAnsweredAndTheWaitGoesOn) {
  RedirectTimes times;
  times.deadline = 20s;
  times.read_timeout = 300ms;
  Waiting w(times);
  const auto port = w.listener.port();

  // A client that says nothing is given up after the read limit and gets no answer.
  EXPECT_EQ(send_request(port, ""), "");
  // A request line longer than 8 KiB is not read to its end.
  EXPECT_EQ(send_request(port, "GET /?code=" + std::string(9000, 'a') + "&state=s HTTP/1.1\r\n\r\n"), "");
  // Bytes that are not UTF-8.
  EXPECT_EQ(send_request(port, "GET /?code=\xff&state=s HTTP/1.1\r\n\r\n"), "");
  // A code without a state: the success page, and the flow keeps waiting.
  auto page = send_request(port, "GET /?code=abc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ")) << page;
  EXPECT_NE(page.find("Connection: close\r\n\r\n<!doctype html>"), std::string::npos);
  EXPECT_NE(page.find("Calendar connected. Taking you back to Quorvel\u2026"), std::string::npos);
  // A page icon.
  EXPECT_NE(send_request(port, "GET /favicon.ico HTTP/1.1\r\n\r\n").find("Connected"), std::string::npos);
  ASSERT_EQ(w.result.wait_for(0s), std::future_status::timeout);

  // An error beside a code is ignored; "+" and escapes are decoded.
  send_request(port, "GET /?error=x&code=a%2Fb+c&state=s%3D HTTP/1.1\r\n\r\n");
  auto result = w.result.get();
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->code, "a/b c");
  EXPECT_EQ(result->state, "s=");
}

// A browser sends its request line and a few kilobytes of headers at once, and reads the answer
// when it comes. Closing the connection with those headers unread makes the system reset it, and
// the browser may then show a reset instead of "Connected".
TEST(OAuthListener, ABrowsersWholeRequestIsReadBeforeTheAnswer) {
  RedirectTimes times;
  times.deadline = 20s;
  Waiting w(times);
  std::string request = "GET /?code=abc&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 40; ++i) request += "X-Header-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  request += "\r\n";
  UniqueFd fd(connect_to(w.listener.port()));
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The answer and the close come while the browser is still busy.
  ASSERT_TRUE(w.result.get());
  std::this_thread::sleep_for(100ms);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "the connection was reset: " << std::strerror(errno);
  EXPECT_NE(answer.find("</html>"), std::string::npos) << answer.size() << " bytes came";
}

TEST(OAuthListener, CancelAndDeadline) {
  {
    SCOPED_TRACE("cancelled while a silent client holds the connection");
    RedirectTimes times;
    times.deadline = 20s;
    Waiting w(times);
    UniqueFd silent(connect_to(w.listener.port()));
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    w.cancel = true;
    auto result = w.result.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "connect cancelled");
  }
  {
    SCOPED_TRACE("no redirect before the deadline");
    RedirectTimes times;
    times.deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    Waiting w(times);
    auto result = w.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "timed out waiting for the OAuth redirect");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
  {
    SCOPED_TRACE("denied");
    RedirectTimes times;
    times.deadline = 20s;
    Waiting w(times);
    auto page = send_request(w.listener.port(), "GET /?error=access_denied&error_description=%3Cb%3E HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("Not connected"), std::string::npos);
    auto result = w.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "authorization failed: access_denied");
  }
}

// accept() failing for a reason that lasts (here: no descriptor left) must neither spin nor
// outlive the deadline. Runs in a child process, whose descriptor limit it lowers.
TEST(OAuthListenerDeathTest, ALastingAcceptFailureDoesNotSpin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto listener = LoopbackListener::bind().value();
        int client = connect_to(listener.port());
        (void)client;
        // Every descriptor up to the limit is taken, so accept() fails with EMFILE each time.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(::dup(0) + 1);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(0) >= 0) {
        }
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        std::atomic<bool> cancel{false};
        RedirectTimes times;
        times.deadline = 1s;
        auto result = wait_for_redirect(listener, cancel, times);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const double cpu = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                                               before.ru_stime.tv_sec) +
                           (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                            before.ru_stime.tv_usec) / 1e6;
        const bool ok = !result && result.error().message() == "timed out waiting for the OAuth redirect" && cpu < 0.3;
        std::fprintf(stderr, "cpu %.3f s\n", cpu);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::calendar
