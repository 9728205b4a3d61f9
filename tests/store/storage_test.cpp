#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "store/storage.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/immutable_file.h"

namespace quorvel {
namespace {

using test::slurp;
using test::spit;

// A second scratch folder on another file system, for moves that must copy.
std::optional<fs::path> other_volume(const fs::path& than) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(than.c_str(), &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  std::string pattern = "/dev/shm/quorvel-store-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(current / "2025-03-06.jsonl", "six\n");
    spit(current / "2025-03-07.jsonl", "seven\n");
  }
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp;
  fs::path current = tmp.path() / "Quorvel";
};

TEST(DisplayPath, HomeIsWrittenAsTilde) {
  const std::optional<fs::path> home = fs::path("/home/ada");
  EXPECT_EQ(display_path("/home/ada", home), "~");
  EXPECT_EQ(display_path("/home/ada/", home), "~");
  EXPECT_EQ(display_path("/home/ada/Documents/Quorvel", home), "~/Documents/Quorvel");
  EXPECT_EQ(display_path("/home/ada//Documents/", home), "~/Documents");
  EXPECT_EQ(display_path("/home/adam/Quorvel", home), "/home/adam/Quorvel");
  EXPECT_EQ(display_path("/mnt/shared", home), "/mnt/shared");
  EXPECT_EQ(display_path("/home/ada/Quorvel", std::nullopt), "/home/ada/Quorvel");

  test::ScopedEnv env;
  env.set("HOME", "/home/ada");
  auto info = storage_info("/home/ada/Documents/Quorvel");
  EXPECT_EQ(json::compact(to_json(info)), R"({"dir":"/home/ada/Documents/Quorvel","display":"~/Documents/Quorvel"})");
}

TEST_F(MoveTest, RefusalsChangeNothing) {
  fs::path taken = tmp.path() / "Taken";
  spit(taken / "2025-03-07.jsonl", "other seven\n");
  spit(tmp.path() / "file", "");
  struct Case {
    fs::path next;
    std::string expected;
  };
  const Case cases[] = {
      {current, "that's already the transcripts folder"},
      {current.string() + "/", "that's already the transcripts folder"},
      {tmp.path().string() + "//Quorvel", "that's already the transcripts folder"},
      {current / "sub", "can't move a folder into itself"},
      {tmp.path() / "file", (tmp.path() / "file").string() + " is not a folder"},
      {taken, taken.string() + " already has a file called 2025-03-07.jsonl"},
  };
  for (const auto& c : cases) {
    auto moved = move_transcripts_folder(current, c.next);
    ASSERT_FALSE(moved.has_value()) << c.next;
    EXPECT_EQ(moved.error().what(), c.expected);
  }
  EXPECT_EQ(names(current), (std::vector<std::string>{"2025-03-06.jsonl", "2025-03-07.jsonl"}));
  EXPECT_EQ(names(taken), (std::vector<std::string>{"2025-03-07.jsonl"}));
  EXPECT_FALSE(fs::exists(current / "sub"));
}

TEST_F(MoveTest, OtherFilesStayBehind) {
  fs::create_directories(current / ".git" / "objects");
  for (const char* name : {"notes.txt", "2025-03-08.JSONL", "2025-03-08.jsonl.tmp"}) spit(current / name, "x");
  fs::path next = tmp.path() / "parent-level";
  test::LogCapture log;
  auto report = move_transcripts_folder(current, next);
  ASSERT_TRUE(report.has_value()) << report.error().what();
  EXPECT_EQ(report->moved, 2u);
  EXPECT_EQ(report->left_behind,
            (std::vector<std::string>{".git", "2025-03-08.JSONL", "2025-03-08.jsonl.tmp", "notes.txt"}));
  EXPECT_NE(log.text().find("left 4 non-transcript file(s) in " + current.string()), std::string::npos);
  EXPECT_EQ(names(next), (std::vector<std::string>{"2025-03-06.jsonl", "2025-03-07.jsonl"}));
  EXPECT_EQ(slurp(next / "2025-03-07.jsonl"), "seven\n");
  EXPECT_TRUE(fs::exists(current / ".git" / "objects"));
}

TEST_F(MoveTest, AnEmptiedFolderIsRemovedAndTheMarkerCarriedOver) {
  spit(current / ".metadata_never_index", "");
  fs::path next = tmp.path() / "a" / "b";
  auto report = move_transcripts_folder(current, next);
  ASSERT_TRUE(report.has_value()) << report.error().what();
  EXPECT_TRUE(report->left_behind.empty());
  EXPECT_FALSE(fs::exists(current));
  EXPECT_EQ(names(next), (std::vector<std::string>{".metadata_never_index", "2025-03-06.jsonl", "2025-03-07.jsonl"}));

  // A folder that does not exist moves nothing and is no error.
  auto nothing = move_transcripts_folder(tmp.path() / "gone", tmp.path() / "fresh");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->moved, 0u);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "fresh"));
}

TEST_F(MoveTest, AcrossFileSystemsFilesAreCopied) {
  auto volume = other_volume(tmp.path());
  if (!volume) GTEST_SKIP() << "no second file system (/dev/shm) to move to";
  auto report = move_transcripts_folder(current, *volume / "Quorvel");
  ASSERT_TRUE(report.has_value()) << report.error().what();
  EXPECT_EQ(report->moved, 2u);
  EXPECT_FALSE(fs::exists(current));
  EXPECT_EQ(slurp(*volume / "Quorvel" / "2025-03-06.jsonl"), "six\n");
  fs::remove_all(*volume);
}

TEST_F(MoveTest, AFailedCopyLeavesEveryDayFileWhereTheStorePoints) {
  auto volume = other_volume(tmp.path());
  if (!volume) GTEST_SKIP() << "no second file system (/dev/shm) to move to";
  // The second file is too large to be copied under a file size limit.
  spit(current / "2025-03-07.jsonl", std::string(4096, 'x'));
  Store store{current};
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto moved = store.move_storage(*volume / "Quorvel");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(moved.has_value());
  // The cause is the copy's own error (the library reports a cut-short copy as an I/O error).
  EXPECT_TRUE(moved.error().what().starts_with("moving " + (current / "2025-03-07.jsonl").string() + ": "))
      << moved.error().what();
  EXPECT_EQ(store.storage_location(), current);
  EXPECT_EQ(names(current), (std::vector<std::string>{"2025-03-06.jsonl", "2025-03-07.jsonl"}));
  EXPECT_TRUE(names(*volume / "Quorvel").empty());
  fs::remove_all(*volume);
}

TEST_F(MoveTest, AMoveWhoseFilesArrivedIsDoneEvenWhenTheCleanUpFails) {
  fs::path stuck = current / "2025-03-06.jsonl";
  if (!test::set_immutable(stuck, true)) GTEST_SKIP() << "the file system has no immutable attribute";
  Store store{current};
  fs::path next = tmp.path() / "Moved";
  test::LogCapture log;
  auto report = store.move_storage(next);
  test::set_immutable(stuck, false);
  ASSERT_TRUE(report.has_value()) << report.error().what();
  EXPECT_EQ(report->moved, 2u);
  EXPECT_EQ(report->left_behind, (std::vector<std::string>{"2025-03-06.jsonl"}));
  EXPECT_NE(log.text().find("couldn't remove " + stuck.string()), std::string::npos) << log.text();
  EXPECT_EQ(store.storage_location(), next);
  EXPECT_EQ(slurp(next / "2025-03-06.jsonl"), "six\n");
  EXPECT_EQ(slurp(next / "2025-03-07.jsonl"), "seven\n");
}

TEST_F(MoveTest, TheStoreSwitchesAfterAMove) {
  Store store{current};
  ASSERT_TRUE(store.append_line(test::at("2025-03-08T10:00:00+01:00"), 1, "x", std::nullopt));
  ASSERT_TRUE(store.open_span(test::at("2025-03-08T10:00:00+01:00"), "S", "", SpanSource::User, {}));
  EXPECT_EQ(store.list_spans().value().size(), 1u);
  fs::path next = tmp.path() / "Moved";
  auto report = store.move_storage(next);
  ASSERT_TRUE(report.has_value()) << report.error().what();
  EXPECT_EQ(report->moved, 3u);
  EXPECT_EQ(store.storage_location(), next);
  EXPECT_EQ(store.list_spans().value().size(), 1u);
  ASSERT_TRUE(store.append_line(test::at("2025-03-08T10:00:01+01:00"), 1, "y", std::nullopt));
  EXPECT_EQ(store.load_day(test::date("2025-03-08")).value().size(), 2u);
}

TEST(LeftoverWavs, AUsersRecordingsAreNeverDeleted) {
  test::TempDir tmp;
  for (const char* name : {"a.wav", "b.WAV", "c.txt"}) spit(tmp.path() / name, "RIFF");
  EXPECT_EQ(cleanup_leftover_wavs(tmp.path()).value(), 0u);
  EXPECT_TRUE(fs::exists(tmp.path() / "a.wav"));
  EXPECT_EQ(cleanup_leftover_wavs(tmp.path() / "missing").value(), 0u);
}

}  // namespace
}  // namespace quorvel
