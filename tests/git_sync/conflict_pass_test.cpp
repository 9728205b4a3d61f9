// A pass whose rebase stops on a real conflict and is handed to a scripted coding agent (written
// with the ACP TypeScript library) picked the way the program picks it: only an agent whose work
// passes the checks lets the pass push; every other ends with the rebase undone, nothing of this
// machine lost and the lines held during the hand-off written.

#include <mutex>

#include "agents/conflict_agent.h"
#include "git_sync/day_file_repair.h"
#include "git_sync/git_fixture.h"
#include "git_sync/git_outcome.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

class ConflictPass : public GitFixture {
 protected:
  void SetUp() override {
    if (!fs::exists(source_dir() / "tests/e2e/node_modules/@agentclientprotocol/sdk")) {
      GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup installs tests/e2e's packages)";
    }
    // Both machines added a different line after the same first line of 2025-03-01; the
    // colleague pushed first.
    origin_ = bare("origin");
    git(folder(), {"remote", "add", "origin", origin_.string()});
    write_day("2025-03-01", {"base"});
    commit_all(folder(), "day one");
    git(folder(), {"push", "-q", "origin", "main"});
    day_one_ = git(folder(), {"rev-parse", "HEAD"}).out.substr(0, 40);
    fs::path colleague = clone(origin_, "colleague");
    write_day("2025-03-01", {"base", "theirs"}, colleague);
    commit_all(colleague, "theirs");
    git(colleague, {"push", "-q", "origin", "main"});
    theirs_head_ = git(origin_, {"rev-parse", "main"}).out;
    write_day("2025-03-01", {"base", "ours"});
  }

  // The resolver the program installs, over the scripted agent in `mode`. The agent's run first
  // appends a transcript line, which the store must hold until the pass is over.
  git::ConflictResolver resolver(const std::string& mode) {
    return [this, mode](const GitSettings& settings) -> std::optional<git::ResolverAgent> {
      Config config = default_config();
      AgentDef def{"sdk", "SDK Agent", (source_dir() / "tests/agents/sdk_agent").string(), {}, {}};
      def.env = {{"QUORVEL_TEST_AGENT", "conflict-" + mode}};
      config.agents = {def};
      agents::CatalogCache::Links links;
      links.probe = [] {
        agents::Probes p{std::nullopt, false, {}};
        for (const auto& a : agents::known_agents()) p.agents.push_back({std::string(a.id), std::nullopt, std::nullopt});
        return p;
      };
      agents::CatalogCache catalog(links);
      std::mutex config_mutex;
      auto picked = agents::pick_conflict_resolver(settings.conflicts, catalog, config_mutex, config, 120s);
      if (!picked) return std::nullopt;
      return git::ResolverAgent{picked->agent_id, picked->name,
                                [this, run = std::move(picked->run)](const fs::path& folder, const std::string& prompt) {
                                  auto today = this->folder() / "2025-03-05.jsonl";
                                  std::string before = read(today);
                                  EXPECT_TRUE(store_->append_line(parse_rfc3339("2025-03-05T10:00:00Z").value(), 1,
                                                                  "held", std::nullopt));
                                  EXPECT_EQ(read(today), before);
                                  return run(folder, prompt);
                                }};
    };
  }

  Json last() const { return outcomes.empty() ? Json() : outcomes.back(); }

  fs::path origin_;
  std::string day_one_, theirs_head_;
};

TEST_F(ConflictPass, OnlyAnAgentWhoseWorkPassesTheChecksLetsThePassPush) {
  struct Case {
    std::string mode;
    std::string problem;  // empty: the pass pushes
    std::string detail;   // part of the failure's detail
  };
  const Case cases[] = {
      {"resolve", "", ""},
      {"needs-human", "needs_you", "SDK Agent: keep which title?"},
      {"lazy", "conflict", "SDK Agent: left the rebase unfinished"},
      {"skip", "conflict", "SDK Agent: dropped this machine's commits"},
      {"markers", "conflict", "SDK Agent: left conflict markers in the files"},
      {"crash", "conflict", "SDK Agent: response to `session/prompt` never received"},
  };
  const std::string day = "2025-03-01.jsonl";
  int held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each row starts where the first did: this machine at the shared commit with its edit of the
    // day, the remote at the colleague's commit.
    git(folder(), {"reset", "-q", "--hard", day_one_});
    git(folder(), {"update-ref", "refs/remotes/origin/main", day_one_});
    git(origin_, {"update-ref", "refs/heads/main", theirs_head_.substr(0, 40)});
    write_day("2025-03-01", {"base", "ours"});
    outcomes.clear();

    auto e = engine();
    e->set_conflict_resolver(resolver(c.mode));
    e->run_pass(git::PassRequest{git::PassRequest::Kind::DayEnd, {}});

    ASSERT_FALSE(outcomes.empty());
    EXPECT_FALSE(path_exists(folder() / ".git/rebase-merge"));
    // The line appended during the hand-off is in today's file, once.
    auto today = read(folder() / "2025-03-05.jsonl");
    std::size_t found = 0;
    for (auto at = today.find("held"); at != std::string::npos; at = today.find("held", at + 1)) ++found;
    EXPECT_EQ(found, static_cast<std::size_t>(++held));
    auto remote_day = git(origin_, {"show", "main:" + day}).out;
    EXPECT_FALSE(git::has_marker_lines(remote_day));
    if (c.problem.empty()) {
      EXPECT_EQ(last()["kind"], "committed") << last().dump();
      EXPECT_EQ(last()["pushed"], Json({"origin"}));
      EXPECT_EQ(last()["resolved_by"]["agent_id"], "sdk") << last().dump();
      EXPECT_EQ(remote_day, line("2025-03-01", 0, "base") + "\n" + line("2025-03-01", 1, "theirs") + "\n" +
                                line("2025-03-01", 1, "ours") + "\n");
      EXPECT_EQ(log_subjects(origin_, "main"),
                (std::vector<std::string>{"Quorvel 2025-03-01: transcript of the day", "theirs", "day one", "start"}));
      continue;
    }
    EXPECT_EQ(last()["kind"], "push_failed") << last().dump();
    ASSERT_TRUE(last()["push_failures"].is_array() && last()["push_failures"].size() == 1) << last().dump();
    EXPECT_EQ(last()["push_failures"][0]["problem"], c.problem);
    EXPECT_NE(last()["push_failures"][0]["detail"].get<std::string>().find(c.detail), std::string::npos)
        << last()["push_failures"][0]["detail"];
    // The remote is untouched, and this machine's day stays committed on its own branch.
    EXPECT_EQ(git(origin_, {"rev-parse", "main"}).out, theirs_head_);
    EXPECT_EQ(log_subjects(folder()), (std::vector<std::string>{"Quorvel 2025-03-01: transcript of the day",
                                                                "day one", "start"}));
    EXPECT_EQ(read(folder() / day), line("2025-03-01", 0, "base") + "\n" + line("2025-03-01", 1, "ours") + "\n");
    EXPECT_EQ(git(folder(), {"status", "--porcelain", "--", day}).out, "");
  }
}

}  // namespace
}  // namespace quorvel::test
