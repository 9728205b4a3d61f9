// usage.json and the handle over it: first start, what a damaged file gives, the sharing switch,
// counters, running time, the onboarding run and the last offered version, across restarts.

#include <gtest/gtest.h>

#include <regex>

#include "common/files.h"
#include "support/temp_dir.h"
#include "usage/usage.h"
#include "usage/usage_values.h"

namespace quorvel::usage {
namespace {

using json::Json;
using namespace std::chrono_literals;

// 2025-03-01 12:00 UTC, shown one hour east.
ManualClock make_clock() { return ManualClock(SysTime{std::chrono::seconds(1'740'830'400)}, 3600); }

std::string usage_json(const test::TempDir& tmp) { return read_file(tmp.path() / "usage.json").value(); }

std::vector<Json> outbox_events(UsageHandle& usage) {
  std::vector<Json> events;
  for (auto& line : usage.outbox().read_all()) events.push_back(line.event);
  return events;
}

TEST(UsageFile, AFirstStartWritesASaltAndAnEmptyBucketForToday) {
  for (bool sharing : {true, false}) {
    test::TempDir tmp;
    auto clock = make_clock();
    open_usage(tmp.path(), sharing, clock);
    const std::string text = usage_json(tmp);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\{"salt":"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}","bucket":\{"day":"2025-03-01",)"
                         R"("running_s":0\.0,"transcribed_s":0\.0,"pauses":0,"docs_opened":0,"model_benchmarks":0,)"
                         R"("agent_sessions":\{\},"mcp_http_connections":0,"mcp_http_tools":\{\},)"
                         R"("mcp_stdio_connections":0,"mcp_stdio_tools":\{\}\},"onboarding":null,"offered_version":null\})")))
        << text;
  }
}

TEST(UsageFile, WhatAStoredFileGives) {
  const std::string salt = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string text;
    bool keeps_salt;
    bool restored;
  };
  const Case cases[] = {
      {"an earlier day with counts", R"({"salt":")" + salt + R"(","bucket":{"day":"2025-02-27","pauses":3}})", true, true},
      {"an earlier day without counts", R"({"salt":")" + salt + R"(","bucket":{"day":"2025-02-27"}})", true, false},
      {"an unknown key", R"({"note":1,"salt":")" + salt + R"(","bucket":{"day":"2025-02-27"}})", true, false},
      {"a bucket without day", R"({"salt":")" + salt + R"(","bucket":{"pauses":3}})", false, false},
      {"a key twice", R"({"salt":")" + salt + R"(","salt":")" + salt + R"("})", false, false},
      {"cut off", R"({"salt":")" + salt + R"(","bucket":{"day":"2025-)", false, false},
      {"a count past 32 bits", R"({"salt":")" + salt + R"(","bucket":{"day":"2025-02-27","pauses":4294967296}})", false, false},
      {"a negative count", R"({"salt":")" + salt + R"(","bucket":{"day":"2025-02-27","pauses":-1}})", false, false},
      {"an onboarding run without busy",
       R"({"salt":")" + salt + R"(","onboarding":{"id":"x","started_ms":1,"step":"model"}})", false, false},
      {"an onboarding run with a fractional start",
       R"({"salt":")" + salt + R"(","onboarding":{"id":"x","started_ms":1.5,"step":"model","busy":"none"}})", false, false},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    auto clock = make_clock();
    ASSERT_TRUE(write_file_atomic(tmp.path() / "usage.json", c.text));
    auto usage = open_usage(tmp.path(), true, clock);
    EXPECT_EQ(usage->file().salt == salt, c.keeps_salt) << c.name;
    EXPECT_EQ(usage->bucket_restored(), c.restored) << c.name;
    EXPECT_EQ(usage_json(tmp).find("note"), std::string::npos) << c.name;
  }
  test::TempDir tmp;
  auto clock = make_clock();
  ASSERT_TRUE(write_file_atomic(tmp.path() / "usage.json",
                                R"({"salt":"","bucket":{"day":"2025-02-27","pauses":3},"offered_version":"1.0"})"));
  auto usage = open_usage(tmp.path(), true, clock);
  EXPECT_EQ(usage->file().salt.size(), 32u);
  EXPECT_EQ(usage->file().bucket.pauses, 3u);
  EXPECT_EQ(usage->file().offered_version, "1.0");
}

TEST(UsageFile, CountersCountOnlyWhileSharingIsOnAndSurviveARestart) {
  test::TempDir tmp;
  auto clock = make_clock();
  {
    auto usage = open_usage(tmp.path(), true, clock);
    usage->bump_counter("pauses");
    usage->bump_agent_session("claude");
    usage->bump_agent_session("claude");
    usage->bump_agent_session("codex");
    usage->bump_mcp_tool(McpTransport::Stdio, "read_span");
    usage->bump_mcp_connection(McpTransport::Http);
    usage->add_transcribed_seconds(12.5);
    usage->bump_counter("no_such_counter");
  }
  auto usage = open_usage(tmp.path(), true, clock);
  Bucket b = usage->file().bucket;
  EXPECT_EQ(b.pauses, 1u);
  EXPECT_EQ(b.agent_sessions, (CountMap{{"claude", 2}, {"codex", 1}}));
  EXPECT_EQ(b.mcp_stdio_tools, (CountMap{{"read_span", 1}}));
  EXPECT_TRUE(b.mcp_http_tools.empty());
  EXPECT_EQ(b.mcp_http_connections, 1u);
  EXPECT_DOUBLE_EQ(b.transcribed_s, 12.5);
  EXPECT_TRUE(usage->bucket_restored());

  usage->set_sharing(false);
  const std::string off = usage_json(tmp);
  usage->bump_counter("pauses");
  usage->bump_agent_session("claude");
  clock.advance(30s);
  usage->tick_running_time();
  EXPECT_EQ(usage_json(tmp), off);
  EXPECT_TRUE(bucket_is_empty(usage->file().bucket));
}

TEST(UsageFile, RunningTimeIsCappedAtTwoMinutesAndTimeWithSharingOffIsNeverCounted) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), true, clock);
  clock.advance(10min);
  usage->tick_running_time();
  EXPECT_DOUBLE_EQ(usage->file().bucket.running_s, 120.0);
  usage->set_sharing(false);
  clock.advance(50s);
  usage->tick_running_time();
  usage->set_sharing(true);
  clock.advance(10s);
  usage->tick_running_time();
  EXPECT_DOUBLE_EQ(usage->file().bucket.running_s, 10.0);  // the bucket went with sharing off
}

TEST(UsageFile, TheSharingSwitchActsOncePerChange) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), true, clock);
  EXPECT_TRUE(usage->launch_pending());
  EXPECT_FALSE(usage->purge_pending());
  usage->set_sharing(false);
  usage->set_sharing(false);
  auto events = outbox_events(*usage);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "usage_sharing_disabled");
  EXPECT_TRUE(usage->purge_pending());
  usage->set_sharing(true);
  EXPECT_FALSE(usage->purge_pending());
  EXPECT_TRUE(usage->launch_pending());
}

TEST(UsageFile, RecordedEventsAreStampedWithATimeOrderedIdAndTheVersion) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), false, clock);
  usage->record_event(span_closed(SpanContext{"0123456789abcdef", "user"}, 3));  // the caller's test, not ours
  auto lines = usage->outbox().read_all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at_ms, 1'740'830'400'000u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[0].event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "span_ref", "source", "duration_min", "id", "app_version"}));
  EXPECT_TRUE(std::regex_match(lines[0].event["id"].get<std::string>(),
                               std::regex("01955193-de00-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << lines[0].event["id"];
  EXPECT_EQ(lines[0].event["app_version"], "0.9.0");
}

TEST(UsageFile, TheOnboardingRunOpensClosesAndOutlivesARestart) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), false, clock);
  EXPECT_FALSE(usage->current_onboarding());
  usage->set_onboarding_state(3, 2);  // no run: nothing written
  auto first = usage->start_onboarding(false);
  EXPECT_EQ(text_of(kOnboardingTrigger, first.trigger), "first_launch");
  EXPECT_EQ(first.run.elapsed_s, 0u);
  auto second = usage->start_onboarding(false);
  EXPECT_EQ(text_of(kOnboardingTrigger, second.trigger), "relaunch");
  EXPECT_NE(second.run.onboarding_id, first.run.onboarding_id);
  EXPECT_EQ(text_of(kOnboardingTrigger, usage->start_onboarding(true).trigger), "restart");
  auto third = usage->current_onboarding();
  clock.advance(1999ms);
  EXPECT_EQ(usage->current_onboarding()->elapsed_s, 1u);
  usage->set_onboarding_state(index_of(kOnboardingStep, "consent"), index_of(kOnboardingBusy, "testing"));
  EXPECT_NE(usage_json(tmp).find(R"("step":"consent","busy":"testing")"), std::string::npos);

  auto again = open_usage(tmp.path(), false, clock);
  EXPECT_EQ(again->current_onboarding()->onboarding_id, third->onboarding_id);
  clock.set(SysTime{std::chrono::seconds(1'740'000'000)});  // set back
  EXPECT_EQ(again->current_onboarding()->elapsed_s, 0u);
  again->end_onboarding();
  EXPECT_FALSE(again->current_onboarding());
  EXPECT_NE(usage_json(tmp).find(R"("onboarding":null)"), std::string::npos);
}

TEST(UsageFile, EachOfferedVersionIsNewOnceAcrossRestarts) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), true, clock);
  EXPECT_TRUE(usage->note_offered_version("0.9.1"));
  EXPECT_FALSE(usage->note_offered_version("0.9.1"));
  EXPECT_TRUE(usage->note_offered_version("0.9.2"));
  EXPECT_FALSE(open_usage(tmp.path(), true, clock)->note_offered_version("0.9.2"));
}

TEST(UsageFile, McpClientsAreNewOncePerTransport) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), true, clock);
  EXPECT_TRUE(usage->first_seen_mcp_client(McpTransport::Http, "cursor"));
  EXPECT_FALSE(usage->first_seen_mcp_client(McpTransport::Http, "cursor"));
  EXPECT_TRUE(usage->first_seen_mcp_client(McpTransport::Stdio, "cursor"));
}

TEST(UsageFile, DayStatsRoundMinutesHalfAwayFromZero) {
  const std::pair<double, std::uint32_t> cases[] = {{29.9, 0}, {30, 1}, {89, 1}, {90, 2}, {3600, 60}, {-5, 0}, {1e12, 4294967295u}};
  for (auto [seconds, minutes] : cases) EXPECT_EQ(whole_minutes(seconds), minutes) << seconds;
  Bucket b = fresh_bucket("2025-03-01");
  b.running_s = 90;
  b.transcribed_s = 29.9;
  Json out = Json::object();
  write_day_stats(day_to_stats(b, false), out);
  EXPECT_FALSE(out.contains("recovered"));
  EXPECT_EQ(out["running_min"], 2);
  EXPECT_EQ(out["transcribed_min"], 0);
  Bucket one_agent = fresh_bucket("2025-03-01");
  one_agent.agent_sessions["x"] = 1;
  EXPECT_FALSE(bucket_is_empty(one_agent));
}

TEST(UsageFile, ASaveThatFailsKeepsTheStateInMemory) {
  test::TempDir tmp;
  auto clock = make_clock();
  auto usage = open_usage(tmp.path(), true, clock);
  std::filesystem::create_directory(tmp.path() / "usage.json.tmp");  // the temporary file cannot be written
  usage->bump_counter("pauses");
  EXPECT_EQ(usage->file().bucket.pauses, 1u);
  std::filesystem::remove(tmp.path() / "usage.json.tmp");
  usage->bump_counter("pauses");
  EXPECT_EQ(open_usage(tmp.path(), true, clock)->file().bucket.pauses, 2u);
}

}  // namespace
}  // namespace quorvel::usage
