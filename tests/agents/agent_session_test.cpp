// Live sessions and one-shot runs against the agent written with the official ACP TypeScript
// library (tests/e2e/sdk_agent.mjs), through the real protocol client and child processes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "agents/agent_manager.h"
#include "agents/live_session.h"
#include "agents/oneshot.h"
#include "common/files.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::agents {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool sdk_installed() { return fs::exists(test::source_dir() / "tests/e2e/node_modules/@agentclientprotocol/sdk"); }

AgentDef sdk_agent(const fs::path& cwd, std::string mode = "") {
  AgentDef def{"sdk", "SDK Agent", (test::source_dir() / "tests/agents/sdk_agent").string(), {}, {}};
  def.env = {{"QUORVEL_TEST_AGENT_CWD", cwd.string()}, {"QUORVEL_TEST_AGENT", std::move(mode)}};
  return def;
}

class SessionTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    if (!sdk_installed()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup installs tests/e2e's packages)";
    LiveSessionTest::SetUp();
  }

  SessionLaunch launch(std::optional<std::string> resume = std::nullopt, std::string mode = "") {
    SessionLaunch l;
    l.span_id = "S";
    l.session_id = "20250131T140312026";
    l.agent = sdk_agent(cwd_, std::move(mode));
    l.name = "Session";
    l.cwd = cwd_.string();
    l.mcp_url = "http://127.0.0.1:8730/mcp";
    if (!resume) l.first_prompt = FirstPrompt{"work", "Standup", "09:05  hello"};
    l.acp_session_id = resume;
    return l;
  }

  bool saw_state(std::string_view state, std::size_t times = 1) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e["type"] == "status" && e["state"] == state;
    return n >= times;
  }
  std::optional<SessionState> state() const {
    auto s = manager_->session_status("S", "20250131T140312026");
    return s ? std::optional(s->state) : std::nullopt;
  }
  // Each logged prompt with the answer's text. Chunks that reach us together are logged as one
  // event, so only the joined text is fixed, never how it was split.
  using Exchanges = std::vector<std::pair<std::string, std::string>>;
  static Exchanges exchanges(const std::vector<Json>& events) {
    Exchanges out{{"", ""}};
    for (const auto& e : events) {
      if (e["type"] == "user_message") out.emplace_back(e["text"], "");
      if (e["type"] == "message_chunk") out.back().second += e["text"].get<std::string>();
    }
    out.erase(out.begin());
    return out;
  }
  bool prompt(std::string text) {
    return manager_->send_session_command("S", "20250131T140312026", {SessionCommand::Kind::Prompt, std::move(text)});
  }
};

TEST_F(SessionTest, FullSessionStreamsLogsQueuesCancelsStopsAndResumes) {
  manager_->spawn_session(launch(), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle && saw_state("idle"); }));

  // The first turn: streamed events, a granted permission, a file written through the client.
  EXPECT_EQ(read_file(cwd_ / "out.md").value_or(""), "# notes\n");
  auto log = read_log_meta(log_);
  ASSERT_TRUE(log && log->meta);
  EXPECT_EQ(log->meta->acp_session_id, "agent-session-1");
  EXPECT_EQ(log->meta->prompt, "work");
  // The agent's title replaced the automatic name.
  EXPECT_EQ(log->meta->name, "Agent title");
  EXPECT_EQ(log->meta->name_source, NameSource::Agent);
  std::vector<std::string> types;
  for (const auto& e : log->events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"user_message", "thought_chunk", "message_chunk", "plan", "tool_call",
                                             "write_file", "tool_call_update", "tool_call"}));
  EXPECT_EQ(log->events[0], (Json{{"type", "user_message"}, {"text", "work"}, {"at", log->events[0]["at"]}}));
  EXPECT_EQ(session_outputs(log->events),
            (std::vector<std::string>{(cwd_ / "out.md").string(), (cwd_ / "shell.txt").string()}));
  // Status changes went to the page but only errors into the log.
  EXPECT_TRUE(saw_state("starting") && saw_state("running"));

  // A prompt during a running turn waits in the queue; cancel drops it.
  ASSERT_TRUE(prompt("wait"));
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Running; }));
  ASSERT_TRUE(prompt("answer x|y"));
  ASSERT_TRUE(eventually([&] { return manager_->session_queue("S", "20250131T140312026").size() == 1; }));
  sink_->clear();
  ASSERT_TRUE(manager_->send_session_command("S", "20250131T140312026", {SessionCommand::Kind::Cancel, ""}));
  ASSERT_TRUE(eventually([&] { return saw_state("idle"); }));
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front(), (Json{{"type", "queue_cleared"}, {"prompts", {"answer x|y"}}}));

  // A queued prompt is sent after the turn before it ends normally; the dropped one never was.
  ASSERT_TRUE(prompt("answer a|b"));
  ASSERT_TRUE(prompt("answer c|d"));
  ASSERT_TRUE(eventually([&] {
    auto l = read_log_meta(log_);
    auto x = l ? exchanges(l->events) : Exchanges{};
    return !x.empty() && x.back().second == "cd" && state() == SessionState::Idle;
  }));
  EXPECT_EQ(exchanges(read_log_meta(log_)->events),
            (Exchanges{{"work", "Hello"}, {"wait", ""}, {"answer a|b", "ab"}, {"answer c|d", "cd"}}));

  // Stop ends the session: the agent process is gone and the entry leaves the registry.
  sink_->clear();
  ASSERT_TRUE(manager_->send_session_command("S", "20250131T140312026", {SessionCommand::Kind::Stop, ""}));
  ASSERT_TRUE(eventually([&] { return !state() && saw_state("dead"); }));
  EXPECT_FALSE(prompt("too late"));
  const auto lines_before = read_log_meta(log_)->events.size();

  // Restart resumes the agent's session: no first prompt, the replayed history is not logged again.
  manager_->spawn_session(launch("agent-session-1"), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
  EXPECT_EQ(read_log_meta(log_)->events.size(), lines_before);
  manager_->remove_session("S", "20250131T140312026");
  ASSERT_TRUE(eventually([&] { return saw_state("dead"); }));
}

TEST_F(SessionTest, AgentThatCrashesDuringATurnEndsInErrorWithItsLastLines) {
  manager_->spawn_session(launch(), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
  ASSERT_TRUE(prompt("crash"));
  ASSERT_TRUE(eventually([&] { return saw_state("dead"); }));
  auto log = read_log_meta(log_);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->events.back()["type"], "status");
  EXPECT_EQ(log->events.back()["state"], "error");
  std::string error = log->events.back()["error"];
  EXPECT_TRUE(error.starts_with("the agent exited before finishing the turn\n")) << error;
  EXPECT_TRUE(error.ends_with("first trouble\nsecond trouble")) << error;
}

TEST_F(SessionTest, JunkLinesAreSkippedAndTheSessionGoesOn) {
  manager_->spawn_session(launch(), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
  ASSERT_TRUE(prompt("junk"));
  ASSERT_TRUE(eventually([&] {
    auto l = read_log_meta(log_);
    return l && l->events.back()["text"] == "after junk" && state() == SessionState::Idle;
  }));
}

TEST_F(SessionTest, StopDuringAHungSetUpEndsTheAgent) {
  manager_->spawn_session(launch(std::nullopt, "hang"), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Starting; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(manager_->send_session_command("S", "20250131T140312026", {SessionCommand::Kind::Stop, ""}));
  ASSERT_TRUE(eventually([&] { return !state() && saw_state("dead"); }));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(SessionTest, ARestartUnderTheSameKeyIsNotRemovedByTheOldSessionsEnd) {
  manager_->spawn_session(launch(), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
  // The new session replaces the old one, whose end must leave the new entry alone.
  manager_->spawn_session(launch("agent-session-1"), log_);
  ASSERT_TRUE(eventually([&] { return saw_state("dead"); }));
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
  EXPECT_TRUE(prompt("answer p|q"));
}

TEST_F(SessionTest, AProgramThatCannotStartFailsTheSession) {
  auto l = launch();
  l.agent.command = (tmp_.path() / "missing-agent").string();
  manager_->spawn_session(std::move(l), log_);
  ASSERT_TRUE(eventually([&] { return saw_state("dead"); }));
  bool error = false;
  for (const auto& e : events()) error = error || (e["type"] == "status" && e["state"] == "error");
  EXPECT_TRUE(error);
  EXPECT_FALSE(state());
}

TEST_F(SessionTest, TheMcpServerIsOfferedToAgentsThatTakeItOverHttp) {
  for (std::string mode : {"", "nocaps"}) {
    test::LogCapture logs("warn");
    manager_->spawn_session(launch(std::nullopt, mode), log_);
    ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
    manager_->remove_session("S", "20250131T140312026");
    ASSERT_TRUE(eventually([&] { return saw_state("dead", mode.empty() ? 1 : 2); }));
    // As the SDK gives it back to the agent (it moves the tag last).
    std::string want = mode.empty()
                           ? R"(mcp=[{"name":"quorvel","url":"http://127.0.0.1:8730/mcp","headers":[],"type":"http"}])"
                           : "mcp=[]";
    auto text = logs.text();
    EXPECT_EQ(test::LogCapture::count(text, "[SDK Agent] new session " + want), 1) << mode << text;
  }
  // Without loadSession a resumed session starts a new agent session; the log keeps its meta.
  auto before = read_log_meta(log_)->meta;
  manager_->spawn_session(launch("agent-session-1", "nocaps"), log_);
  ASSERT_TRUE(eventually([&] { return state() == SessionState::Idle; }));
  EXPECT_EQ(read_log_meta(log_)->meta, before);
}

class OneshotTest : public SessionTest {};

TEST_F(OneshotTest, AnswersAndFailures) {
  struct Case {
    std::string name, prompt, mode, want;
    bool ok;
  };
  const Case cases[] = {
      {"two chunks trimmed", "answer   first |second\n", "", "first second", true},
      {"other stop reason", "stop max_tokens", "", "SDK Agent stopped without finishing (MaxTokens)", false},
      {"crash", "crash", "", "SDK Agent: response to `session/prompt` never received: the connection closed (second trouble)",
       false},
  };
  for (const auto& c : cases) {
    auto r = run_oneshot(sdk_agent(cwd_, c.mode), cwd_, c.prompt, 120s);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().what();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().what(), c.want) << c.name;
    }
  }
}

TEST_F(OneshotTest, TheTimeLimitEndsAHungAgent) {
  auto agent = sdk_agent(cwd_);
  agent.env.emplace_back("QUORVEL_TEST_AGENT_PIDFILE", (tmp_.path() / "pid").string());
  auto r = run_oneshot(agent, cwd_, "hang", 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "SDK Agent gave no answer in 0 minutes");
  // The agent was ended and reaped before the run returned.
  auto pid = read_file(tmp_.path() / "pid");
  ASSERT_TRUE(pid);
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

}  // namespace
}  // namespace quorvel::agents
