#include "calendar/engine_loop.h"

#include <pthread.h>

#include "common/events.h"
#include "common/log.h"

namespace quorvel::calendar {
namespace {

constexpr std::string_view kEngineLoopLog = "quorvel_lib::calendar::engine";

}  // namespace

void emit_sync_outcome(EventSink& events, const CalendarEngine& engine, const SyncOutcome& outcome) {
  if (outcome.spans_changed) (void)events.emit(event::kSpansChanged, nullptr);
  if (outcome.pending_changed) (void)events.emit(event::kCalendarPending, to_json(engine.pending()));
}

Nanos EngineLoop::pass() {
  const Clock& clock = *links_.clock;
  CalendarEngine& engine = *links_.engine;
  const DateTime now = clock.local_now();
  const LocalDate today = local_date(now);

  // A new date always brings a refresh, whatever the schedule says.
  const bool new_date = last_date_ != today;
  if (new_date) {
    if (auto pruned = engine.cache().prune(today); !pruned) {
      log::warn(kEngineLoopLog, "calendar cache prune failed: {}", pruned.error().what());
    }
    last_date_ = today;
  }
  bool refresh_due = !last_refresh_at_;
  if (last_refresh_at_) {
    const Nanos since = now.instant - last_refresh_at_->instant;
    refresh_due = since >= (last_refresh_ok_ ? Nanos(kRefreshAfterSuccess) : Nanos(kRefreshAfterFailure)) ||
                  local_date(*last_refresh_at_) != today;
  }

  const std::vector<ProviderKind> enabled = links_.enabled_kinds ? links_.enabled_kinds() : std::vector<ProviderKind>{};
  if (!enabled.empty()) {
    const std::vector<std::string> skipped = links_.skipped_keys ? links_.skipped_keys() : std::vector<std::string>{};
    auto outcome = engine.sync_tick(*links_.store, enabled, now, skipped);
    if (!outcome) {
      log::warn(kEngineLoopLog, "calendar sync tick failed: {}", outcome.error().what());
    } else {
      if (links_.events) emit_sync_outcome(*links_.events, engine, *outcome);
      if (links_.notify_meeting_due) {
        for (const auto& notice : outcome->notices) links_.notify_meeting_due(notice);
      }
    }
  }
  if (refresh_due) {
    last_refresh_at_ = now;
    last_refresh_ok_ = engine.refresh_days(enabled, now);
  }

  const auto boundary = engine.next_boundary(now);
  if (!boundary) return kLongestSleep;
  const Nanos until = std::max(Nanos{0}, boundary->instant - clock.now());
  return std::min<Nanos>(until + kBoundaryMargin, kLongestSleep);
}

Result<std::unique_ptr<CalendarEngineThread>> CalendarEngineThread::start(EngineLoopLinks links) {
  std::unique_ptr<CalendarEngineThread> owner(new CalendarEngineThread());
  const Clock& clock = *links.clock;
  try {
    owner->thread_ = std::thread([control = owner->control_, &clock, loop = EngineLoop(std::move(links))]() mutable {
      pthread_setname_np(pthread_self(), "calendar-engine");
      run(control, clock, std::move(loop));
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to spawn thread"));
  }
  return owner;
}

void CalendarEngineThread::run(const std::shared_ptr<Control>& control, const Clock& clock, EngineLoop loop) {
  std::unique_lock lock(control->mutex);
  while (!control->stop) {
    lock.unlock();
    const Nanos sleep = loop.pass();
    lock.lock();
    const auto deadline = clock.monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(sleep);
    clock.wait_until(lock, control->wake, deadline, [&control] { return control->stop; });
  }
}

CalendarEngineThread::~CalendarEngineThread() {
  {
    std::lock_guard lock(control_->mutex);
    control_->stop = true;
  }
  control_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace quorvel::calendar
