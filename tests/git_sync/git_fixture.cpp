#include "git_sync/git_fixture.h"

#include "git_sync/git_outcome.h"

namespace quorvel::test {

namespace fs = std::filesystem;

GitFixture::GitFixture() {
  env_.set("GIT_CONFIG_NOSYSTEM", "1")
      .set("GIT_CONFIG_GLOBAL", "/dev/null")
      .set("GIT_AUTHOR_NAME", "Tester")
      .set("GIT_AUTHOR_EMAIL", "tester@example.invalid")
      .set("GIT_COMMITTER_NAME", "Tester")
      .set("GIT_COMMITTER_EMAIL", "tester@example.invalid")
      .set("TZ", "UTC0");
  fs::create_directories(folder());
  git(folder(), {"init", "-q", "-b", "main"});
  write_file_atomic(folder() / "README.md", "transcripts\n").value();
  commit_all(folder(), "start");
  store_ = std::make_shared<Store>(folder(), clock_);
}

GitRun GitFixture::git(const fs::path& dir, std::vector<std::string> args, bool must) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto r = run_process("/usr/bin/git", args);
  if (must) {
    EXPECT_EQ(r.status, 0) << "git " << args[2] << ": " << r.err;
  }
  return GitRun{r.status, r.out, r.err};
}

fs::path GitFixture::bare(const std::string& name) {
  fs::path path = tmp_.path() / (name + ".git");
  git(tmp_.path(), {"init", "-q", "--bare", "-b", "main", path.string()});
  return path;
}

fs::path GitFixture::clone(const fs::path& remote, const std::string& name) {
  fs::path path = tmp_.path() / name;
  git(tmp_.path(), {"clone", "-q", remote.string(), path.string()});
  return path;
}

void GitFixture::commit_all(const fs::path& dir, const std::string& message) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

std::vector<std::string> GitFixture::log_subjects(const fs::path& dir, const std::string& rev) {
  auto r = git(dir, {"log", "--format=%s", rev});
  std::vector<std::string> out;
  for (auto& l : git::trimmed_lines(r.out)) out.push_back(l);
  return out;
}

void GitFixture::write_day(const std::string& date, const std::vector<std::string>& texts, const fs::path& dir) {
  std::string content;
  for (std::size_t i = 0; i < texts.size(); ++i) content += line(date, static_cast<int>(i), texts[i]) + "\n";
  write_file_atomic((dir.empty() ? folder() : dir) / (date + ".jsonl"), content).value();
}

std::string GitFixture::read(const fs::path& path) const { return read_file(path).value_or(""); }

SysTime GitFixture::noon() { return parse_rfc3339("2025-03-05T12:00:00Z")->instant; }

std::string GitFixture::line(const std::string& date, int second, const std::string& text) {
  return fmt::format(R"({{"t":"{}T09:{:02}:{:02}Z","d":1000,"text":"{}"}})", date, second / 60, second % 60, text);
}

std::shared_ptr<git::GitSyncEngine> GitFixture::engine(GitSettings settings) {
  git::EngineOptions options;
  options.clock = &clock_;
  auto e = std::make_shared<git::GitSyncEngine>(store_, std::move(settings), options);
  e->set_outcome_listener([this](const git::GitOutcome& o) { outcomes.push_back(git::to_json(o)); });
  return e;
}

}  // namespace quorvel::test
