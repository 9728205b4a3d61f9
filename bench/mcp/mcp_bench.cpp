// MCP server benchmark over a corpus of 1,000 day files, run by hand from the build folder:
//   build/mcp_bench [path to quorvel]
// 1. stdio: search_spans latency of `quorvel mcp` (which opens a fresh store on every call, with no
//    span index file) against the time `cat` takes to read the same files.
// 2. HTTP: tools/call throughput and p99 latency with 16 concurrent sessions on loopback, against
//    the same search called directly on the store.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "settings/config.h"
#include "mcp/app_mcp_host.h"
#include "mcp/mcp_http.h"
#include "store/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// 1,000 consecutive days, 24 lines a day, a closed span every day and a second one every third day.
void write_corpus(const fs::path& folder) {
  fs::create_directories(folder);
  auto day0 = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
  for (int i = 0; i < 1000; ++i) {
    std::chrono::year_month_day ymd{day0 + std::chrono::days{i}};
    auto date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()));
    std::ofstream out(folder / (date + ".jsonl"));
    for (int l = 0; l < 24; ++l) {
      auto t = fmt::format("{}T{:02}:{:02}:00+01:00", date, 9 + l / 6, (l % 6) * 10);
      std::string line = fmt::format(R"({{"t":"{}","d":4000,"text":"Line {} of day {} about the roadmap, hiring and the budget.")", t, l, i);
      auto id = fmt::format("{}T{:02}{:02}00.000", date, 9 + l / 6, (l % 6) * 10);
      if (l == 0 || (l == 12 && i % 3 == 0)) {
        line += fmt::format(R"(,"span_start":{{"id":"{}","title":"Meeting {} {}","notes":"notes {}","created_at":"{}"}})",
                            id, i, l, i % 7, t);
      }
      if (l == 5) line += fmt::format(R"(,"span_end":"{}T090000.000")", date);
      if (l == 17 && i % 3 == 0) line += fmt::format(R"(,"span_end":"{}T110000.000")", date);
      out << line << "}\n";
    }
  }
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string buffer;

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::perror("write");
  }
  std::string receive() {
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

Child spawn_stdio(const fs::path& program, const fs::path& home) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string()};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string p = program.string();
  std::string mcp = "mcp";
  char* argv[] = {p.data(), mcp.data(), nullptr};
  Child child;
  if (posix_spawn(&child.pid, p.c_str(), &actions, nullptr, argv, env.data()) != 0) std::abort();
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

std::string call_line(int id, const std::string& arguments) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"search_spans","arguments":{}}}}})",
                     id, arguments);
}

void bench_stdio(const fs::path& program, const fs::path& corpus, const fs::path& home) {
  auto data = home / "data" / "com.orbelmistra.quorvel";
  fs::create_directories(data);
  Config config = default_config();
  config.transcripts_dir = corpus.string();
  config.usage_sharing = false;
  if (!save_config(config, data)) std::abort();

  std::string cat = fmt::format("cat {}/*.jsonl > /dev/null", corpus.string());
  std::vector<double> cat_ms;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    if (std::system(cat.c_str()) != 0) std::abort();
    cat_ms.push_back(ms_since(t));
  }

  Child child = spawn_stdio(program, home);
  child.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  child.receive();
  std::vector<double> all_ms, query_ms;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    child.send(call_line(i + 1, "{}"));
    child.receive();
    all_ms.push_back(ms_since(t));
    t = Clock::now();
    child.send(call_line(i + 100, R"({"query":"Meeting 999"})"));
    child.receive();
    query_ms.push_back(ms_since(t));
  }
  ::close(child.in);
  int status = 0;
  ::waitpid(child.pid, &status, 0);

  double cat_median = median(cat_ms);
  fmt::print("stdio search_spans over 1,000 day files (median of 10):\n");
  fmt::print("  cat of the same files        {:8.2f} ms\n", cat_median);
  fmt::print("  first page, no query         {:8.2f} ms  ({:.3f}x cat)\n", median(all_ms), median(all_ms) / cat_median);
  fmt::print("  query matching one span      {:8.2f} ms  ({:.3f}x cat)\n", median(query_ms), median(query_ms) / cat_median);
}

// One keep-alive connection to the HTTP endpoint.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpClient() { ::close(fd_); }

  // Sends a POST and reads the response up to the end of its event stream (or its empty body).
  std::string post(const std::string& body) {
    std::string req = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\n{}Content-Length: {}\r\n\r\n{}",
        port_, session_.empty() ? "" : "Mcp-Session-Id: " + session_ + "\r\n", body.size(), body);
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
    std::string got;
    for (;;) {
      if (got.find("\r\n0\r\n\r\n") != std::string::npos) break;
      if (got.starts_with("HTTP/1.1 202") && got.find("\r\n\r\n") != std::string::npos) break;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      got.append(chunk, static_cast<std::size_t>(n));
    }
    if (session_.empty()) {
      auto at = got.find("Mcp-Session-Id: ");
      if (at != std::string::npos) session_ = got.substr(at + 16, 32);
    }
    return got;
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  std::string session_;
};

void bench_http(const fs::path& corpus) {
  auto store = std::make_shared<Store>(corpus);
  store->search_spans(std::nullopt, std::nullopt, 20);  // fills the span index, as a running app has
  std::vector<double> direct_ms;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    store->search_spans(std::string_view("Meeting 5"), std::nullopt, 20);
    direct_ms.push_back(ms_since(t));
  }

  auto server = McpHttpServer::start(std::make_shared<AppMcpHost>(store, nullptr), 0).value();
  constexpr int kSessions = 16;
  constexpr int kCalls = 200;
  std::vector<std::vector<double>> latencies(kSessions);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      HttpClient client(server->port());
      client.post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
      client.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      for (int i = 0; i < kCalls; ++i) {
        auto t = Clock::now();
        client.post(call_line(i + 1, R"({"query":"Meeting 5"})"));
        latencies[s].push_back(ms_since(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = ms_since(start) / 1000.0;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  double direct = median(direct_ms);
  fmt::print("HTTP tools/call search_spans, {} sessions x {} calls on loopback:\n", kSessions, kCalls);
  fmt::print("  direct store search (median)  {:8.3f} ms\n", direct);
  fmt::print("  throughput                    {:8.0f} calls/s\n", static_cast<double>(all.size()) / seconds);
  fmt::print("  p50                           {:8.3f} ms  ({:.1f}x direct)\n", percentile(all, 0.5), percentile(all, 0.5) / direct);
  fmt::print("  p99                           {:8.3f} ms  ({:.1f}x direct)\n", percentile(all, 0.99), percentile(all, 0.99) / direct);
  server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  fs::path program = argc > 1 ? fs::path(argv[1]) : self / "quorvel";
  std::string pattern = (fs::temp_directory_path() / "quorvel-mcp-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  fs::path corpus = root / "transcripts";
  write_corpus(corpus);
  bench_stdio(program, corpus, root / "home");
  bench_http(corpus);
  fs::remove_all(root);
  return 0;
}
