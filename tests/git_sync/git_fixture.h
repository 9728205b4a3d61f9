#pragma once
// Real repositories for the git-sync tests: a work tree whose root is the transcripts folder,
// bare repositories as remotes, and a second clone that plays the colleague who pushes first.
// Git runs with a fixed identity and without the user's or the system's configuration.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "git_sync/git_engine.h"
#include "store/store.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {

struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

class GitFixture : public ::testing::Test {
 protected:
  GitFixture();

  // git -C <dir> args…; fails the test when `must` and git fails.
  GitRun git(const std::filesystem::path& dir, std::vector<std::string> args, bool must = true);
  // A new empty bare repository tmp/<name>.git on branch main.
  std::filesystem::path bare(const std::string& name);
  // A clone of `remote` at tmp/<name>.
  std::filesystem::path clone(const std::filesystem::path& remote, const std::string& name);
  // Commits every change of `dir` with `message`.
  void commit_all(const std::filesystem::path& dir, const std::string& message);
  std::vector<std::string> log_subjects(const std::filesystem::path& dir, const std::string& rev = "HEAD");

  // The transcripts folder: an initialised work tree on main with one commit.
  std::filesystem::path folder() const { return tmp_.path() / "transcripts"; }
  void write_day(const std::string& date, const std::vector<std::string>& texts, const std::filesystem::path& dir = {});
  std::string read(const std::filesystem::path& path) const;

  // 2025-03-05 12:00 UTC, in a zone with no offset.
  static SysTime noon();
  static std::string line(const std::string& date, int second, const std::string& text);

  // A pass engine over the folder (its thread not started) that keeps every outcome.
  std::shared_ptr<git::GitSyncEngine> engine(GitSettings settings = {});
  std::vector<json::Json> outcomes;

  TempDir tmp_;
  ScopedEnv env_;
  ManualClock clock_{noon()};
  std::shared_ptr<Store> store_;
};

}  // namespace quorvel::test
