#pragma once
// Writing the HTTP transport's responses: a whole response with a text body, or an event stream
// written piece by piece (chunked on HTTP/1.1, until the connection closes on HTTP/1.0). Each write
// must be taken by the client within the write limit; a response on a kept connection announces how
// long the connection stays open while idle, so that the client does not send on one being closed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
// Asio 1.18 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorvel::mcp {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

inline constexpr const char* kSessionHeader = "Mcp-Session-Id";

struct ResponseLimits {
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(5)};
};

// Writes the response whole; true when the connection can take the next request.
boost::asio::awaitable<bool> send_text(boost::beast::tcp_stream& stream, const HttpRequest& req,
                                       boost::beast::http::status status, std::string body,
                                       ResponseLimits limits,
                                       std::string_view content_type = "text/plain; charset=utf-8",
                                       std::string_view session_id = {});

struct Delivery {
  bool delivered = false;  // the client took the whole response
  bool keep = false;       // and the connection can take the next request
};

// An event stream whose events are all known: head, events and end in one write.
boost::asio::awaitable<Delivery> send_events(boost::beast::tcp_stream& stream, const HttpRequest& req,
                                             std::string events, ResponseLimits limits,
                                             std::string_view session_id = {});

// An event stream written as its events come.
class EventStream {
 public:
  EventStream(boost::beast::tcp_stream& stream, const HttpRequest& req, const ResponseLimits& limits)
      : stream_(stream), req_(req), limits_(limits) {}

  // The head of the response; false when it could not be written.
  boost::asio::awaitable<bool> open(std::string_view session_id);
  // One or more events; false once a write failed (every later one fails at once).
  boost::asio::awaitable<bool> write(std::string text);
  // Ends the response; true when the connection can take the next request.
  boost::asio::awaitable<bool> close();

 private:
  boost::beast::tcp_stream& stream_;
  const HttpRequest& req_;
  ResponseLimits limits_;
  bool chunked_ = true;
  bool ok_ = false;
};

// The first event of a stream: its id ("<stream>-0") and the reconnect delay.
std::string priming_event(std::uint64_t stream_no, std::chrono::milliseconds retry);
// The answer on a stream, as its event "<stream>-1".
std::string message_event(std::uint64_t stream_no, std::string_view message);

}  // namespace quorvel::mcp
