// The engine's loop, the commands and the capture plan's callers at once: every operation keeps
// its fields consistent and nothing deadlocks. Built once more under ThreadSanitizer.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "calendar/engine_loop.h"
#include "calendar_fakes.h"

namespace quorvel::calendar {
namespace {

using namespace test;

TEST(CalendarConcurrency, LoopCommandsAndCapturePlanRunTogether) {
  EngineFixture f;
  f.enabled = {ProviderKind::Google, ProviderKind::Ics};
  f.google->answer(date("2025-03-04"), {event("a", "09:00", "09:30"), event("b", "09:35", "10:00"),
                                         event("c", "10:00", "11:00", Evidence::Unknown)});
  f.ics->answer(date("2025-03-04"), {event("d", "09:10", "09:40")});
  f.talk("08:50", "10:30", 20, 20);
  f.to("08:50");

  EngineLoopLinks links;
  links.engine = f.engine;
  links.store = std::shared_ptr<SpanStore>(std::shared_ptr<SpanStore>{}, &f.store);
  links.enabled_kinds = [&f] { return f.enabled; };
  links.skipped_keys = [] { return std::vector<std::string>{"ics:d"}; };
  links.events = f.events;
  links.notify_meeting_due = [](const Notice&) {};
  links.clock = &f.clock;
  auto thread = CalendarEngineThread::start(std::move(links));
  ASSERT_TRUE(thread.has_value());

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  // The capture plan's threads.
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        const DateTime now = f.now();
        (void)f.engine->windows_for_capture(now, {"ics:d"});
        (void)f.engine->events_for_day(f.enabled, local_date(now), now);
        (void)f.engine->next_event(now);
      }
    });
  }
  // The commands: an immediate sync, saving and discarding, a provider coming and going.
  workers.emplace_back([&] {
    while (!stop) {
      f.engine->request_refresh();
      (void)f.engine->refresh_days(f.enabled, f.now());
      (void)f.engine->sync_tick(f.store, f.enabled, f.now(), {});
    }
  });
  workers.emplace_back([&] {
    int n = 0;
    while (!stop) {
      const std::string key = n % 2 == 0 ? "google:a" : "google:b";
      if (n % 3 == 0) {
        (void)f.engine->save_pending(f.store, key, f.now());
      } else {
        f.engine->discard_pending(key);
      }
      (void)f.engine->is_event_span_open("google:c", f.now());
      (void)f.engine->pending();
      if (n % 5 == 0) {
        f.engine->remove_provider(ProviderKind::Ics);
        f.engine->add_provider(f.ics);
      }
      ++n;
    }
  });
  // Time moves through the morning while all of them run.
  for (int step = 0; step < 120; ++step) {
    f.clock.advance(std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& w : workers) w.join();
  thread->reset();  // stops and joins the loop
  // Every calendar span in the store is whole: one per key at most.
  auto spans = f.real->list_spans().value();
  std::set<std::string> keys;
  for (const auto& s : spans) {
    if (s.source != SpanSource::Calendar) continue;
    EXPECT_FALSE(s.open);
    EXPECT_TRUE(keys.insert(s.event_id.value_or("")).second) << "twice: " << s.event_id.value_or("");
  }
}

TEST(CalendarConcurrency, DroppingTheThreadStopsItAtOnce) {
  EngineFixture f;
  EngineLoopLinks links;
  links.engine = f.engine;
  links.store = std::shared_ptr<SpanStore>(std::shared_ptr<SpanStore>{}, &f.store);
  links.enabled_kinds = [&f] { return f.enabled; };
  links.clock = &f.clock;
  auto thread = CalendarEngineThread::start(std::move(links));
  ASSERT_TRUE(thread.has_value());
  // The loop sleeps 15 s of the manual clock, which never moves: the drop must not wait for it.
  const auto started = std::chrono::steady_clock::now();
  thread->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A link may let go of the last handle of what owns the thread, so that the owner is dropped on
// the thread itself: it must neither join itself nor be touched afterwards.
TEST(CalendarConcurrency, AnOwnerDroppedOnTheLoopsOwnThreadLetsItEnd) {
  EngineFixture f;
  struct Holder {
    std::unique_ptr<CalendarEngineThread> thread;
  };
  // Set when the loop's links are gone, which is when the thread has ended.
  struct Sentinel {
    explicit Sentinel(std::atomic<bool>& flag) : ended(flag) {}
    ~Sentinel() { ended = true; }
    std::atomic<bool>& ended;
  };
  std::atomic<bool> ended{false};
  // Where the test hands the only handle of the owner to the loop's first pass.
  struct Slot {
    std::mutex mutex;
    std::condition_variable filled;
    std::shared_ptr<Holder> holder;
  };
  auto slot = std::make_shared<Slot>();
  auto sentinel = std::make_shared<Sentinel>(ended);
  EngineLoopLinks links;
  links.engine = f.engine;
  links.store = std::shared_ptr<SpanStore>(std::shared_ptr<SpanStore>{}, &f.store);
  links.enabled_kinds = [slot, sentinel, used = false]() mutable {
    if (!used) {
      used = true;
      std::shared_ptr<Holder> last;
      {
        std::unique_lock lock(slot->mutex);
        slot->filled.wait(lock, [&] { return slot->holder != nullptr; });
        last = std::move(slot->holder);
      }
      last.reset();  // the owner goes here, on the loop's thread
    }
    return std::vector<ProviderKind>{};
  };
  links.clock = &f.clock;
  sentinel.reset();
  auto holder = std::make_shared<Holder>();
  auto thread = CalendarEngineThread::start(std::move(links));
  ASSERT_TRUE(thread.has_value());
  holder->thread = std::move(*thread);
  {
    std::lock_guard lock(slot->mutex);
    slot->holder = std::move(holder);
  }
  slot->filled.notify_all();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quorvel::calendar
