// Appends, line updates, span edits, listing and pull holds from several threads at once. Nothing
// may be lost; run under ThreadSanitizer (the store_concurrency_tsan binary) it also shows that no
// data race happens and that the store's locks are always taken in one order.

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "store/day_file.h"
#include "store/spans.h"
#include "store/store.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;

DateTime day_time(int day, int seq) {
  return at(fmt::format("2025-03-0{}T09:00:00+01:00", day)) + std::chrono::milliseconds(250 * seq);
}

TEST(StoreConcurrency, NothingIsLostUnderConcurrentUse) {
  test::TempDir tmp;
  auto store = std::make_shared<Store>(tmp.path() / "t");
  fs::create_directories(tmp.path() / "data");
  store->attach_span_index_file(tmp.path() / "data" / "span-index.json");
  std::atomic<int> notices{0};
  store->add_change_listener([&notices](StoreChange) { notices.fetch_add(1, std::memory_order_relaxed); });

  // Day 1 holds the lines the span editor works on before the threads start.
  constexpr int kEditLines = 40;
  for (int i = 0; i < kEditLines; ++i) ASSERT_TRUE(store->append_line(day_time(1, i), 200, "edit", std::nullopt));

  constexpr int kAppends = 300;
  // The editor, two readers (reads share the store) and the puller each do kRounds; the appenders
  // go on until all are done.
  constexpr int kRounds = 40;
  std::atomic<int> busy{4};
  std::atomic<int> edits{0}, reads{0}, holds{0};
  // The final text of every line each appender wrote, by time.
  std::map<std::int64_t, std::string> expected[2];

  auto appender = [&](int day, std::map<std::int64_t, std::string>& mine) {
    for (int i = 0; i < kAppends || (busy.load() > 0 && i < 20000); ++i) {
      auto t = day_time(day, 1000 + i);
      std::string text = fmt::format("d{} line {}", day, i);
      auto line = store->append_line(t, 200, text, i % 10 == 0 ? std::optional<std::string>("en") : std::nullopt);
      ASSERT_TRUE(line.has_value()) << line.error().what();
      mine[t.instant.time_since_epoch().count()] = text;
      // About the pace of a transcriber that is far behind: the other threads get their turns.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (i % 7 == 6) {
        std::string merged = text + " merged";
        auto updated = store->update_line(t, merged, 400);
        ASSERT_TRUE(updated.has_value()) << updated.error().what();
        mine[t.instant.time_since_epoch().count()] = merged;
      }
    }
  };

  auto editor = [&] {
    for (int round = 0; round < kRounds;) {
      int first = (round * 3) % (kEditLines - 5);
      auto start = day_time(1, first);
      auto saved = store->save_span(start, day_time(1, first + 2), "t", "", SpanSource::User, {}, false);
      if (saved) {
        (void)store->edit_span(saved->id, fmt::format("round {}", round), "n");
        (void)store->append_to_span(saved->id, day_time(1, first + 4));
        (void)store->prepend_to_span(saved->id, day_time(1, first + 1));
        if (round % 3 == 0) (void)store->delete_span(saved->id);
      } else if (saved.error().what() == kPullingMessage) {
        // A loaded machine can run every round inside the puller's holds, and then no edit ever
        // lands: the round is done again once the hold that refused it has ended.
        for (int seen = holds.load(); holds.load() == seen && seen < kRounds;) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        continue;
      } else {
        EXPECT_TRUE(saved.error().what() == "another span already starts on that line" ||
                    saved.error().what() == "another span already ends on that line")
            << saved.error().what();
      }
      edits.fetch_add(1);
      ++round;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  auto reader = [&] {
    for (int round = 0; round < kRounds; ++round) {
      auto spans = store->list_spans();
      ASSERT_TRUE(spans.has_value()) << spans.error().what();
      auto found = store->search_spans("round", std::nullopt, 5);
      ASSERT_TRUE(found.has_value()) << found.error().what();
      auto lines = store->load_day(test::date("2025-03-02"));
      ASSERT_TRUE(lines.has_value()) << lines.error().what();
      auto map = store->minimap(test::date("2025-03-01"), 48);
      ASSERT_TRUE(map.has_value()) << map.error().what();
      if (!spans->empty()) {
        auto span = store->get_span(spans->front().id);
        ASSERT_TRUE(span.has_value()) << span.error().what();
      }
      (void)store->storage_location();
      reads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  auto puller = [&] {
    for (int round = 0; round < kRounds; ++round) {
      store->hold_writes();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      store->apply_held_lines();
      holds.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };

  auto counted = [&busy](auto work) {
    return [&busy, work] {
      work();
      busy.fetch_sub(1);
    };
  };
  std::thread threads[] = {std::thread(counted(editor)), std::thread(counted(reader)), std::thread(counted(reader)),
                           std::thread(counted(puller))};
  std::thread a1(appender, 1, std::ref(expected[0]));
  std::thread a2(appender, 2, std::ref(expected[1]));
  for (auto& t : threads) t.join();
  a1.join();
  a2.join();
  store->apply_held_lines();

  for (int day = 1; day <= 2; ++day) {
    auto records = read_day_records(tmp.path() / "t" / fmt::format("2025-03-0{}.jsonl", day));
    ASSERT_TRUE(records.has_value());
    std::map<std::int64_t, std::string> stored;
    for (const auto& r : *records) {
      if (r.text == "edit") continue;
      auto key = r.t.instant.time_since_epoch().count();
      EXPECT_FALSE(stored.count(key)) << "line written twice: " << r.text;
      stored[key] = r.text;
    }
    EXPECT_EQ(stored, expected[day - 1]) << "day " << day;
    // Markers stay consistent: every span id has one start marker.
    std::map<std::string, int> starts;
    for (const auto& r : *records) {
      if (r.span_start) ++starts[r.span_start->id];
    }
    for (const auto& [id, n] : starts) EXPECT_EQ(n, 1) << id;
  }
  EXPECT_GT(notices.load(), 0);
  EXPECT_EQ(edits.load() + reads.load() + holds.load(), 4 * kRounds);
}

}  // namespace
}  // namespace quorvel
