// Coding-agent sessions through the real desktop start-up, driven through build/quorvel-harness
// as the page drives them, with the agent written with the official ACP TypeScript library.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <map>
#include <random>
#include <thread>

#include "commands/harness_client.h"
#include "common/files.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HarnessAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(source_dir() / "tests/e2e/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup installs tests/e2e's packages)";
    }
    fs::create_directories(transcripts());
    ASSERT_TRUE(write_file_atomic(transcripts() / "2025-03-01.jsonl",
                                  R"({"t":"2025-03-01T09:00:00+02:00","d":2000,"text":"Good morning"})" "\n"
                                  R"({"t":"2025-03-01T09:00:05+02:00","d":2000,"text":"Shall we start?"})" "\n"));
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    h_ = std::make_unique<HarnessProcess>(tmp_.path());
    Json agent{{"id", "sdk"},
               {"name", "SDK Agent"},
               {"command", (source_dir() / "tests/agents/sdk_agent").string()},
               {"args", Json::array()},
               {"env", Json::array({Json::array({"QUORVEL_TEST_AGENT_CWD", work_.string()})})}};
    auto set = h_->call("set_config", {{"patch", {{"agents", Json::array({agent})}}}});
    ASSERT_TRUE(set.ok) << set.error << h_->stderr_text();
    auto saved = h_->call("save_span", {{"start", "2025-03-01T07:00:00Z"}, {"end", "2025-03-01T09:00:05+02:00"},
                                        {"title", "Standup"}, {"notes", ""}});
    ASSERT_TRUE(saved.ok) << saved.error;
    span_ = saved.value["id"];
  }

  fs::path transcripts() const { return tmp_.path() / "Documents/Quorvel"; }
  fs::path agents_dir() const { return tmp_.path() / ".local/share/com.orbelmistra.quorvel/agents"; }

  // Waits for the session's n-th status event with that state.
  bool wait_state(const std::string& state, std::size_t nth = 1) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t seen = 0;
      for (const auto& e : h_->events()) {
        if (e.name == "agent:update" && e.payload["event"]["type"] == "status" && e.payload["event"]["state"] == state) {
          ++seen;
        }
      }
      if (seen >= nth) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  Json ids(const std::string& session) { return Json{{"spanId", span_}, {"sessionId", session}}; }

  // The agent "h-<mode>" for each mode of tests/agents/hostile_agent, with `env` added.
  void use_hostile_agents(const std::vector<std::string>& modes,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Json agents = Json::array();
    for (const auto& mode : modes) {
      Json vars = Json::array({Json::array({"QUORVEL_TEST_AGENT", mode}), Json::array({"QUORVEL_TEST_AGENT_CWD", work_.string()})});
      for (const auto& [k, v] : env) vars.push_back(Json::array({k, v}));
      agents.push_back(Json{{"id", "h-" + mode},
                            {"name", mode},
                            {"command", (source_dir() / "tests/agents/hostile_agent").string()},
                            {"args", Json::array()},
                            {"env", std::move(vars)}});
    }
    auto set = h_->call("set_config", {{"patch", {{"agents", agents}}}});
    ASSERT_TRUE(set.ok) << set.error;
  }
  // Every event of the session's log, read a page at a time as the page reads them.
  std::vector<Json> all_events(const std::string& session) {
    std::vector<Json> out;
    Json args = ids(session);
    for (int pages = 0; pages < 100000; ++pages) {
      auto page = h_->call("agent_session", args);
      EXPECT_TRUE(page.ok) << page.error;
      if (!page.ok) break;
      out.insert(out.begin(), page.value["events"].begin(), page.value["events"].end());
      if (page.value["earlier"].is_null()) break;
      args["before"] = page.value["earlier"];
    }
    return out;
  }
  fs::path log_of(const std::string& session) const { return agents_dir() / (span_ + "." + session + ".agent.jsonl"); }
  std::string start_agent(const std::string& agent, const std::string& name = "Session") {
    auto started = h_->call("agent_start", {{"spanId", span_}, {"name", name}, {"agentId", agent},
                                            {"cwd", work_.string()}, {"prompt", "go"}});
    EXPECT_TRUE(started.ok) << started.error << h_->stderr_text();
    return started.ok ? started.value.get<std::string>() : std::string();
  }

  TempDir tmp_;
  fs::path work_;
  std::unique_ptr<HarnessProcess> h_;
  std::string span_;
};

TEST_F(HarnessAgents, ASessionFromStartToDelete) {
  auto started = h_->call("agent_start", {{"spanId", span_}, {"name", "Notes"}, {"agentId", "sdk"},
                                          {"cwd", work_.string()}, {"prompt", "work"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string session = started.value;
  ASSERT_TRUE(wait_state("idle")) << h_->stderr_text();
  EXPECT_EQ(read_file(work_ / "out.md").value_or(""), "# notes\n");

  // The log's lines, exactly: the meta line, then the events with their times, and the agent's
  // title as a meta line of its own after the events before it.
  auto log_path = agents_dir() / (span_ + "." + session + ".agent.jsonl");
  auto text = read_file(log_path);
  ASSERT_TRUE(text);
  std::vector<Json> lines;
  for (std::size_t start = 0; start < text->size();) {
    auto nl = text->find('\n', start);
    lines.push_back(Json::parse(text->substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(json::compact(lines[0]),
            R"({"agent_id":"sdk","name":"Notes","name_source":"auto","template_id":null,"cwd":")" +
                work_.string() + R"(","prompt":"work","acp_session_id":"agent-session-1","type":"meta"})");
  EXPECT_EQ(json::compact(lines[9]),
            R"({"agent_id":"sdk","name":"Agent title","name_source":"agent","template_id":null,"cwd":")" +
                work_.string() + R"(","prompt":"work","acp_session_id":"agent-session-1","type":"meta"})");
  auto without_at = [](Json j) {
    EXPECT_TRUE(j["at"].is_string());
    j.erase("at");
    return json::compact(j);
  };
  EXPECT_EQ(without_at(lines[1]), R"({"type":"user_message","text":"work"})");
  EXPECT_EQ(without_at(lines[2]), R"({"type":"thought_chunk","text":"thinking"})");
  EXPECT_EQ(without_at(lines[3]), R"({"type":"message_chunk","text":"Hello"})");
  EXPECT_EQ(without_at(lines[4]), R"({"type":"plan","entries":[{"content":"write notes","status":"in_progress"}]})");
  EXPECT_EQ(without_at(lines[5]), R"({"type":"tool_call","id":"t1","title":"Write notes","kind":"edit","status":"pending","locations":[")" +
                                      (work_ / "out.md").string() + R"("]})");
  EXPECT_EQ(without_at(lines[6]), R"({"type":"write_file","path":")" + (work_ / "out.md").string() + R"("})");
  EXPECT_EQ(without_at(lines[7]), R"({"type":"tool_call_update","id":"t1","status":"completed","raw_output":{"read":"# notes\n"}})");

  auto rows = h_->call("agent_sessions", {{"spanId", span_}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.value, (Json::array({Json{{"id", session}, {"name", "Agent title"}, {"status", "idle"},
                                           {"outputs", {(work_ / "out.md").string(), (work_ / "shell.txt").string()}}}})));
  // Outputs open; other files do not.
  EXPECT_FALSE(h_->call("agent_open_output", {{"path", (work_ / "other.md").string()}}).ok);

  // A second prompt waits behind a running turn; cancel drops it.
  auto args = ids(session);
  args["text"] = "wait";
  ASSERT_TRUE(h_->call("agent_prompt", args).ok);
  args["text"] = "answer x|y";
  ASSERT_TRUE(h_->call("agent_prompt", args).ok);
  // The prompts reach the session's thread through its channel, so the queue shows them a moment later.
  Json queue;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    auto summary = h_->call("agent_session", ids(session));
    ASSERT_TRUE(summary.ok);
    queue = summary.value["queue"];
    if (queue == Json::array({"answer x|y"})) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(queue, Json::array({"answer x|y"}));
  ASSERT_TRUE(h_->call("agent_cancel", ids(session)).ok);
  ASSERT_TRUE(wait_state("idle", 2));

  // Stop, then restart: the agent's session is loaded, its replayed history is not logged again.
  ASSERT_TRUE(h_->call("agent_stop", ids(session)).ok);
  ASSERT_TRUE(wait_state("dead"));
  const auto before = read_file(log_path).value();
  EXPECT_EQ(h_->call("agent_session", ids(session)).value["can_resume"], true);
  auto restarted = h_->call("agent_restart", ids(session));
  ASSERT_TRUE(restarted.ok) << restarted.error;
  ASSERT_TRUE(wait_state("idle", 3));
  EXPECT_EQ(read_file(log_path).value(), before);
  EXPECT_EQ(h_->call("agent_restart", ids(session)).error, "the agent session is still running");

  auto renamed = ids(session);
  renamed["name"] = "  Final  ";
  ASSERT_TRUE(h_->call("agent_rename", renamed).ok);
  EXPECT_EQ(h_->call("agent_session", ids(session)).value["name"], "Final");

  ASSERT_TRUE(h_->call("agent_delete", ids(session)).ok);
  ASSERT_TRUE(wait_state("dead", 2));
  EXPECT_FALSE(fs::exists(log_path));
  EXPECT_EQ(h_->call("agent_session", ids(session)).error, "no such agent session");
}

TEST_F(HarnessAgents, Refusals) {
  auto start = [&](Json changes) {
    Json args{{"spanId", span_}, {"name", "n"}, {"agentId", "sdk"}, {"cwd", work_.string()}, {"prompt", "p"}};
    for (auto& [k, v] : changes.items()) args[k] = v;
    return h_->call("agent_start", args).error;
  };
  EXPECT_EQ(start({{"cwd", "work"}}), "the working folder must be an absolute path: work");
  EXPECT_EQ(start({{"cwd", (work_ / "none").string()}}), "the working folder does not exist: " + (work_ / "none").string());
  EXPECT_EQ(start({{"spanId", "../../etc"}}), "invalid span id: ../../etc");
  EXPECT_EQ(start({{"spanId", "2020-01-01T000000.000"}}), "unknown span: 2020-01-01T000000.000");
  EXPECT_EQ(start({{"agentId", "nobody"}}), "unknown agent: nobody");
  EXPECT_EQ(h_->call("agent_prompt", {{"spanId", span_}, {"sessionId", "20250101T000000000"}, {"text", "x"}}).error,
            "no live agent session");
  EXPECT_EQ(h_->call("agent_session", {{"spanId", span_}, {"sessionId", "../x"}}).error, "invalid session id: ../x");
  EXPECT_EQ(h_->call("agent_rename", {{"spanId", span_}, {"sessionId", "20250101T000000000"}, {"name", " "}}).error,
            "session name cannot be empty");
  auto listed = h_->call("list_agents");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 11u);
  EXPECT_EQ(listed.value[10]["builtin"], false);
}

// Agents that send what would end a careless reader (tests/agents/hostile_agent): each ends at
// most its own session, the program answers on, and what an agent names outside its folder does
// not open.
TEST_F(HarnessAgents, HostileAgentsEndOnlyTheirOwnSessions) {
  const std::vector<std::string> modes = {"code-string-init", "code-null-init", "code-string-prompt", "deep-notification",
                                          "deep-request",     "read-huge",      "long-line",          "big-ids",
                                          "orphan",           "edit-outside"};
  const fs::path outside = tmp_.path() / "outside.md";
  ASSERT_TRUE(write_file_atomic(outside, "not the agent's\n"));
  {
    UniqueFd fd(::open((work_ / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 30), 0);
  }
  use_hostile_agents(modes, {{"QUORVEL_TEST_AGENT_OUTSIDE", outside.string()}});
  std::map<std::string, std::string> sessions;
  for (const auto& mode : modes) {
    sessions[mode] = start_agent("h-" + mode, mode);
    ASSERT_FALSE(sessions[mode].empty()) << mode;
    // Ids are made from the time to the millisecond.
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& [mode, session] : sessions) {
    std::string status;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      auto summary = h_->call("agent_session", ids(session));
      if (!summary.ok) {
        // A session that failed before its log was written has left nothing behind.
        ASSERT_EQ(summary.error, "no such agent session") << mode << h_->stderr_text();
        status = "dead";
        break;
      }
      status = summary.value["status"];
      if (status == "idle" || status == "error" || status == "dead") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(status == "idle" || status == "error" || status == "dead") << mode << " is still " << status;
  }
  auto listed = h_->call("list_agents");
  ASSERT_TRUE(listed.ok) << h_->stderr_text();

  auto rows = h_->call("agent_sessions", {{"spanId", span_}});
  ASSERT_TRUE(rows.ok) << rows.error;
  Json outputs;
  for (const auto& row : rows.value) {
    if (row["id"] == sessions["edit-outside"]) outputs = row["outputs"];
  }
  EXPECT_EQ(outputs, Json::array({outside.string()}));
  const std::string refusal = "Quorvel won't open a file outside the agent's working folder: " + outside.string();
  EXPECT_EQ(h_->call("agent_open_output", {{"path", outside.string()}}).error, refusal);
  EXPECT_EQ(h_->call("agent_reveal_output", {{"path", outside.string()}}).error, refusal);
}

// Stop never waits on the agent: one that floods the program with requests and reads none of the
// answers is gone, and its session dead, within 2 s of the Stop.
TEST_F(HarnessAgents, StopEndsAnAgentThatReadsNothing) {
  const fs::path pid_file = tmp_.path() / "agent.pid";
  use_hostile_agents({"flood-requests"}, {{"QUORVEL_TEST_AGENT_PIDFILE", pid_file.string()}});
  const std::string session = start_agent("h-flood-requests");
  ASSERT_TRUE(wait_state("running")) << h_->stderr_text();
  pid_t pid = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; pid == 0 && std::chrono::steady_clock::now() < end;) {
    pid = static_cast<pid_t>(std::atoi(read_file(pid_file).value_or("0").c_str()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  // The flood is over once the agent has sent every request, or is held writing them because the
  // program no longer reads what it sends.
  const fs::path wchan = fs::path("/proc") / std::to_string(pid) / "wchan";
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (fs::exists(pid_file.string() + ".sent") || read_file(wchan).value_or("") == "pipe_write") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(h_->call("agent_stop", ids(session)).ok);
  const auto stopped = std::chrono::steady_clock::now();
  bool gone = false;
  bool dead = false;
  while (std::chrono::steady_clock::now() - stopped < 2s && !(gone && dead)) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    for (const auto& e : h_->events()) {
      dead = dead || (e.name == "agent:update" && e.payload["event"]["state"] == "dead");
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the agent still runs 2 s after Stop";
  EXPECT_TRUE(dead) << "the session is not dead 2 s after Stop";
  auto summary = h_->call("agent_session", ids(session));
  ASSERT_TRUE(summary.ok) << summary.error;
  EXPECT_EQ(summary.value["status"], "dead");
}

// A path with a NUL in it names another file to the system: such requests are refused, and the
// file the path would have been cut to is left alone.
TEST_F(HarnessAgents, AgentPathsWithNulAreRefused) {
  ASSERT_TRUE(write_file_atomic(work_ / "a", "the user's\n"));
  use_hostile_agents({"nul-path"});
  const std::string session = start_agent("h-nul-path");
  ASSERT_TRUE(wait_state("idle")) << h_->stderr_text();
  auto summary = h_->call("agent_session", ids(session));
  ASSERT_TRUE(summary.ok) << summary.error;
  std::string answer;
  for (const auto& e : summary.value["events"]) {
    if (e["type"] == "message_chunk") answer += e["text"].get<std::string>();
  }
  EXPECT_EQ(answer, "error: the path holds a NUL character | error: the path holds a NUL character");
  EXPECT_EQ(read_file(work_ / "a").value_or(""), "the user's\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
}

// The program killed at random moments while an agent floods its session, then started again:
// the log reads, goes on whole after a line the kill cut short, and the session resumes.
TEST_F(HarnessAgents, AKilledProgramLeavesItsAgentLogWhole) {
  Json agent{{"id", "flood"},
             {"name", "Flood"},
             {"command", (source_dir() / "tests/agents/hostile_agent").string()},
             {"args", Json::array()},
             {"env", Json::array({Json::array({"QUORVEL_TEST_AGENT", "flood"})})}};
  ASSERT_TRUE(h_->call("set_config", {{"patch", {{"agents", Json::array({agent})}}}}).ok);
  auto started = h_->call("agent_start", {{"spanId", span_}, {"name", "Flood"}, {"agentId", "flood"},
                                          {"cwd", work_.string()}, {"prompt", "go"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string session = started.value;
  const fs::path log = agents_dir() / (span_ + "." + session + ".agent.jsonl");
  // Lines that do not read: at most one a kill, each followed by lines that do.
  auto check_log = [&](int kills, int prompts) {
    auto text = read_file(log);
    ASSERT_TRUE(text);
    int cut = 0;
    for (std::size_t start = 0; start < text->size();) {
      auto nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      cut += !json::parse_strict(std::string_view(*text).substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_LE(cut, kills);
    auto meta = h_->call("agent_session", ids(session));
    ASSERT_TRUE(meta.ok) << meta.error;
    EXPECT_EQ(meta.value["name"], "Flood");
    EXPECT_EQ(meta.value["can_resume"], true);
    // Every turn's prompt, the first and one a restart, is there.
    int logged = 0;
    for (const auto& e : all_events(session)) logged += e["type"] == "user_message";
    EXPECT_EQ(logged, prompts);
  };
  std::mt19937 random(35);
  const int kills = 4;
  for (int round = 0; round < kills; ++round) {
    ASSERT_TRUE(wait_state("running")) << h_->stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
    h_->kill();
    h_ = std::make_unique<HarnessProcess>(tmp_.path());
    check_log(round + 1, round + 1);
    auto restarted = h_->call("agent_restart", ids(session));
    ASSERT_TRUE(restarted.ok) << restarted.error;
  }
  ASSERT_TRUE(wait_state("idle")) << h_->stderr_text();
  ASSERT_TRUE(h_->call("agent_stop", ids(session)).ok);
  ASSERT_TRUE(wait_state("dead"));
  check_log(kills, kills + 1);
  // The last turn is in the log whole: its answer, every chunk in order, then the next prompt's.
  auto events = all_events(session);
  std::string answer;
  for (auto it = events.rbegin(); it != events.rend() && (*it)["type"] != "user_message"; ++it) {
    if ((*it)["type"] == "message_chunk") answer.insert(0, (*it)["text"].get<std::string>());
  }
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "flood " + std::to_string(i) + " ";
  EXPECT_EQ(answer, want);
}

// Titles from the agent are lines appended to the log, which is never rewritten: a long log costs
// a title no more than a short one; and the log is read a page at a time.
TEST_F(HarnessAgents, ALongLogIsNeverRewrittenNorReadWhole) {
  use_hostile_agents({"titles"});
  const std::string session = start_agent("h-titles");
  ASSERT_TRUE(wait_state("idle")) << h_->stderr_text();
  EXPECT_EQ(h_->call("agent_session", ids(session)).value["name"], "title 299");
  ASSERT_TRUE(h_->call("agent_stop", ids(session)).ok);
  ASSERT_TRUE(wait_state("dead"));

  // 13 MB of history, as a long session leaves it.
  const fs::path log = log_of(session);
  {
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string lines;
    for (int i = 0; i < 50000; ++i) {
      lines += R"({"type":"message_chunk","text":"history )" + std::to_string(i) + " " + std::string(240, 'h') +
               R"(","at":"2025-03-01T09:00:00+02:00"})" "\n";
    }
    ASSERT_TRUE(write_all(fd.get(), lines));
  }
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);

  // 300 more titles: the same file, grown by about what they say.
  ASSERT_TRUE(h_->call("agent_restart", ids(session)).ok);
  ASSERT_TRUE(wait_state("idle", 2)) << h_->stderr_text();
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the log was replaced";
  EXPECT_LT(after.st_size - before.st_size, 1 << 20);
  auto summary = h_->call("agent_session", ids(session));
  ASSERT_TRUE(summary.ok) << summary.error;
  EXPECT_EQ(summary.value["name"], "title 299");
  // The latest page only, and where the one before it ends.
  EXPECT_LE(summary.value["events"].size(), 200u);
  EXPECT_TRUE(summary.value["earlier"].is_number_unsigned());
  EXPECT_EQ(summary.value["events"].back()["type"], "message_chunk");
}

// A last line cut inside a character (a kill, a full disk) costs only that line: the session is
// viewed, renamed and resumed, and goes on after it.
TEST_F(HarnessAgents, ALineCutInsideACharacterCostsOnlyThatLine) {
  use_hostile_agents({"titles"});
  const std::string session = start_agent("h-titles");
  ASSERT_TRUE(wait_state("idle")) << h_->stderr_text();
  ASSERT_TRUE(h_->call("agent_stop", ids(session)).ok);
  ASSERT_TRUE(wait_state("dead"));
  auto summary = h_->call("agent_session", ids(session));
  ASSERT_TRUE(summary.ok) << summary.error;
  const fs::path log = log_of(session);
  {
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(write_all(fd.get(), "{\"type\":\"message_chunk\",\"text\":\"caf\xc3"));
  }
  auto viewed = h_->call("agent_session", ids(session));
  ASSERT_TRUE(viewed.ok) << viewed.error;
  EXPECT_EQ(viewed.value["events"], summary.value["events"]);
  auto renamed = ids(session);
  renamed["name"] = "Mine";
  auto rename = h_->call("agent_rename", renamed);
  ASSERT_TRUE(rename.ok) << rename.error;
  auto resumed = h_->call("agent_restart", ids(session));
  ASSERT_TRUE(resumed.ok) << resumed.error;
  ASSERT_TRUE(wait_state("idle", 2)) << h_->stderr_text();
  viewed = h_->call("agent_session", ids(session));
  ASSERT_TRUE(viewed.ok) << viewed.error;
  // The user's name holds against the agent's titles; the resumed turn is logged after the cut line.
  EXPECT_EQ(viewed.value["name"], "Mine");
  std::string answer;
  for (const auto& e : viewed.value["events"]) {
    if (e["type"] == "message_chunk") answer = e["text"];
  }
  EXPECT_TRUE(answer.ends_with("done")) << answer;
}

// The program killed at random moments while the agent sends titles and the user renames: a rename
// that was answered is there after the next start, and the log reads on.
TEST_F(HarnessAgents, AKilledProgramKeepsEveryAnsweredRename) {
  use_hostile_agents({"titles"});
  const std::string session = start_agent("h-titles");
  std::mt19937 random(49);
  std::string named = "Session";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_state("running")) << h_->stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    if (round % 2 == 1) {
      auto renamed = ids(session);
      renamed["name"] = named = "mine " + std::to_string(round);
      ASSERT_TRUE(h_->call("agent_rename", renamed).ok);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    h_->kill();
    h_ = std::make_unique<HarnessProcess>(tmp_.path());
    auto summary = h_->call("agent_session", ids(session));
    ASSERT_TRUE(summary.ok) << summary.error;
    const std::string name = summary.value["name"];
    if (round >= 1) {
      EXPECT_EQ(name, named);
    } else {
      EXPECT_TRUE(name == "Session" || name.starts_with("title ")) << name;
    }
    ASSERT_TRUE(h_->call("agent_restart", ids(session)).ok);
  }
  ASSERT_TRUE(wait_state("idle")) << h_->stderr_text();
  EXPECT_EQ(h_->call("agent_session", ids(session)).value["name"], named);
}

}  // namespace
}  // namespace quorvel::test
