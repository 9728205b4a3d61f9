// The git commands and `git:changed` through build/quorvel-harness, against a real repository in
// the transcripts folder.

#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "common/files.h"
#include "git_sync/git_runner.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

TEST(HarnessGit, InitRemotesAndAPassReport) {
  TempDir home;
  const fs::path transcripts = home.path() / "Documents/Quorvel";
  fs::create_directories(transcripts);
  ASSERT_TRUE(write_file_atomic(transcripts / "2025-03-01.jsonl",
                                R"({"t":"2025-03-01T09:00:00+02:00","d":2000,"text":"Good morning"})" "\n"));
  HarnessProcess h(home.path(), {{"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"GIT_AUTHOR_NAME", "Tester"},
                                 {"GIT_AUTHOR_EMAIL", "tester@example.invalid"},
                                 {"GIT_COMMITTER_NAME", "Tester"},
                                 {"GIT_COMMITTER_EMAIL", "tester@example.invalid"},
                                 {"QUORVEL_GIT_FIRST_CHECK_SECS", "3600"}});
  const std::string folder = transcripts.string();

  auto info = h.call("git_info");
  ASSERT_TRUE(info.ok) << info.error << h.stderr_text();
  EXPECT_EQ(info.value["repo"], nullptr);
  EXPECT_EQ(info.value["last"], nullptr);
  EXPECT_EQ(info.value["defaults"]["messages"]["day_end"], "Quorvel {date}: transcript of the day");
  EXPECT_EQ(info.value["defaults"]["conflict_prompt"].get<std::string>().size(), 574u);
  EXPECT_EQ(info.value["agents"], Json::array());
  EXPECT_EQ(info.value["auto_agent"], nullptr);

  auto outside = h.call("git_remote_add", {{"name", "origin"}, {"url", "/x"}});
  EXPECT_EQ(outside.error, folder + " is not inside a git repository");

  auto init = h.call("git_init");
  ASSERT_TRUE(init.ok) << init.error;
  const Json repo = init.value["repo"];
  EXPECT_EQ(repo["root"], "~/Documents/Quorvel");
  EXPECT_TRUE(repo["branch"] == "main" || repo["branch"] == "master") << repo.dump();
  EXPECT_EQ(repo["main_branch"], repo["branch"]);
  EXPECT_EQ(repo["remotes"], Json::array());
  EXPECT_EQ(h.call("git_init").error, folder + " is already inside a git repository");

  struct Refusal {
    const char* cmd;
    Json args;
    const char* error;
  };
  const Refusal refusals[] = {
      {"git_remote_add", {{"name", "my origin"}, {"url", "/x"}}, "a remote name cannot be empty or contain spaces"},
      {"git_remote_add", {{"name", "-x"}, {"url", "/x"}}, "a remote name cannot start with -"},
      {"git_remote_add", {{"name", "origin"}, {"url", "   "}}, "a remote needs a URL"},
      {"git_remote_add", {{"name", "origin"}, {"url", "--upload-pack=touch"}}, "a remote URL cannot start with -"},
      {"git_remote_set_url", {{"name", " origin"}, {"url", "/y"}}, "a remote name cannot be empty or contain spaces"},
      {"git_remote_remove", {{"name", "-x"}}, "a remote name cannot start with -"},
      {"git_remote_remove", {{"name", "nowhere"}}, "error: No such remote: 'nowhere'"},
  };
  for (const auto& r : refusals) {
    auto answer = h.call(r.cmd, r.args);
    EXPECT_FALSE(answer.ok) << r.cmd << " " << r.args.dump();
    EXPECT_EQ(answer.error, r.error) << r.cmd << " " << r.args.dump();
  }

  auto added = h.call("git_remote_add", {{"name", " origin "}, {"url", " /srv/a.git "}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value["repo"]["remotes"], Json::parse(R"([{"name":"origin","url":"/srv/a.git"}])"));
  auto changed = h.call("git_remote_set_url", {{"name", "origin"}, {"url", "/srv/b.git "}});
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_EQ(changed.value["repo"]["remotes"][0]["url"], "/srv/b.git");
  auto removed = h.call("git_remote_remove", {{"name", "origin"}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.value["repo"]["remotes"], Json::array());

  // Changing the git settings runs the day-end pass at once; its report reaches the page and
  // becomes the overview's `last`.
  auto set = h.call("set_config", {{"patch", {{"git", {{"push", {{"kind", "off"}}}}}}}});
  ASSERT_TRUE(set.ok) << set.error;
  auto event = h.wait_event("git:changed", 0, std::chrono::seconds(30));
  ASSERT_TRUE(event) << h.stderr_text();
  EXPECT_EQ(event->payload["kind"], "committed");
  EXPECT_EQ(event->payload["days"], Json({"2025-03-01"}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : event->payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "kind", "days", "branch", "pushed", "pulled", "push_failures",
                                            "detail", "resolved_by"}));
  EXPECT_EQ(h.call("git_info").value["last"], event->payload);
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
}

// A push fails, the program is restarted: the first check of the next run pushes what the remote
// lacks, and until then the overview counts the commits not pushed.
TEST(HarnessGit, APushThatFailedBeforeARestartIsMadeByTheNextRun) {
  TempDir home;
  ScopedEnv env;
  for (const auto& [name, value] : kTesterGit) env.set(name, value);
  const fs::path transcripts = home.path() / "Documents/Quorvel";
  const fs::path origin = home.path() / "origin.git";
  fs::create_directories(transcripts);
  git_in(transcripts, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(write_file_atomic(transcripts / "2025-03-01.jsonl",
                                R"({"t":"2025-03-01T09:00:00+02:00","d":2000,"text":"Good morning"})" "\n"));
  git_in(transcripts, {"remote", "add", "origin", origin.string()});
  HarnessProcess::Env harness_env = kTesterGit;
  harness_env.emplace_back("QUORVEL_GIT_FIRST_CHECK_SECS", "1");
  {
    HarnessProcess h(home.path(), harness_env);
    auto failed = h.wait_event("git:changed", 0, std::chrono::seconds(30));
    ASSERT_TRUE(failed) << h.stderr_text();
    EXPECT_EQ(failed->payload["kind"], "push_failed") << failed->payload.dump();
    EXPECT_EQ(h.call("git_info").value["repo"]["unpushed"], 1);
    EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  }
  git_in(home.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});

  HarnessProcess h(home.path(), harness_env);
  auto pushed = h.wait_event("git:changed", 0, std::chrono::seconds(30));
  ASSERT_TRUE(pushed) << h.stderr_text();
  EXPECT_EQ(pushed->payload["kind"], "pushed") << pushed->payload.dump();
  EXPECT_EQ(pushed->payload["pushed"], Json({"origin"}));
  EXPECT_EQ(h.call("git_info").value["repo"]["unpushed"], 0);
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  EXPECT_EQ(git::trim_ascii(git_in(origin, {"log", "--format=%s", "main"})), "Quorvel 2025-03-01: transcript of the day");
}

}  // namespace
}  // namespace quorvel::test
