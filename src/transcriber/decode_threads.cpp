#include "transcriber/decode_threads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sched.h>

#include "common/cpus.h"
#include "common/env.h"

namespace quorvel {

namespace {

std::vector<int> affinity_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

ProcessorTimes read_processor_times() {
  std::ifstream in("/proc/stat");
  std::stringstream text;
  text << in.rdbuf();
  return parse_processor_times(text.str());
}

}  // namespace

ProcessorTimes parse_processor_times(std::string_view stat_text) {
  ProcessorTimes times;
  std::istringstream lines{std::string(stat_text)};
  std::string line;
  while (std::getline(lines, line)) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the line "cpu " sums them all.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (!fields || cpu < 0 || cpu >= CPU_SETSIZE) continue;
    ProcessorTimes::Times t;
    long long value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
      t.total += value;
      if (i == 3 || i == 4) t.idle += value;  // idle, iowait
    }
    if (static_cast<std::size_t>(cpu) >= times.by_cpu.size()) times.by_cpu.resize(static_cast<std::size_t>(cpu) + 1);
    times.by_cpu[static_cast<std::size_t>(cpu)] = t;
  }
  return times;
}

std::optional<double> idle_processors(const ProcessorTimes& before, const ProcessorTimes& after,
                                      const std::vector<int>& cpus) {
  double idle = 0;
  bool seen = false;
  for (int cpu : cpus) {
    const auto at = static_cast<std::size_t>(cpu);
    if (at >= before.by_cpu.size() || at >= after.by_cpu.size()) continue;
    const auto& a = before.by_cpu[at];
    const auto& b = after.by_cpu[at];
    if (!a || !b || b->total <= a->total) continue;
    idle += std::clamp(static_cast<double>(b->idle - a->idle) / static_cast<double>(b->total - a->total), 0.0, 1.0);
    seen = true;
  }
  if (!seen) return std::nullopt;
  return idle;
}

int threads_for_idle(std::optional<double> idle, int usable) {
  const int most = std::clamp(usable, 1, 4);
  // Without a reading (no /proc), whisper.cpp's default.
  if (!idle) return most;
  // A processor three quarters idle counts: the ticks of a short window are coarse.
  return std::clamp(static_cast<int>(std::floor(*idle + 0.25)), 1, most);
}

int decode_threads(std::chrono::milliseconds window) {
  if (auto forced = env_whole_number("QUORVEL_WHISPER_THREADS", 64, "quorvel_lib::transcriber::whisper")) {
    return static_cast<int>(*forced);
  }
  const std::vector<int> cpus = affinity_cpus();
  const int usable = cpus.empty() ? usable_cpus() : static_cast<int>(cpus.size());
  if (usable <= 1) return 1;
  const ProcessorTimes before = read_processor_times();
  std::this_thread::sleep_for(window);
  return threads_for_idle(idle_processors(before, read_processor_times(), cpus), usable);
}

}  // namespace quorvel
