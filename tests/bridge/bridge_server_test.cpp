// The bridge's loopback server: the built page's files, and a WebSocket that opens only with the
// token and the server's own origin, carrying calls, answers and the events a connection listens to.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/bridge_server.h"
#include "common/files.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

namespace quorvel::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json::Json;

constexpr const char* kToken = "Abcdefghijklmnop_0123-xyz";

TEST(BridgeToken, ComparesWholeTokensOfThePagesForm) {
  EXPECT_TRUE(same_token(kToken, kToken));
  EXPECT_FALSE(same_token("Abcdefghijklmnop_0123-xyY", kToken));
  EXPECT_FALSE(same_token("Abcdefghijklmnop_0123-xy", kToken));
  EXPECT_FALSE(same_token("", kToken));
  EXPECT_TRUE(valid_token(std::string(16, 'a')));
  EXPECT_TRUE(valid_token(std::string(128, 'Z')));
  EXPECT_FALSE(valid_token(std::string(15, 'a')));
  EXPECT_FALSE(valid_token(std::string(129, 'a')));
  EXPECT_FALSE(valid_token("abcdefghijklmnop="));
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "dist/assets");
    ASSERT_TRUE(write_file_atomic(tmp_.path() / "dist/index.html", "<!doctype html><p>page</p>"));
    ASSERT_TRUE(write_file_atomic(tmp_.path() / "dist/assets/main-1a2b.js", "export {};"));
    ASSERT_TRUE(write_file_atomic(tmp_.path() / "secret.txt", "not for the page"));
    shell_ = std::make_shared<platform::HeadlessShell>(platform::HeadlessOptions{
        [this](std::string_view name, const std::string& payload) { server_->broadcast(name, payload); }});
    ASSERT_TRUE(shell_->build(test_context("1.0")));
    shell_->set_invoke_handler([](platform::Invocation& call) {
      if (call.command != "echo") return false;
      call.responder.resolve(std::get<Json>(call.payload));
      return true;
    });
    loop_ = std::thread([this] { shell_->run(nullptr); });
    auto started = BridgeServer::start({shell_, kToken, tmp_.path() / "dist", nullptr});
    ASSERT_TRUE(started) << started.error().what();
    server_ = std::move(*started);
  }
  void TearDown() override {
    shell_->exit(0);
    loop_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(ioc_);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
    return socket;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::pair<unsigned, std::string> get(const std::string& target) {
    auto socket = connect();
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
  }

  // The upgrade's answer: 101 when the socket opened.
  unsigned upgrade(const std::string& target, const std::string& origin) {
    auto socket = connect();
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a 101 has no body, and the refusal's body does not matter
    http::read_header(socket, buffer, parser);
    return parser.get().result_int();
  }

  TempDir tmp_;
  net::io_context ioc_;
  std::shared_ptr<platform::HeadlessShell> shell_;
  std::unique_ptr<BridgeServer> server_;
  std::thread loop_;
};

TEST_F(Bridge, ServesOnlyTheBuiltPage) {
  EXPECT_EQ(get("/"), (std::pair<unsigned, std::string>{200, "<!doctype html><p>page</p>"}));
  EXPECT_EQ(get("/index.html").first, 200u);
  EXPECT_EQ(get("/assets/main-1a2b.js?v=1").second, "export {};");
  for (const char* outside : {"/../secret.txt", "/assets/../../secret.txt", "/missing.js", "/assets"}) {
    EXPECT_EQ(get(outside).first, 404u) << outside;
  }
}

TEST_F(Bridge, OpensTheSocketOnlyWithTheTokenFromItsOwnOrigin) {
  const std::string good = std::string("/bridge?token=") + kToken;
  EXPECT_EQ(upgrade(good, origin()), 101u);
  EXPECT_EQ(upgrade(good, ""), 403u);
  EXPECT_EQ(upgrade(good, "http://localhost:" + std::to_string(server_->port())), 403u);
  EXPECT_EQ(upgrade(good, "http://evil.example"), 403u);
  EXPECT_EQ(upgrade("/bridge", origin()), 403u);
  EXPECT_EQ(upgrade("/bridge?token=Abcdefghijklmnop_0123-xyY", origin()), 403u);
  EXPECT_EQ(upgrade(std::string("/other?token=") + kToken, origin()), 403u);
}

TEST_F(Bridge, CarriesCallsAndTheEventsAConnectionListensTo) {
  auto open = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
    ws->set_option(websocket::stream_base::decorator(
        [o = origin()](websocket::request_type& req) { req.set(http::field::origin, o); }));
    ws->handshake("127.0.0.1", std::string("/bridge?token=") + kToken);
    return ws;
  };
  auto exchange = [](websocket::stream<tcp::socket>& ws, const Json& message) {
    ws.write(net::buffer(json::compact(message)));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return *json::parse_strict(beast::buffers_to_string(buffer.data()));
  };
  auto listening = open();
  auto quiet = open();
  EXPECT_EQ(exchange(*listening, {{"type", "invoke"}, {"id", 1}, {"cmd", "echo"}, {"args", {{"a", 1}}}}),
            (Json{{"type", "result"}, {"id", 1}, {"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(exchange(*listening, {{"type", "invoke"}, {"id", 2}, {"cmd", "nope"}}),
            (Json{{"type", "result"}, {"id", 2}, {"ok", false}, {"error", "Command nope not found"}}));
  auto first = exchange(*listening, {{"type", "listen"}, {"id", 3}, {"event", "spans:changed"}});
  auto second = exchange(*listening, {{"type", "listen"}, {"id", 4}, {"event", "spans:changed"}});
  EXPECT_NE(first["value"], second["value"]);

  // Two listeners on one connection still get the event once; a connection that does not listen
  // gets nothing.
  ASSERT_TRUE(shell_->emit("spans:changed", nullptr));
  ASSERT_TRUE(shell_->emit("capture:changed", Json{{"x", 1}}));
  beast::flat_buffer buffer;
  listening->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"event","event":"spans:changed","payload":null})");
  EXPECT_EQ(exchange(*quiet, {{"type", "invoke"}, {"id", 9}, {"cmd", "echo"}, {"args", 1}})["id"], 9);

  EXPECT_EQ(exchange(*listening, {{"type", "unlisten"}, {"id", 5}, {"event", "spans:changed"}, {"listener", first["value"]}})["ok"],
            true);
  exchange(*listening, {{"type", "unlisten"}, {"id", 6}, {"event", "spans:changed"}, {"listener", second["value"]}});
  ASSERT_TRUE(shell_->emit("spans:changed", nullptr));
  // The next message is the answer to this call, not the event.
  EXPECT_EQ(exchange(*listening, {{"type", "invoke"}, {"id", 7}, {"cmd", "echo"}, {"args", "x"}})["id"], 7);
}

}  // namespace
}  // namespace quorvel::test
