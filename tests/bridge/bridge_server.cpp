#include "bridge/bridge_server.h"

#include <openssl/crypto.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"

namespace quorvel::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json::Json;
namespace fs = std::filesystem;

bool same_token(std::string_view given, std::string_view expected) {
  // Lengths are not secret (the page's rule fixes the range); the bytes are compared in full.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool valid_token(std::string_view token) {
  if (token.size() < 16 || token.size() > 128) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr std::size_t kMaxMessage = 16 << 20;

std::string_view content_type(const fs::path& file) {
  static const std::map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".woff2", "font/woff2"},              {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// The value of `key` in a query string, as sent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

class WsSession;

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  Options options;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string origin;
  fs::path dist;
  std::thread thread;
  std::mutex sessions_mutex;
  std::vector<std::weak_ptr<WsSession>> sessions;

  void accept();
  void trace(const Json& line) {
    if (options.trace) options.trace(json::compact(line));
  }
  // The file under the built page for a request path, or nothing.
  std::optional<fs::path> file_for(std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string rel(path.substr(1));
    if (rel.empty()) rel = "index.html";
    std::error_code ec;
    fs::path file = fs::weakly_canonical(dist / rel, ec);
    if (ec) return std::nullopt;
    auto [end, _] = std::mismatch(dist.begin(), dist.end(), file.begin(), file.end());
    if (end != dist.end() || !fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
  }
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<BridgeServer::Impl> server)
      : ws_(std::move(socket)), server_(std::move(server)) {}

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessage);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->server_->sessions_mutex);
        self->server_->sessions.push_back(self);
      }
      self->read();
    });
  }

  // From any thread.
  void send(std::string text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (!self->open_) return;
      self->outbox_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

  void event(std::string name, std::string payload) {
    net::post(ws_.get_executor(), [self = shared_from_this(), name = std::move(name), payload = std::move(payload)] {
      auto it = self->listeners_.find(name);
      if (it == self->listeners_.end() || it->second.empty()) return;
      self->send(fmt::format(R"({{"type":"event","event":{},"payload":{}}})", Json(name).dump(), payload));
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open_ = false;
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->handle(text);
      self->read();
    });
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox_.pop_front();
      if (ec) {
        self->open_ = false;
        self->outbox_.clear();
        self->writing_ = false;
        return;
      }
      if (self->outbox_.empty()) {
        self->writing_ = false;
      } else {
        self->write_next();
      }
    });
  }

  void result(const Json& id, const Json& value) {
    send(json::compact(Json{{"type", "result"}, {"id", id}, {"ok", true}, {"value", value}}));
  }

  void handle(const std::string& text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return;
    const Json& m = *parsed;
    const Json id = m.value("id", Json(nullptr));
    const std::string type = m.value("type", std::string());
    if (type == "invoke" && m.contains("cmd") && m["cmd"].is_string()) {
      const std::string cmd = m["cmd"].get<std::string>();
      platform::Invocation call;
      call.command = cmd;
      call.payload = m.value("args", Json::object());
      call.responder = platform::Responder([self = shared_from_this(), id, cmd](bool ok, std::string answer) {
        if (ok) {
          self->send(fmt::format(R"({{"type":"result","id":{},"ok":true,"value":{}}})", id.dump(), answer));
        } else {
          self->send(json::compact(Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", answer}}));
        }
        self->server_->trace(Json{{"bridge", "result"}, {"cmd", cmd}, {"ok", ok}});
      });
      server_->options.shell->invoke_from_page(std::move(call));
    } else if (type == "listen" && m.contains("event") && m["event"].is_string()) {
      const std::string event = m["event"].get<std::string>();
      const std::int64_t listener = next_listener_++;
      listeners_[event].insert(listener);
      server_->trace(Json{{"bridge", "listen"}, {"event", event}});
      result(id, listener);
    } else if (type == "unlisten" && m.contains("event") && m["event"].is_string()) {
      auto it = listeners_.find(m["event"].get<std::string>());
      if (it != listeners_.end() && m.contains("listener") && m["listener"].is_number_integer()) {
        it->second.erase(m["listener"].get<std::int64_t>());
      }
      result(id, nullptr);
    } else if (!id.is_null()) {
      send(json::compact(Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", "unknown message"}}));
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<BridgeServer::Impl> server_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool open_ = true;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
  std::int64_t next_listener_ = 1;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<BridgeServer::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void read() {
    request_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->handle();
    });
  }

 private:
  void handle() {
    const std::string target(request_.target());
    std::string_view path = std::string_view(target).substr(0, target.find('?'));
    if (websocket::is_upgrade(request_)) {
      const std::string_view query =
          target.find('?') == std::string::npos ? std::string_view() : std::string_view(target).substr(target.find('?') + 1);
      const auto token = query_value(query, "token");
      const bool origin_ok = request_[http::field::origin] == server_->origin;
      if (path == "/bridge" && token && same_token(*token, server_->options.token) && origin_ok) {
        stream_.expires_never();
        std::make_shared<WsSession>(stream_.release_socket(), server_)->start(std::move(request_));
        return;
      }
      server_->trace(Json{{"bridge", "refused"}, {"origin", std::string(request_[http::field::origin])}});
      return respond(http::status::forbidden, "text/plain", "forbidden\n");
    }
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      return respond(http::status::method_not_allowed, "text/plain", "method not allowed\n");
    }
    auto file = server_->file_for(target);
    if (!file) return respond(http::status::not_found, "text/plain", "not found\n");
    auto bytes = read_file(*file);
    if (!bytes) return respond(http::status::internal_server_error, "text/plain", bytes.error().what() + "\n");
    respond(http::status::ok, content_type(*file), std::move(*bytes));
  }

  void respond(http::status status, std::string_view type, std::string body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, beast::string_view(type.data(), type.size()));
    response->set(http::field::cache_control, "no-store");
    response->keep_alive(request_.keep_alive() && status != http::status::forbidden);
    if (request_.method() == http::verb::head) {
      response->content_length(body.size());
    } else {
      response->body() = std::move(body);
      response->prepare_payload();
    }
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec || !response->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::shared_ptr<BridgeServer::Impl> server_;
};

void BridgeServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<HttpSession>(std::move(socket), self)->read();
    if (self->acceptor.is_open()) self->accept();
  });
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(Options options) {
  if (!valid_token(options.token)) return fail("the token must be 16 to 128 characters of A-Z, a-z, 0-9, - and _");
  std::error_code fs_ec;
  auto dist = fs::canonical(options.dist, fs_ec);
  if (fs_ec || !fs::is_regular_file(dist / "index.html")) {
    return failf("{} holds no built page (index.html)", options.dist.string());
  }
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->dist = dist;
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failf("cannot listen on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->origin = fmt::format("http://127.0.0.1:{}", impl->port);
  impl->accept();
  impl->thread = std::thread([impl] { impl->ioc.run(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(impl));
}

BridgeServer::~BridgeServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t BridgeServer::port() const { return impl_->port; }

namespace {
std::vector<std::shared_ptr<WsSession>> live_sessions(BridgeServer::Impl& impl) {
  std::vector<std::shared_ptr<WsSession>> live;
  std::lock_guard lock(impl.sessions_mutex);
  std::erase_if(impl.sessions, [](const auto& w) { return w.expired(); });
  for (const auto& w : impl.sessions) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  return live;
}
}  // namespace

void BridgeServer::broadcast(std::string_view name, const std::string& payload) {
  for (const auto& s : live_sessions(*impl_)) s->event(std::string(name), payload);
}

void BridgeServer::broadcast_message(const std::string& message) {
  for (const auto& s : live_sessions(*impl_)) s->send(message);
}

}  // namespace quorvel::test
