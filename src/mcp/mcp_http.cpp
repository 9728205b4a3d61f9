#include "mcp/mcp_http.h"

// Asio 1.18 uses std::exchange without including <utility> itself.
#include <utility>

#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "mcp/app_mcp_host.h"
#include "mcp/http_guard.h"
#include "mcp/http_response.h"
#include "mcp/http_session.h"
#include "mcp/http_slots.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using mcp::HttpSession;
using mcp::InFlight;
using mcp::PendingPost;
using mcp::SessionClock;
using mcp::StreamControl;

constexpr std::string_view kTarget = "quorvel_lib::mcp";
using mcp::kSessionHeader;
constexpr const char* kVersionHeader = "MCP-Protocol-Version";

using Request = mcp::HttpRequest;

std::string random_session_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The ids must not be guessable; without the system's random source no session is made.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool header_lists(std::string_view value, std::string_view wanted) {
  // Media ranges are compared without their parameters and in any case.
  std::string lower(value);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(wanted) != std::string::npos || lower.find("*/*") != std::string::npos;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::optional<std::uint64_t> env_ms(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), out);
  if (ec != std::errc() || *end != '\0') return std::nullopt;
  return out;
}

// Parses "<stream>-<sequence>" event ids.
std::optional<std::uint64_t> event_stream(std::string_view id) {
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t stream = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + dash, stream);
  if (ec != std::errc() || end != id.data() + dash) return std::nullopt;
  return stream;
}

}  // namespace

McpHttpOptions McpHttpOptions::from_env() {
  McpHttpOptions options;
  if (auto ms = env_ms("QUORVEL_MCP_SESSION_IDLE_MS")) options.session_idle = std::chrono::milliseconds(*ms);
  if (auto ms = env_ms("QUORVEL_MCP_KEEPALIVE_MS")) options.keep_alive = std::chrono::milliseconds(std::max<std::uint64_t>(*ms, 1));
  return options;
}

std::string mcp_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

struct McpHttpServer::Impl {
  Impl(std::shared_ptr<McpHost> h, McpHttpOptions o)
      : host(std::move(h)), options(std::move(o)), io(std::make_unique<asio::io_context>()),
        workers(std::max<std::size_t>(options.worker_threads, 1)),
        sessions(options.max_sessions, options.session_idle),
        slots(mcp::ConnectionSlots::make(options.max_connections, options.max_waiting_connections)) {}

  ~Impl() {
    stop();
    // Pending coroutine frames refer to this object; they go with the context, before the rest.
    sweep_timer.reset();
    acceptor.reset();
    io.reset();
  }

  // --- counters held for the lifetime of a connection or a stream --------------------------------
  struct Hold {
    Hold(std::atomic<std::size_t>& c) : counter(&c) { ++*counter; }
    Hold(Hold&& other) noexcept : counter(std::exchange(other.counter, nullptr)) {}
    ~Hold() {
      if (counter) --*counter;
    }
    std::atomic<std::size_t>* counter;
  };

  // --- work off the I/O threads ----------------------------------------------------------------
  static awaitable<std::string> compute_answer(std::shared_ptr<HttpSession> session, mcp::IncomingMessage message) {
    try {
      co_return session->protocol.answer(message);
    } catch (const std::exception& e) {
      co_return mcp::error_text(message.id, {mcp::kInternalError, e.what()});
    }
  }

  // Runs the dispatch on a worker thread; the connection's coroutine waits without a thread.
  awaitable<std::string> answer_on_workers(std::shared_ptr<HttpSession> session, mcp::IncomingMessage message) {
    co_return co_await asio::co_spawn(workers, compute_answer(std::move(session), std::move(message)),
                                      use_awaitable);
  }

  // --- responses -------------------------------------------------------------------------------
  mcp::ResponseLimits limits() const { return {options.io_timeout, options.request_timeout}; }

  awaitable<bool> send_text(beast::tcp_stream& stream, const Request& req, http::status status, std::string body,
                            std::string_view content_type = "text/plain; charset=utf-8",
                            std::string_view session_id = {}) {
    return mcp::send_text(stream, req, status, std::move(body), limits(), content_type, session_id);
  }

  // --- request handling ------------------------------------------------------------------------
  awaitable<bool> handle(beast::tcp_stream& stream, Request& req) {
    std::vector<std::string_view> hosts;
    std::vector<std::string_view> origins;
    for (auto it = req.find(http::field::host); it != req.end() && it->name() == http::field::host; ++it) {
      hosts.push_back(sv(it->value()));
    }
    for (auto it = req.find(http::field::origin); it != req.end() && it->name() == http::field::origin; ++it) {
      origins.push_back(sv(it->value()));
    }
    if (auto refusal = mcp::check_host_and_origin(hosts, origins)) {
      log::debug(kTarget, "MCP request refused: {}", refusal->body);
      co_return co_await send_text(stream, req, static_cast<http::status>(refusal->status), refusal->body);
    }
    std::string_view target = sv(req.target());
    if (target.substr(0, target.find('?')) != "/mcp") {
      co_return co_await send_text(stream, req, http::status::not_found, "Not Found");
    }
    std::string_view version = sv(req[kVersionHeader]);
    if (!version.empty() && !mcp::supported_protocol_version(version)) {
      co_return co_await send_text(stream, req, http::status::bad_request,
                                   fmt::format("Bad Request: Unsupported protocol version: {}", version));
    }
    switch (req.method()) {
      case http::verb::post:
        co_return co_await handle_post(stream, req);
      case http::verb::get:
        co_return co_await handle_get(stream, req);
      case http::verb::delete_:
        co_return co_await handle_delete(stream, req);
      default:
        co_return co_await send_text(stream, req, http::status::method_not_allowed, "Method Not Allowed");
    }
  }

  // The session named by the request's header, or the refusal that answers its absence.
  std::variant<std::shared_ptr<HttpSession>, std::pair<http::status, const char*>> request_session(const Request& req) {
    std::string_view id = sv(req[kSessionHeader]);
    if (id.empty()) return std::pair{http::status::bad_request, "Bad Request: Mcp-Session-Id header is required"};
    auto session = sessions.find(std::string(id));
    if (!session) return std::pair{http::status::not_found, "Not Found: Session not found"};
    return session;
  }

  awaitable<bool> handle_post(beast::tcp_stream& stream, Request& req) {
    if (!header_lists(sv(req[http::field::content_type]), "application/json")) {
      co_return co_await send_text(stream, req, http::status::unsupported_media_type,
                                   "Unsupported Media Type: Content-Type must be application/json");
    }
    std::string_view accept = sv(req[http::field::accept]);
    if (!header_lists(accept, "application/json") || !header_lists(accept, "text/event-stream")) {
      co_return co_await send_text(stream, req, http::status::not_acceptable,
                                   "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    auto message = mcp::parse_message(req.body());
    if (!message) {
      co_return co_await send_text(stream, req, http::status::bad_request,
                                   mcp::error_text(message.error().id, message.error().error), "application/json");
    }

    std::shared_ptr<HttpSession> session;
    bool opening = false;
    if (req[kSessionHeader].empty() && message->kind == mcp::MessageKind::Request &&
        message->method == "initialize") {
      if (!sessions.reserve()) {
        co_return co_await send_text(stream, req, http::status::service_unavailable,
                                     "Service Unavailable: every MCP session is busy");
      }
      std::string id = random_session_id();
      if (id.empty()) {
        sessions.settle(nullptr);
        co_return co_await send_text(stream, req, http::status::internal_server_error,
                                     "Internal Server Error: no random source for a session id");
      }
      session = std::make_shared<HttpSession>(std::move(id), host);
      opening = true;
    } else {
      auto found = request_session(req);
      if (auto* refusal = std::get_if<1>(&found)) {
        co_return co_await send_text(stream, req, refusal->first, refusal->second);
      }
      session = std::get<0>(std::move(found));
    }
    InFlight in_flight(session);

    if (message->kind != mcp::MessageKind::Request) {
      co_return co_await send_text(stream, req, http::status::accepted, "");
    }

    std::uint64_t stream_no = 0;
    {
      std::lock_guard lock(session->mutex);
      stream_no = session->next_stream++;
      session->pending_posts.emplace(stream_no, PendingPost{});
    }
    std::string answer = co_await answer_on_workers(session, std::move(*message));
    if (opening) sessions.settle(session->protocol.initialized() ? session : nullptr);

    // An initialize that failed opens no session, and its answer names none.
    std::string_view id_header = (!opening || session->protocol.initialized()) ? std::string_view(session->id) : "";
    // The whole stream is known: it goes out in one write.
    mcp::Delivery sent = co_await mcp::send_events(
        stream, req, mcp::priming_event(stream_no, options.retry) + mcp::message_event(stream_no, answer), limits(),
        id_header);
    const bool delivered = sent.delivered;
    {
      std::lock_guard lock(session->mutex);
      auto it = session->pending_posts.find(stream_no);
      if (it != session->pending_posts.end()) {
        if (delivered) {
          session->pending_posts.erase(it);
        } else {
          it->second.undelivered = std::move(answer);
          // A client that never resumes must not make the session grow.
          while (session->pending_posts.size() > 8) session->pending_posts.erase(session->pending_posts.begin());
        }
      }
    }
    co_return sent.keep;
  }

  awaitable<bool> handle_delete(beast::tcp_stream& stream, Request& req) {
    auto found = request_session(req);
    if (auto* refusal = std::get_if<1>(&found)) {
      co_return co_await send_text(stream, req, refusal->first, refusal->second);
    }
    sessions.remove(std::get<0>(found)->id);
    co_return co_await send_text(stream, req, http::status::ok, "");
  }

  awaitable<bool> handle_get(beast::tcp_stream& stream, Request& req) {
    if (!header_lists(sv(req[http::field::accept]), "text/event-stream")) {
      co_return co_await send_text(stream, req, http::status::not_acceptable,
                                   "Not Acceptable: Client must accept text/event-stream");
    }
    auto found = request_session(req);
    if (auto* refusal = std::get_if<1>(&found)) {
      co_return co_await send_text(stream, req, refusal->first, refusal->second);
    }
    auto session = std::get<0>(std::move(found));
    session->touch();

    // A Last-Event-ID names the stream the client lost: a POST stream whose answer it may still
    // get, a finished one (nothing to replay), or the standalone stream, which starts anew.
    if (streams >= options.max_streams) {
      co_return co_await send_text(stream, req, http::status::service_unavailable,
                                   "Service Unavailable: too many open event streams");
    }
    enum class Kind { Standalone, Resume, Finished };
    Kind kind = Kind::Standalone;
    std::uint64_t stream_no = 0;
    auto control = std::make_shared<StreamControl>(stream.get_executor());
    control->keep_alive = control;
    std::shared_ptr<StreamControl> replaced;
    bool closed = false;
    {
      std::lock_guard lock(session->mutex);
      auto last = event_stream(sv(req["Last-Event-ID"]));
      if (last && session->pending_posts.count(*last) != 0) {
        kind = Kind::Resume;
        stream_no = *last;
      } else if (last && *last < session->next_stream && *last != session->standalone_no) {
        kind = Kind::Finished;
      }
      closed = session->closed;
      if (!closed && kind == Kind::Standalone) {
        // A client that opens its stream again has lost the old one, whether or not the server
        // noticed yet: the new one replaces it.
        replaced = session->standalone.lock();
        session->standalone = control;
        stream_no = session->standalone_no = session->next_stream++;
      }
      if (!closed) session->streams.push_back(control);
    }
    if (replaced) replaced->end();
    if (closed) co_return co_await send_text(stream, req, http::status::not_found, "Not Found: Session not found");
    Hold hold(streams);

    mcp::EventStream events(stream, req, limits());
    bool ok = co_await events.open(session->id);
    if (kind == Kind::Resume) {
      ok = ok && co_await resume_post(events, *session, *control, stream_no);
    } else if (kind == Kind::Standalone) {
      ok = ok && co_await events.write(mcp::priming_event(stream_no, options.retry));
      // This server sends no messages of its own; the stream only carries keep-alives, which also
      // find out when the client is gone.
      while (ok && !control->ended && !stopping) {
        control->timer.expires_after(options.keep_alive);
        beast::error_code ec;
        co_await control->timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (control->ended || stopping) break;
        ok = co_await events.write(": keep-alive\n\n");
      }
    }
    {
      std::lock_guard lock(session->mutex);
      std::erase_if(session->streams, [&](const auto& w) { return w.expired() || w.lock() == control; });
      session->last_active = SessionClock::now();
    }
    control->ended = true;
    bool keep = co_await events.close();
    co_return keep && ok;
  }

  // Replays the answer of a POST stream whose connection broke, waiting for it while it is computed.
  awaitable<bool> resume_post(mcp::EventStream& events, HttpSession& session, StreamControl& control, std::uint64_t stream_no) {
    for (;;) {
      std::optional<std::string> answer;
      bool gone = false;
      {
        std::lock_guard lock(session.mutex);
        auto it = session.pending_posts.find(stream_no);
        if (it == session.pending_posts.end()) {
          gone = true;
        } else if (it->second.undelivered) {
          answer = std::move(it->second.undelivered);
          session.pending_posts.erase(it);
        }
      }
      if (answer) {
        bool ok = co_await events.write(mcp::message_event(stream_no, *answer));
        if (!ok) {
          std::lock_guard lock(session.mutex);
          session.pending_posts[stream_no].undelivered = std::move(answer);
        }
        co_return ok;
      }
      if (gone || control.ended || stopping) co_return true;
      control.timer.expires_after(std::chrono::milliseconds(20));
      beast::error_code ec;
      co_await control.timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Whether the far end of the connection belongs to a process of the user this program runs as.
  static bool from_this_user(tcp::socket& socket) {
    beast::error_code remote_ec, local_ec;
    auto remote = socket.remote_endpoint(remote_ec);
    auto local = socket.local_endpoint(local_ec);
    if (remote_ec || local_ec || !remote.address().is_v4() || !local.address().is_v4()) return false;
    auto uid = mcp::connection_peer_uid(mcp::TcpEndpoint{remote.address().to_v4().to_bytes(), remote.port()},
                                        mcp::TcpEndpoint{local.address().to_v4().to_bytes(), local.port()});
    if (uid && *uid == ::geteuid()) return true;
    log::warn(kTarget, "refused an MCP connection from {}: {}", remote.port(),
              uid ? fmt::format("it belongs to user {}", *uid) : std::string("its owner could not be found"));
    return false;
  }

  awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> owned,
                                   std::shared_ptr<mcp::ConnectionSlots::Slot> slot) {
    beast::tcp_stream& stream = *owned;
    const bool allowed = from_this_user(stream.socket());
    if (!allowed) {
      Request refused{http::verb::unknown, "", 11};
      refused.keep_alive(false);
      co_await send_text(stream, refused, http::status::forbidden, "Forbidden: the connection comes from another user");
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.max_body_bytes);
      parser.header_limit(16 * 1024);
      beast::error_code ec;
      // From the moment the connection is ready for a request: a keep-alive connection left idle
      // and a sender that stalls halfway give their slot back alike.
      stream.expires_after(options.request_timeout);
      // Until its header has come whole, the connection may give its place up to a newer one.
      if (!first) slot->waiting();
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (!ec && !slot->busy()) {
        Request req = parser.release();
        req.keep_alive(false);
        co_await send_text(stream, req, http::status::service_unavailable,
                           "Service Unavailable: too many requests in progress");
        break;
      }
      if (!ec && !parser.is_done()) {
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      }
      if (ec == http::error::body_limit) {
        Request req = parser.release();
        req.keep_alive(false);
        co_await send_text(stream, req, http::status::payload_too_large, "Payload Too Large");
        break;
      }
      if (ec) break;
      stream.expires_never();
      Request req = parser.release();
      bool keep = false;
      try {
        keep = co_await handle(stream, req);
      } catch (const std::exception& e) {
        log::warn(kTarget, "MCP request failed: {}", e.what());
      }
      if (!keep || stopping) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(*io), asio::redirect_error(use_awaitable, ec));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a connection reset before it was taken: try again shortly.
        log::debug(kTarget, "MCP accept failed: {}", ec.message());
        asio::steady_timer pause(*io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      // Shared with the slot's eviction, which closes it on the connection's strand.
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      auto slot = slots->admit([weak = std::weak_ptr(stream), executor] {
        asio::post(executor, [weak] {
          if (auto evicted = weak.lock()) evicted->close();
        });
      });
      if (!slot) continue;  // the socket closes here
      asio::co_spawn(executor, serve_connection(std::move(stream), std::move(slot)), asio::detached);
    }
  }

  awaitable<void> sweep_loop() {
    auto period = std::clamp<std::chrono::milliseconds>(options.session_idle / 4, std::chrono::milliseconds(10),
                                                         std::chrono::milliseconds(60000));
    while (!stopping) {
      sweep_timer->expires_after(period);
      beast::error_code ec;
      co_await sweep_timer->async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopping) break;
      sessions.sweep();
    }
  }

  Result<void> bind(std::uint16_t port) {
    beast::error_code ec;
    auto address = asio::ip::make_address("127.0.0.1", ec);
    acceptor.emplace(*io);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    bound_port = acceptor->local_endpoint().port();
    return {};
  }

  void run() {
    sweep_timer.emplace(*io);
    asio::co_spawn(*io, accept_loop(), asio::detached);
    asio::co_spawn(*io, sweep_loop(), asio::detached);
    for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
      threads.emplace_back([this] {
        name_thread("mcp-http");
        io->run();
      });
    }
  }

  void stop() {
    if (stopped.exchange(true)) return;
    stopping = true;
    sessions.close_all();
    io->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    workers.join();
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  }

  std::shared_ptr<McpHost> host;
  McpHttpOptions options;
  std::unique_ptr<asio::io_context> io;
  asio::thread_pool workers;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> sweep_timer;
  std::vector<std::thread> threads;
  std::uint16_t bound_port = 0;

  mcp::SessionTable sessions;
  std::shared_ptr<mcp::ConnectionSlots> slots;

  std::atomic<std::size_t> streams{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
};

McpHttpServer::McpHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpHttpServer::~McpHttpServer() = default;

Result<std::unique_ptr<McpHttpServer>> McpHttpServer::start(std::shared_ptr<McpHost> host, std::uint16_t port,
                                                            McpHttpOptions options) {
  auto impl = std::make_unique<Impl>(std::move(host), std::move(options));
  TRY_VOID(impl->bind(port));
  impl->run();
  return std::unique_ptr<McpHttpServer>(new McpHttpServer(std::move(impl)));
}

std::uint16_t McpHttpServer::port() const { return impl_->bound_port; }

std::size_t McpHttpServer::session_count() const { return impl_->sessions.size(); }

std::size_t McpHttpServer::open_streams() const { return impl_->streams; }

std::size_t McpHttpServer::busy_connections() const { return impl_->slots->busy(); }

void McpHttpServer::stop() { impl_->stop(); }

std::unique_ptr<McpHttpServer> mcp_http_server(std::shared_ptr<McpHost> host, std::uint16_t port,
                                               std::string* failure) {
  auto server = McpHttpServer::start(std::move(host), port);
  if (!server) {
    log::warn("quorvel_lib", "MCP server failed on port {}: {}", port, server.error().what());
    if (failure) *failure = server.error().what();
    return nullptr;
  }
  log::info(kTarget, "MCP server listening on {}", mcp_url(port));
  return std::move(*server);
}

std::unique_ptr<McpHttpServer> mcp_http_server(std::shared_ptr<Store> store, std::shared_ptr<McpUsageSink> usage,
                                               std::uint16_t port, std::string* failure) {
  return mcp_http_server(std::make_shared<AppMcpHost>(std::move(store), std::move(usage)), port, failure);
}

}  // namespace quorvel
