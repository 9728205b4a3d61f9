// Every usage event variant and the snapshot written byte for byte: the service reads these keys
// in this order, so a reordered or renamed key is a broken wire format.

#include <gtest/gtest.h>

#include "usage/events.h"
#include "usage/snapshot.h"

namespace quorvel::usage {
namespace {

using json::Json;

const SpanContext kSpan{"0123456789abcdef", "user"};
const OnboardingContext kRun{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 42};

Event with(Event e, std::initializer_list<std::pair<const char*, Json>> more) {
  for (const auto& [key, value] : more) e.fields[key] = value;
  return e;
}

TEST(UsageEvents, EveryVariantKeepsItsKeysInOrder) {
  DayStats stats;
  stats.day = "2025-03-01";
  stats.running_min = 2;
  stats.agent_sessions = {{"codex", 1}, {"claude", 2}};
  stats.mcp_stdio_tools = {{"read_span", 1}};
  DayStats recovered = stats;
  recovered.recovered = true;
  const Json snapshot = Json{{"platform", "linux-x86_64"}, {"hw_cores", 8}};
  const std::string stats_text =
      R"("day":"2025-03-01","running_min":2,"transcribed_min":0,"pauses":0,"docs_opened":0,"model_benchmarks":0,)"
      R"("agent_sessions":{"claude":2,"codex":1},"mcp_http_connections":0,"mcp_http_tools":{},)"
      R"("mcp_stdio_connections":0,"mcp_stdio_tools":{"read_span":1})";
  const std::string run = R"("onboarding_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","elapsed_s":42)";
  const std::pair<Event, std::string> cases[] = {
      {app_event(AppEventKind::Launched, snapshot, stats),
       R"({"name":"app_launched","platform":"linux-x86_64","hw_cores":8,)" + stats_text + "}"},
      {app_event(AppEventKind::StateChanged, snapshot, stats),
       R"({"name":"app_state_changed","platform":"linux-x86_64","hw_cores":8,)" + stats_text + "}"},
      {app_event(AppEventKind::DayEnded, Json::object(), recovered),
       R"({"name":"app_day_ended","day":"2025-03-01","recovered":true,)" + stats_text.substr(19) + "}"},
      {app_event(AppEventKind::Exited, Json::object(), stats), R"({"name":"app_exited",)" + stats_text + "}"},
      {with(onboarding_event("onboarding_started", {kRun.onboarding_id, 0}), {{"trigger", "relaunch"}}),
       R"({"name":"onboarding_started","onboarding_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","elapsed_s":0,"trigger":"relaunch"})"},
      {with(onboarding_event("onboarding_exited", kRun), {{"step", "model"}, {"busy", "testing"}}),
       "{\"name\":\"onboarding_exited\"," + run + R"(,"step":"model","busy":"testing"})"},
      {onboarding_event("onboarding_consent_help_opened", kRun),
       "{\"name\":\"onboarding_consent_help_opened\"," + run + "}"},
      {span_opened(kSpan), R"({"name":"span_opened","span_ref":"0123456789abcdef","source":"user"})"},
      {span_closed(SpanContext{"0123456789abcdef", "calendar"}, 45),
       R"({"name":"span_closed","span_ref":"0123456789abcdef","source":"calendar","duration_min":45})"},
      {span_saved(kSpan, 30, 2, true),
       R"({"name":"span_saved","span_ref":"0123456789abcdef","source":"user","duration_min":30,"saved_after_min":2,"untitled":true})"},
      {span_resized(kSpan, 0), R"({"name":"span_resized","span_ref":"0123456789abcdef","source":"user","duration_min":0})"},
      {span_named(kSpan, 7), R"({"name":"span_named","span_ref":"0123456789abcdef","source":"user","untitled_min":7})"},
      {span_renamed(kSpan, false, true),
       R"({"name":"span_renamed","span_ref":"0123456789abcdef","source":"user","title_changed":false,"notes_changed":true})"},
      {span_deleted(kSpan, 60, 1),
       R"({"name":"span_deleted","span_ref":"0123456789abcdef","source":"user","duration_min":60,"age_days":1})"},
      {transcript_purged(90, 3), R"({"name":"transcript_purged","minutes":90,"spans":3})"},
      {git_initialized(), R"({"name":"git_initialized"})"},
      {git_pushed(2, true, false), R"({"name":"git_pushed","remotes":2,"trigger":"retry","after_rebase":false})"},
      {git_push_failed("needs_you"), R"({"name":"git_push_failed","problem":"needs_you"})"},
      {git_conflict_detected(std::nullopt), R"({"name":"git_conflict_detected"})"},
      {git_conflict_detected("claude"), R"({"name":"git_conflict_detected","agent":"claude"})"},
      {git_conflict_resolved("claude"), R"({"name":"git_conflict_resolved","agent":"claude"})"},
      {*calendar_connected("microsoft"), R"({"name":"calendar_connected","provider":"outlook"})"},
      {*calendar_disconnected("ics"), R"({"name":"calendar_disconnected","provider":"ics"})"},
      {mcp_client_connected("stdio", "Claude Desktop", "unknown"),
       R"({"name":"mcp_client_connected","transport":"stdio","client":"Claude Desktop","client_version":"unknown"})"},
      {usage_sharing_disabled(), R"({"name":"usage_sharing_disabled"})"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(json::compact(to_json(event)), expected) << event.name;
  EXPECT_FALSE(calendar_connected("outlook"));
}

TEST(UsageEvents, TheSnapshotWritesItsKeysInOrderAndLeavesAbsentOnesOut) {
  Config config;
  config.whisper_model = "mine";
  Model mine;
  mine.name = "mine";
  mine.engine = Engine::Parakeet;
  config.custom_models = {mine};
  config.whisper_language = "en,de";
  config.calendar_accounts = {{"google", "work", false}, {"outlook", "x", true}};
  config.agents = {AgentDef{.id = "claude"}};
  config.agent_templates = {AgentTemplate{.id = "t1", .enabled = false}, AgentTemplate{.id = "t2"}};
  config.feature_flags = {"feature_flags", "beta", "feature_flags"};
  config.git.conflicts.enabled = true;
  config.git.push.kind = PushRule::Kind::Selected;
  config.transcripts_dir = "/home/someone/Secret Meetings";
  SystemFacts facts;
  facts.os_version = "Debian GNU/Linux 12 (bookworm); Linux 6.1.0";
  facts.hw_cores = 4;
  const Json catalog = Json::parse(R"({"entries":[{"id":"codex","installed":true,"authenticated":null},
      {"id":"claude","installed":true,"authenticated":true},{"id":"gemini","installed":false,"authenticated":false}]})");
  SnapshotMeasures measures;
  measures.models_installed = {"tiny", "custom"};
  measures.speed = 0.456f;
  measures.days_on_disk = 2;
  measures.git_repo = true;
  measures.git_remotes = 1;
  EXPECT_EQ(json::compact(fill_snapshot(config, facts, catalog, measures)),
            R"({"platform":"linux-x86_64","os_version":"Debian GNU/Linux 12 (bookworm); Linux 6.1.0",)"
            R"("start_at_login":true,"hide_dock_icon":false,"appearance":"system","onboarding_done":false,"hw_cores":4,)"
            R"("capture_mode":"always_on","transcription_engine":"parakeet","transcription_model":"custom",)"
            R"("transcription_language":"en,de","transcription_speed":0.46,"models_installed":["tiny","custom"],)"
            R"("calendar_google":true,"calendar_apple":false,"calendar_outlook":false,"calendar_ics":false,)"
            R"("agents":{"claude":{"custom":true},"codex":{"installed":true},"gemini":{"installed":false,"signed_in":false}},)"
            R"("templates":2,"templates_enabled":1,"mcp_port":8730,"mcp_stdio_link":false,"git_repo":true,"git_remotes":1,)"
            R"("git_commit_day_end":true,"git_commit_span_changes":true,"git_branches":"main","git_push":"selected",)"
            R"("git_conflict_agent":true,"storage_custom_folder":true,"storage_days_on_disk":2,)"
            R"("feature_flags":["feature_flags","feature_flags"]})");
}

TEST(UsageEvents, TheSnapshotFallsBackForUnknownModelsAndAgentsWithoutInstallations) {
  Config config;
  config.whisper_model = "nowhere";
  config.whisper_language = "EN";
  config.git.conflicts.enabled = true;
  const Json s = fill_snapshot(config, SystemFacts{}, Json::parse(R"({"entries":[{"id":"codex","installed":false}]})"), {});
  EXPECT_EQ(s["transcription_model"], "large-v3-turbo");
  EXPECT_EQ(s["transcription_engine"], "whisper");
  EXPECT_EQ(s["transcription_language"], "auto");
  EXPECT_EQ(s["git_conflict_agent"], false);
  EXPECT_FALSE(s.contains("transcription_speed"));
  EXPECT_EQ(s["models_installed"], Json::array());
}

}  // namespace
}  // namespace quorvel::usage
