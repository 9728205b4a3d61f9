#pragma once
// What start-up, the setup step and the commands call of subsystems that are not part of this
// program yet: the calendar accounts and the coding agents. Each stand-in has the operations its callers use and does nothing, or answers "nothing
// there", until its subsystem replaces it. Classes with virtual operations are the seams tests use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"
#include "calendar/engine.h"
#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time_text.h"
#include "store/store.h"
#include "usage/usage.h"

namespace quorvel {

// --- calendar accounts ---------------------------------------------------------------------
// Restores the provider connections whose credentials are stored; failures are logged per provider.
void restore_connections(calendar::CalendarEngine& engine, const Config& config);

// --- coding agents -----------------------------------------------------------------------------
// The agent catalogue as cached and sent with `agents:catalog`.
class AgentManager {
 public:
  // Keeps the probes only while the cache is empty.
  void load_cached_probes(json::Json probes);
  std::optional<json::Json> cached_catalog() const;

 private:
  mutable std::mutex mutex_;
  std::optional<json::Json> catalog_;
};

// The probes stored in agents-catalog.json; nothing when the bytes do not hold them.
std::optional<json::Json> read_probes(std::string_view bytes);
// Probes the known agents unless the cached catalogue is younger than `max_age`, stores and
// announces the result; answers the catalogue, or nothing when none can be formed.
std::optional<json::Json> refresh_catalog(AgentManager& agents, std::chrono::seconds max_age);

// --- usage statistics ----------------------------------------------------------------------------
// The snapshot of the application's state that usage events carry.
std::optional<json::Json> build_snapshot(const Config& config, const json::Json& catalog);

}  // namespace quorvel
