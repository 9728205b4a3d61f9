// Notifications per second from an agent's standard output to `agent:update`: a chatty agent
// streams N message chunks in one turn; the whole road (pipe, JSON-RPC, events, log, emit) is
// timed against the same agent writing its N lines to /dev/null, measured in the same run. Chunks
// that arrive together reach the page and the log as fewer, longer events; the text must arrive
// whole: a turn that lost any of it fails the bench (exit status 1).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "agents/agent_manager.h"
#include "common/child_process.h"
#include "common/files.h"

namespace {

using namespace quorvel;
using namespace std::chrono;
namespace fs = std::filesystem;

class CountingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view, const json::Json& payload) override {
    const auto& e = payload["event"];
    if (e["type"] == "message_chunk") {
      events.fetch_add(1);
      text.fetch_add(static_cast<long>(e["text"].get_ref<const std::string&>().size()));
    }
    if (e["type"] == "status" && e["state"] == "idle") idle.fetch_add(1);
    return {};
  }
  std::atomic<long> events{0};
  std::atomic<long> text{0};
  std::atomic<long> idle{0};
};

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  // Each side is run this many times and its fastest run counts, so that other work on a shared
  // machine sways the ratio less.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto agent = (fs::path(argv[0]).parent_path() / "chatty_agent").string();

  // Floor: the agent alone, writing to /dev/null.
  double floor_s = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto start = steady_clock::now();
    auto child = ChildProcess::spawn(agent, {"--floor", std::to_string(n)});
    if (!child) return 1;
    UniqueFd out(child->take_stdout());
    std::string sink(1 << 16, '\0');
    while (::read(out.get(), sink.data(), sink.size()) > 0) {
    }
    (void)child->wait();
    floor_s = std::min(floor_s, duration<double>(steady_clock::now() - start).count());
  }

  char tmpl[] = "/tmp/quorvel-agent-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto sink = std::make_shared<CountingSink>();
  bool whole = true;
  {
    agents::AgentManager::Links links;
    links.events = sink;
    links.data_dir = [dir]() -> Result<fs::path> { return dir; };
    links.catalog.probe = [] { return agents::Probes{}; };
    agents::AgentManager manager(std::move(links));
    agents::SessionLaunch launch;
    launch.span_id = "S";
    launch.session_id = "20250101T000000000";
    launch.agent = AgentDef{"chatty", "Chatty", agent, {std::to_string(n)}, {}};
    launch.cwd = dir.string();
    auto log = agents::agent_log_path(dir / "agents", "S", launch.session_id);
    manager.spawn_session(std::move(launch), log);
    while (sink->idle.load() < 1) std::this_thread::sleep_for(1ms);
    double road_s = 1e9;
    for (int r = 0; r < rounds; ++r) {
      sink->events = 0;
      sink->text = 0;
      const long turns = sink->idle.load();
      auto start = steady_clock::now();
      manager.send_session_command("S", "20250101T000000000", {agents::SessionCommand::Kind::Prompt, "go"});
      while (sink->idle.load() <= turns) std::this_thread::sleep_for(1ms);
      road_s = std::min(road_s, duration<double>(steady_clock::now() - start).count());
    }
    long sent = 0;
    for (long i = 0; i < n; ++i) sent += static_cast<long>(fmt::formatted_size("chunk {}", i));
    fmt::print("chunks: {} sent a turn, {} events received in the last, text {} of {} bytes\n", n,
               sink->events.load(), sink->text.load(), sent);
    if (sink->text.load() != sent) {
      fmt::print("FAILED: agent:update carried {} bytes of the last turn's {}, not the text whole\n", sink->text.load(),
                 sent);
      whole = false;
    }
    fmt::print("fastest of {} runs each\n", rounds);
    fmt::print("agent writing to /dev/null: {:.3f} s ({:.0f} lines/s)\n", floor_s, n / floor_s);
    fmt::print("agent stdout to agent:update (logged): {:.3f} s ({:.0f} notifications/s)\n", road_s, n / road_s);
    fmt::print("ratio road/floor: {:.1f}x\n", road_s / floor_s);
  }
  fs::remove_all(dir);
  return whole ? 0 : 1;
}
