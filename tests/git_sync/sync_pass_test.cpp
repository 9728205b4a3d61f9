// Sync passes against real repositories: bare remotes in a temporary folder and a second clone
// that pushes first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "git_sync/day_file_repair.h"
#include "store/day_file.h"
#include "git_sync/git_fixture.h"
#include "git_sync/git_info.h"
#include "git_sync/git_outcome.h"
#include "support/fake_http_server.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using git::PassRequest;
using json::Json;

PassRequest day_end() { return PassRequest{PassRequest::Kind::DayEnd, {}}; }

class SyncPass : public GitFixture {
 protected:
  // A bare remote "origin" that already has the folder's first commit.
  fs::path with_origin() {
    fs::path origin = bare("origin");
    git(folder(), {"remote", "add", "origin", origin.string()});
    git(folder(), {"push", "-q", "origin", "main"});
    return origin;
  }
  Json last() const { return outcomes.empty() ? Json() : outcomes.back(); }
  // An engine that commits and pushes nowhere.
  std::shared_ptr<git::GitSyncEngine> committing_engine() {
    GitSettings settings;
    settings.push.kind = PushRule::Kind::Off;
    return engine(settings);
  }
  // A new repository in the folder for a row of a table: on main, a README not yet committed.
  void start_afresh() {
    fs::remove_all(tmp_.path());
    fs::create_directories(folder());
    git(folder(), {"init", "-q", "-b", "main"});
    write_file_atomic(folder() / "README.md", "transcripts\n").value();
  }
  // A branch "other" and a commit on main that change the README each in their own way.
  void branch_that_conflicts(const std::string& ours) {
    git(folder(), {"switch", "-q", "-c", "other"});
    write_file_atomic(folder() / "README.md", "the other side\n").value();
    commit_all(folder(), "other");
    git(folder(), {"switch", "-q", "main"});
    write_file_atomic(folder() / "README.md", ours + "\n").value();
    commit_all(folder(), ours);
  }
};

TEST_F(SyncPass, FirstPushCommitsEndedDaysOldestFirstWithTheDefaultMessage) {
  fs::path origin = bare("origin");
  git(folder(), {"remote", "add", "origin", origin.string()});
  write_day("2025-03-03", {"third"});
  write_day("2025-03-01", {"first"});
  write_day("2025-03-05", {"today goes on"});
  write_file_atomic(folder() / "notes.jsonl", "{}\n").value();

  auto e = engine();
  e->run_pass(day_end());

  ASSERT_EQ(outcomes.size(), 1u);
  Json o = last();
  // Every key, in the order the page reads them.
  std::vector<std::string> keys;
  for (const auto& [k, _] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "kind", "days", "branch", "pushed", "pulled", "push_failures",
                                            "detail", "resolved_by"}));
  EXPECT_EQ(o["at"], "2025-03-05T12:00:00+00:00");
  EXPECT_EQ(o["kind"], "committed");
  EXPECT_EQ(o["days"], Json({"2025-03-01", "2025-03-03"}));
  EXPECT_EQ(o["branch"], "main");
  EXPECT_EQ(o["pushed"], Json({"origin"}));
  EXPECT_EQ(log_subjects(origin, "main"),
            (std::vector<std::string>{"Quorvel 2025-03-03: transcript of the day",
                                      "Quorvel 2025-03-01: transcript of the day", "start"}));
  // Today's file and files that are no day files stay uncommitted.
  auto status = git(folder(), {"status", "--porcelain"}).out;
  EXPECT_NE(status.find("2025-03-05.jsonl"), std::string::npos);
  EXPECT_NE(status.find("notes.jsonl"), std::string::npos);
  ASSERT_TRUE(e->last_outcome());
  EXPECT_EQ(git::to_json(*e->last_outcome()), o);
  EXPECT_FALSE(e->retry_due());

  // A second pass finds nothing to do and publishes nothing.
  e->run_pass(day_end());
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(SyncPass, SpanChangesOfOneDayGoIntoOneCommitWithTheirTitles) {
  fs::path origin = with_origin();
  write_day("2025-03-01", {"hello", "bye"});
  commit_all(folder(), "day one");
  git(folder(), {"push", "-q", "origin", "main"});

  auto start = parse_rfc3339("2025-03-01T09:00:00Z").value();
  auto end = parse_rfc3339("2025-03-01T09:00:01Z").value();
  std::vector<StoreChange> notices;
  store_->add_change_listener([&](StoreChange c) { notices.push_back(std::move(c)); });
  auto saved = store_->save_span(start, end, "Standup", "", SpanSource::User, std::nullopt, false);
  ASSERT_TRUE(saved) << saved.error().what();
  ASSERT_TRUE(store_->edit_span(saved->id, "Standup", "notes"));
  ASSERT_EQ(notices.size(), 2u);

  auto e = engine();
  PassRequest request{PassRequest::Kind::Changes, {}};
  request.groups[notices[0].day] = notices;
  e->run_pass(request);

  EXPECT_EQ(last()["kind"], "committed");
  EXPECT_EQ(last()["days"], Json({"2025-03-01"}));
  EXPECT_EQ(log_subjects(origin, "main").front(), "Quorvel 2025-03-01: Standup");
  EXPECT_EQ(log_subjects(origin, "main").size(), 3u);
}

// The colleague pushed first; the pass fetches, rebases and pushes again while the recorder keeps
// appending lines from another thread.
TEST_F(SyncPass, ADivergedRemoteIsRebasedWhileLinesKeepArriving) {
  fs::path origin = with_origin();
  fs::path colleague = clone(origin, "colleague");
  write_day("2025-03-02", {"from the colleague"}, colleague);
  commit_all(colleague, "colleague's day");
  git(colleague, {"push", "-q", "origin", "main"});

  write_day("2025-03-01", {"ours"});
  std::atomic<bool> done{false};
  std::atomic<int> appended{0};
  std::thread recorder([&] {
    auto t = parse_rfc3339("2025-03-05T10:00:00Z").value();
    while (!done) {
      auto line = store_->append_line(t + std::chrono::seconds(appended.load()), 500, "live", std::nullopt);
      ASSERT_TRUE(line) << line.error().what();
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The first lines are in the file (and so in the autostash) before the pass starts.
  while (appended < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto e = engine();
  e->run_pass(day_end());
  done = true;
  recorder.join();

  EXPECT_EQ(last()["kind"], "committed") << last().dump();
  EXPECT_EQ(last()["pulled"], Json({"origin"}));
  EXPECT_EQ(last()["pushed"], Json({"origin"}));
  EXPECT_EQ(git(folder(), {"rev-list", "--merges", "--count", "HEAD"}).out, "0\n");
  EXPECT_EQ(log_subjects(origin, "main"),
            (std::vector<std::string>{"Quorvel 2025-03-01: transcript of the day", "colleague's day", "start"}));
  auto lines = store_->load_day(LocalDate{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{5}});
  ASSERT_TRUE(lines);
  EXPECT_EQ(static_cast<int>(lines->size()), appended.load());
  EXPECT_FALSE(git::has_marker_lines(read(folder() / "2025-03-05.jsonl")));
}

TEST_F(SyncPass, ABranchThatDoesNotQualifyGetsNoCommit) {
  with_origin();
  git(folder(), {"branch", "master"});
  git(folder(), {"checkout", "-q", "-b", "feature"});
  write_day("2025-03-01", {"ours"});
  struct Case {
    const char* name;
    BranchRule rule;
    const char* kind;
  };
  const Case cases[] = {
      {"main rule on feature", BranchRule{BranchRule::Kind::Main, ""}, "wrong_branch"},
      {"blank specific name", BranchRule{BranchRule::Kind::Specific, "  "}, "wrong_branch"},
      {"specific name, trimmed", BranchRule{BranchRule::Kind::Specific, " feature "}, "committed"},
  };
  for (const auto& c : cases) {
    GitSettings settings;
    settings.branches = c.rule;
    settings.push.kind = PushRule::Kind::Off;
    outcomes.clear();
    engine(settings)->run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(last()["kind"], c.kind) << c.name;
    EXPECT_EQ(last()["branch"], "feature") << c.name;
  }
  EXPECT_EQ(log_subjects(folder()).front(), "Quorvel 2025-03-01: transcript of the day");

  // A detached HEAD takes no commit either.
  git(folder(), {"checkout", "-q", "--detach"});
  write_day("2025-03-02", {"more"});
  outcomes.clear();
  engine()->run_pass(day_end());
  EXPECT_EQ(last()["kind"], "wrong_branch");
  EXPECT_EQ(last()["branch"], nullptr);
}

TEST_F(SyncPass, TheSecondRemoteIsPushedWhenTheFirstFailsAndTheRetryPushesLater) {
  fs::path good = bare("good");
  git(folder(), {"remote", "add", "broken", (tmp_.path() / "missing.git").string()});
  git(folder(), {"remote", "add", "good", good.string()});
  write_day("2025-03-01", {"ours"});
  GitSettings settings;
  settings.commit_day_end = true;
  auto e = engine(settings);
  e->run_pass(day_end());

  EXPECT_EQ(last()["kind"], "push_failed");
  EXPECT_EQ(last()["pushed"], Json({"good"}));
  ASSERT_EQ(last()["push_failures"].size(), 1u);
  EXPECT_EQ(last()["push_failures"][0]["remote"], "broken");
  EXPECT_EQ(last()["push_failures"][0]["problem"], "not_found");
  EXPECT_TRUE(e->retry_due());

  // The remote appears; with day-end commits off, the periodic pass only pushes.
  bare("missing");
  settings.commit_day_end = false;
  e->update_settings(settings);
  e->run_pass(day_end());
  EXPECT_EQ(last()["kind"], "pushed");
  EXPECT_EQ(last()["days"], Json::array());
  EXPECT_EQ(last()["pushed"], Json({"broken", "good"}));
  EXPECT_FALSE(e->retry_due());
  EXPECT_EQ(log_subjects(tmp_.path() / "missing.git", "main").size(), 2u);
}

// A push that failed before the program stopped is not forgotten by the next run: its periodic
// check pushes what the remote lacks, and the overview counts the commits not yet pushed.
TEST_F(SyncPass, APushOwedFromAnEarlierRunIsMadeByTheNextCheck) {
  const fs::path missing = tmp_.path() / "later.git";
  git(folder(), {"remote", "add", "origin", missing.string()});
  write_day("2025-03-01", {"ours"});
  auto unpushed = [&](const git::GitSyncEngine& e) {
    auto info = git::git_info_blocking(folder(), &e, {});
    EXPECT_TRUE(info) << info.error().what();
    return info ? (*info)["repo"]["unpushed"] : Json();
  };
  {
    auto first_run = engine();
    first_run->run_pass(day_end());
    EXPECT_EQ(last()["push_failures"][0]["problem"], "not_found") << last().dump();
    EXPECT_EQ(unpushed(*first_run), 2);
  }

  // The next run: the remote is there now, and nothing new is to be committed.
  bare("later");
  outcomes.clear();
  auto e = engine();
  e->run_pass(day_end());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(last()["kind"], "pushed");
  EXPECT_EQ(last()["pushed"], Json({"origin"}));
  EXPECT_EQ(log_subjects(missing, "main").size(), 2u);
  EXPECT_EQ(unpushed(*e), 0);
  e->run_pass(day_end());
  EXPECT_EQ(outcomes.size(), 1u) << "nothing was owed";

  // A commit made but not pushed (a run that ended between the two): only a periodic check pushes it.
  write_file_atomic(folder() / "README.md", "transcripts, by hand\n").value();
  commit_all(folder(), "by hand");
  EXPECT_EQ(unpushed(*e), 1);
  e->run_pass(PassRequest{PassRequest::Kind::Changes, {}});
  EXPECT_EQ(outcomes.size(), 1u);
  GitSettings push_only;
  push_only.commit_day_end = false;
  e->update_settings(push_only);
  e->run_pass(day_end());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(last()["kind"], "pushed");
  EXPECT_EQ(log_subjects(missing, "main").front(), "by hand");
  EXPECT_EQ(unpushed(*e), 0);
}

// A merge, cherry-pick, revert, rebase or bisect of the user's is under way: the pass commits
// nothing (nor stages anything into it) and says why.
TEST_F(SyncPass, NothingIsCommittedWhileAnOperationOfTheUsersIsUnderWay) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> user;  // the git commands the user ran
    const char* says;
  };
  const Case cases[] = {
      {"merge", {{"merge", "-q", "other"}}, "a merge is in progress"},
      {"cherry-pick", {{"cherry-pick", "other"}}, "a cherry-pick is in progress"},
      {"revert", {{"revert", "--no-edit", "HEAD~1"}}, "a revert is in progress"},
      {"rebase", {{"rebase", "-q", "other"}}, "a rebase is in progress"},
      {"bisect", {{"bisect", "start"}}, "a bisect is in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    commit_all(folder(), "start");
    branch_that_conflicts("one");
    write_file_atomic(folder() / "README.md", "one, two\n").value();
    commit_all(folder(), "two");
    for (const auto& args : c.user) git(folder(), args, false);
    const std::string head = git(folder(), {"rev-parse", "HEAD"}).out;
    const std::string index = git(folder(), {"diff", "--cached", "--name-status"}).out;
    write_day("2025-03-01", {"ended day"});

    outcomes.clear();
    committing_engine()->run_pass(day_end());

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(last()["kind"], "commit_failed");
    EXPECT_NE(last()["detail"].get<std::string>().find(c.says), std::string::npos) << last().dump();
    EXPECT_EQ(git(folder(), {"rev-parse", "HEAD"}).out, head);
    EXPECT_EQ(git(folder(), {"diff", "--cached", "--name-status"}).out, index);
  }
}

// A peer pushes a .gitattributes that would have git rewrite day files on checkout (another
// encoding, other line ends, a filter the user's git knows): the pull brings the peer's day file
// in byte for byte, it reads as before, and this machine's day files are committed as they are.
TEST_F(SyncPass, APeersAttributesNeverRewriteDayFiles) {
  struct Case {
    const char* name;
    const char* attributes;
  };
  const Case cases[] = {
      {"encoding", "*.jsonl working-tree-encoding=UTF-16\n"},
      {"line ends", "* text=auto\n*.jsonl text eol=crlf\n"},
      {"filter", "*.jsonl filter=shout ident\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    git(folder(), {"config", "filter.shout.smudge", "tr a-z A-Z"});
    git(folder(), {"config", "filter.shout.clean", "tr A-Z a-z"});
    commit_all(folder(), "start");
    fs::path origin = with_origin();
    fs::path colleague = clone(origin, "colleague");
    write_day("2025-03-02", {"from the colleague", "$Id$"}, colleague);
    commit_all(colleague, "colleague's day");
    write_file_atomic(colleague / ".gitattributes", c.attributes).value();
    git(colleague, {"add", ".gitattributes"});
    git(colleague, {"commit", "-q", "-m", "attributes"});
    git(colleague, {"push", "-q", "origin", "main"});
    const std::string theirs = read(colleague / "2025-03-02.jsonl");
    write_day("2025-03-01", {"ours"});
    const std::string ours = read(folder() / "2025-03-01.jsonl");

    outcomes.clear();
    engine()->run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(last()["kind"], "committed") << last().dump();
    EXPECT_EQ(last()["pulled"], Json({"origin"}));
    EXPECT_EQ(read(folder() / "2025-03-02.jsonl"), theirs);
    EXPECT_EQ(git(folder(), {"show", "HEAD:2025-03-01.jsonl"}).out, ours);
    auto day = store_->load_day(LocalDate{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{2}});
    ASSERT_TRUE(day);
    EXPECT_EQ(day->size(), 2u);

    // The next day file is committed as it is, under the peer's attributes.
    write_day("2025-03-03", {"ours again"});
    engine()->run_pass(day_end());
    EXPECT_EQ(last()["kind"], "committed") << last().dump();
    EXPECT_EQ(git(folder(), {"show", "HEAD:2025-03-03.jsonl"}).out, read(folder() / "2025-03-03.jsonl"));
    EXPECT_EQ(git(folder(), {"status", "--porcelain"}).out, "");
  }
}

// The program's attributes reach the day files of a folder however its path is spelled, and
// nothing else; written once, after what the user keeps there.
TEST_F(SyncPass, TheVerbatimAttributesNameOnlyTheFoldersDayFiles) {
  const fs::path inner = folder() / "My notes [old] *\"q\"";
  fs::create_directories(inner);
  fs::create_directories(folder() / ".git" / "info");
  write_file_atomic(folder() / ".git" / "info" / "attributes", "*.md diff=markdown").value();
  auto repo = git::open_repo(inner);
  ASSERT_TRUE(repo && *repo);
  ASSERT_TRUE(git::keep_day_files_verbatim(**repo));
  ASSERT_TRUE(git::keep_day_files_verbatim(**repo));
  const std::string attributes = read(folder() / ".git" / "info" / "attributes");
  EXPECT_TRUE(attributes.starts_with("*.md diff=markdown\n# Quorvel:")) << attributes;
  EXPECT_EQ(attributes.find("# Quorvel:"), attributes.rfind("# Quorvel:")) << attributes;
  const std::string prefix = (*repo)->prefix;
  auto attrs = [&](const std::string& path) {
    return git(folder(), {"check-attr", "text", "filter", "working-tree-encoding", "--", path}).out;
  };
  for (const char* attr : {"text: unset", "filter: unset", "working-tree-encoding: unset"}) {
    EXPECT_NE(attrs(prefix + "2025-03-01.jsonl").find(attr), std::string::npos) << attr;
  }
  for (const std::string& other : {prefix + "notes.jsonl", std::string("2025-03-01.jsonl"), prefix + "sub/2025-03-01.jsonl"}) {
    EXPECT_EQ(attrs(other).find("unset"), std::string::npos) << other;
  }
}

// The user stashes and pops while transcript lines are written, then starts a rebase or merge of
// their own with --autostash that stops on a conflict: the pass's report names every stash and
// autostash that holds transcript lines the day file lacks, and every acknowledged line is in the
// day file or in one of them.
TEST_F(SyncPass, LinesThatOnlyAStashHoldsAreNamedInTheReport) {
  struct Case {
    const char* name;
    std::vector<std::string> operation;
    bool day_to_commit;  // the report is the refused commit; else the refused pull
  };
  const Case cases[] = {
      {"rebase", {"rebase", "--autostash", "-q", "other"}, true},
      {"merge", {"merge", "--autostash", "-q", "other"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    write_day("2025-03-05", {"committed"});
    commit_all(folder(), "start");
    fs::path origin = with_origin();
    fs::path colleague = clone(origin, "colleague");
    write_day("2025-03-02", {"from the colleague"}, colleague);
    commit_all(colleague, "colleague's day");
    git(colleague, {"push", "-q", "origin", "main"});
    branch_that_conflicts("ours");

    std::vector<std::string> acknowledged;
    auto append = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const int k = static_cast<int>(acknowledged.size()) + 1;
        const std::string text = fmt::format("line {}", k);
        ASSERT_TRUE(store_->append_line(parse_rfc3339(fmt::format("2025-03-05T10:{:02}:00Z", k)).value(), 100, text,
                                        std::nullopt));
        acknowledged.push_back(text);
      }
    };
    for (int round = 0; round < 4; ++round) {
      append(3);
      git(folder(), {"stash", "-q"});
      append(2);
      // The day file has changed since: git keeps the entry.
      EXPECT_NE(git(folder(), {"stash", "pop", "-q"}, false).status, 0);
    }
    append(2);
    EXPECT_NE(git(folder(), c.operation, false).status, 0);
    append(2);
    if (c.day_to_commit) write_day("2025-03-01", {"ended day"});

    outcomes.clear();
    git::EngineOptions options;
    options.clock = &clock_;
    options.push_due = true;
    git::GitSyncEngine e(store_, GitSettings{}, options);
    e.set_outcome_listener([this](const git::GitOutcome& o) { outcomes.push_back(git::to_json(o)); });
    e.run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u);
    const std::string detail = c.day_to_commit ? last()["detail"].get<std::string>()
                                               : last()["push_failures"][0]["detail"].get<std::string>();
    EXPECT_EQ(c.day_to_commit ? last()["kind"] : last()["push_failures"][0]["problem"],
              c.day_to_commit ? "commit_failed" : "busy");
    EXPECT_NE(detail.find("Transcript lines of 2025-03-05 are not in the day files"), std::string::npos) << detail;
    EXPECT_NE(detail.find("git stash list"), std::string::npos) << detail;

    // Every acknowledged line is in the day file or in a place the report names.
    std::set<std::string> found;
    auto take = [&](const std::string& text) {
      split_day_lines(text, [&](std::string_view raw) {
        if (auto r = parse_record(line_content(raw))) found.insert(r->text);
      });
    };
    take(read(folder() / "2025-03-05.jsonl"));
    std::vector<std::string> holders;
    for (std::size_t at = detail.find("stash@{"); at != std::string::npos; at = detail.find("stash@{", at + 1)) {
      holders.push_back(detail.substr(at, detail.find('}', at) - at + 1));
    }
    if (detail.find("autostash") != std::string::npos) {
      for (const char* file : {".git/rebase-merge/autostash", ".git/MERGE_AUTOSTASH"}) {
        if (path_exists(folder() / file)) holders.push_back(std::string(git::trim_ascii(read(folder() / file))));
      }
    }
    EXPECT_GE(holders.size(), 2u) << detail;
    for (const auto& holder : holders) {
      for (const std::string& version : {holder, holder + "^3"}) {
        auto shown = git(folder(), {"show", version + ":2025-03-05.jsonl"}, false);
        if (shown.status == 0) take(shown.out);
      }
    }
    for (const auto& text : acknowledged) EXPECT_TRUE(found.contains(text)) << text << " is nowhere the report says";
  }
}

// Push failures as git reports them, through a git on PATH that answers every push with a script.
TEST_F(SyncPass, PushFailuresAreClassedFromWhatGitSays) {
  struct Case {
    const char* name;
    const char* stderr_text;
    const char* problem;
    const char* detail;
  };
  const Case cases[] = {
      {"auth", "fatal: Authentication failed for 'https://example.invalid/r.git/'", "auth",
       "fatal: Authentication failed for 'https://example.invalid/r.git/'"},
      {"not found", "remote: Repository not found.\nfatal: repository 'https://example.invalid/r.git/' not found",
       "not_found", "remote: Repository not found.\nfatal: repository 'https://example.invalid/r.git/' not found"},
      {"network", "fatal: unable to access 'https://example.invalid/': Could not resolve host: example.invalid",
       "network", "fatal: unable to access 'https://example.invalid/': Could not resolve host: example.invalid"},
      {"rejected by a hook", " ! [remote rejected] main -> main (pre-receive hook declined)\nerror: failed to push",
       "other", "! [remote rejected] main -> main (pre-receive hook declined)\nerror: failed to push"},
  };
  fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  fs::path answer = tmp_.path() / "push-answer";
  write_file_atomic(bin / "git",
                    "#!/bin/sh\nif [ \"$1\" = push ]; then cat '" + answer.string() +
                        "' >&2; exit 128; fi\nexec /usr/bin/git \"$@\"\n",
                    AtomicWrite{.mode = 0755})
      .value();
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  git(folder(), {"remote", "add", "origin", "https://example.invalid/r.git"});
  int day = 1;
  for (const auto& c : cases) {
    write_file_atomic(answer, c.stderr_text).value();
    write_day(fmt::format("2025-03-0{}", day++), {c.name});
    outcomes.clear();
    engine()->run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(last()["kind"], "push_failed") << c.name;
    ASSERT_EQ(last()["push_failures"].size(), 1u) << c.name;
    EXPECT_EQ(last()["push_failures"][0]["problem"], c.problem) << c.name;
    EXPECT_EQ(last()["push_failures"][0]["detail"], c.detail) << c.name;
  }
}

// Real remotes that fail in their own ways.
TEST_F(SyncPass, PushFailuresFromRealRemotes) {
  // A port that refuses: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string refused = fmt::format("git://127.0.0.1:{}/r.git", ntohs(addr.sin_port));

  // A server that wants a password, which nobody can type here.
  FakeHttpServer server;
  server.route("GET", "/r.git/info/refs", [](const FakeRequest&) {
    return FakeResponse{401, {{"WWW-Authenticate", "Basic realm=\"git\""}}, "no"};
  });
  // A remote whose hook turns every push down.
  fs::path guarded = bare("guarded");
  write_file_atomic(guarded / "hooks" / "pre-receive", "#!/bin/sh\necho 'remote says no' >&2\nexit 1\n",
                    AtomicWrite{.mode = 0755})
      .value();

  struct Case {
    const char* name;
    std::string url;
    const char* problem;
  };
  const Case cases[] = {
      {"no repository there", (tmp_.path() / "nothing-here").string(), "not_found"},
      {"connection refused", refused, "network"},
      {"a password is wanted", server.url("/r.git"), "auth"},
      {"a hook declines", guarded.string(), "other"},
  };
  int day = 1;
  for (const auto& c : cases) {
    git(folder(), {"remote", "remove", "origin"}, false);
    git(folder(), {"remote", "add", "origin", c.url});
    write_day(fmt::format("2025-03-0{}", day++), {c.name});
    outcomes.clear();
    engine()->run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    ASSERT_EQ(last()["push_failures"].size(), 1u) << c.name;
    EXPECT_EQ(last()["push_failures"][0]["problem"], c.problem) << c.name << ": " << last().dump();
  }
}

// The autostash of today's uncommitted lines does not apply cleanly on top of the colleague's
// lines of the same day: the day file is mended with both sides' lines, and nothing is pushed.
TEST_F(SyncPass, AnAutostashConflictLeavesAReadableDayFileAndIsReported) {
  fs::path origin = with_origin();
  write_day("2025-03-05", {"both have this"});
  commit_all(folder(), "today so far");
  git(folder(), {"push", "-q", "origin", "main"});
  fs::path colleague = clone(origin, "colleague");
  write_day("2025-03-05", {"both have this", "the colleague's line"}, colleague);
  commit_all(colleague, "colleague's line");
  git(colleague, {"push", "-q", "origin", "main"});

  write_day("2025-03-01", {"ended day"});
  auto t = parse_rfc3339("2025-03-05T09:00:05Z").value();
  ASSERT_TRUE(store_->append_line(t, 500, "our uncommitted line", std::nullopt));
  const std::string origin_head = git(origin, {"rev-parse", "main"}).out;

  auto e = engine();
  e->run_pass(day_end());

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(last()["kind"], "push_failed");
  ASSERT_EQ(last()["push_failures"].size(), 1u);
  EXPECT_EQ(last()["push_failures"][0]["problem"], "stash_conflict");
  EXPECT_EQ(last()["push_failures"][0]["detail"], "git stash list");
  EXPECT_EQ(git(origin, {"rev-parse", "main"}).out, origin_head);

  std::string today = read(folder() / "2025-03-05.jsonl");
  EXPECT_FALSE(git::has_marker_lines(today)) << today;
  for (const char* text : {"both have this", "the colleague's line", "our uncommitted line"}) {
    EXPECT_NE(today.find(text), std::string::npos) << text << " missing from\n" << today;
  }
  auto lines = store_->load_day(LocalDate{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{5}});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 3u);
  // New lines go to the mended file as usual.
  ASSERT_TRUE(store_->append_line(t + std::chrono::seconds(10), 500, "after", std::nullopt));
  EXPECT_FALSE(git::has_marker_lines(read(folder() / "2025-03-05.jsonl")));
}

TEST_F(SyncPass, ADayFileWithConflictMarkersIsMendedBeforeItIsCommitted) {
  write_file_atomic(folder() / "2025-03-01.jsonl", line("2025-03-01", 0, "common") + "\n<<<<<<< Updated upstream\n" +
                                                       line("2025-03-01", 2, "theirs") + "\n=======\n" +
                                                       line("2025-03-01", 1, "ours") + "\n>>>>>>> Stashed changes\n")
      .value();
  GitSettings settings;
  settings.push.kind = PushRule::Kind::Off;
  engine(settings)->run_pass(day_end());
  EXPECT_EQ(last()["kind"], "committed");
  auto committed = git(folder(), {"show", "HEAD:2025-03-01.jsonl"}).out;
  EXPECT_EQ(committed, line("2025-03-01", 0, "common") + "\n" + line("2025-03-01", 1, "ours") + "\n" +
                           line("2025-03-01", 2, "theirs") + "\n");
}

// A power cut or a full disk left part of a line at the end of a day file: it is cut off before
// the commit, so no half line is committed or pushed. A whole line that only lacks its line feed
// (an editor's save) is kept.
TEST_F(SyncPass, AHalfLineAtTheEndOfADayFileIsNeverCommitted) {
  const std::string whole = line("2025-03-01", 0, "whole");
  write_file_atomic(folder() / "2025-03-01.jsonl", whole + "\n" + R"({"t":"2025-03-01T09:00:01Z","d":10)").value();
  write_file_atomic(folder() / "2025-03-02.jsonl", whole + "\n" + line("2025-03-02", 1, "no line feed")).value();
  committing_engine()->run_pass(day_end());
  EXPECT_EQ(last()["kind"], "committed");
  EXPECT_EQ(git(folder(), {"show", "HEAD~1:2025-03-01.jsonl"}).out, whole + "\n");
  EXPECT_EQ(read(folder() / "2025-03-01.jsonl"), whole + "\n");
  EXPECT_EQ(git(folder(), {"show", "HEAD:2025-03-02.jsonl"}).out, whole + "\n" + line("2025-03-02", 1, "no line feed"));
}

TEST_F(SyncPass, ARebaseThatStopsOnConflictsIsAbortedAndTheHeldLinesAreWritten) {
  fs::path origin = with_origin();
  write_day("2025-03-01", {"base"});
  commit_all(folder(), "day one");
  git(folder(), {"push", "-q", "origin", "main"});
  fs::path colleague = clone(origin, "colleague");
  write_day("2025-03-01", {"base", "theirs"}, colleague);
  commit_all(colleague, "theirs");
  git(colleague, {"push", "-q", "origin", "main"});
  write_day("2025-03-01", {"base", "ours"});

  // Lines that arrive while the rebase runs are held, then written.
  std::atomic<bool> asked{false};
  auto e = engine();
  e->set_conflict_resolver([&](const GitSettings&) {
    asked = true;
    EXPECT_TRUE(store_->append_line(parse_rfc3339("2025-03-05T10:00:00Z").value(), 1, "held", std::nullopt));
    EXPECT_FALSE(path_exists(folder() / "2025-03-05.jsonl"));
    return std::optional<git::ResolverAgent>();
  });
  e->run_pass(day_end());

  EXPECT_TRUE(asked);
  EXPECT_EQ(last()["kind"], "push_failed");
  EXPECT_EQ(last()["push_failures"][0]["problem"], "conflict");
  EXPECT_NE(last()["push_failures"][0]["detail"].get<std::string>().find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(path_exists(folder() / ".git/rebase-merge"));
  EXPECT_EQ(log_subjects(folder()).front(), "Quorvel 2025-03-01: transcript of the day");
  EXPECT_NE(read(folder() / "2025-03-05.jsonl").find("held"), std::string::npos);
}

// Names from the repository never become options, and an inherited GIT_DIR never sends git to
// another repository.
TEST_F(SyncPass, HostileRemoteNamesAndAnInheritedGitDirChangeNothing) {
  fs::path origin = with_origin();
  fs::path other = tmp_.path() / "other";
  fs::create_directories(other);
  git(other, {"init", "-q", "-b", "main"});
  write_file_atomic(other / "file", "other\n").value();
  commit_all(other, "other's own");
  const std::string other_head = git(other, {"rev-parse", "HEAD"}).out;

  std::vector<fs::path> markers;
  for (const char* option : {"--upload-pack", "--receive-pack"}) {
    fs::path marker = tmp_.path() / (std::string(option + 2) + "-ran");
    markers.push_back(marker);
    const std::string name = std::string(option) + "=touch " + marker.string();
    git(folder(), {"config", "remote." + name + ".url", origin.string()});
  }
  git(folder(), {"config", "remote.-x.url", origin.string()});
  ASSERT_EQ(git(folder(), {"remote"}).out.find("--upload-pack") != std::string::npos, true);

  env_.set("GIT_DIR", (other / ".git").string()).set("GIT_WORK_TREE", other.string());
  write_day("2025-03-01", {"ours"});
  engine()->run_pass(day_end());
  env_.set("GIT_DIR", std::nullopt).set("GIT_WORK_TREE", std::nullopt);

  EXPECT_EQ(last()["kind"], "committed") << last().dump();
  EXPECT_EQ(last()["pushed"], Json({"origin"}));
  EXPECT_EQ(last()["push_failures"], Json::array());
  for (const auto& marker : markers) EXPECT_FALSE(path_exists(marker)) << marker;
  EXPECT_EQ(git(other, {"rev-parse", "HEAD"}).out, other_head);
  EXPECT_EQ(git(other, {"status", "--porcelain"}).out, "");
  EXPECT_EQ(log_subjects(origin, "main").front(), "Quorvel 2025-03-01: transcript of the day");

  // The commands' own checks refuse such names before git runs.
  auto repo = git::open_repo(folder());
  ASSERT_TRUE(repo && *repo);
  for (const char* name : {"-x", "--upload-pack=touch"}) {
    auto added = git::remote_add(**repo, name, origin.string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().what(), "a remote name cannot start with -");
  }
  auto url = git::remote_add(**repo, "fine", "--upload-pack=touch x");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().what(), "a remote URL cannot start with -");
}

// A remote decides what git prints on its behalf: a pre-receive hook that writes over a hundred MB
// of "remote:" lines leaves the program's memory as it was. The push runs in a child of the test,
// so that its peak memory is its own.
TEST_F(SyncPass, ARemoteThatPrintsWithoutEndCannotExhaustMemory) {
  fs::path origin = with_origin();
  const std::string chatter = "the remote has a great deal to say about this push " + std::string(1000, '.');
  write_file_atomic(origin / "hooks" / "pre-receive",
                    "#!/bin/sh\nyes '" + chatter + "' | head -c 120000000 >&2\nexit 1\n", AtomicWrite{.mode = 0755})
      .value();
  write_day("2025-03-01", {"ours"});
  commit_all(folder(), "day one");
  auto repo = git::open_repo(folder());
  ASSERT_TRUE(repo && *repo);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto pushed = git::git_net(**repo, {"push", "--quiet", "--end-of-options", "origin", "main"});
    std::string detail = pushed ? "pushed" : pushed.error().text();
    (void)!::write(report[1], detail.data(), detail.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string detail;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) detail.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_LT(usage.ru_maxrss, 60 * 1024) << "peak KiB";
  const std::string line = "remote: " + chatter;
  EXPECT_EQ(detail, "Other: " + line + "\n" + line + "\n" + line + "\n" + line);
}

// A git run that passes its time limit is asked to end first: git removes .git/index.lock, and
// the next pass commits (a git killed outright left the lock, and every later commit failed).
TEST_F(SyncPass, ARunStoppedAtItsLimitLeavesNoLockBehind) {
  const fs::path hook = folder() / ".git" / "hooks" / "pre-commit";
  write_file_atomic(hook, "#!/bin/sh\nsleep 30\n", AtomicWrite{.mode = 0755}).value();
  env_.set("QUORVEL_GIT_TIMEOUT_SECS", "1");
  write_day("2025-03-01", {"ours"});
  auto e = committing_engine();
  e->run_pass(day_end());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(last()["kind"], "commit_failed");
  EXPECT_EQ(last()["detail"], "git commit: git commit gave no answer in 1s");
  EXPECT_FALSE(path_exists(folder() / ".git" / "index.lock"));

  fs::remove(hook);
  e->run_pass(day_end());
  EXPECT_EQ(last()["kind"], "committed");
  EXPECT_EQ(last()["days"], Json({"2025-03-01"}));
}

// A lock older than the program's own runs was left by a git that was killed: the pass says so and
// which file it is, instead of failing on git's behalf every time.
TEST_F(SyncPass, AStaleLockIsReported) {
  auto e = committing_engine();
  int day = 1;
  for (const char* name : {"index.lock", "HEAD.lock", "refs/heads/main.lock"}) {
    SCOPED_TRACE(name);
    write_day(fmt::format("2025-03-0{}", day++), {name});
    const fs::path lock = folder() / ".git" / name;
    write_file_atomic(lock, "").value();
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
    outcomes.clear();
    e->run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(last()["kind"], "commit_failed");
    const std::string detail = last()["detail"];
    EXPECT_TRUE(detail.starts_with(lock.string() + " was left behind by a git that was stopped before Quorvel started"))
        << detail;
    // A lock of a git that is running now is not called stale: git's own refusal is reported.
    fs::last_write_time(lock, fs::file_time_type::clock::now());
    e->run_pass(day_end());
    EXPECT_EQ(last()["kind"], "commit_failed");
    EXPECT_NE(last()["detail"].get<std::string>().find(".lock': File exists"), std::string::npos) << last().dump();
    fs::remove(lock);
    e->run_pass(day_end());
    EXPECT_EQ(last()["kind"], "committed");
  }
}

// An askpass program inherited from the desktop session would hold a background push until its
// time limit (nobody answers it): the push fails at once, saying a password was wanted.
TEST_F(SyncPass, AnInheritedAskpassNeverHoldsABackgroundPush) {
  FakeHttpServer server;
  server.route("GET", "/r.git/info/refs", [](const FakeRequest&) {
    return FakeResponse{401, {{"WWW-Authenticate", "Basic realm=\"git\""}}, "no"};
  });
  const fs::path asked = tmp_.path() / "asked";
  const fs::path askpass = tmp_.path() / "askpass";
  write_file_atomic(askpass, "#!/bin/sh\necho asked >> '" + asked.string() + "'\nsleep 60\n", AtomicWrite{.mode = 0755})
      .value();
  env_.set("GIT_ASKPASS", askpass.string()).set("SSH_ASKPASS", askpass.string()).set("QUORVEL_GIT_NET_TIMEOUT_SECS", "20");
  git(folder(), {"remote", "add", "origin", server.url("/r.git")});
  write_day("2025-03-01", {"ours"});
  const auto started = std::chrono::steady_clock::now();
  engine()->run_pass(day_end());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_EQ(last()["push_failures"].size(), 1u);
  EXPECT_EQ(last()["push_failures"][0]["problem"], "auth");
  const std::string detail = last()["push_failures"][0]["detail"];
  EXPECT_TRUE(detail.starts_with("authentication required\n")) << detail;
  EXPECT_NE(detail.find("terminal prompts disabled"), std::string::npos) << detail;
  EXPECT_FALSE(path_exists(asked));
}

// A transcripts folder that only lies inside a repository (a home folder kept in git, with a
// remote) is not given to git sync by that: nothing is committed or pushed there until the user
// chooses that repository, or makes the folder a repository of its own.
TEST_F(SyncPass, AnEnclosingRepositoryIsUsedOnlyWhenChosen) {
  const fs::path home = tmp_.path() / "home";
  const fs::path folder = home / "Documents" / "Quorvel";
  fs::create_directories(folder);
  git(home, {"init", "-q", "-b", "main"});
  write_file_atomic(home / ".bashrc", "alias ll='ls -l'\n").value();
  commit_all(home, "dotfiles");
  fs::path dotfiles = bare("dotfiles");
  git(home, {"remote", "add", "origin", dotfiles.string()});
  git(home, {"push", "-q", "origin", "main"});
  write_day("2025-03-01", {"a private meeting"}, folder);

  auto store = std::make_shared<Store>(folder, clock_);
  git::EngineOptions options;
  options.clock = &clock_;
  git::GitSyncEngine e(store, {}, options);
  std::vector<Json> seen;
  e.set_outcome_listener([&](const git::GitOutcome& o) { seen.push_back(git::to_json(o)); });
  e.run_pass(day_end());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(log_subjects(home), std::vector<std::string>{"dotfiles"});
  EXPECT_EQ(log_subjects(dotfiles, "main"), std::vector<std::string>{"dotfiles"});

  // git_info names the repository and says that sync is off there.
  auto info = git::git_info_blocking(folder, &e, {});
  ASSERT_TRUE(info) << info.error().what();
  const Json repo = (*info)["repo"];
  EXPECT_EQ(repo["top_level"], home.string());
  EXPECT_EQ(repo["enclosing"], true);
  EXPECT_EQ(repo["sync_on"], false);

  // Chosen in the settings: the day file goes there, and nothing else of the repository.
  write_file_atomic(home / ".bashrc", "alias ll='ls -la'\n").value();
  GitSettings chosen;
  chosen.enclosing_repo = home.string();
  e.update_settings(chosen);
  EXPECT_EQ((*git::git_info_blocking(folder, &e, {}))["repo"]["sync_on"], true);
  e.run_pass(day_end());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["kind"], "committed");
  EXPECT_EQ(log_subjects(dotfiles, "main"),
            (std::vector<std::string>{"Quorvel 2025-03-01: transcript of the day", "dotfiles"}));
  EXPECT_NE(git(home, {"status", "--porcelain"}).out.find(".bashrc"), std::string::npos);

  // Or a repository of its own, made in the folder.
  GitSettings none;
  e.update_settings(none);
  auto made = git::git_init_blocking(folder, &e, {});
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ((*made)["repo"]["enclosing"], false);
  EXPECT_EQ((*made)["repo"]["sync_on"], true);
  EXPECT_EQ((*made)["repo"]["top_level"], folder.string());
  auto again = git::git_init_blocking(folder, &e, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), folder.string() + " is already inside a git repository");
}

// The commits of a pass are the ones `git commit -- <file>` makes, one a file, whether they are made
// in one go or one by one: each holds its file alone, the user's own staged change stays staged
// and out of them, commit hooks run for each, and signed commits are never made unsigned.
TEST_F(SyncPass, CommitsAreWhatGitCommitMakesAndHooksStillRun) {
  write_file_atomic(folder() / "README.md", "transcripts, and a change of the user's\n").value();
  git(folder(), {"add", "README.md"});
  const fs::path hooks = folder() / ".git" / "hooks";
  const fs::path ran = tmp_.path() / "hooks-ran";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::size_t hook_runs;
  };
  const Case cases[] = {
      {"no hooks", [] {}, 0},
      {"commit hooks",
       [&] {
         for (const char* hook : {"pre-commit", "commit-msg"}) {
           write_file_atomic(hooks / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran.string() + "'\n",
                             AtomicWrite{.mode = 0755})
               .value();
         }
       },
       6},
  };
  int month = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::vector<std::string> days;
    for (int day = 1; day <= 3; ++day) {
      days.push_back(fmt::format("2025-0{}-0{}", month, day));
      write_day(days.back(), {"line of " + days.back()});
    }
    ++month;
    const std::string before = std::string(git::trim_ascii(git(folder(), {"rev-parse", "HEAD"}).out));
    outcomes.clear();
    committing_engine()->run_pass(day_end());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(last()["kind"], "committed");
    EXPECT_EQ(last()["days"], Json(days));
    auto commits = git::trimmed_lines(git(folder(), {"rev-list", "--reverse", before + "..HEAD"}).out);
    ASSERT_EQ(commits.size(), 3u);
    for (std::size_t i = 0; i < commits.size(); ++i) {
      EXPECT_EQ(git(folder(), {"show", "--format=%an <%ae>|%cn <%ce>|%s", "--name-only", commits[i]}).out,
                fmt::format("Tester <tester@example.invalid>|Tester <tester@example.invalid>|Quorvel {}: transcript of "
                            "the day\n\n{}.jsonl\n",
                            days[i], days[i]));
    }
    EXPECT_EQ(git(folder(), {"status", "--porcelain"}).out, "M  README.md\n");
    EXPECT_EQ(git::trimmed_lines(read(ran)).size(), c.hook_runs);
  }
  // Signed commits stay git commit's to make: without a key they fail as git commit fails.
  git(folder(), {"config", "commit.gpgSign", "true"});
  git(folder(), {"config", "gpg.program", "false"});
  write_day("2025-03-04", {"signed"});
  outcomes.clear();
  engine()->run_pass(day_end());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(last()["kind"], "commit_failed") << last().dump();
}

TEST_F(SyncPass, NoRepositoryMeansNoPassAndNoOutcome) {
  TempDir plain;
  auto store = std::make_shared<Store>(plain.path(), clock_);
  write_file_atomic(plain.path() / "2025-03-01.jsonl", line("2025-03-01", 0, "x") + "\n").value();
  git::EngineOptions options;
  options.clock = &clock_;
  git::GitSyncEngine e(store, {}, options);
  bool called = false;
  e.set_outcome_listener([&](const git::GitOutcome&) { called = true; });
  e.run_pass(day_end());
  EXPECT_FALSE(called);
  EXPECT_FALSE(e.last_outcome());
}

}  // namespace
}  // namespace quorvel::test
