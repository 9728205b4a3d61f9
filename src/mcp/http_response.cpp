#include "mcp/http_response.h"

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace quorvel::mcp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

void common_headers(http::fields& fields, bool keep_alive, const ResponseLimits& limits) {
  fields.set(http::field::server, "quorvel");
  if (keep_alive) {
    fields.set(http::field::keep_alive,
               fmt::format("timeout={}", std::chrono::ceil<std::chrono::seconds>(limits.idle).count()));
  }
}

}  // namespace

asio::awaitable<bool> send_text(beast::tcp_stream& stream, const HttpRequest& req, http::status status,
                                std::string body, ResponseLimits limits, std::string_view content_type,
                                std::string_view session_id) {
  http::response<http::string_body> res{status, req.version()};
  common_headers(res, req.keep_alive(), limits);
  if (!body.empty()) res.set(http::field::content_type, std::string(content_type));
  if (!session_id.empty()) res.set(kSessionHeader, std::string(session_id));
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, POST, DELETE");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  beast::error_code ec;
  stream.expires_after(limits.write);
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  stream.expires_never();
  co_return !ec && req.keep_alive();
}

namespace {

template <typename Body>
void event_stream_head(http::response<Body>& res, const ResponseLimits& limits, std::string_view session_id,
                       bool keep_alive) {
  common_headers(res, keep_alive, limits);
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  if (!session_id.empty()) res.set(kSessionHeader, std::string(session_id));
  res.keep_alive(keep_alive);
}

}  // namespace

asio::awaitable<Delivery> send_events(beast::tcp_stream& stream, const HttpRequest& req, std::string events,
                                      ResponseLimits limits, std::string_view session_id) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  // Chunked on HTTP/1.1, as a stream written piece by piece would be; HTTP/1.0 ends at the close.
  const bool chunked = req.version() >= 11;
  event_stream_head(res, limits, session_id, chunked && req.keep_alive());
  res.body() = std::move(events);
  if (chunked) res.chunked(true);
  beast::error_code ec;
  stream.expires_after(limits.write);
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  stream.expires_never();
  co_return Delivery{!ec, !ec && chunked && req.keep_alive()};
}

asio::awaitable<bool> EventStream::open(std::string_view session_id) {
  http::response<http::empty_body> res{http::status::ok, req_.version()};
  chunked_ = req_.version() >= 11;
  event_stream_head(res, limits_, session_id, chunked_ && req_.keep_alive());
  if (chunked_) res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  beast::error_code ec;
  stream_.expires_after(limits_.write);
  co_await http::async_write_header(stream_, serializer, asio::redirect_error(use_awaitable, ec));
  ok_ = !ec;
  co_return ok_;
}

asio::awaitable<bool> EventStream::write(std::string text) {
  if (!ok_) co_return false;
  beast::error_code ec;
  stream_.expires_after(limits_.write);
  if (chunked_) {
    co_await asio::async_write(stream_, http::make_chunk(asio::buffer(text)), asio::redirect_error(use_awaitable, ec));
  } else {
    co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  }
  ok_ = !ec;
  co_return ok_;
}

asio::awaitable<bool> EventStream::close() {
  if (!ok_ || !chunked_) co_return false;
  beast::error_code ec;
  stream_.expires_after(limits_.write);
  co_await asio::async_write(stream_, http::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
  stream_.expires_never();
  co_return !ec && req_.keep_alive();
}

std::string priming_event(std::uint64_t stream_no, std::chrono::milliseconds retry) {
  return fmt::format("id: {}-0\nretry: {}\ndata: \n\n", stream_no, retry.count());
}

std::string message_event(std::uint64_t stream_no, std::string_view message) {
  return fmt::format("event: message\nid: {}-1\ndata: {}\n\n", stream_no, message);
}

}  // namespace quorvel::mcp
