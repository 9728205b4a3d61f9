#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store/day_file.h"
#include "store/spans.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;
using test::plain_line;
using test::slurp;
using test::spit;

class DayFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path day = tmp.path() / "2025-03-01.jsonl";
};

TEST_F(DayFileTest, ReadsReadableLinesAndSkipsTheRest) {
  spit(day, plain_line("2025-03-01T10:00:00+01:00", 1, "one") + "\r\n" +  //
                "\n   \n" +                                              //
                "{\"t\":\"2025-03-01T10:00:01+01:00\",\"text\":\"no d\"}\n" +
                plain_line("2025-03-01T10:00:02+01:00", 2, "two") + "\r\n" +  //
                "garbage\n" + plain_line("2025-03-01T10:00:03+01:00", 3, "three"));
  auto records = read_day_records(day);
  ASSERT_TRUE(records.has_value()) << records.error().what();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].text, "one");
  EXPECT_EQ((*records)[1].text, "two");
  EXPECT_EQ((*records)[2].text, "three");

  EXPECT_TRUE(read_day_records(tmp.path() / "2025-03-02.jsonl").value().empty());
  EXPECT_FALSE(read_day_records(tmp.path()).has_value());  // a folder, not a file
}

TEST_F(DayFileTest, ABadByteSpoilsOnlyItsLineAndARewriteKeepsIt) {
  std::string good = plain_line("2025-03-01T10:00:00+01:00", 1, "ok");
  std::string bad = "{\"t\":\"2025-03-01T10:00:01+01:00\",\"d\":1,\"text\":\"bad \xff byte\"}";
  spit(day, good + "\n" + bad + "\n" + plain_line("2025-03-01T10:00:02+01:00", 1, "later") + "\n");
  auto file = read_day_file(day);
  ASSERT_TRUE(file.has_value()) << file.error().what();
  ASSERT_EQ(file->records().size(), 2u);
  EXPECT_EQ(file->records()[1].text, "later");
  file->line_at(at("2025-03-01T10:00:02+01:00"))->record->text = "edited";
  file->line_at(at("2025-03-01T10:00:02+01:00"))->changed = true;
  ASSERT_TRUE(rewrite_day_file(day, *file));
  EXPECT_EQ(slurp(day), good + "\n" + bad + "\n" + plain_line("2025-03-01T10:00:02+01:00", 1, "edited") + "\n");

  // An append cut inside "é": first as the file's last bytes, then followed by a later line.
  std::string torn = R"({"t":"2025-03-01T10:00:01+01:00","d":1,"text":"caf)" + std::string("\xC3");
  spit(day, good + "\n" + torn);
  EXPECT_EQ(read_day_records(day).value().size(), 1u);
  spit(day, good + "\n" + torn + "\n" + good + "\n");
  EXPECT_EQ(read_day_records(day).value().size(), 2u);
}

TEST_F(DayFileTest, AFileThatCannotBeReadIsNamedAndNeverWaitedFor) {
  fs::create_directories(tmp.path() / "2025-03-02.jsonl");
  ASSERT_EQ(::mkfifo((tmp.path() / "2025-03-03.jsonl").c_str(), 0600), 0);
  for (const char* name : {"2025-03-02.jsonl", "2025-03-03.jsonl"}) {
    auto path = tmp.path() / name;
    auto read = read_day_file(path);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().what(), "could not read " + path.string() + ": not a regular file");
    Record r{at("2025-03-01T10:00:00+01:00"), 5, "hello", std::nullopt, std::nullopt, std::nullopt};
    auto appended = append_record(tmp.path(), path, r);
    ASSERT_FALSE(appended.has_value()) << name;
    EXPECT_TRUE(appended.error().what().starts_with("could not append to " + path.string() + ": "))
        << appended.error().what();
  }
}

// Readers do not wait for writers: a day's first append creates the file, and a purge of all its
// lines deletes it, while a page or a tool reads that day. A day that is missing when it is opened
// is an empty day, whatever the folder holds a moment later.
TEST_F(DayFileTest, ADayFileCreatedOrDeletedDuringAReadIsReadAsEmpty) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 20000; ++i) {
      ::close(::open(day.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ::unlink(day.c_str());
    }
    done = true;
  });
  int failed = 0;
  std::string first_error;
  while (!done) {
    auto read = read_day_file(day);
    if (!read) {
      if (failed++ == 0) first_error = read.error().what();
    } else {
      EXPECT_TRUE(read->lines.empty());
    }
  }
  churn.join();
  EXPECT_EQ(failed, 0) << first_error;
}

TEST_F(DayFileTest, AppendCreatesAPrivateFileAndStartsAfterATornLine) {
  fs::path folder = tmp.path() / "a" / "b";
  fs::path path = folder / "2025-03-01.jsonl";
  Record r{at("2025-03-01T10:00:00+01:00"), 5, "hello", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(append_record(folder, path, r).has_value());
  EXPECT_EQ(slurp(path), record_line(r) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string torn = R"({"t":"2025-03-01T10:00:01+01:00","d":1,"te)";
  spit(path, record_line(r) + "\n" + torn);
  ASSERT_TRUE(append_record(folder, path, r).has_value());
  EXPECT_EQ(slurp(path), record_line(r) + "\n" + torn + "\n" + record_line(r) + "\n");
  EXPECT_EQ(read_day_records(path).value().size(), 2u);
}

// The disk fills in the middle of an append (a file size limit stands in for it): the part of
// the line that was written goes again, and the next append starts on a whole line.
TEST_F(DayFileTest, AnAppendCutShortByAFullDiskLeavesNoHalfLine) {
  Record r{at("2025-03-01T10:00:00+01:00"), 5, "a line long enough to be cut in two", std::nullopt, std::nullopt,
           std::nullopt};
  ASSERT_TRUE(append_record(tmp.path(), day, r).has_value());
  const std::string before = slurp(day);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = before.size() + 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto full = append_record(tmp.path(), day, r);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(full.has_value());
  EXPECT_EQ(slurp(day), before);
  ASSERT_TRUE(append_record(tmp.path(), day, r).has_value());
  EXPECT_EQ(slurp(day), before + record_line(r) + "\n");
}

TEST_F(DayFileTest, RewriteKeepsUnreadableLinesByteForByteInPlace) {
  std::string unreadable = "{\"t\":\"2025-03-01T10:00:01+01:00\",\"note\":\"hand edit\"}\r";
  std::string future = R"({"t":"2025-03-01T10:00:02+01:00","d":2,"text":"b","speaker":3})";
  spit(day, plain_line("2025-03-01T10:00:00+01:00", 1, "a") + "\n" + unreadable + "\n\n" + future + "\n" +
                "torn {\"t\":");
  auto file = read_day_file(day);
  ASSERT_TRUE(file.has_value());
  DayLine* first = file->line_at(at("2025-03-01T09:00:00Z"));
  ASSERT_NE(first, nullptr);
  first->record->text = "A";
  first->changed = true;
  ASSERT_TRUE(rewrite_day_file(day, *file).has_value());
  EXPECT_EQ(slurp(day), plain_line("2025-03-01T10:00:00+01:00", 1, "A") + "\n" + unreadable + "\n\n" + future +
                            "\n" + "torn {\"t\":\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "2025-03-01.jsonl.tmp"));
}

TEST_F(DayFileTest, FailedRewriteLeavesTheOldFile) {
  std::string before = plain_line("2025-03-01T10:00:00+01:00", 1, "a") + "\n";
  spit(day, before);
  fs::create_directory(rewrite_tmp_path(day));  // the temporary file cannot be created
  auto file = read_day_file(day).value();
  file.lines[0].changed = true;
  file.lines[0].record->text = "b";
  EXPECT_FALSE(rewrite_day_file(day, file).has_value());
  EXPECT_EQ(slurp(day), before);
  EXPECT_EQ(rewrite_tmp_path(day).filename(), "2025-03-01.jsonl.tmp");
}

// Six lines 10:00:00 .. 10:00:05 (+01:00); markers given as (line, start id) and (line, end id).
std::string day_with(std::vector<std::pair<int, std::string>> starts, std::vector<std::pair<int, std::string>> ends) {
  std::string text;
  for (int i = 0; i < 6; ++i) {
    Record r{at(fmt::format("2025-03-01T10:00:0{}+01:00", i)), 500, fmt::format("line {}", i), {}, {}, {}};
    for (auto& [line, id] : starts) {
      if (line == i) r.span_start = SpanStart{id, "T " + id, "", at("2025-03-01T09:00:00Z"), {}, {}, false};
    }
    for (auto& [line, id] : ends) {
      if (line == i) r.span_end = id;
    }
    text += record_line(r) + "\n";
  }
  return text;
}

// Each span as "id:first-last" by line number (last "open" for an open span).
std::vector<std::string> markers(const fs::path& path) {
  std::vector<std::string> out;
  auto records = read_day_records(path).value();
  auto line_of = [&](const DateTime& t) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].t == t) return std::stoi(records[i].text.substr(5));
    }
    return -1;
  };
  auto spans = spans_from_records(records).value();
  for (const auto& span : spans) {
    std::string end = "open";
    for (const auto& r : records) {
      if (r.span_end == span.id) end = std::to_string(std::stoi(r.text.substr(5)));
    }
    out.push_back(fmt::format("{}:{}-{}", span.id, line_of(span.ts_start), end));
  }
  return out;
}

TEST_F(DayFileTest, PurgeKeepsSpanMarkersConsistent) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> starts, ends;
    int from, to;  // seconds after 10:00:00
    std::uint64_t removed;
    std::vector<std::string> spans;
  };
  const Case cases[] = {
      {"first two lines of a closed span", {{1, "A"}}, {{4, "A"}}, 1, 2, 2, {"A:3-4"}},
      {"its closing line", {{1, "A"}}, {{4, "A"}}, 4, 4, 1, {"A:1-3"}},
      {"all its lines", {{1, "A"}}, {{4, "A"}}, 1, 4, 4, {}},
      {"an open span's first line", {{1, "A"}}, {}, 0, 1, 2, {"A:2-open"}},
      // B has fewer lines left, so it chooses first; A starts on the next line.
      {"nested spans sharing the first kept line", {{0, "A"}, {1, "B"}}, {{5, "A"}, {3, "B"}}, 0, 1, 2,
       {"B:2-3", "A:3-5"}},
      {"a short span inside a long one", {{0, "A"}, {1, "B"}}, {{5, "A"}, {2, "B"}}, 0, 1, 2, {"B:2-2", "A:3-5"}},
      {"crossing spans sharing the last kept line", {{0, "A"}, {2, "B"}}, {{3, "A"}, {5, "B"}}, 3, 5, 3,
       {"A:0-1", "B:2-2"}},
      {"a span outside the range is left alone", {{0, "A"}, {3, "B"}}, {{1, "A"}, {5, "B"}}, 2, 2, 1,
       {"A:0-1", "B:3-5"}},
  };
  for (const auto& c : cases) {
    spit(day, day_with(c.starts, c.ends));
    auto from = at(fmt::format("2025-03-01T10:00:0{}+01:00", c.from));
    auto to = at(fmt::format("2025-03-01T10:00:0{}+01:00", c.to));
    auto removed = purge_day(day, from, to);
    ASSERT_TRUE(removed.has_value()) << c.name << ": " << removed.error().what();
    EXPECT_EQ(*removed, c.removed) << c.name;
    EXPECT_EQ(markers(day), c.spans) << c.name;
  }
}

TEST_F(DayFileTest, PurgeOfNothingWritesNothingAndOfEverythingDeletes) {
  std::string text = day_with({{1, "A"}}, {{4, "A"}});
  spit(day, text);
  struct stat before {};
  ::stat(day.c_str(), &before);
  EXPECT_EQ(purge_day(day, at("2025-03-01T11:00:00+01:00"), at("2025-03-01T12:00:00+01:00")).value(), 0u);
  struct stat after {};
  ::stat(day.c_str(), &after);
  EXPECT_EQ(slurp(day), text);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  EXPECT_EQ(purge_day(day, at("2025-03-01T10:00:00+01:00"), at("2025-03-01T10:00:05+01:00")).value(), 6u);
  EXPECT_FALSE(fs::exists(day));
  EXPECT_EQ(purge_day(day, at("2025-03-01T10:00:00+01:00"), at("2025-03-01T10:00:05+01:00")).value(), 0u);

  // A line nobody can read is kept even when every readable line goes.
  spit(day, text + "not json\n");
  EXPECT_EQ(purge_day(day, at("2025-03-01T10:00:00+01:00"), at("2025-03-01T10:00:05+01:00")).value(), 6u);
  EXPECT_EQ(slurp(day), "not json\n");
}

}  // namespace
}  // namespace quorvel
