// The MCP HTTP endpoint under floods, run by hand from the build folder: build/mcp_flood_bench
// Legitimate requests (tools/list of an open session, each on a new connection, one at a time)
// are timed with nothing else going on, then while
//   1. a client of the same user keeps 300 connections half-sent, opening a new one for each the
//      server closes;
//   2. processes of another user (nobody; needs root) connect as fast as they can and send a
//      request, which the server refuses.
// Printed per flood: the share of legitimate requests answered and their median against the
// unloaded median of the same run. Goal: at least 95 % answered, median at most 2x.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mcp/app_mcp_host.h"
#include "mcp/mcp_http.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace quorvel;

constexpr int kRequests = 400;
constexpr int kHalfSent = 300;
constexpr int kOtherUserProcesses = 4;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string post_text(std::uint16_t port, const std::string& session, const std::string& body) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      port, session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n", body.size(), body);
}

// The whole answer to one request on a new connection, read until the server closes; nothing when
// the connection failed or the answer took longer than 10 s.
std::optional<std::string> exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string got;
  const auto deadline = Clock::now() + 10s;
  bool ok = write_all(fd, request);
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !got.starts_with("HTTP/1.1 200")) return std::nullopt;
  return got;
}

struct Figures {
  double answered = 0;  // share
  double median_ms = 0;
};

Figures legitimate_requests(std::uint16_t port, const std::string& session) {
  const std::string request =
      post_text(port, session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  std::vector<double> ms;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = Clock::now();
    auto answer = exchange(port, request);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer && answer->find("search_spans") != std::string::npos) {
      ++answered;
      ms.push_back(took);
    }
    std::this_thread::sleep_for(5ms);
  }
  Figures f;
  f.answered = static_cast<double>(answered) / kRequests;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    f.median_ms = ms[ms.size() / 2];
  }
  return f;
}

// Keeps `kHalfSent` connections that have sent half a request header, replacing each one the server
// closes, until `stop`.
void half_sent_flood(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& opened) {
  const std::string half = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Le", port);
  std::vector<pollfd> fds;
  auto open_one = [&]() -> int {
    int fd = connect_to(port);
    if (fd >= 0 && !write_all(fd, half)) {
      ::close(fd);
      fd = -1;
    }
    ++opened;
    return fd;
  };
  for (int i = 0; i < kHalfSent; ++i) fds.push_back({open_one(), POLLIN, 0});
  while (!stop) {
    for (auto& p : fds) {
      if (p.fd < 0) p.fd = open_one();
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// Processes of the user nobody that connect and send a request as fast as they can; ended by the
// caller with SIGKILL.
std::vector<pid_t> other_user_flood(std::uint16_t port) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return {};
  const std::string request = post_text(port, "", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::vector<pid_t> children;
  for (int i = 0; i < kOtherUserProcesses; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
      for (;;) {
        int fd = connect_to(port);
        if (fd < 0) continue;
        (void)write_all(fd, request);
        char buf[512];
        (void)!::read(fd, buf, sizeof buf);
        ::close(fd);
      }
    }
    children.push_back(child);
  }
  return children;
}

void report(const char* name, const Figures& unloaded, const Figures& loaded) {
  const double ratio = unloaded.median_ms > 0 ? loaded.median_ms / unloaded.median_ms : 0;
  const bool met = loaded.answered >= 0.95 && ratio <= 2.0;
  fmt::print("  {:<44} answered {:5.1f} %   median {:7.3f} ms = {:5.2f}x unloaded   {}\n", name,
             100 * loaded.answered, loaded.median_ms, ratio, met ? "goal met" : "GOAL MISSED");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "quorvel-mcp-flood-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  auto store = std::make_shared<Store>(root / "transcripts");
  auto server = McpHttpServer::start(std::make_shared<AppMcpHost>(store, nullptr), 0).value();
  const std::uint16_t port = server->port();

  const std::string init = post_text(
      port, "",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  auto opened = exchange(port, init);
  if (!opened) {
    fmt::print(stderr, "initialize failed\n");
    return 1;
  }
  const auto at = opened->find("Mcp-Session-Id: ");
  const std::string session = opened->substr(at + 16, opened->find("\r\n", at) - at - 16);

  (void)legitimate_requests(port, session);  // warm-up
  const Figures unloaded = legitimate_requests(port, session);
  fmt::print("MCP over HTTP, {} legitimate requests each (tools/list, a new connection each)\n", kRequests);
  fmt::print("  {:<44} answered {:5.1f} %   median {:7.3f} ms\n", "unloaded (the baseline)", 100 * unloaded.answered,
             unloaded.median_ms);

  {
    std::atomic<bool> stop{false};
    std::atomic<long> flood_connections{0};
    std::thread flood(half_sent_flood, port, std::cref(stop), std::ref(flood_connections));
    std::this_thread::sleep_for(1s);
    const Figures loaded = legitimate_requests(port, session);
    stop = true;
    flood.join();
    report(fmt::format("{} half-sent connections of this user", kHalfSent).c_str(), unloaded, loaded);
    fmt::print("    (the flood opened {} connections)\n", flood_connections.load());
  }

  const auto children = other_user_flood(port);
  if (children.empty()) {
    fmt::print("  another user's flood: skipped (needs root and the user nobody)\n");
  } else {
    std::this_thread::sleep_for(1s);
    const Figures loaded = legitimate_requests(port, session);
    for (pid_t child : children) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    report(fmt::format("{} processes of another user connecting", kOtherUserProcesses).c_str(), unloaded, loaded);
  }
  server->stop();
  fs::remove_all(root);
  return 0;
}
