#include "support/fake_http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/accept_loop.h"

namespace quorvel::test {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The path as a server sees it: percent-escapes decoded.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  auto n = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

std::string FakeHttpServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::accept_loop() {
  accept_connections(listen_fd_, stopping_, mutex_, open_fds_, workers_, [this](int fd) { serve(fd); });
}

void FakeHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[8192];
  while (!stopping_) {
    // One request per connection at a time; keep-alive is served in a loop.
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      FakeRequest req;
      std::string head = buffer.substr(0, header_end);
      buffer.erase(0, header_end + 4);
      auto line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = req.target.find('?');
      req.path = percent_decode(req.target.substr(0, q));
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        auto line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      std::size_t length = 0;
      if (auto cl = req.header("content-length")) length = std::stoul(*cl);
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);

      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        auto it = routes_.find({req.method, req.path});
        if (it == routes_.end()) it = routes_.find({"*", req.path});
        if (it != routes_.end()) handler = it->second;
      }
      FakeResponse resp = handler ? handler(req) : FakeResponse{404, {}, "not found"};
      if (resp.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        stop_cv_.wait_for(lock, resp.delay, [this] { return stopping_.load(); });
      }
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason(resp.status));
      bool has_length = false;
      for (const auto& [k, v] : resp.headers) {
        if (lower(k) == "content-length") has_length = true;
        out += fmt::format("{}: {}\r\n", k, v);
      }
      const bool chunked = resp.stream && !has_length;
      if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!has_length) {
        out += fmt::format("Content-Length: {}\r\n", resp.body.size());
      }
      out += "\r\n";
      if (!send_all(fd, out)) goto done;
      if (resp.stream) {
        if (req.method == "HEAD") continue;
        while (auto piece = resp.stream()) {
          if (piece->empty()) continue;
          std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", piece->size(), *piece) : *piece;
          if (!send_all(fd, framed)) goto done;
          if (resp.gap.count() > 0) {
            std::unique_lock lock(mutex_);
            if (stop_cv_.wait_for(lock, resp.gap, [this] { return stopping_.load(); })) goto done;
          }
        }
        if (chunked && !send_all(fd, "0\r\n\r\n")) goto done;
        continue;
      }
      std::size_t limit = resp.body.size();
      if (resp.stall_after) limit = std::min(limit, *resp.stall_after);
      if (resp.cut_after) limit = std::min(limit, *resp.cut_after);
      if (req.method != "HEAD" && !send_all(fd, std::string_view(resp.body).substr(0, limit))) goto done;
      if (resp.stall_after) {
        std::unique_lock lock(mutex_);
        stop_cv_.wait(lock, [this] { return stopping_.load(); });
        goto done;
      }
      if (resp.cut_after) goto done;
    }
  }
done:
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace quorvel::test
