// The HTTP endpoint seen from the wire: the Host and Origin checks, the session lifecycle, event
// streams and the limits on what a client can make the server hold.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/log.h"
#include "mcp/mcp_http.h"
#include "mcp_test_support.h"
#include "support/log_capture.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"wire","version":"1"}}})";
constexpr const char* kAccept = "Accept: application/json, text/event-stream\r\n";
constexpr const char* kJson = "Content-Type: application/json\r\n";

struct Reply {
  int status = 0;
  std::string text;  // head and body as received
  std::string header(const std::string& name) const {
    std::smatch m;
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    return std::regex_search(text, m, re) ? m[1].str() : "";
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Connection() { ::close(fd_); }
  void send(const std::string& bytes) { EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // Reads until the peer closes, `until` appears, or the time is up.
  std::string read(const std::string& until = "", std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!until.empty() && received_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

std::string request_text(const std::string& method, const std::string& headers, const std::string& body = "") {
  return method + " /mcp HTTP/1.1\r\n" + headers + "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpEndpoint : public ::testing::Test {
 protected:
  void start(McpHttpOptions options = {}) {
    host_ = std::make_shared<test::RecordingHost>(test::copy_fixture_transcripts(tmp_.path() / "t"));
    server_ = McpHttpServer::start(host_, 0, options).value();
  }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  Reply exchange(const std::string& method, const std::string& headers, const std::string& body = "") {
    Connection c(server_->port());
    c.send(request_text(method, headers, body));
    Reply r;
    r.text = c.read();
    if (r.text.size() > 12) r.status = std::stoi(r.text.substr(9, 3));
    return r;
  }
  Reply post(const std::string& body, const std::string& session = "", const std::string& extra = "") {
    std::string headers = host_line() + kJson + kAccept + extra;
    if (!session.empty()) headers += "Mcp-Session-Id: " + session + "\r\n";
    return exchange("POST", headers, body);
  }
  std::string open_session() {
    Reply r = post(kInit);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.header("Mcp-Session-Id");
  }

  test::TempDir tmp_;
  std::shared_ptr<test::RecordingHost> host_;
  std::unique_ptr<McpHttpServer> server_;
};

TEST_F(HttpEndpoint, HostAndOriginChecksComeFirst) {
  start();
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string headers;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"", 400, "Bad Request: missing Host header"},
      {"Host: \r\n", 400, "Bad Request: Invalid Host header"},
      {"Host: local host\r\n", 400, "Bad Request: Invalid Host header"},
      {"Host: localhost:99999\r\n", 400, "Bad Request: Invalid Host header"},
      {"Host: [::1\r\n", 400, "Bad Request: Invalid Host header"},
      // Brackets hold an IPv6 address only.
      {"Host: [127.0.0.1]\r\n", 400, "Bad Request: Invalid Host header"},
      {"Host: [localhost]:" + port + "\r\n", 400, "Bad Request: Invalid Host header"},
      {"Host: localhost\r\nHost: localhost\r\n", 400, "Bad Request: Invalid Host header"},
      {"Host: evil.example.com:" + port + "\r\n", 403, "Forbidden: Host header is not allowed"},
      {"Host: 127.0.0.2\r\n", 403, "Forbidden: Host header is not allowed"},
      {"Host: localhost.evil.com\r\n", 403, "Forbidden: Host header is not allowed"},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example.com\r\n", 403, "Forbidden: Origin is not allowed"},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403, "Forbidden: Origin is not allowed"},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost.evil.com\r\n", 403, "Forbidden: Origin is not allowed"},
      {"Host: 127.0.0.1:" + port + "\r\n", 200, ""},
      {"Host: localhost:" + port + "\r\n", 200, ""},
      {"Host: LOCALHOST\r\n", 200, ""},
      {"Host: [::1]:" + port + "\r\n", 200, ""},
      {"Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n", 200, ""},
      {"Host: 127.0.0.1\r\nOrigin: https://[::1]\r\n", 200, ""},
      {"Host: 127.0.0.1\r\nOrigin: http://[127.0.0.1]\r\n", 403, "Forbidden: Origin is not allowed"},
  };
  for (const auto& c : cases) {
    Reply r = exchange("POST", c.headers + kJson + kAccept, kInit);
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status != 200) {
      EXPECT_TRUE(r.text.ends_with(std::string("\r\n\r\n") + c.body)) << r.text;
      EXPECT_EQ(r.header("Mcp-Session-Id"), "");
    }
  }
  EXPECT_EQ(server_->session_count(), 6u);
  EXPECT_EQ(exchange("GET", host_line(), "").status, 406);  // /mcp itself answers; another path:
  Connection c(server_->port());
  c.send("GET /other HTTP/1.1\r\n" + host_line() + "Connection: close\r\n\r\n");
  EXPECT_TRUE(c.read().starts_with("HTTP/1.1 404")) << "other paths are not served";
}

// Sends `request` from a forked child, as another user when `as` is given, over an IPv4 socket or
// an IPv6 one speaking to the IPv4-mapped loopback address; answers what came back. The child only
// makes system calls: it is a fork of a process with threads.
std::string exchange_from_child(std::uint16_t port, const std::string& request, int family,
                                std::optional<std::pair<uid_t, gid_t>> as) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0)) ::_exit(2);
    int fd = ::socket(family, SOCK_STREAM, 0);
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) ::_exit(3);
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child failed: {}", status);
  return answer;
}

TEST_F(HttpEndpoint, OnlyProcessesOfThisUserAreServed) {
  start();
  const std::string request = request_text("POST", host_line() + kJson + kAccept, kInit);
  // This user over either kind of socket (the IPv6 one is found in the other table).
  for (int family : {AF_INET, AF_INET6}) {
    std::string answer = exchange_from_child(server_->port(), request, family, std::nullopt);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << family << ": " << answer;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to become that user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  const std::size_t sessions = server_->session_count();
  test::LogCapture log("warn");
  for (int family : {AF_INET, AF_INET6}) {
    std::string answer = exchange_from_child(server_->port(), request, family, std::pair{nobody->pw_uid, nobody->pw_gid});
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << family << ": " << answer;
    EXPECT_TRUE(answer.ends_with("Forbidden: the connection comes from another user")) << answer;
  }
  EXPECT_NE(log.text().find(fmt::format("it belongs to user {}", nobody->pw_uid)), std::string::npos) << log.text();
  EXPECT_EQ(server_->session_count(), sessions);
  EXPECT_EQ(host_->usages().size(), sessions);
}

TEST_F(HttpEndpoint, ASlowSenderGivesItsConnectionBack) {
  McpHttpOptions options;
  options.request_timeout = 200ms;
  options.max_connections = 2;
  start(options);
  // Half a request, then nothing; and a connection that never sends.
  Connection half(server_->port());
  half.send("POST /mcp HTTP/1.1\r\n" + host_line() + "Content-Le");
  Connection silent(server_->port());
  const auto before = std::chrono::steady_clock::now();
  half.read("", 5000ms);
  silent.read("", 5000ms);
  EXPECT_TRUE(half.closed());
  EXPECT_TRUE(silent.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3000ms);
  // Both slots are free again, and a kept connection says how long it stays when idle.
  EXPECT_FALSE(open_session().empty());
  Connection kept(server_->port());
  kept.send("POST /mcp HTTP/1.1\r\n" + host_line() + kJson + kAccept + "Content-Length: " +
            std::to_string(std::strlen(kInit)) + "\r\n\r\n" + kInit);
  EXPECT_NE(kept.read("Keep-Alive: timeout=1\r\n").find("Keep-Alive: timeout=1\r\n"), std::string::npos);
}

// Connections that never finish their header cannot shut out whole requests: the one that has
// waited longest gives its slot up. A connection with a whole header keeps its slot.
TEST_F(HttpEndpoint, HalfSentConnectionsGiveTheirSlotsToWholeRequests) {
  McpHttpOptions options;
  options.max_waiting_connections = 4;
  options.request_timeout = 30s;  // the flood is not ended by the time limit here
  start(options);
  const std::string session = open_session();
  // One slot held by an open event stream, whose header came whole.
  Connection stream(server_->port());
  stream.send("GET /mcp HTTP/1.1\r\n" + host_line() + "Accept: text/event-stream\r\nMcp-Session-Id: " + session +
              "\r\n\r\n");
  ASSERT_NE(stream.read("retry: ").find("retry: "), std::string::npos);
  std::vector<std::unique_ptr<Connection>> half;
  for (int i = 0; i < 6; ++i) {
    half.push_back(std::make_unique<Connection>(server_->port()));
    half.back()->send("POST /mcp HTTP/1.1\r\n" + host_line() + "Content-Le");
  }
  for (int i = 0; i < 5; ++i) {
    Reply r = post(kInit);
    EXPECT_EQ(r.status, 200) << i << ": " << r.text;
  }
  // The oldest half-sent connections were closed for them; the stream goes on.
  half.front()->read("", 2000ms);
  EXPECT_TRUE(half.front()->closed());
  EXPECT_EQ(server_->open_streams(), 1u);
  stream.read("keep-alive", 100ms);
  EXPECT_FALSE(stream.closed());
}

// When every busy place serves a request, a whole request is refused; the requests in progress
// go on.
TEST_F(HttpEndpoint, SlotsOfWholeRequestsAreKept) {
  McpHttpOptions options;
  options.max_connections = 2;
  start(options);
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 2; ++i) {
    const std::string session = open_session();
    // The session's request gives its place back just after its answer was read.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->busy_connections() > streams.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server_->busy_connections(), streams.size());
    streams.push_back(std::make_unique<Connection>(server_->port()));
    streams.back()->send("GET /mcp HTTP/1.1\r\n" + host_line() + "Accept: text/event-stream\r\nMcp-Session-Id: " +
                         session + "\r\n\r\n");
    ASSERT_NE(streams.back()->read("retry: ").find("retry: "), std::string::npos);
  }
  Connection refused(server_->port());
  refused.send(request_text("POST", host_line() + kJson + kAccept, kInit));
  const std::string answer = refused.read("", 2000ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_TRUE(answer.ends_with("Service Unavailable: too many requests in progress")) << answer;
  EXPECT_EQ(server_->open_streams(), 2u);
}

TEST_F(HttpEndpoint, SessionLifecycle) {
  start();
  // No session yet: only initialize opens one.
  EXPECT_EQ(post(test::request(2, "ping")).status, 400);
  EXPECT_EQ(post(test::request(2, "ping"), "not-a-session").status, 404);

  Reply init = post(kInit);
  ASSERT_EQ(init.status, 200);
  std::string session = init.header("Mcp-Session-Id");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(init.header("Content-Type"), "text/event-stream");
  // A priming event announces the reconnect delay before the answer.
  std::regex priming("id: 1-0\nretry: 3000\ndata: \n\n");
  EXPECT_TRUE(std::regex_search(init.text, priming)) << init.text;
  EXPECT_NE(init.text.find("event: message\nid: 1-1\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\""),
            std::string::npos);
  EXPECT_EQ(host_->usages(), (std::vector<McpUsage>{McpConnected{"wire", "1"}}));

  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session).status, 202);
  Reply call = post(test::request(3, "tools/call", R"({"name":"read_span","arguments":{"id":"x"}})"), session);
  EXPECT_NE(call.text.find(R"("result":{"content":[{"type":"text","text":"no span with id x"}],"isError":true})"),
            std::string::npos)
      << call.text;
  EXPECT_EQ(post(test::request(4, "ping"), session, "MCP-Protocol-Version: 1999-01-01\r\n").status, 400);
  EXPECT_EQ(post(test::request(4, "ping"), session, "MCP-Protocol-Version: 2025-06-18\r\n").status, 200);

  EXPECT_EQ(exchange("DELETE", host_line()).status, 400);
  EXPECT_EQ(exchange("DELETE", host_line() + "Mcp-Session-Id: " + session + "\r\n").status, 200);
  EXPECT_EQ(post(test::request(5, "ping"), session).status, 404);
  EXPECT_EQ(exchange("DELETE", host_line() + "Mcp-Session-Id: " + session + "\r\n").status, 404);
  EXPECT_EQ(server_->session_count(), 0u);
  EXPECT_EQ(exchange("PUT", host_line()).status, 405);
}

TEST_F(HttpEndpoint, ADeeplyNestedRequestIsRefusedAndServingGoesOn) {
  start();
  // About 200 KB, well under the body limit, and no session needed.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  Reply refused = post(body);
  EXPECT_EQ(refused.status, 400) << refused.text.substr(0, 300);
  EXPECT_NE(refused.text.find(R"("code":-32700)"), std::string::npos) << refused.text.substr(0, 300);
  EXPECT_FALSE(open_session().empty());
}

TEST_F(HttpEndpoint, RequestsTheTransportRefuses) {
  McpHttpOptions options;
  options.max_body_bytes = 1024;
  start(options);
  EXPECT_EQ(exchange("POST", host_line() + kAccept, kInit).status, 415);
  EXPECT_EQ(exchange("POST", host_line() + kJson + "Accept: application/json\r\n", kInit).status, 406);
  EXPECT_EQ(exchange("POST", host_line() + kJson + kAccept, "{not json").status, 400);
  EXPECT_EQ(exchange("POST", host_line() + kJson + kAccept, std::string(2048, ' ')).status, 413);
  // An initialize without clientInfo is answered, but opens no session.
  Reply bad = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_NE(bad.text.find("\"code\":-32602"), std::string::npos);
  EXPECT_EQ(bad.header("Mcp-Session-Id"), "");
  EXPECT_EQ(server_->session_count(), 0u);
}

TEST_F(HttpEndpoint, AFullTableMakesRoomByClosingTheLongestIdleSession) {
  McpHttpOptions options;
  options.max_sessions = 3;
  start(options);
  auto ping = [this](const std::string& session) { return post(test::request(2, "ping"), session).status; };
  auto open_stream = [this](const std::string& session) {
    auto c = std::make_unique<Connection>(server_->port());
    c->send("GET /mcp HTTP/1.1\r\n" + host_line() + "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n");
    EXPECT_NE(c->read("retry: 3000").find("retry: 3000"), std::string::npos);
    return c;
  };
  std::string a = open_session();
  std::string b = open_session();
  std::string c = open_session();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ping(a), 200);  // now b has been idle longest
  auto c_stream = open_stream(c);
  // Clients that left without DELETE never lock a new one out.
  std::string d = open_session();
  EXPECT_FALSE(d.empty());
  EXPECT_EQ(ping(b), 404);
  EXPECT_EQ(ping(a), 200);
  EXPECT_EQ(ping(c), 200);  // busy with its stream, though idle for longer than a
  EXPECT_EQ(server_->session_count(), 3u);
  // Only when every session is busy is a new one refused.
  auto a_stream = open_stream(a);
  auto d_stream = open_stream(d);
  Reply refused = post(kInit);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.text.find("Service Unavailable: every MCP session is busy"), std::string::npos) << refused.text;
  EXPECT_EQ(ping(a), 200);
}

TEST_F(HttpEndpoint, IdleSessionsExpireAndOnesWithAStreamStay) {
  McpHttpOptions options;
  options.session_idle = 300ms;
  start(options);
  std::string a = open_session();
  std::string b = open_session();
  // A session with an open stream stays, however long it is quiet.
  Connection stream(server_->port());
  stream.send("GET /mcp HTTP/1.1\r\n" + host_line() + "Accept: text/event-stream\r\nMcp-Session-Id: " + a + "\r\n\r\n");
  EXPECT_NE(stream.read("retry: 3000").find("retry: 3000"), std::string::npos);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(post(test::request(2, "ping"), b).status, 404);
  EXPECT_EQ(post(test::request(2, "ping"), a).status, 200);
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(HttpEndpoint, StandaloneStreamsKeepAliveAndEndWithTheirSession) {
  McpHttpOptions options;
  options.keep_alive = 50ms;
  start(options);
  std::string session = open_session();
  std::string get = "GET /mcp HTTP/1.1\r\n" + host_line() + "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n";
  Connection first(server_->port());
  first.send(get);
  EXPECT_NE(first.read(": keep-alive").find(": keep-alive\n\n"), std::string::npos);
  // A client that opens its stream again has lost the first one: it is ended.
  Connection second(server_->port());
  second.send(get);
  second.read("retry:");
  EXPECT_NE(first.read("\r\n0\r\n\r\n", 2000ms).find("\r\n0\r\n\r\n"), std::string::npos)
      << "the first stream ends with its last chunk";
  EXPECT_EQ(exchange("DELETE", host_line() + "Mcp-Session-Id: " + session + "\r\n").status, 200);
  EXPECT_NE(second.read("\r\n0\r\n\r\n", 2000ms).find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(HttpEndpoint, OpenStreamsPinNoThread) {
  McpHttpOptions options;
  options.io_threads = 1;
  options.worker_threads = 1;
  start(options);
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 6; ++i) {
    std::string session = open_session();
    streams.push_back(std::make_unique<Connection>(server_->port()));
    streams.back()->send("GET /mcp HTTP/1.1\r\n" + host_line() + "Accept: text/event-stream\r\nMcp-Session-Id: " +
                         session + "\r\n\r\n");
    streams.back()->read("retry:");
  }
  EXPECT_EQ(server_->open_streams(), 6u);
  std::string session = open_session();
  Reply call = post(test::request(3, "tools/call", R"({"name":"search_spans"})"), session);
  EXPECT_NE(call.text.find("Customer call"), std::string::npos);
}

TEST_F(HttpEndpoint, APortInUseIsAWarningAndNoServer) {
  start();
  testing::internal::CaptureStderr();
  log::install_with(log::Filter::parse("", log::Level::Info), log::Style::Never);
  auto second = mcp_http_server(host_, server_->port());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(err.find(fmt::format("quorvel_lib: MCP server failed on port {}: Address already in use", server_->port())),
            std::string::npos)
      << err;
  server_->stop();
  testing::internal::CaptureStderr();
  auto third = mcp_http_server(host_, server_->port());
  err = testing::internal::GetCapturedStderr();
  ASSERT_NE(third, nullptr);
  EXPECT_NE(err.find(fmt::format("quorvel_lib::mcp: MCP server listening on http://127.0.0.1:{}/mcp", third->port())),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quorvel
