// Agents that send what no protocol library would (tests/agents/hostile_agent): every one of
// them ends at most its own session or turn, never the program, and never reaches outside its
// folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agents/agent_manager.h"
#include "agents/live_session.h"
#include "agents/oneshot.h"
#include "common/files.h"
#include "common/unique_fd.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::agents {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentDef hostile_agent(const std::string& mode, const fs::path& cwd, std::vector<std::pair<std::string, std::string>> env = {}) {
  AgentDef def{"hostile", "Hostile Agent", (test::source_dir() / "tests/agents/hostile_agent").string(), {}, {}};
  def.env = {{"QUORVEL_TEST_AGENT", mode}, {"QUORVEL_TEST_AGENT_CWD", cwd.string()}};
  for (auto& e : env) def.env.push_back(std::move(e));
  return def;
}

class HostileAgent : public LiveSessionTest {
 protected:
  void SetUp() override {
    LiveSessionTest::SetUp();
    outside_ = tmp_.path() / "outside";
    fs::create_directories(outside_);
  }

  void start(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) {
    SessionLaunch l;
    l.span_id = kSpan;
    l.session_id = kSession;
    l.agent = hostile_agent(mode, cwd_, std::move(env));
    l.name = "Session";
    l.cwd = cwd_.string();
    l.first_prompt = FirstPrompt{"go", "Standup", "09:05  hello"};
    manager_->spawn_session(std::move(l), log_);
  }
  bool prompt(std::string text) {
    return manager_->send_session_command(kSpan, kSession,
                                          {SessionCommand::Kind::Prompt, std::move(text)});
  }

  std::size_t states(std::string_view state) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e["type"] == "status" && e["state"] == state;
    return n;
  }
  // The text of the status events with an error, in order.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e["type"] == "status" && e.contains("error")) out.push_back(e["error"]);
    }
    return out;
  }
  // The agent's answers as the page joins them: the message chunks of each turn.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    bool open = false;
    for (const auto& e : events()) {
      if (e["type"] == "user_message") open = false;
      if (e["type"] != "message_chunk") continue;
      if (!open) out.emplace_back();
      open = true;
      out.back() += e["text"].get<std::string>();
    }
    return out;
  }

  fs::path outside_;
};

// Answers the agent breaks, each ending only its turn or session; where the session lives on, a
// second prompt is answered as usual.
TEST_F(HostileAgent, BrokenAnswersEndOnlyTheirTurnOrSession) {
  struct Case {
    std::string mode;
    // The error of the turn or session, empty when there is none.
    std::string error;
    // Whether the session takes a second prompt.
    bool lives_on;
    std::function<void(const fs::path& cwd)> prepare;
  };
  const Case cases[] = {
      {"code-string-init", "broken", false, {}},
      {"code-null-init", "broken", false, {}},
      {"code-string-prompt", "broken", true, {}},
      {"deep-notification", "", true, {}},
      {"deep-request", "", true, {}},
      {"long-line", "the agent sent a line longer than 64 MiB", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    sink_->clear();
    if (c.prepare) c.prepare(cwd_);
    start(c.mode);
    if (c.lives_on) {
      ASSERT_TRUE(eventually([&] { return states("idle") + states("error") >= 1 && states("running") >= 1; }));
      ASSERT_TRUE(eventually([&] {
        auto s = manager_->session_status(kSpan, kSession);
        return s && (s->state == SessionState::Idle || s->state == SessionState::Error);
      }));
      ASSERT_TRUE(prompt("again"));
      ASSERT_TRUE(eventually([&] { return !answers().empty() && answers().back() == "pong"; }));
      manager_->remove_session(kSpan, kSession);
    }
    ASSERT_TRUE(eventually([&] { return states("dead") == 1; }));
    auto errs = errors();
    if (c.error.empty()) {
      EXPECT_TRUE(errs.empty()) << errs.front();
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0], c.error);
    }
  }
}

// What an agent reads and writes through the program: files inside its folder only, a bounded
// amount, never through a link someone placed beside the target.
TEST_F(HostileAgent, FileRequestsAreBoundedAndStayInTheFolder) {
  struct Case {
    std::string mode;
    std::function<void()> prepare;
    std::string answer;
    std::function<void()> check;
  };
  const fs::path secret = outside_ / "secret";
  const Case cases[] = {
      {"read-huge",
       [&] {
         UniqueFd fd(::open((cwd_ / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 30), 0);
       },
       "error: the file is larger than 32 MiB, more than an agent may read at once",
       {}},
      {"read-slice", [&] { ASSERT_TRUE(write_file_atomic(cwd_ / "lines", "a\nb\r\nc\nd\n")); },
       R"(ok: {"content": "b\nc"})", {}},
      {"read-fifo", [&] { ASSERT_EQ(::mkfifo((cwd_ / "fifo").c_str(), 0600), 0); },
       "error: not a regular file", {}},
      {"write-through-tmp",
       [&] {
         ASSERT_TRUE(write_file_atomic(secret, "secret\n"));
         AtomicWrite w;
         w.mode = 0600;
         ASSERT_TRUE(write_file_atomic(cwd_ / "notes.md", "mine\n", w));
         fs::create_symlink(secret, cwd_ / "notes.md.tmp");
       },
       "ok: null",
       [&] {
         EXPECT_EQ(read_file(secret).value_or(""), "secret\n");
         EXPECT_EQ(read_file(cwd_ / "notes.md").value_or(""), "agent's\n");
         struct stat st {};
         ASSERT_EQ(::stat((cwd_ / "notes.md").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_TRUE(fs::is_symlink(cwd_ / "notes.md.tmp"));
         // No temporary file is left behind.
         for (const auto& e : fs::directory_iterator(cwd_)) {
           EXPECT_TRUE(e.path().filename() == "notes.md.tmp" || !e.path().string().ends_with(".tmp")) << e.path();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    sink_->clear();
    c.prepare();
    start(c.mode);
    ASSERT_TRUE(eventually([&] { return !answers().empty(); }));
    EXPECT_EQ(answers().front(), c.answer);
    if (c.check) c.check();
    manager_->remove_session(kSpan, kSession);
    ASSERT_TRUE(eventually([&] { return states("dead") == 1; }));
  }
}

// An agent that floods the program with requests and takes none of the answers is ended once
// writing to it has stalled for the limit: its session ends with that reason.
TEST_F(HostileAgent, AnAgentThatStopsReadingIsEnded) {
  test::ScopedEnv env;
  env.set("QUORVEL_AGENT_WRITE_STALL_MS", "300");
  start("flood-requests");
  ASSERT_TRUE(eventually([&] { return states("dead") == 1; }));
  EXPECT_EQ(errors(), std::vector<std::string>{"the agent stopped reading its input"});
}

TEST_F(HostileAgent, RequestIdsComeBackAsTheAgentWroteThem) {
  start("big-ids");
  ASSERT_TRUE(eventually([&] { return !answers().empty(); }));
  EXPECT_EQ(answers().front(), R"(18446744073709551617 -99999999999999999999 1.50 "\u0041b")");
}

TEST_F(HostileAgent, AnAgentThatDiesEndsItsTurnWhateverItLeavesBehind) {
  // A child that holds the agent's output open, or keeps writing to it, does not keep the session
  // running.
  for (std::string mode : {"orphan", "orphan-flood"}) {
    SCOPED_TRACE(mode);
    sink_->clear();
    start(mode);
    ASSERT_TRUE(eventually([&] { return states("dead") == 1; }, 30s));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], "the agent exited before finishing the turn");
  }

  // One enormous standard-error line is kept cut short.
  sink_->clear();
  start("long-stderr");
  ASSERT_TRUE(eventually([&] { return states("dead") == 1; }));
  ASSERT_EQ(errors().size(), 1u);
  const std::string error = errors()[0];
  EXPECT_TRUE(error.starts_with("the agent exited before finishing the turn\nyyyy")) << error.substr(0, 80);
  EXPECT_TRUE(error.ends_with("\nlast words")) << error.substr(error.size() - std::min<std::size_t>(80, error.size()));
  EXPECT_LT(error.size(), 8u << 10);
}

TEST_F(HostileAgent, OneShotRunsReadAnswersAsTheLiveSessionsDo) {
  struct Case {
    std::string mode;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"oneshot-number-session", true, ""},
      {"oneshot-number-update", true, "fine"},
      {"oneshot-number-stop", false, "Hostile Agent stopped without finishing (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = run_oneshot(hostile_agent(c.mode, cwd_), cwd_, "go", 60s);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().what());
    EXPECT_EQ(r ? *r : std::string(r.error().what()), c.want);
  }
}

}  // namespace
}  // namespace quorvel::agents
