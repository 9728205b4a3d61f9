#pragma once
// Probing the machine for the built-in agents, and the catalogue cache that keeps the result.
//
// A probe runs one program directly (never through a shell) with its input from /dev/null and
// waits at most its limit; a probe that overruns is killed with its whole process group.
// Refreshes are serialised by one lock; the cache has its own lock, held only to copy or swap.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/known.h"
#include "common/event_sink.h"

namespace quorvel::agents {

struct ProbeOutput {
  bool ok = false;  // started, finished within the limit, exit code 0
  std::string out;
  std::string err;
};

// The limit of every probe, 5 s unless QUORVEL_AGENT_PROBE_TIMEOUT_MS says otherwise.
std::chrono::milliseconds probe_limit();
ProbeOutput run_probe(const std::vector<std::string>& command, std::chrono::milliseconds limit);
std::optional<std::string> probe_version(const std::vector<std::string>& command, std::chrono::milliseconds limit);
AgentProbe probe_agent(const KnownAgent& entry, std::chrono::milliseconds limit);
// Node.js and npx together, then the ten agents together.
Probes probe_machine(std::chrono::milliseconds limit);

class CatalogCache {
 public:
  struct Links {
    // Where agents-catalog.json goes; nothing skips saving.
    std::optional<std::filesystem::path> file;
    std::weak_ptr<EventSink> events;
    // Replaceable for tests; probe_machine with probe_limit() by default.
    std::function<Probes()> probe;
  };
  explicit CatalogCache(Links links);

  // Keeps a catalogue read from the file only while nothing is cached.
  void load_cached_probes(AgentCatalog catalog);
  // The cached catalogue and when it was probed (nothing when it came from the file).
  std::optional<std::pair<AgentCatalog, std::optional<std::chrono::steady_clock::time_point>>> snapshot() const;
  // Probes unless a probed catalogue at most `max_age` old is cached; saves the probes, emits
  // `agents:catalog` when the catalogue changed, answers it.
  std::optional<AgentCatalog> refresh(std::chrono::nanoseconds max_age);
  // Whatever is cached, else a refresh.
  std::optional<AgentCatalog> ensure();

 private:
  Links links_;
  std::mutex refresh_mutex_;
  mutable std::mutex cache_mutex_;
  std::optional<AgentCatalog> catalog_;
  std::optional<std::chrono::steady_clock::time_point> probed_at_;
};

}  // namespace quorvel::agents
