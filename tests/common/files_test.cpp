#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeAndIsPrivate) {
  test::TempDir dir;
  auto target = dir.path() / "a.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "2"));
  EXPECT_EQ(*read_file(target), "2");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(path_exists(dir.path() / "a.json.tmp"));
}

TEST(Files, FailedRenameLeavesOldFileAndTmp) {
  test::TempDir dir;
  auto target = dir.path() / "t";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced by a file
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("(os error"), std::string::npos) << r.error().what();
  EXPECT_EQ(*read_file(dir.path() / "t.tmp"), "new");
}

TEST(Files, PrivateDirsAreCreated0700AndExistingOnesAreLeftAlone) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "existing");
  ::chmod((dir.path() / "existing").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(dir.path() / "existing" / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path() / "existing"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "existing" / "a" / "b"), 0700u);
  // A file in the way is an error, not a silent success.
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
  EXPECT_FALSE(create_private_dirs(dir.path() / "file" / "sub"));
}

TEST(Files, AppendCreatesPrivateFile) {
  test::TempDir dir;
  auto p = dir.path() / "day.jsonl";
  auto fd = open_append(p);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(*fd, "line\n"));
  ::close(*fd);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(*read_file(p), "line\n");
}

// A FIFO (or a folder) where one of the program's files belongs is refused at once: a plain open of
// a FIFO waits for a peer, and would hang the thread that reads or writes the file, and the quit.
TEST(Files, NonRegularFilesAreRefusedWithoutWaiting) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "usage-outbox.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "config.json.tmp").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder");
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  auto outcome = [](auto&& result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const Case cases[] = {
      {"read_file of a FIFO", [&] { return outcome(read_file(fifo)); }},
      {"open_append of a FIFO",
       [&]() -> Result<void> {
         TRY(int fd, open_append(fifo));
         ::close(fd);
         return {};
       }},
      {"write_file_atomic whose temporary file is a FIFO",
       [&] { return write_file_atomic(dir.path() / "config.json", "{}"); }},
      {"open_regular of a FIFO for reading", [&] { return outcome(open_regular(fifo, O_RDONLY)); }},
      {"open_regular of a folder", [&] { return outcome(open_regular(dir.path() / "folder", O_RDONLY)); }},
  };
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, c.call);
    if (call.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << " waits for a peer";
      // Let the stuck open go on, so that the thread ends.
      for (const char* name : {"usage-outbox.jsonl", "config.json.tmp"}) {
        int reader = ::open((dir.path() / name).c_str(), O_RDONLY | O_NONBLOCK);
        call.wait_for(std::chrono::milliseconds(200));
        if (reader >= 0) ::close(reader);
      }
      call.wait();
      continue;
    }
    auto result = call.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().what(), kNotRegularFile) << c.name;
  }
  // Regular files open as before.
  ASSERT_TRUE(write_file_atomic(dir.path() / "plain", "x"));
  EXPECT_TRUE(open_regular(dir.path() / "plain", O_RDONLY));
}

TEST(Files, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace quorvel
