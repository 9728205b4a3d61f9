// The agent git sync hands a stopped rebase to: chosen from the settings and the catalogue, and
// run once in a real repository whose rebase stopped on a real conflict, with scripted agents
// written with the ACP TypeScript library.

#include <gtest/gtest.h>

#include "agents/conflict_agent.h"
#include "common/files.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  test::ProcessOptions o;
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"}, {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@x"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_EDITOR", "true"}};
  auto r = test::run_process("/usr/bin/git", args, o);
  return r.status == 0 ? r.out : "FAILED " + r.err;
}

// A clone whose rebase onto the remote stopped on a conflict in 2025-03-01.jsonl: both machines
// added a different line after the same first line.
class StoppedRebase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::source_dir() / "tests/e2e/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup installs tests/e2e's packages)";
    }
    build(tmp_.path() / "first");
  }

  void build(const fs::path& base) {
    fs::create_directories(base);
    remote_ = base / "remote.git";
    other_ = base / "other";
    repo_ = base / "repo";
    git(base, {"init", "-q", "--bare", "-b", "main", remote_.string()});
    git(base, {"clone", "-q", remote_.string(), other_.string()});
    ASSERT_TRUE(write_file_atomic(other_ / "2025-03-01.jsonl", "first\n"));
    git(other_, {"add", "."});
    git(other_, {"commit", "-qm", "first"});
    git(other_, {"push", "-q", "origin", "HEAD:main"});
    git(base, {"clone", "-q", remote_.string(), repo_.string()});
    // The agent commits with its own git, which reads the repository's identity, not this test's
    // (nor the machine user's: its git reads no global configuration).
    git(repo_, {"config", "user.name", "t"});
    git(repo_, {"config", "user.email", "t@x"});
    ASSERT_TRUE(write_file_atomic(other_ / "2025-03-01.jsonl", "first\ntheirs\n"));
    git(other_, {"commit", "-qam", "theirs"});
    git(other_, {"push", "-q", "origin", "HEAD:main"});
    ASSERT_TRUE(write_file_atomic(repo_ / "2025-03-01.jsonl", "first\nours\n"));
    git(repo_, {"commit", "-qam", "ours"});
    git(repo_, {"fetch", "-q", "origin"});
    ASSERT_TRUE(git(repo_, {"rebase", "origin/main"}).starts_with("FAILED"));
    upstream_ = git(repo_, {"rev-parse", "origin/main"});
  }

  std::optional<ConflictResolverAgent> pick(std::string mode, std::optional<std::string> id = "sdk",
                                            std::optional<bool> enabled = std::nullopt) {
    Config config = default_config();
    AgentDef def{"sdk", "SDK Agent", (test::source_dir() / "tests/agents/sdk_agent").string(), {}, {}};
    def.env = {{"QUORVEL_TEST_AGENT", "conflict-" + mode}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    config.agents = {def};
    CatalogCache::Links links;
    links.probe = [] {
      Probes p{std::nullopt, false, {}};
      for (const auto& a : known_agents()) p.agents.push_back({std::string(a.id), std::nullopt, std::nullopt});
      return p;
    };
    CatalogCache catalog(links);
    std::mutex mutex;
    return pick_conflict_resolver(ConflictAgent{enabled, std::move(id), std::nullopt}, catalog, mutex, config, 120s);
  }
  bool rebasing() const { return fs::exists(repo_ / ".git/rebase-merge") || fs::exists(repo_ / ".git/rebase-apply"); }

  test::TempDir tmp_;
  fs::path remote_, other_, repo_;
  std::string upstream_;
};

TEST_F(StoppedRebase, TheAgentIsChosenFromTheSettings) {
  EXPECT_FALSE(pick("resolve", "sdk", false));  // switched off
  EXPECT_FALSE(pick("resolve", "nobody"));
  auto first_custom = pick("resolve", std::nullopt);  // nothing ready: the first custom agent
  ASSERT_TRUE(first_custom);
  EXPECT_EQ(first_custom->agent_id, "sdk");
  EXPECT_EQ(first_custom->name, "SDK Agent");
}

TEST_F(StoppedRebase, AnAgentResolvesTheRebase) {
  auto agent = pick("resolve");
  ASSERT_TRUE(agent);
  auto reply = agent->run(repo_, "Resolve the conflicts.");
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(*reply, "Merged.\n**Done**: merged both edits");
  EXPECT_FALSE(rebasing());
  EXPECT_EQ(read_file(repo_ / "2025-03-01.jsonl").value_or(""), "first\ntheirs\nours\n");
  // The fetched commit is kept and this machine's commit sits on top of it.
  EXPECT_EQ(git(repo_, {"merge-base", "--is-ancestor", upstream_.substr(0, 40), "HEAD"}), "");
  EXPECT_EQ(git(repo_, {"rev-list", "--count", upstream_.substr(0, 40) + "..HEAD"}), "1\n");
  EXPECT_EQ(git(repo_, {"push", "-q", "origin", "HEAD:main"}), "");
}

TEST_F(StoppedRebase, BadAgentsLeaveWhatTheChecksCatch) {
  struct Case {
    std::string mode;
    bool ok;
    std::string reply_or_error;
    bool still_rebasing;
  };
  const Case cases[] = {
      {"needs-human", true, "I looked at it.\n- NEEDS_HUMAN: keep which title?", true},
      {"lazy", true, "**DONE:** all fixed", true},
      {"skip", true, "DONE: skipped ours", false},
      {"markers", true, "Merged.\n**Done**: merged both edits", false},
      {"crash", false, "SDK Agent: response to `session/prompt` never received: the connection closed (cannot resolve)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    build(tmp_.path() / c.mode);
    auto agent = pick(c.mode);
    ASSERT_TRUE(agent);
    auto reply = agent->run(repo_, "Resolve the conflicts.");
    ASSERT_EQ(reply.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *reply : reply.error().what(), c.reply_or_error);
    EXPECT_EQ(rebasing(), c.still_rebasing);
    if (c.mode == "skip") {
      EXPECT_EQ(git(repo_, {"rev-list", "--count", upstream_.substr(0, 40) + "..HEAD"}), "0\n");
    }
    if (c.mode == "markers") {
      EXPECT_NE(read_file(repo_ / "2025-03-01.jsonl").value_or("").find("<<<<<<<"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorvel::agents
