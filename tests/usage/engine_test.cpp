// The usage engine with a test clock and an uploader that records each batch: launch, state
// changes held for a minute, day end, span edits, the MCP spool, delivery with its back-off, the
// purge when sharing goes off and the exit flush.

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/immutable_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "usage/mcp_spool.h"
#include "usage/usage.h"

namespace quorvel::usage {
namespace {

using json::Json;
using namespace std::chrono_literals;

class RecordingUploader final : public UsageUploader {
 public:
  Result<void> send(const std::vector<Json>& events, std::chrono::milliseconds limit,
                    const std::atomic<bool>*) override {
    batches.push_back(events);
    limits.push_back(limit);
    if (failing) return fail(Error("usage request answered 503 Service Unavailable"));
    return {};
  }
  std::vector<std::vector<Json>> batches;
  std::vector<std::chrono::milliseconds> limits;
  bool failing = false;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      for (const auto& e : b) out.push_back(e.value("name", std::string()));
    }
    return out;
  }
};

class UsageEngineTest : public ::testing::Test {
 protected:
  // 2025-03-01 23:58:00 in a zone one hour east: 22:58 UTC.
  UsageEngineTest() : clock_(SysTime{std::chrono::seconds(1'740'869'880)}, 3600) {}

  std::shared_ptr<UsageHandle> open(bool sharing) {
    return open_usage(tmp_.path(), sharing, clock_, uploader_);
  }
  std::int64_t now_s() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  std::string today() const { return format_date(local_date(clock_.local_now())); }
  void pass(UsageHandle& usage, const std::optional<Json>& snapshot) {
    usage.engine_pass(state_, now_s(), today(), snapshot);
  }
  std::vector<std::string> queued(UsageHandle& usage) {
    std::vector<std::string> out;
    for (auto& line : usage.outbox().read_all()) out.push_back(line.event["name"]);
    return out;
  }

  test::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<RecordingUploader> uploader_ = std::make_shared<RecordingUploader>();
  EngineState state_;
  const Json snapshot_ = Json{{"platform", "linux-x86_64"}, {"transcription_speed", 0.5}, {"storage_days_on_disk", 3},
                              {"mcp_port", 8730}};
};

TEST_F(UsageEngineTest, LaunchStateChangeAndDayEnd) {
  ASSERT_TRUE(write_file_atomic(tmp_.path() / "usage.json", R"({"salt":"0123456789abcdef0123456789abcdef",)"
                                                            R"("bucket":{"day":"2025-02-28","pauses":2}})"));
  auto usage = open(true);
  pass(*usage, std::nullopt);  // no snapshot yet: no launch
  EXPECT_EQ(uploader_->names(), std::vector<std::string>{});
  pass(*usage, snapshot_);
  ASSERT_EQ(uploader_->batches.size(), 1u);
  const Json launched = uploader_->batches[0][0];
  EXPECT_EQ(launched["name"], "app_launched");
  EXPECT_EQ(launched["day"], "2025-02-28");
  EXPECT_EQ(launched["recovered"], true);
  EXPECT_EQ(launched["pauses"], 2);
  EXPECT_EQ(uploader_->limits[0], 10s);
  EXPECT_EQ(usage->file().bucket.day, "2025-03-01");

  // Only the speed and the day count moved: no state change.
  Json moved = snapshot_;
  moved["transcription_speed"] = 0.7;
  moved["storage_days_on_disk"] = 4;
  clock_.advance(60s);
  pass(*usage, moved);
  EXPECT_FALSE(state_.change_pending);

  // A port change held for a minute is reported; one gone by the next pass is not.
  Json changed = snapshot_;
  changed["mcp_port"] = 9000;
  clock_.advance(60s);  // 00:00 local: a new day as well
  pass(*usage, changed);
  EXPECT_TRUE(state_.change_pending);
  clock_.advance(30s);
  pass(*usage, snapshot_);
  EXPECT_FALSE(state_.change_pending);
  clock_.advance(30s);
  pass(*usage, changed);
  clock_.advance(60s);
  usage->bump_counter("pauses");
  pass(*usage, changed);
  EXPECT_EQ(uploader_->names(), (std::vector<std::string>{"app_launched", "app_day_ended", "app_state_changed"}));
  const Json day_ended = uploader_->batches[1][0];
  EXPECT_EQ(day_ended["day"], "2025-03-01");
  EXPECT_FALSE(day_ended.contains("recovered"));
  EXPECT_EQ(day_ended["running_min"], 2);
  const Json state_changed = uploader_->batches.back().back();
  EXPECT_EQ(state_changed["mcp_port"], 9000);
  EXPECT_EQ(state_changed["pauses"], 1);
  EXPECT_EQ(state_changed["day"], "2025-03-02");
  EXPECT_EQ(queued(*usage), std::vector<std::string>{});
}

TEST_F(UsageEngineTest, BatchesOfFiftyAndBackOffAfterAFailure) {
  auto usage = open(true);
  for (int i = 0; i < 120; ++i) usage->record_event(git_initialized());
  pass(*usage, std::nullopt);
  ASSERT_EQ(uploader_->batches.size(), 3u);
  EXPECT_EQ(uploader_->batches[0].size(), 50u);
  EXPECT_EQ(uploader_->batches[1].size(), 50u);
  EXPECT_EQ(uploader_->batches[2].size(), 20u);
  EXPECT_FALSE(state_.flush_failed);
  EXPECT_FALSE(path_exists(tmp_.path() / kOutboxFile));

  test::LogCapture log;
  uploader_->failing = true;
  usage->record_event(git_initialized());
  pass(*usage, std::nullopt);
  EXPECT_TRUE(state_.flush_failed);
  EXPECT_NE(log.text().find("usage events not sent: usage request answered 503 Service Unavailable"), std::string::npos);
  uploader_->failing = false;
  for (auto wait : {60s, 1680s}) {
    clock_.advance(wait);
    pass(*usage, std::nullopt);
    EXPECT_EQ(uploader_->batches.size(), 4u) << "within the back-off";
  }
  clock_.advance(60s);
  pass(*usage, std::nullopt);
  EXPECT_EQ(uploader_->batches.size(), 5u);
  EXPECT_EQ(queued(*usage), std::vector<std::string>{});
}

TEST_F(UsageEngineTest, TurningSharingOffSendsOnlyItsNoticeAndDeletesTheRest) {
  auto usage = open(true);
  uploader_->failing = true;
  usage->record_event(git_initialized());
  pass(*usage, std::nullopt);
  uploader_->failing = false;
  usage->set_sharing(false);
  usage->record_event(git_initialized());  // a caller that saw sharing on a moment ago
  pass(*usage, std::nullopt);  // the purge does not wait for the back-off
  ASSERT_EQ(uploader_->batches.size(), 2u);
  EXPECT_EQ(uploader_->names().back(), "usage_sharing_disabled");
  EXPECT_EQ(uploader_->batches[1].size(), 1u);
  EXPECT_FALSE(path_exists(tmp_.path() / kOutboxFile));
  // Nothing more leaves while sharing is off.
  usage->record_event(git_initialized());
  clock_.advance(1h);
  pass(*usage, snapshot_);
  EXPECT_EQ(uploader_->batches.size(), 2u);
  EXPECT_FALSE(path_exists(tmp_.path() / kOutboxFile));
  // Turned on again: a launch is reported.
  usage->set_sharing(true);
  pass(*usage, snapshot_);
  EXPECT_EQ(uploader_->names().back(), "app_launched");
}

TEST_F(UsageEngineTest, OffAndOnAgainBeforeAPassKeepsTheOutbox) {
  auto usage = open(true);
  usage->set_sharing(false);
  usage->set_sharing(true);
  pass(*usage, snapshot_);
  EXPECT_EQ(uploader_->names(), (std::vector<std::string>{"usage_sharing_disabled", "app_launched"}));
}

TEST_F(UsageEngineTest, AStartWithSharingOffDeletesWhatAnEarlierRunQueued) {
  {
    auto usage = open(true);
    usage->record_event(git_initialized());
  }
  auto usage = open(false);
  pass(*usage, snapshot_);
  EXPECT_FALSE(path_exists(tmp_.path() / kOutboxFile));
  usage->record_event(git_initialized());
  usage->flush_at_exit();
  EXPECT_TRUE(uploader_->batches.empty());
}

// The notice left in the outbox by an earlier run goes out as the notice is, not as the line on
// disk says: a line with more in it than the notice has sends nothing more.
TEST_F(UsageEngineTest, TheNoticeOfSharingTurnedOffIsBuiltAfresh) {
  const std::string kept_id = "01956a3e-7f00-7abc-8def-0123456789ab";
  struct Case {
    const char* name;
    Json stored;
    bool id_kept;
  };
  const Case cases[] = {
      {"extra keys", Json{{"name", "usage_sharing_disabled"}, {"salt", "0123abcd"}, {"spans", {"2025-03-01 Standup"}},
                          {"id", kept_id}, {"app_version", "9.9.9"}},
       true},
      {"an id that is no id", Json{{"name", "usage_sharing_disabled"}, {"id", std::string(5000, 'x')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_->batches.clear();
    OutboxLine line{static_cast<std::uint64_t>(now_s()) * 1000 - 5000, c.stored};
    ASSERT_TRUE(write_file_atomic(tmp_.path() / kOutboxFile, outbox_line_text(line) + "\n"));
    auto usage = open(false);
    pass(*usage, snapshot_);
    ASSERT_EQ(uploader_->batches.size(), 1u);
    ASSERT_EQ(uploader_->batches[0].size(), 1u);
    const Json& sent = uploader_->batches[0][0];
    std::vector<std::string> keys;
    for (const auto& [key, _] : sent.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "app_version", "ago_s"}));
    EXPECT_EQ(sent["app_version"], "0.9.0");
    EXPECT_EQ(sent["ago_s"], 5);
    if (c.id_kept) {
      EXPECT_EQ(sent["id"], kept_id);
    } else {
      EXPECT_EQ(sent["id"].get<std::string>().size(), 36u);
    }
    EXPECT_FALSE(path_exists(tmp_.path() / kOutboxFile));
  }
}

// An outbox that cannot be changed says so once, not at every pass or every event.
TEST_F(UsageEngineTest, AnOutboxThatCannotBeChangedWarnsOncePerState) {
  {
    auto usage = open(true);
    usage->record_event(git_initialized());
  }
  const fs::path box = tmp_.path() / kOutboxFile;
  if (!test::set_immutable(box, true)) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  {
    auto usage = open(false);
    test::LogCapture log;
    for (int i = 0; i < 3; ++i) {
      pass(*usage, snapshot_);
      clock_.advance(1min);
    }
    usage->set_sharing(true);
    for (int i = 0; i < 3; ++i) usage->record_event(git_initialized());
    const std::string text = log.text();
    EXPECT_EQ(test::LogCapture::count(text, "could not delete the usage outbox"), 1) << text;
    EXPECT_EQ(test::LogCapture::count(text, "could not queue usage event"), 1) << text;
  }
  test::set_immutable(box, false);
  {
    // Once the file can be changed again, a new failure is told again.
    auto usage = open(true);
    test::LogCapture log;
    usage->record_event(git_initialized());
    test::set_immutable(box, true);
    usage->record_event(git_initialized());
    usage->record_event(git_initialized());
    test::set_immutable(box, false);
    const std::string text = log.text();
    EXPECT_EQ(test::LogCapture::count(text, "could not queue usage event"), 1) << text;
  }
}

TEST_F(UsageEngineTest, SpanEditsAreFoldedAndReportedAMinuteAfterTheFirst) {
  auto usage = open(true);
  Span span;
  span.id = "2025-03-01T10:00:00+01:00";
  span.title = "Secret board meeting";
  span.ts_start = parse_rfc3339("2025-03-01T10:00:00+01:00").value();
  span.ts_end = parse_rfc3339("2025-03-01T10:59:30+01:00").value();
  span.created_at = span.ts_end;
  StoreChange edit{.kind = StoreChangeKind::SpanEdited, .span = span, .title_changed = true};
  usage->record_store_change(edit, clock_.local_now());
  clock_.advance(40s);
  edit.title_changed = false;
  edit.notes_changed = true;
  usage->record_store_change(edit, clock_.local_now());
  clock_.advance(10s);
  pass(*usage, std::nullopt);
  EXPECT_TRUE(uploader_->batches.empty());
  clock_.advance(60s);
  usage->record_store_change(StoreChange{.kind = StoreChangeKind::SpanClosed, .span = span}, clock_.local_now());
  pass(*usage, std::nullopt);
  ASSERT_EQ(uploader_->names(), (std::vector<std::string>{"span_closed", "span_renamed"}));
  const Json closed = uploader_->batches[0][0];
  const Json renamed = uploader_->batches[0][1];
  EXPECT_EQ(closed["duration_min"], 60);
  EXPECT_EQ(closed["span_ref"], usage->span_ref(span.id));
  EXPECT_EQ(renamed["span_ref"], closed["span_ref"]);
  EXPECT_EQ(renamed["title_changed"], true);
  EXPECT_EQ(renamed["notes_changed"], true);
  EXPECT_EQ(closed["span_ref"].get<std::string>().size(), 16u);
  for (const auto& batch : uploader_->batches) {
    for (const auto& e : batch) EXPECT_EQ(json::compact(e).find("2025-03-01T10"), std::string::npos);
  }
}

TEST_F(UsageEngineTest, StoreChangesBecomeSpanEvents) {
  auto usage = open(true);
  Span span;
  span.id = "s1";
  span.ts_start = parse_rfc3339("2025-03-01T23:59:00+01:00").value();
  span.ts_end = parse_rfc3339("2025-03-01T23:58:00+01:00").value();  // ends before it starts
  span.created_at = parse_rfc3339("2025-03-01T23:50:00+01:00").value();
  span.source = SpanSource::Calendar;
  const DateTime after_midnight = parse_rfc3339("2025-03-02T00:01:00+01:00").value();
  for (auto kind : {StoreChangeKind::SpanDeleted, StoreChangeKind::SpanNamed, StoreChangeKind::SpanSaved}) {
    usage->record_store_change(StoreChange{.kind = kind, .untitled = true, .span = span}, after_midnight);
  }
  usage->record_store_change(StoreChange{.kind = StoreChangeKind::TranscriptPurged}, after_midnight);
  usage->record_store_change(StoreChange{.kind = StoreChangeKind::SpanOpened}, after_midnight);
  usage->record_store_change(StoreChange{.kind = StoreChangeKind::TranscriptPurged, .purge = PurgeStats{90, 2}},
                             after_midnight);
  std::vector<std::string> texts;
  for (auto& line : usage->outbox().read_all()) {
    line.event.erase("id");
    line.event.erase("app_version");
    line.event.erase("span_ref");
    texts.push_back(json::compact(line.event));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"name":"span_deleted","source":"calendar","duration_min":0,"age_days":1})",
                       R"({"name":"span_named","source":"calendar","untitled_min":11})",
                       R"({"name":"span_saved","source":"calendar","duration_min":0,"saved_after_min":0,"untitled":true})",
                       R"({"name":"transcript_purged","minutes":90,"spans":2})"}));
  usage->set_sharing(false);
  usage->record_store_change(StoreChange{.kind = StoreChangeKind::SpanOpened, .span = span}, after_midnight);
  EXPECT_EQ(queued(*usage).back(), "usage_sharing_disabled");
}

TEST_F(UsageEngineTest, TheSpoolIsCountedAndEachStdioClientReportedOnce) {
  auto usage = open(true);
  for (const SpoolLine& line : std::vector<SpoolLine>{SpoolConnected{"Claude Code", "1.0.3"}, SpoolTool{"read_span"},
                                                      SpoolTool{"delete_everything"}, SpoolConnected{"Claude Code", "1.0.3"},
                                                      SpoolConnected{std::string(65, 'x'), "v1"},
                                                      SpoolConnected{"Zoë", "1.0 beta"}}) {
    spool_mcp_usage(tmp_.path(), line);
  }
  pass(*usage, std::nullopt);
  const Bucket b = usage->file().bucket;
  EXPECT_EQ(b.mcp_stdio_connections, 4u);
  EXPECT_EQ(b.mcp_stdio_tools, (CountMap{{"read_span", 1}}));
  std::vector<std::string> texts;
  for (const auto& e : uploader_->batches.at(0)) {
    texts.push_back(fmt::format("{} {}", e["client"].get<std::string>(), e["client_version"].get<std::string>()));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Claude Code 1.0.3", "unknown unknown"}));
  EXPECT_FALSE(path_exists(tmp_.path() / kMcpSpoolFile));
}

TEST_F(UsageEngineTest, TheExitFlushReportsWhatIsOpenAndSendsOneShortBatch) {
  auto usage = open(true);
  usage->start_onboarding(false);
  usage->set_onboarding_state(1, 1);
  pass(*usage, snapshot_);
  Span span;
  span.id = "s1";
  usage->record_store_change(StoreChange{.kind = StoreChangeKind::SpanEdited, .span = span, .title_changed = true},
                             clock_.local_now());
  for (int i = 0; i < 60; ++i) usage->record_event(git_initialized());
  clock_.advance(5s);
  test::LogCapture log;
  usage->flush_at_exit();
  ASSERT_EQ(uploader_->batches.size(), 2u);
  EXPECT_EQ(uploader_->limits.back(), 2s);
  EXPECT_EQ(uploader_->batches.back().size(), 50u);
  auto names = queued(*usage);
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"span_renamed", "onboarding_exited", "app_exited"}));
  const Json exited = usage->outbox().read_all()[11].event;
  EXPECT_EQ(exited["step"], "model");
  EXPECT_EQ(exited["busy"], "downloading");
  EXPECT_EQ(exited["elapsed_s"], 5);
  EXPECT_TRUE(usage->current_onboarding());  // the run stays open
  EXPECT_NE(log.text().find("usage flush at exit took "), std::string::npos);
}

TEST_F(UsageEngineTest, WithoutAServiceNothingIsSentAndTheOutboxStaysCapped) {
  auto usage = open_usage(tmp_.path(), true, clock_, nullptr);
  for (int i = 0; i < 520; ++i) usage->record_event(git_initialized());
  pass(*usage, snapshot_);
  usage->flush_at_exit();
  EXPECT_EQ(usage->outbox().size(), 500u);
}

TEST(GitUsageEvents, APushProblemIsReportedOnceUntilAPushSucceeds) {
  std::optional<std::string> last;
  auto names = [&](const char* pass) {
    std::vector<std::string> out;
    for (const auto& e : git_usage_events(Json::parse(pass), last)) out.push_back(json::compact(to_json(e)));
    return out;
  };
  const char* conflict = R"({"kind":"push_failed","pushed":[],"pulled":[],"push_failures":[{"remote":"a","problem":"conflict","detail":"x"}]})";
  EXPECT_EQ(names(conflict), (std::vector<std::string>{R"({"name":"git_conflict_detected"})",
                                                       R"({"name":"git_push_failed","problem":"conflict"})"}));
  EXPECT_EQ(names(conflict), std::vector<std::string>{});
  EXPECT_EQ(names(R"({"kind":"committed","pushed":[],"pulled":[],"push_failures":[]})"), std::vector<std::string>{});
  EXPECT_EQ(names(R"({"kind":"push_failed","pushed":["b"],"pulled":[],"push_failures":[{"problem":"network"}]})"),
            (std::vector<std::string>{R"({"name":"git_pushed","remotes":1,"trigger":"commit","after_rebase":false})",
                                      R"({"name":"git_push_failed","problem":"network"})"}));
  EXPECT_EQ(names(R"({"kind":"pushed","pushed":["a","b"],"pulled":["a"],"push_failures":[],)"
                  R"("resolved_by":{"remote":"a","agent":"Claude","agent_id":"claude","summary":"s"}})"),
            (std::vector<std::string>{R"({"name":"git_conflict_detected","agent":"claude"})",
                                      R"({"name":"git_conflict_resolved","agent":"claude"})",
                                      R"({"name":"git_pushed","remotes":2,"trigger":"retry","after_rebase":true})"}));
  EXPECT_EQ(names(R"({"kind":"push_failed","pushed":[],"pulled":[],"push_failures":[{"problem":"network"}]})").size(), 1u);
}

TEST_F(UsageEngineTest, GitEventsNeedSharing) {
  auto usage = open(false);
  const Json failed = Json::parse(R"({"kind":"push_failed","pushed":[],"pulled":[],"push_failures":[{"problem":"auth"}]})");
  usage->record_git_events(failed);
  usage->set_sharing(true);
  usage->record_git_events(failed);  // not yet reported: the sharing-off pass left no trace
  EXPECT_EQ(queued(*usage), (std::vector<std::string>{"git_push_failed"}));
}

}  // namespace
}  // namespace quorvel::usage

namespace quorvel::usage {
namespace {

// A service that holds every request of the minute pass until it is cancelled.
class HangingUploader final : public UsageUploader {
 public:
  Result<void> send(const std::vector<Json>&, std::chrono::milliseconds limit, const std::atomic<bool>* cancel) override {
    if (cancel == nullptr) return {};
    entered = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cancel->load()) {
      if (std::chrono::steady_clock::now() > deadline) return fail(Error("usage request failed: Timeout was reached"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ++cancelled;
    return fail(Error("usage request failed: cancelled"));
  }
  std::atomic<bool> entered{false};
  std::atomic<int> cancelled{0};
};

TEST(UsageExit, TheExitFlushCutsShortADeliveryOfTheMinutePass) {
  test::TempDir tmp;
  auto uploader = std::make_shared<HangingUploader>();
  auto usage = open_usage(tmp.path(), true, system_clock(), uploader);
  for (int i = 0; i < 120; ++i) usage->record_event(git_initialized());
  EngineState state;
  std::thread minute([&] { usage->engine_pass(state, 0, "2025-03-01", std::nullopt); });
  while (!uploader->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  usage->flush_at_exit();
  minute.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(uploader->cancelled, 1);
  EXPECT_TRUE(state.flush_failed);
}

}  // namespace
}  // namespace quorvel::usage
