#pragma once
// What start-up, the setup step and the commands call of subsystems that are not part of this
// program yet: the calendar engine, git sync and the coding agents. Each stand-in has the operations its callers use and does nothing, or answers "nothing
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
#include "capture/capture_plan.h"
#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time_text.h"
#include "git_sync/git_settings.h"
#include "store/store.h"
#include "usage/usage.h"

namespace quorvel {

// --- calendar integration --------------------------------------------------------------------
class CalendarEngine {
 public:
  virtual ~CalendarEngine() = default;
  // What the capture plan asks of the calendar: no calendar is connected.
  virtual std::shared_ptr<capture::CaptureCalendar> capture_view() const { return capture::no_calendar(); }
  // Whether the event's span is open at `now` (its capture window has begun).
  virtual bool is_event_span_open(std::string_view event_key, const DateTime& now);
};

// Reads calendar-cache.json of the data folder into a new engine; never fails.
std::shared_ptr<CalendarEngine> load_event_cache(const std::filesystem::path& data_dir);
// Restores the provider connections whose credentials are stored; failures are logged per provider.
void restore_connections(CalendarEngine& engine, const Config& config);
// Builds the capture windows from the cached events of the given providers.
void init_windows(CalendarEngine& engine, const std::vector<std::string>& providers, const DateTime& now);
// Starts the engine's thread, which refreshes the calendar and reconciles spans.
Result<void> spawn_calendar_engine(std::shared_ptr<CalendarEngine> engine, std::shared_ptr<Store> store,
                                   std::shared_ptr<EventSink> events);

// --- git sync ----------------------------------------------------------------------------------
class GitSync {
 public:
  using Listener = std::function<void(const json::Json& pass)>;
  virtual ~GitSync() = default;
  virtual void update_settings(GitSettings settings);
  // Each replaces the hook set before.
  virtual void set_git_listener(Listener listener);
  virtual void set_agent_provider(std::function<void()> provider);

 protected:
  std::mutex mutex_;
  GitSettings settings_;
  Listener listener_;
  std::function<void()> agent_provider_;
};

// Starts the engine over the store with a copy of the settings, and answers its handle.
std::shared_ptr<GitSync> git_sync_start(std::shared_ptr<Store> store, GitSettings settings);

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

}  // namespace quorvel
