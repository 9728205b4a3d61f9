#pragma once
// The minute loop: once a minute it credits newly transcribed audio to today's usage statistics,
// keeps a recent copy of the agent catalogue (probed again at most every 1800 s), builds the
// snapshot of the application's state and runs one pass of the usage engine. Only the engine pass
// runs while usage sharing is off.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "usage/usage.h"

namespace quorvel {

struct AppState;

struct MinuteLoopLinks {
  std::shared_ptr<usage::Usage> usage;
  // Looks AppState up; nullptr when it is not there.
  std::function<std::shared_ptr<AppState>()> app_state;
  // The transcriber's total of processed audio.
  std::function<Nanos(AppState&)> transcribed_total;
  // Probes the agent catalogue unless the cached one is younger than `max_age`; nothing when no
  // catalogue can be formed. Blocks until done.
  std::function<std::optional<json::Json>(std::chrono::seconds max_age)> refresh_catalog;
  // The snapshot of the application's state for the usage statistics.
  std::function<std::optional<json::Json>(AppState&, const json::Json& catalog)> build_snapshot;
  const Clock* clock = &system_clock();
};

class MinuteLoop {
 public:
  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr std::int64_t kProbeEvery = 1800;  // seconds
  static constexpr std::chrono::seconds kCatalogMaxAge{60};

  explicit MinuteLoop(MinuteLoopLinks links) : links_(std::move(links)) {}

  // One pass.
  void pass();

  const std::optional<json::Json>& catalog() const { return catalog_; }
  const usage::EngineState& engine_state() const { return engine_; }

 private:
  MinuteLoopLinks links_;
  Nanos previous_transcribed_{0};
  // When the catalogue was last probed; nothing before the first probe.
  std::optional<std::int64_t> last_probe_;
  std::optional<json::Json> catalog_;
  usage::EngineState engine_;
};

// The loop on its thread "minute-loop": a pass at once, then one every 60 s. Dropping it stops the
// loop (a pass in progress is finished first) and waits for the thread.
class MinuteLoopThread {
 public:
  ~MinuteLoopThread();
  MinuteLoopThread(const MinuteLoopThread&) = delete;
  MinuteLoopThread& operator=(const MinuteLoopThread&) = delete;

 private:
  friend Result<std::unique_ptr<MinuteLoopThread>> spawn_minute_loop(MinuteLoopLinks links);
  explicit MinuteLoopThread(const Clock& clock) : clock_(clock) {}
  void run(MinuteLoop loop);

  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

Result<std::unique_ptr<MinuteLoopThread>> spawn_minute_loop(MinuteLoopLinks links);

}  // namespace quorvel
