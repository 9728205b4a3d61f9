#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: routes by method and path, records every
// request, and can delay, stall or cut a response to exercise a client's time limits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // percent-escapes decoded, as servers route
  std::string query;
  Headers headers;     // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};           // before anything is sent
  std::optional<std::size_t> stall_after;       // send this many body bytes, then go silent
  std::optional<std::size_t> cut_after;         // send this many body bytes, then close
  // In place of `body`: pieces sent as they come, `gap` apart, until the source gives nothing or
  // the client goes away. Chunked unless the headers carry a Content-Length.
  std::function<std::optional<std::string>()> stream;
  std::chrono::milliseconds gap{0};
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Routes a method and an exact path; "*" as the method matches any. Unrouted requests get 404.
  void route(const std::string& method, const std::string& path, Handler handler);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<FakeRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace quorvel::test
