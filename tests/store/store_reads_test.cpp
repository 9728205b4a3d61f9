#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;
using test::date;
using test::plain_line;
using test::spit;

class ReadsTest : public ::testing::Test {
 protected:
  Result<TranscriptLine> add(const std::string& t, std::uint64_t d = 1000) {
    return store.append_line(at(t), d, "x", std::nullopt);
  }
  // A closed span over one line on `day` at hh:mm.
  void span(const std::string& day, int hh, int mm, const std::string& title, const std::string& notes = "") {
    auto t = at(fmt::format("{}T{:02}:{:02}:00+01:00", day, hh, mm));
    ASSERT_TRUE(store.append_line(t, 1000, "x", std::nullopt));
    ASSERT_TRUE(store.save_span(t, t, title, notes, SpanSource::User, std::nullopt, false));
  }
  std::vector<std::string> titles(const SpanPage& page) {
    std::vector<std::string> out;
    for (const auto& s : page.spans) out.push_back(s.title);
    return out;
  }

  test::TempDir tmp;
  fs::path folder = tmp.path() / "t";
  Store store{folder};
};

TEST_F(ReadsTest, DaysAreFilesNamedByADate) {
  EXPECT_TRUE(store.list_days().value().empty());
  EXPECT_TRUE(store.list_spans().value().empty());
  EXPECT_TRUE(store.load_day(date("2025-03-01")).value().empty());
  for (const char* name : {"2025-03-01.jsonl.tmp", "notes.jsonl", "2025-13-01.jsonl", "2025-03-04.JSONL",
                           "2025-3-5.jsonl", ".jsonl", "2025-03-02.jsonl", "2025-03-01.jsonl"}) {
    spit(folder / name, "");
  }
  EXPECT_EQ(store.list_days().value(), (std::vector<LocalDate>{date("2025-03-01"), date("2025-03-02")}));
}

TEST_F(ReadsTest, ListSpansNewestFirst) {
  span("2025-03-01", 9, 0, "old");
  span("2025-03-02", 9, 0, "newer");
  span("2025-03-02", 8, 0, "earlier that day");
  auto spans = store.list_spans().value();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].title, "newer");
  EXPECT_EQ(spans[1].title, "earlier that day");
  EXPECT_EQ(spans[2].title, "old");
}

TEST_F(ReadsTest, SpansStartingAtTheSameInstantKeepTheirOrder) {
  auto marked = [](const char* t, const char* id) {
    Record r{at(t), 1, "x", {}, SpanStart{id, id, "", at(t), {}, {}, false}, {}};
    return record_line(r) + "\n";
  };
  // Two on one line time in one day, and two more at one instant on two local days.
  spit(folder / "2025-03-01.jsonl", marked("2025-03-01T10:00:00+01:00", "A") + marked("2025-03-01T10:00:00+01:00", "B") +
                                        marked("2025-03-01T23:30:00-01:00", "C"));
  spit(folder / "2025-03-02.jsonl", marked("2025-03-02T01:30:00+01:00", "D"));
  std::vector<std::string> ids;
  auto spans = store.list_spans().value();
  for (const auto& s : spans) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "D", "A", "B"}));
}

TEST_F(ReadsTest, LinesInRangeIncludeTheStartAndExcludeTheEnd) {
  for (auto t : {"2025-03-01T23:59:00+01:00", "2025-03-02T00:00:00+01:00", "2025-03-02T00:01:00+01:00",
                 "2025-03-03T08:00:00+01:00"}) {
    ASSERT_TRUE(add(t));
  }
  auto lines = store.lines_in_range(at("2025-03-01T23:59:00+01:00"), at("2025-03-02T00:01:00+01:00")).value();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].t, at("2025-03-01T23:59:00+01:00"));
  EXPECT_EQ(store.lines_in_range(at("2025-03-01T00:00:00+01:00"), at("2025-03-04T00:00:00+01:00")).value().size(), 4u);
  EXPECT_TRUE(store.lines_in_range(at("2025-03-03T00:00:00+01:00"), at("2025-03-01T00:00:00+01:00")).value().empty());
}

TEST_F(ReadsTest, GetSpanLeavesOutAZeroLengthClosingLine) {
  ASSERT_TRUE(add("2025-03-01T10:00:00+01:00"));
  ASSERT_TRUE(add("2025-03-01T10:00:01+01:00"));
  ASSERT_TRUE(add("2025-03-01T10:00:02+01:00", 0));
  auto saved = store.save_span(at("2025-03-01T10:00:00+01:00"), at("2025-03-01T10:00:02+01:00"), "S", "",
                               SpanSource::User, std::nullopt, false);
  ASSERT_TRUE(saved.has_value());
  auto got = store.get_span(saved->id).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->span, *saved);
  EXPECT_EQ(got->lines.size(), 2u);
  EXPECT_FALSE(store.get_span("2025-03-01T100009.000").value().has_value());
  EXPECT_FALSE(store.get_span("bad").value().has_value());
}

TEST_F(ReadsTest, MinimapBuckets) {
  ASSERT_TRUE(add("2025-03-01T00:00:00+01:00"));
  ASSERT_TRUE(add("2025-03-01T13:59:59+01:00"));
  ASSERT_TRUE(add("2025-03-01T23:59:59.999+01:00"));
  // Stamped with the days before and after, yet in this day's file.
  spit(folder / "2025-03-01.jsonl",
       test::slurp(folder / "2025-03-01.jsonl") + plain_line("2025-02-28T23:00:00+01:00", 1, "before") + "\n" +
           plain_line("2025-03-02T01:00:00+01:00", 1, "after") + "\n");
  EXPECT_EQ(store.minimap(date("2025-03-01"), 0).value(), (std::vector<std::uint16_t>{5}));
  auto hours = store.minimap(date("2025-03-01"), 24).value();
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours[0], 2);
  EXPECT_EQ(hours[13], 1);
  EXPECT_EQ(hours[23], 2);
  EXPECT_EQ(store.minimap(date("2025-03-09"), 3).value(), (std::vector<std::uint16_t>{0, 0, 0}));
  auto huge = store.minimap(date("2025-03-01"), UINT64_MAX);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().what(), "too many minimap buckets: 18446744073709551615");
}

TEST_F(ReadsTest, MinimapCountsStopAt65535) {
  std::string text;
  std::string line = plain_line("2025-03-01T10:00:00+01:00", 1, "x") + "\n";
  for (int i = 0; i < 65540; ++i) text += line;
  spit(folder / "2025-03-01.jsonl", text);
  EXPECT_EQ(store.minimap(date("2025-03-01"), 1).value(), (std::vector<std::uint16_t>{65535}));
}

TEST_F(ReadsTest, SearchPagesWithCursors) {
  // 25 spans: 5 a day on 2025-03-01 .. 2025-03-05, titled "d<day>-<n>".
  for (int day = 1; day <= 5; ++day) {
    for (int n = 0; n < 5; ++n) span(fmt::format("2025-03-0{}", day), 9 + n, 0, fmt::format("d{}-{}", day, n));
  }
  auto first = store.search_spans(std::nullopt, std::nullopt, 20).value();
  ASSERT_EQ(first.spans.size(), 20u);
  EXPECT_EQ(first.spans.front().title, "d5-4");
  EXPECT_EQ(first.spans.back().title, "d2-0");
  EXPECT_EQ(first.next_cursor, "2025-03-01:0");
  auto rest = store.search_spans(std::nullopt, *first.next_cursor, 20).value();
  EXPECT_EQ(titles(rest), (std::vector<std::string>{"d1-4", "d1-3", "d1-2", "d1-1", "d1-0"}));
  EXPECT_FALSE(rest.next_cursor.has_value());

  EXPECT_EQ(store.search_spans("", std::nullopt, 25).value().next_cursor, std::nullopt);
  EXPECT_EQ(store.search_spans(std::nullopt, std::nullopt, 7).value().next_cursor, "2025-03-04:2");
  EXPECT_EQ(titles(store.search_spans(std::nullopt, "2025-03-04:2", 2).value()),
            (std::vector<std::string>{"d4-2", "d4-1"}));
  // A cursor day without a file, and a position past the day's spans, go on with older days.
  EXPECT_EQ(store.search_spans(std::nullopt, "2025-03-10:0", 1).value().spans[0].title, "d5-4");
  EXPECT_EQ(store.search_spans(std::nullopt, "+2025-03-04:9", 1).has_value(), false);
  EXPECT_EQ(store.search_spans(std::nullopt, "2025-03-04:+9", 1).value().spans[0].title, "d3-4");
}

TEST_F(ReadsTest, SearchMatchesTitleOrNotesInAnyCase) {
  span("2025-03-01", 9, 0, "Budget REVIEW");
  span("2025-03-01", 10, 0, "Sync", "the review of Q3");
  span("2025-03-01", 11, 0, "Ärger mit ΣΟΦΊΑ", "");
  span("2025-03-01", 12, 0, "Lunch", "nothing");
  EXPECT_EQ(titles(store.search_spans("Review", std::nullopt, 20).value()),
            (std::vector<std::string>{"Sync", "Budget REVIEW"}));
  EXPECT_EQ(titles(store.search_spans("ärger", std::nullopt, 20).value()),
            (std::vector<std::string>{"Ärger mit ΣΟΦΊΑ"}));
  EXPECT_EQ(titles(store.search_spans("σοφία", std::nullopt, 20).value()),
            (std::vector<std::string>{"Ärger mit ΣΟΦΊΑ"}));
  EXPECT_TRUE(store.search_spans("dinner", std::nullopt, 20).value().spans.empty());
}

TEST_F(ReadsTest, ADayThatCannotBeReadLeavesTheOthersReadable) {
  span("2025-03-01", 9, 0, "first");
  span("2025-03-03", 9, 0, "third");
  const fs::path bad = folder / "2025-03-02.jsonl";
  fs::create_directories(bad);
  test::LogCapture log;
  EXPECT_EQ(store.list_spans().value().size(), 2u);
  EXPECT_EQ(titles(store.search_spans(std::nullopt, std::nullopt, 20).value()),
            (std::vector<std::string>{"third", "first"}));
  EXPECT_EQ(titles(store.search_spans("FIRST", std::nullopt, 20).value()), (std::vector<std::string>{"first"}));
  EXPECT_EQ(store.lines_in_range(at("2025-03-01T00:00:00+01:00"), at("2025-03-04T00:00:00+01:00")).value().size(), 2u);
  const std::string why = "could not read " + bad.string() + ": not a regular file";
  auto day = store.load_day(date("2025-03-02"));
  ASSERT_FALSE(day.has_value());
  EXPECT_EQ(day.error().what(), why);
  EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
}

TEST_F(ReadsTest, GetSpanReadsTheDayItsIdNamesAndNoOther) {
  span("2025-03-01", 9, 0, "first");
  const auto id = store.list_spans().value().at(0).id;
  // Every other day file would stop (a FIFO) or fail (a folder) a reader that opened it.
  ASSERT_EQ(::mkfifo((folder / "2025-03-02.jsonl").c_str(), 0600), 0);
  fs::create_directories(folder / "2025-02-28.jsonl");
  test::LogCapture log;
  auto got = store.get_span(id).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->span.title, "first");
  EXPECT_EQ(got->lines.size(), 1u);
  EXPECT_FALSE(store.get_span("2025-03-02T090000.000").has_value());  // its own day cannot be read
  EXPECT_EQ(log.text().find("2025-02-28"), std::string::npos) << log.text();
}

TEST_F(ReadsTest, BadCursors) {
  for (const char* cursor : {"2025-03-01", "2025-03-01:", "2025-03-01:-1", "2025-03-01:+", "2025-03-01:1a",
                             "2025-02-30:1", "x:1", "2025-03-01:18446744073709551616", ":0"}) {
    auto page = store.search_spans(std::nullopt, cursor, 20);
    ASSERT_FALSE(page.has_value()) << cursor;
    EXPECT_EQ(page.error().what(), std::string("bad cursor: ") + cursor);
  }
  EXPECT_TRUE(store.search_spans(std::nullopt, "2025-03-01:18446744073709551615", 20).has_value());
}

}  // namespace
}  // namespace quorvel
