// The minute loop's passes with a test clock: credited audio time, catalogue probes every 1800 s
// while sharing is on, the snapshot, and the engine pass that runs whatever sharing says.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/minute_loop.h"

namespace quorvel {
namespace {

using json::Json;
using namespace std::chrono_literals;

class RecordingUsage final : public usage::Usage {
 public:
  bool sharing() const override { return sharing_on; }
  void add_transcribed_seconds(double s) override { credited.push_back(s); }
  void engine_pass(usage::EngineState& state, std::int64_t now, std::string_view today,
                   const std::optional<Json>& snapshot) override {
    ++state.passes;
    std::lock_guard lock(mutex);
    passes.push_back({now, std::string(today), snapshot});
  }
  std::size_t pass_count() {
    std::lock_guard lock(mutex);
    return passes.size();
  }

  struct Pass {
    std::int64_t now;
    std::string today;
    std::optional<Json> snapshot;
  };
  std::atomic<bool> sharing_on = true;
  std::mutex mutex;
  std::vector<double> credited;
  std::vector<Pass> passes;
};

class MinuteLoopTest : public ::testing::Test {
 protected:
  MinuteLoopTest() : clock_(SysTime{std::chrono::seconds(1'740'830'400)}, 3600) {}  // 2025-03-01 12:00 +01:00

  MinuteLoop make() { return MinuteLoop(links()); }
  MinuteLoopLinks links() {
    MinuteLoopLinks links;
    links.usage = usage_;
    links.app_state = [this] { return state_present_ ? state_ : nullptr; };
    links.transcribed_total = [this](AppState&) { return total_; };
    links.refresh_catalog = [this](std::chrono::seconds max_age) -> std::optional<Json> {
      EXPECT_EQ(max_age, 60s);
      ++probes_;
      return next_catalog_;
    };
    links.build_snapshot = [](AppState&, const Json& catalog) -> std::optional<Json> {
      return Json{{"catalog", catalog}};
    };
    links.clock = &clock_;
    return links;
  }
  // Waits (a real while) until the loop has made `n` passes.
  bool passes_reach(std::size_t n) {
    for (int i = 0; i < 2000 && usage_->pass_count() < n; ++i) std::this_thread::sleep_for(5ms);
    return usage_->pass_count() >= n;
  }

  ManualClock clock_;
  std::shared_ptr<RecordingUsage> usage_ = std::make_shared<RecordingUsage>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  bool state_present_ = true;
  Nanos total_{0};
  int probes_ = 0;
  std::optional<Json> next_catalog_ = Json{{"entries", Json::array()}};
};

TEST_F(MinuteLoopTest, CreditsOnlyNewAudioAndStartsAgainAfterARestart) {
  auto loop = make();
  const std::pair<Nanos, std::vector<double>> steps[] = {
      {0s, {}},                  // idle: nothing credited, usage.json not saved
      {10s, {10.0}},
      {25s, {10.0, 15.0}},
      {25s, {10.0, 15.0}},
      {5s, {10.0, 15.0, 5.0}},  // a new transcriber counts from zero
      {7500ms, {10.0, 15.0, 5.0, 2.5}},
  };
  for (const auto& [total, credited] : steps) {
    total_ = total;
    loop.pass();
    EXPECT_EQ(usage_->credited, credited);
    clock_.advance(60s);
  }
  EXPECT_EQ(usage_->passes.size(), 6u);
  EXPECT_EQ(usage_->passes[0].today, "2025-03-01");
  EXPECT_EQ(usage_->passes[0].now, 1'740'830'400);
}

TEST_F(MinuteLoopTest, WithSharingOffOnlyTheEnginePassRuns) {
  usage_->sharing_on = false;
  auto loop = make();
  total_ = 30s;
  for (int i = 0; i < 3; ++i) {
    loop.pass();
    clock_.advance(60s);
  }
  EXPECT_TRUE(usage_->credited.empty());
  EXPECT_EQ(probes_, 0);
  ASSERT_EQ(usage_->passes.size(), 3u);
  EXPECT_FALSE(usage_->passes[2].snapshot);
  // Sharing turned on later: the next pass probes at once.
  usage_->sharing_on = true;
  loop.pass();
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(usage_->passes.back().snapshot);
}

TEST_F(MinuteLoopTest, ProbesTheCatalogueEvery1800Seconds) {
  auto loop = make();
  loop.pass();
  EXPECT_EQ(probes_, 1);
  clock_.advance(1799s);
  loop.pass();
  EXPECT_EQ(probes_, 1);
  clock_.advance(1s);
  // A probe that finds nothing keeps the catalogue the snapshot is built from.
  next_catalog_.reset();
  loop.pass();
  EXPECT_EQ(probes_, 2);
  EXPECT_EQ(loop.catalog(), (Json{{"entries", Json::array()}}));
  EXPECT_EQ(usage_->passes.back().snapshot, (Json{{"catalog", {{"entries", Json::array()}}}}));
  // No AppState: no snapshot for that pass, and the engine still runs.
  state_present_ = false;
  loop.pass();
  EXPECT_FALSE(usage_->passes.back().snapshot);
  EXPECT_EQ(usage_->passes.size(), 4u);
}

TEST_F(MinuteLoopTest, TheThreadPassesEveryMinuteAndEndsWhenDropped) {
  usage_->sharing_on = false;
  auto thread = spawn_minute_loop(links());
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(passes_reach(1));
  clock_.advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(usage_->pass_count(), 1u);
  clock_.advance(1s);
  EXPECT_TRUE(passes_reach(2));
  // The next pass is a minute away on a clock that no longer moves: only the stop can end the wait.
  const auto before = std::chrono::steady_clock::now();
  thread->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(usage_->pass_count(), 2u);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(MinuteLoopSchedule, PassesKeepTheirMinuteAndASleepGivesOnePass) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point t0{1000s};
  const std::tuple<const char*, std::chrono::seconds, std::chrono::seconds> cases[] = {
      {"a quick pass", 1s, 60s},
      {"a pass that took 50 s", 50s, 60s},
      {"the clock moved on during the pass", 65s, 60s},
      {"a pass that took 119 s", 119s, 60s},
      {"a machine that slept an hour", 3600s, 3600s},
  };
  for (const auto& [name, now, due] : cases) EXPECT_EQ(next_pass(t0, t0 + now), t0 + due) << name;
}

}  // namespace
}  // namespace quorvel
