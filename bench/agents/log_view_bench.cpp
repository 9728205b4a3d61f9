// Viewing a 100 MB agent session log in the real program (quorvel-harness): how long another
// command waits meanwhile, side by side with the same viewing of a 1 MB log, in the same run, and
// the program's peak memory. Viewing is what the window does: the latest page of
// history, paging back from there, a rename and a resume; a cheap command (get_status) is sent
// without pause all the while, as the page's other requests would be.
//
// Each side runs `rounds` times and its best round counts, so that other work on a shared machine
// sways the figures less. Goal: no command waits more than 50 ms while the large log is viewed.
// Exits 1 when it does.
//   log_view_bench [MB of history] [pages] [rounds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/harness_client.h"
#include "common/files.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using namespace quorvel;
using namespace std::chrono;
using json::Json;
namespace fs = std::filesystem;

// The process's peak resident memory (VmHWM), in MB.
long peak_mb(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

struct Waits {
  std::vector<double> ms;
  // When each call was sent and answered.
  std::vector<std::pair<steady_clock::time_point, steady_clock::time_point>> spans;
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double median() const {
    if (ms.empty()) return 0;
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  // The longest call that overlapped [from, to].
  double max_within(steady_clock::time_point from, steady_clock::time_point to) const {
    double longest = 0;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (spans[i].second >= from && spans[i].first <= to) longest = std::max(longest, ms[i]);
    }
    return longest;
  }
};

// get_status, timed, until `done` (or `count` calls when done is null).
Waits probe(test::HarnessProcess& h, const std::atomic<bool>* done, int count) {
  Waits w;
  for (int i = 0; done ? !done->load() : i < count; ++i) {
    const auto start = steady_clock::now();
    auto answer = h.call("get_status");
    const auto end = steady_clock::now();
    w.ms.push_back(duration<double, std::milli>(end - start).count());
    w.spans.emplace_back(start, end);
    if (!answer.ok) {
      fmt::print(stderr, "get_status failed: {}\n", answer.error);
      std::exit(2);
    }
  }
  return w;
}

// Waits for the session's n-th status event with that state.
bool wait_state(test::HarnessProcess& h, const std::string& session, const std::string& state, int nth) {
  const auto end = steady_clock::now() + seconds(120);
  while (steady_clock::now() < end) {
    int seen = 0;
    for (const auto& e : h.events()) {
      seen += e.name == "agent:update" && e.payload["session_id"] == session &&
              e.payload["event"]["type"] == "status" && e.payload["event"]["state"] == state;
    }
    if (seen >= nth) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

[[noreturn]] void give_up(const std::string& what) {
  fmt::print(stderr, "log_view_bench: {}\n", what);
  std::exit(2);
}

struct Command {
  std::string name;
  steady_clock::time_point start, end;
};

struct Round {
  std::vector<Command> commands;
  Waits waits;
  // The longest wait of get_status while a command of that name ran, and the commands' time.
  double longest_wait(const std::string& name) const {
    double longest = 0;
    for (const auto& c : commands) {
      if (c.name == name) longest = std::max(longest, waits.max_within(c.start, c.end));
    }
    return longest;
  }
  // How many get_status calls waited longer than `ms`, and how many there were, while commands of
  // that name ran.
  std::pair<int, int> over(const std::string& name, double ms) const {
    int longer = 0, all = 0;
    for (std::size_t i = 0; i < waits.ms.size(); ++i) {
      for (const auto& c : commands) {
        if (c.name == name && waits.spans[i].second >= c.start && waits.spans[i].first <= c.end) {
          ++all;
          longer += waits.ms[i] > ms;
          break;
        }
      }
    }
    return {longer, all};
  }
  double total_ms(const std::string& name) const {
    double total = 0;
    for (const auto& c : commands) {
      if (c.name == name) total += duration<double, std::milli>(c.end - c.start).count();
    }
    return total;
  }
};

// One viewing of a session (pages, rename, resume) with get_status sent all the while.
Round view(test::HarnessProcess& h, const Json& ids, int pages, int idles_before) {
  Round round;
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    static std::int64_t id = 1'000'000;
    auto run = [&](const std::string& cmd, Json args) {
      const auto start = steady_clock::now();
      h.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
      auto answer = h.answer(id++);
      round.commands.push_back({cmd, start, steady_clock::now()});
      if (!answer.ok) give_up(cmd + ": " + answer.error);
      return answer.value;
    };
    Json args = ids;
    for (int p = 0; p < pages; ++p) {
      Json page = run("agent_session", args);
      if (page["earlier"].is_null()) break;
      args["before"] = page["earlier"];
    }
    Json renamed = ids;
    renamed["name"] = "Mine";
    run("agent_rename", renamed);
    run("agent_restart", ids);
    done = true;
  });
  // Both threads write lines to the harness; each is far shorter than a pipe writes whole.
  round.waits = probe(h, &done, 0);
  viewer.join();
  const std::string session = ids["sessionId"];
  if (!wait_state(h, session, "idle", idles_before + 1)) give_up("the resumed session never answered");
  if (!h.call("agent_stop", ids).ok || !wait_state(h, session, "dead", idles_before + 1)) {
    give_up("the session did not stop");
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 100;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  test::TempDir home;
  const fs::path transcripts = home.path() / "Documents/Quorvel";
  const fs::path work = home.path() / "work";
  fs::create_directories(transcripts);
  fs::create_directories(work);
  if (!write_file_atomic(transcripts / "2025-03-01.jsonl",
                         R"({"t":"2025-03-01T09:00:00+02:00","d":2000,"text":"Good morning"})" "\n"
                         R"({"t":"2025-03-01T09:00:05+02:00","d":2000,"text":"Shall we start?"})" "\n")) {
    give_up("no day file");
  }
  test::HarnessProcess h(home.path());
  Json agent{{"id", "titles"},
             {"name", "Titles"},
             {"command", (test::source_dir() / "tests/agents/hostile_agent").string()},
             {"args", Json::array()},
             {"env", Json::array({Json::array({"QUORVEL_TEST_AGENT", "titles"}),
                                  Json::array({"QUORVEL_TEST_AGENT_CWD", work.string()})})}};
  if (!h.call("set_config", {{"patch", {{"agents", Json::array({agent})}}}}).ok) give_up("set_config");
  auto saved = h.call("save_span", {{"start", "2025-03-01T07:00:00Z"}, {"end", "2025-03-01T09:00:05+02:00"},
                                    {"title", "Standup"}, {"notes", ""}});
  if (!saved.ok) give_up("save_span: " + saved.error);
  const std::string span = saved.value["id"];
  // A session run once and stopped, for each side.
  auto session = [&](const std::string& name) {
    auto started = h.call("agent_start", {{"spanId", span}, {"name", name}, {"agentId", "titles"},
                                          {"cwd", work.string()}, {"prompt", "go"}});
    if (!started.ok) give_up("agent_start: " + started.error);
    const std::string id = started.value;
    const Json ids{{"spanId", span}, {"sessionId", id}};
    if (!wait_state(h, id, "idle", 1)) give_up("the agent never answered");
    if (!h.call("agent_stop", ids).ok || !wait_state(h, id, "dead", 1)) give_up("the agent did not stop");
    return ids;
  };
  const Json large = session("Large");
  const Json small = session("Small");

  // The history, as a long session leaves it: `mb` MB in the large log, 1 MB in the small one, so
  // that both sides send pages alike and differ only in what lies before them.
  auto add_history = [&](const Json& ids, long megabytes) {
    const fs::path log = home.path() / ".local/share/com.orbelmistra.quorvel/agents" /
                         (span + "." + ids["sessionId"].get<std::string>() + ".agent.jsonl");
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) give_up("no session log at " + log.string());
    std::string lines;
    long written = 0;
    for (long i = 0; written < (megabytes << 20); ++i) {
      lines += R"({"type":"message_chunk","text":"history )" + std::to_string(i) + " " + std::string(240, 'h') +
               R"(","at":"2025-03-01T09:00:00+02:00"})" "\n";
      if (lines.size() > (1 << 20)) {
        if (!write_all(fd.get(), lines)) give_up("the history could not be written");
        written += static_cast<long>(lines.size());
        lines.clear();
      }
    }
    if (!write_all(fd.get(), lines)) give_up("the history could not be written");
    return log;
  };
  add_history(small, 1);
  const fs::path log = add_history(large, mb);
  const long log_mb = static_cast<long>(fs::file_size(log) >> 20);

  const Waits alone = probe(h, nullptr, 300);
  const long peak_before = peak_mb(h.pid());
  std::vector<Round> small_rounds, large_rounds;
  for (int r = 0; r < rounds; ++r) {
    small_rounds.push_back(view(h, small, pages, r + 1));
    large_rounds.push_back(view(h, large, pages, r + 1));
  }
  const long peak_after = peak_mb(h.pid());
  h.finish();

  fmt::print("get_status alone: median {:.2f} ms, longest {:.2f} ms ({} calls)\n", alone.median(), alone.max(),
             alone.ms.size());
  fmt::print("longest wait of get_status while a command ran, best of {} rounds (its time in all):\n", rounds);
  fmt::print("  {:<14} {:>24} {:>24} {:>7}\n", "command", "a log of 1 MB", fmt::format("a log of {} MB", log_mb),
             "ratio");
  double worst = 0;
  for (const std::string name : {"agent_session", "agent_rename", "agent_restart"}) {
    auto best = [&](const std::vector<Round>& side, auto figure) {
      double b = 1e18;
      for (const auto& round : side) b = std::min(b, figure(round));
      return b;
    };
    const double small_wait = best(small_rounds, [&](const Round& r) { return r.longest_wait(name); });
    const double large_wait = best(large_rounds, [&](const Round& r) { return r.longest_wait(name); });
    const double small_ms = best(small_rounds, [&](const Round& r) { return r.total_ms(name); });
    const double large_ms = best(large_rounds, [&](const Round& r) { return r.total_ms(name); });
    worst = std::max(worst, large_wait);
    fmt::print("  {:<14} {:>10.2f} ms ({:>7.0f} ms) {:>10.2f} ms ({:>7.0f} ms) {:>7.2f}\n", name, small_wait, small_ms,
               large_wait, large_ms, small_wait > 0 ? large_wait / small_wait : 0.0);
  }
  for (const auto* side : {&small_rounds, &large_rounds}) {
    int longer = 0, all = 0;
    for (const auto& round : *side) {
      auto [l, a] = round.over("agent_session", 50.0);
      longer += l;
      all += a;
    }
    fmt::print("get_status calls over 50 ms while {} was paged, in all rounds: {} of {}\n",
               side == &small_rounds ? "the small log" : "the large log", longer, all);
  }
  fmt::print("peak memory (VmHWM): {} MB before viewing, {} MB after\n", peak_before, peak_after);
  const bool met = worst <= 50.0;
  fmt::print("goal (no command waits more than 50 ms while the large log is viewed): {}\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
