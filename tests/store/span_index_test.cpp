#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "store/span_index.h"
#include "store/store.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;
using test::date;
using test::slurp;
using test::spit;

// Replaces text of the same length inside a file and puts its modification time back, so that
// its stamp stays the same: a listing that shows the new text has read the file again.
void doctor_keeping_stamp(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string text = slurp(path);
  auto pos = text.find(from);
  ASSERT_NE(pos, std::string::npos);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(to.data(), static_cast<std::streamsize>(to.size()));
  }
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void touch_later(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SpanIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store writer{folder};
    for (const char* day : {"2025-03-02", "2025-03-01"}) {
      auto t = at(fmt::format("{}T10:00:00+01:00", day));
      ASSERT_TRUE(writer.append_line(t, 1000, "x", std::nullopt));
      ASSERT_TRUE(writer.open_span(t, fmt::format("Title {}", day), "", SpanSource::User, std::nullopt));
      ASSERT_TRUE(writer.append_line(t + std::chrono::seconds(5), 2000, "last", std::nullopt));
    }
  }
  std::unique_ptr<Store> indexed_store() {
    auto store = std::make_unique<Store>(folder);
    store->attach_span_index_file(index_file);
    return store;
  }
  std::vector<std::string> titles(Store& store) {
    std::vector<std::string> out;
    auto spans = store.list_spans();
    EXPECT_TRUE(spans.has_value()) << spans.error().what();
    for (const auto& s : spans.value_or(std::vector<Span>{})) out.push_back(s.title);
    return out;
  }

  test::TempDir tmp;
  fs::path folder = tmp.path() / "transcripts";
  fs::path index_file = tmp.path() / "data" / "span-index.json";
  fs::path day1 = folder / "2025-03-01.jsonl";
  fs::path day2 = folder / "2025-03-02.jsonl";
};

TEST_F(SpanIndexTest, OnlyDaysWhoseStampChangedAreReadAgain) {
  fs::create_directories(index_file.parent_path());
  auto store = indexed_store();
  EXPECT_EQ(titles(*store), (std::vector<std::string>{"Title 2025-03-02", "Title 2025-03-01"}));
  ASSERT_TRUE(fs::exists(index_file));
  std::string saved = slurp(index_file);
  EXPECT_TRUE(saved.starts_with("{\"version\":1,\"dir\":\"" + folder.string() + "\",\"days\":{\"2025-03-01\":{\"stamp\":{\"len\":"));
  EXPECT_LT(saved.find("2025-03-01\":"), saved.find("2025-03-02\":"));
  EXPECT_NE(saved.find("\"open\":true"), std::string::npos);
  EXPECT_EQ(saved.back(), '}');

  doctor_keeping_stamp(day1, "Title 2025-03-01", "Doctored title 1");
  EXPECT_EQ(titles(*store), (std::vector<std::string>{"Title 2025-03-02", "Title 2025-03-01"}));

  // An append changes size and modification time: that day, and only that day, is read again.
  ASSERT_TRUE(store->append_line(at("2025-03-02T11:00:00+01:00"), 1000, "more", std::nullopt));
  auto spans = store->list_spans().value();
  EXPECT_EQ(format_rfc3339(spans[0].ts_end), "2025-03-02T11:00:01+01:00");
  EXPECT_EQ(spans[1].title, "Title 2025-03-01");

  // A newer modification time alone is enough.
  touch_later(day1);
  EXPECT_EQ(titles(*store), (std::vector<std::string>{"Title 2025-03-02", "Doctored title 1"}));
}

TEST_F(SpanIndexTest, TheFileCarriesTheCacheToTheNextRun) {
  fs::create_directories(index_file.parent_path());
  EXPECT_EQ(titles(*indexed_store()).size(), 2u);
  doctor_keeping_stamp(day1, "Title 2025-03-01", "Doctored title 1");
  EXPECT_EQ(titles(*indexed_store())[1], "Title 2025-03-01");
  // A store without the file starts empty and reads every day.
  Store plain{folder};
  EXPECT_EQ(titles(plain)[1], "Doctored title 1");

  // A day that is gone leaves the cache, and the file is saved without it.
  fs::remove(day2);
  EXPECT_EQ(titles(*indexed_store()), (std::vector<std::string>{"Title 2025-03-01"}));
  EXPECT_EQ(slurp(index_file).find("2025-03-02"), std::string::npos);
}

TEST_F(SpanIndexTest, UnusableFilesAreIgnored) {
  fs::create_directories(index_file.parent_path());
  EXPECT_EQ(titles(*indexed_store()).size(), 2u);
  const std::string good = slurp(index_file);
  doctor_keeping_stamp(day1, "Title 2025-03-01", "Doctored title 1");

  struct Case {
    const char* name;
    std::string text;
    bool warns;
  };
  std::string other_dir = good;
  other_dir.replace(other_dir.find("transcripts"), 11, "elsewhere00");
  std::string version2 = good;
  version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
  std::string month13 = good;
  month13.replace(month13.find("2025-03-01\":"), 10, "2025-13-01");
  const Case cases[] = {
      {"another folder", other_dir, false},
      {"version 2", version2, false},
      {"no valid date", month13, true},
      {"text after the value", good + " x", true},
      {"not UTF-8", good + "\xff", false},
  };
  for (const auto& c : cases) {
    spit(index_file, c.text);
    test::LogCapture log;
    EXPECT_EQ(titles(*indexed_store())[1], "Doctored title 1") << c.name;
    auto logged = log.text();
    EXPECT_EQ(logged.find("ignoring the span index " + index_file.string() + ": ") != std::string::npos, c.warns)
        << c.name << ": " << logged;
    EXPECT_TRUE(slurp(index_file).starts_with("{\"version\":1,\"dir\":\"" + folder.string())) << c.name;
  }
}

TEST_F(SpanIndexTest, ASaveFailureIsAWarningAndListingGoesOn) {
  spit(tmp.path() / "data", "a file where the folder should be");
  test::LogCapture log;
  EXPECT_EQ(titles(*indexed_store()).size(), 2u);
  EXPECT_NE(log.text().find("could not save the span index " + index_file.string() + ": "), std::string::npos)
      << log.text();
}

TEST_F(SpanIndexTest, ADayThatCannotBeReadIsLeftOutAndNamedOnce) {
  fs::create_directories(index_file.parent_path());
  const fs::path folder_day = folder / "2025-03-03.jsonl";
  const fs::path fifo_day = folder / "2025-03-04.jsonl";
  fs::create_directories(folder_day);
  ASSERT_EQ(::mkfifo(fifo_day.c_str(), 0600), 0);
  auto store = indexed_store();
  test::LogCapture log;
  for (int listing = 0; listing < 3; ++listing) {
    EXPECT_EQ(titles(*store), (std::vector<std::string>{"Title 2025-03-02", "Title 2025-03-01"}));
  }
  const std::string logged = log.text();
  for (const auto& path : {folder_day, fifo_day}) {
    const std::string warning = "could not read " + path.string() + ": not a regular file; its spans are left out";
    auto first = logged.find(warning);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, first + 1), std::string::npos) << "warned more than once: " << logged;
  }

  // A day removed after the folder was listed is simply gone.
  SpanIndex index;
  auto days = index.refresh(folder, {date("2025-03-01"), date("2025-03-05")});
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].date, date("2025-03-01"));
}

TEST_F(SpanIndexTest, ScanKeepsMarkerLinesAndTheLastReadableLine) {
  spit(day1, slurp(day1) + test::plain_line("2025-03-01T12:00:00+01:00", 500, "really last") + "\n" +
                 "{\"t\":\"torn\n\n");
  auto records = scan_day_for_spans(day1).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].span_start.has_value());
  EXPECT_EQ(records[1].text, "really last");
  Store plain{folder};
  auto spans = plain.list_spans().value();
  EXPECT_EQ(format_rfc3339(spans[1].ts_end), "2025-03-01T12:00:00.500+01:00");
  EXPECT_TRUE(scan_day_for_spans(folder / "2025-03-09.jsonl").value().empty());
}

}  // namespace
}  // namespace quorvel
