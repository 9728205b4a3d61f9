#include "app/minute_loop.h"

#include <pthread.h>

#include "app/app_state.h"

namespace quorvel {

void MinuteLoop::pass() {
  const Clock& clock = *links_.clock;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  std::shared_ptr<AppState> state = links_.app_state ? links_.app_state() : nullptr;

  const Nanos total = state && links_.transcribed_total ? links_.transcribed_total(*state) : Nanos{0};
  // A transcriber started afresh counts from zero again.
  const Nanos delta = total < previous_transcribed_ ? total : total - previous_transcribed_;
  const bool sharing = links_.usage && links_.usage->sharing();
  if (sharing && delta > Nanos{0}) {
    links_.usage->add_transcribed_seconds(std::chrono::duration<double>(delta).count());
  }

  if (sharing && (!last_probe_ || now - *last_probe_ >= kProbeEvery)) {
    if (links_.refresh_catalog) {
      if (auto fresh = links_.refresh_catalog(kCatalogMaxAge)) catalog_ = std::move(fresh);
    }
    last_probe_ = now;
  }

  std::optional<json::Json> snapshot;
  if (catalog_ && state && links_.build_snapshot) snapshot = links_.build_snapshot(*state, *catalog_);

  const std::string today = format_date(local_date(clock.local_now()));
  if (links_.usage) links_.usage->engine_pass(engine_, now, today, snapshot);
  previous_transcribed_ = total;
}

void MinuteLoopThread::run(MinuteLoop loop) {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    loop.pass();
    lock.lock();
    clock_.wait_until(lock, wake_, clock_.monotonic() + MinuteLoop::kPeriod, [this] { return stop_; });
  }
}

MinuteLoopThread::~MinuteLoopThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<MinuteLoopThread>> spawn_minute_loop(MinuteLoopLinks links) {
  std::unique_ptr<MinuteLoopThread> owner(new MinuteLoopThread(*links.clock));
  try {
    owner->thread_ = std::thread([self = owner.get(), links = std::move(links)]() mutable {
      pthread_setname_np(pthread_self(), "minute-loop");
      self->run(MinuteLoop(std::move(links)));
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to spawn thread"));
  }
  return owner;
}

}  // namespace quorvel
