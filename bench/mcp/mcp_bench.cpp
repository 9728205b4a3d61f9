// MCP server benchmark over a corpus of 1,000 day files, run by hand from the build folder:
//   build/mcp_bench [path to quorvel]
// 1. stdio: search_spans latency of `quorvel mcp` (which opens a fresh store on every call, with no
//    span index file) against the time `cat` takes to read the same files.
// 2. HTTP: tools/call of search_spans and read_span from 16 concurrent sessions on loopback, side by
//    side with a server written on the official MCP TypeScript SDK that serves the same two tools
//    over the same files (bench/mcp/reference; its npm packages are installed there with `npm ci`
//    from the lock file on the first run): throughput and p99 of each tool. Both servers are
//    loaded while lines are appended to the newest day, as the running program is.
// 3. The transcriber's appends to the newest day while that load runs, against the same appends
//    without it: p99 of append_line.
// Goals: this server answers at least as many calls a second as the reference, and its paced p99
// of each tool is at most the reference's; the exit status is 1 when one is missed or when the
// reference could not be run.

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
#include <optional>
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

int appended_ = 0;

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

// One keep-alive connection to an HTTP endpoint, speaking just enough HTTP/1.1 for MCP.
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

  // Sends a POST and reads its whole response (a length, or chunks up to the last one).
  std::string post(const std::string& body) {
    std::string req = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\n{}Content-Length: {}\r\n\r\n{}",
        port_, session_.empty() ? "" : "Mcp-Session-Id: " + session_ + "\r\n", body.size(), body);
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
    while (buffer_.find("\r\n\r\n") == std::string::npos) fill();
    const std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
    std::string head = buffer_.substr(0, head_end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t body_end = 0;
    if (auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      body_end = head_end + std::stoul(head.substr(cl + 18));
      while (buffer_.size() < body_end) fill();
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        auto last = buffer_.find("\r\n0\r\n\r\n", head_end - 2);
        if (last != std::string::npos) {
          body_end = last + 7;
          break;
        }
        fill();
      }
    } else {
      body_end = head_end;
    }
    if (session_.empty()) {
      if (auto at = lower.find("\r\nmcp-session-id: "); at != std::string::npos) {
        session_ = head.substr(at + 18, head.find("\r\n", at + 18) - (at + 18));
      }
    }
    std::string got = buffer_.substr(0, body_end);
    buffer_.erase(0, body_end);
    return got;
  }

 private:
  void fill() {
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      fmt::print(stderr, "the server closed the connection\n");
      std::abort();
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string session_;
  std::string buffer_;
};

std::string read_line(int id, const std::string& span_id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"read_span","arguments":{{"id":"{}"}}}}}})",
                     id, span_id);
}

std::string corpus_day(int i) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1} + std::chrono::days{i}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

struct Load {
  std::vector<double> search_ms;
  std::vector<double> read_ms;
  double calls_per_s = 0;
};

// 16 sessions, each alternating searches (the first page, a query that matches on many days, the
// page after it) and reads of spans of random days: as fast as the server answers, or one round
// every `pace` (as tools in use would call, well below what either server can take).
Load run_load(std::uint16_t port, std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
  constexpr int kSessions = 16;
  const int kRounds = pace.count() > 0 ? 60 : 150;
  std::vector<std::vector<double>> search(kSessions), read(kSessions);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      HttpClient client(port);
      client.post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
      client.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      std::uint32_t seed = 7919u * static_cast<std::uint32_t>(s + 1);
      // Paced sessions start spread over one period.
      auto next = Clock::now() + pace * s / kSessions;
      for (int i = 0; i < kRounds; ++i) {
        if (pace.count() > 0) {
          std::this_thread::sleep_until(next);
          next += pace;
        }
        static const char* kSearches[] = {"{}", R"({"query":"meeting 5"})", R"({"query":"notes 3","cursor":"2024-06-01:0"})"};
        auto t = Clock::now();
        std::string answer = client.post(call_line(2 * i + 1, kSearches[i % 3]));
        search[s].push_back(ms_since(t));
        if (answer.find("\"isError\":true") != std::string::npos) std::abort();
        seed = seed * 1103515245u + 12345u;
        t = Clock::now();
        answer = client.post(read_line(2 * i + 2, corpus_day(static_cast<int>((seed >> 8) % 1000)) + "T090000.000"));
        read[s].push_back(ms_since(t));
        if (answer.find("roadmap") == std::string::npos) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  Load load;
  for (int s = 0; s < kSessions; ++s) {
    load.search_ms.insert(load.search_ms.end(), search[s].begin(), search[s].end());
    load.read_ms.insert(load.read_ms.end(), read[s].begin(), read[s].end());
  }
  load.calls_per_s = static_cast<double>(load.search_ms.size() + load.read_ms.size()) / (ms_since(start) / 1000.0);
  return load;
}

// Appends lines to the newest day every 5 ms until `stop`, as a transcriber far ahead of real time.
std::vector<double> append_lines(Store& store, std::atomic<bool>& stop, int at_least) {
  std::vector<double> ms;
  auto t0 = parse_rfc3339(corpus_day(999) + "T18:00:00+01:00").value();
  for (int i = 0; i < at_least || !stop; ++i) {
    auto t = Clock::now();
    if (!store.append_line(t0 + std::chrono::milliseconds(10 * (appended_++)), 10, "appended while serving",
                           std::nullopt)) {
      std::abort();
    }
    ms.push_back(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ms;
}

struct Reference {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Starts the reference server, installing its npm packages from the lock file first if needed.
std::optional<Reference> start_reference(const fs::path& corpus) {
  fs::path dir = fs::path(QUORVEL_SOURCE_DIR) / "bench/mcp/reference";
  if (!fs::exists(dir / "node_modules")) {
    fmt::print("installing the reference server's npm packages (npm ci in {})\n", dir.string());
    std::string install = fmt::format("cd '{}' && npm ci --no-audit --no-fund --loglevel=error >&2", dir.string());
    if (std::system(install.c_str()) != 0) return std::nullopt;
  }
  int from_child[2];
  if (::pipe(from_child) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::string node = "node", script = (dir / "server.mjs").string(), folder = corpus.string();
  char* argv[] = {node.data(), script.data(), folder.data(), nullptr};
  Reference ref;
  if (posix_spawnp(&ref.pid, "node", &actions, nullptr, argv, environ) != 0) return std::nullopt;
  ::close(from_child[1]);
  std::string out;
  char buf[256];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(from_child[0], buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(from_child[0]);
  ref.port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(' ') + 1)));
  return ref;
}

void print_load(const char* name, const Load& load) {
  fmt::print("  {:<30} {:7.0f} calls/s   search p50 {:6.2f} p99 {:6.2f} ms   read p50 {:6.2f} p99 {:6.2f} ms\n", name,
             load.calls_per_s, percentile(load.search_ms, 0.5), percentile(load.search_ms, 0.99),
             percentile(load.read_ms, 0.5), percentile(load.read_ms, 0.99));
}

bool bench_http(const fs::path& corpus, const fs::path& data) {
  // As the running program has it: the span index in its file, read at the first listing.
  auto store = std::make_shared<Store>(corpus);
  fs::create_directories(data);
  store->attach_span_index_file(data / "span-index.json");
  if (!store->list_spans()) std::abort();

  // The store's own cost of the same calls, one at a time.
  std::vector<double> direct_search, direct_read;
  for (int i = 0; i < 300; ++i) {
    static const std::optional<std::string_view> kQueries[] = {std::nullopt, "meeting 5", "notes 3"};
    static const std::optional<std::string_view> kCursors[] = {std::nullopt, std::nullopt, "2024-06-01:0"};
    auto t = Clock::now();
    if (!store->search_spans(kQueries[i % 3], kCursors[i % 3], 20)) std::abort();
    direct_search.push_back(ms_since(t));
    t = Clock::now();
    if (!store->get_span(corpus_day((i * 37) % 1000) + "T090000.000")) std::abort();
    direct_read.push_back(ms_since(t));
  }
  fmt::print("the store alone, one call at a time: search p50 {:6.3f} ms, read p50 {:6.3f} ms\n",
             median(direct_search), median(direct_read));

  std::atomic<bool> stop{true};
  std::vector<double> quiet = append_lines(*store, stop, 400);

  // Both servers are timed while the transcriber appends to the newest day, as the running
  // program serves; the appends' own times are kept from this server's run.
  auto under_appends = [&](std::uint16_t port, std::vector<double>* appends) {
    stop = false;
    std::vector<double> ms;
    std::thread appender([&] { ms = append_lines(*store, stop, 0); });
    Load load = run_load(port);
    stop = true;
    appender.join();
    if (appends) *appends = std::move(ms);
    return load;
  };

  auto server = McpHttpServer::start(std::make_shared<AppMcpHost>(store, nullptr), 0).value();
  (void)run_load(server->port());  // warm-up
  std::vector<double> loaded;
  Load ours = under_appends(server->port(), &loaded);
  Load ours_paced = run_load(server->port(), std::chrono::milliseconds(50));
  server->stop();

  auto reference = start_reference(corpus);
  std::optional<Load> theirs, theirs_paced;
  if (reference) {
    (void)run_load(reference->port);  // warm-up
    theirs = under_appends(reference->port, nullptr);
    theirs_paced = run_load(reference->port, std::chrono::milliseconds(50));
    ::kill(reference->pid, SIGTERM);
    ::waitpid(reference->pid, nullptr, 0);
  }

  bool ok = true;
  fmt::print("HTTP tools/call, 16 sessions over 1,000 day files, calling as fast as answered while lines are "
             "appended ({} calls):\n",
             ours.search_ms.size() + ours.read_ms.size());
  print_load("this server", ours);
  if (theirs) {
    print_load("reference (MCP TS SDK)", *theirs);
    const double throughput = ours.calls_per_s / theirs->calls_per_s;
    ok = ok && throughput >= 1.0;
    fmt::print("  throughput ratio               {:6.2f}x the reference's (goal: at least 1x) {}\n", throughput,
               throughput >= 1.0 ? "met" : "MISSED");
    fmt::print("the same, each session one search and one read every 50 ms ({} calls):\n",
               ours_paced.search_ms.size() + ours_paced.read_ms.size());
    print_load("this server", ours_paced);
    print_load("reference (MCP TS SDK)", *theirs_paced);
    const double search = percentile(ours_paced.search_ms, 0.99) / percentile(theirs_paced->search_ms, 0.99);
    const double read = percentile(ours_paced.read_ms, 0.99) / percentile(theirs_paced->read_ms, 0.99);
    const bool met = search <= 1.0 && read <= 1.0;
    ok = ok && met;
    fmt::print("  p99, this server / reference   search {:.2f}x, read {:.2f}x (goal: at most 1x) {}\n", search, read,
               met ? "met" : "MISSED");
  } else {
    fmt::print("  reference server unavailable (node and npm needed): nothing to compare with\n");
    ok = false;
  }
  const double quiet_p99 = percentile(quiet, 0.99);
  fmt::print("append_line to the newest day, one every 5 ms:\n");
  fmt::print("  without load  p50 {:6.3f} ms  p99 {:6.3f} ms ({} appends)\n", percentile(quiet, 0.5), quiet_p99, quiet.size());
  fmt::print("  under the load p50 {:6.3f} ms  p99 {:6.3f} ms ({} appends, {:.2f}x the p99 without)\n",
             percentile(loaded, 0.5), percentile(loaded, 0.99), loaded.size(), percentile(loaded, 0.99) / quiet_p99);
  return ok;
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
  const bool ok = bench_http(corpus, root / "data");
  fs::remove_all(root);
  fmt::print("{}\n", ok ? "every goal met" : "a goal was missed");
  return ok ? 0 : 1;
}
