#pragma once
// The calendar engine's heartbeat. Each pass prunes the cache when the local date changed, runs
// one sync tick, tells the page and the user what changed, and refreshes today and the next six
// days when due (hourly after a good refresh, a minute after a failed one, at once on a new
// date). Passes come at every capture-window edge (plus 250 ms) and at least every 15 s.
//
// The thread is owned by CalendarEngineThread: dropping it stops the loop (a pass in progress is
// finished first) and joins the thread. No engine lock is held while the links are called.
// Should the owner be dropped on the loop's own thread (a link let go of the last handle of what
// owns it), the thread is let go instead and ends after that pass, touching nothing of the owner.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/engine.h"
#include "common/clock.h"
#include "common/event_sink.h"

namespace quorvel::calendar {

inline constexpr std::chrono::seconds kLongestSleep{15};
inline constexpr std::chrono::milliseconds kBoundaryMargin{250};
inline constexpr std::chrono::seconds kRefreshAfterSuccess{3600};
inline constexpr std::chrono::seconds kRefreshAfterFailure{60};

struct EngineLoopLinks {
  std::shared_ptr<CalendarEngine> engine;
  std::shared_ptr<SpanStore> store;
  // Read under the settings' lock; empty when the settings are gone.
  std::function<std::vector<ProviderKind>()> enabled_kinds;
  // Copied under the capture state's lock; empty when it is gone.
  std::function<std::vector<std::string>()> skipped_keys;
  std::shared_ptr<EventSink> events;
  // Shows the meeting-due notification; failures are the notifier's to log.
  std::function<void(const Notice&)> notify_meeting_due;
  const Clock* clock = &system_clock();
};

// Sends `spans:changed` and `calendar:pending` for what a tick changed; a failed emit is dropped.
void emit_sync_outcome(EventSink& events, const CalendarEngine& engine, const SyncOutcome& outcome);

// The work of the loop without its thread: one pass at a time.
class EngineLoop {
 public:
  explicit EngineLoop(EngineLoopLinks links) : links_(std::move(links)) {}
  // One pass; answers how long to sleep before the next.
  Nanos pass();

 private:
  EngineLoopLinks links_;
  std::optional<LocalDate> last_date_;
  std::optional<DateTime> last_refresh_at_;
  bool last_refresh_ok_ = false;
};

class CalendarEngineThread {
 public:
  // Starts the thread "calendar-engine", whose first pass runs at once.
  static Result<std::unique_ptr<CalendarEngineThread>> start(EngineLoopLinks links);
  ~CalendarEngineThread();
  CalendarEngineThread(const CalendarEngineThread&) = delete;
  CalendarEngineThread& operator=(const CalendarEngineThread&) = delete;

 private:
  // What the owner and the thread share; the thread keeps it alive past a detach.
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };

  CalendarEngineThread() = default;
  static void run(const std::shared_ptr<Control>& control, const Clock& clock, EngineLoop loop);

  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  std::thread thread_;
};

}  // namespace quorvel::calendar
