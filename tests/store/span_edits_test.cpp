#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "store/day_file.h"
#include "store/spans.h"
#include "store/store.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;
using test::slurp;

// A day of six lines at 10:00:00 .. 10:00:05 (+01:00), 500 ms each, and a store that records
// every change notice.
class SpanEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_change_listener([this](StoreChange c) { changes.push_back(std::move(c)); });
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.append_line(line(i), 500, fmt::format("line {}", i), {}));
  }
  static DateTime line(int i) { return at(fmt::format("2025-03-01T10:00:0{}+01:00", i)); }
  std::string id(int i) const { return span_id(line(i)); }
  std::string file() const { return slurp(day); }
  // How many lines carry a start marker / an end marker with the id.
  std::pair<int, int> marker_count(const std::string& span) const {
    int starts = 0, ends = 0;
    auto records = read_day_records(day).value();
    for (const auto& r : records) {
      starts += r.span_start && r.span_start->id == span;
      ends += r.span_end == span;
    }
    return {starts, ends};
  }

  test::TempDir tmp;
  ManualClock clock{test::at("2025-03-01T12:00:00Z").instant, 3600};
  Store store{tmp.path(), clock};
  fs::path day = tmp.path() / "2025-03-01.jsonl";
  std::vector<StoreChange> changes;
};

TEST_F(SpanEditTest, OpenCloseAndSaveDeriveTheSpan) {
  auto opened = store.open_span(line(1), "Standup", "", SpanSource::User, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  EXPECT_EQ(opened->id, "2025-03-01T100001.000");
  EXPECT_TRUE(opened->open);
  EXPECT_EQ(format_rfc3339(opened->ts_end), "2025-03-01T10:00:05.500+01:00");
  EXPECT_EQ(format_rfc3339(opened->created_at), "2025-03-01T13:00:00+01:00");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, StoreChangeKind::SpanOpened);
  EXPECT_EQ(changes[0].title, "Standup");
  EXPECT_EQ(changes[0].span, *opened);

  ASSERT_TRUE(store.append_line(at("2025-03-01T10:00:09+01:00"), 1000, "later", {}));
  EXPECT_EQ(format_rfc3339(store.day_spans(test::date("2025-03-01")).value()[0].ts_end),
            "2025-03-01T10:00:10+01:00");

  auto closed = store.close_span(id(1), line(3));
  ASSERT_TRUE(closed.has_value()) << closed.error().what();
  EXPECT_FALSE(closed->open);
  EXPECT_EQ(format_rfc3339(closed->ts_end), "2025-03-01T10:00:03.500+01:00");
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanClosed);

  // Opening again on the start line of a closed span renames it and keeps it closed.
  clock.advance(std::chrono::minutes(5));
  auto reopened = store.open_span(line(1), "Daily", "notes", SpanSource::Calendar, "evt");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_FALSE(reopened->open);
  EXPECT_EQ(reopened->title, "Daily");
  EXPECT_EQ(reopened->event_id, "evt");
  EXPECT_EQ(format_rfc3339(reopened->created_at), "2025-03-01T13:05:00+01:00");
  EXPECT_EQ(marker_count(id(1)), std::make_pair(1, 1));

  auto one_line = store.save_span(line(4), line(4), "One", "", SpanSource::User, std::nullopt, true);
  ASSERT_TRUE(one_line.has_value());
  EXPECT_FALSE(one_line->open);
  EXPECT_EQ(one_line->ts_end, line(4) + std::chrono::milliseconds(500));
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanSaved);
  EXPECT_TRUE(changes.back().untitled);
}

TEST_F(SpanEditTest, SavingAgainLeavesOneStartAndOneEnd) {
  ASSERT_TRUE(store.save_span(line(1), line(4), "A", "", SpanSource::User, std::nullopt, false));
  // A later end, then an earlier one: each save leaves exactly the end that was asked for.
  ASSERT_TRUE(store.save_span(line(1), line(5), "A", "", SpanSource::User, std::nullopt, false));
  auto saved = store.save_span(line(1), line(2), "A", "", SpanSource::User, std::nullopt, false);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->ts_end, line(2) + std::chrono::milliseconds(500));
  EXPECT_EQ(marker_count(id(1)), std::make_pair(1, 1));

  // The start moved to an earlier line keeps the id; saving at the original start again must not
  // leave a second start marker of that id behind.
  ASSERT_TRUE(store.prepend_to_span(id(1), line(0)));
  auto resaved = store.save_span(line(1), line(3), "A", "", SpanSource::User, std::nullopt, false);
  ASSERT_TRUE(resaved.has_value());
  EXPECT_EQ(resaved->ts_start, line(1));
  EXPECT_EQ(marker_count(id(1)), std::make_pair(1, 1));
  EXPECT_EQ(store.day_spans(test::date("2025-03-01")).value().size(), 1u);
}

TEST_F(SpanEditTest, EditsKeepTheLinesTheyCannotRead) {
  // A hand-edited line in the middle and a torn last line.
  std::string text = file();
  auto second = text.find('\n') + 1;
  text.insert(second, "{\"t\":\"2025-03-01T10:00:00.5+01:00\",\"text\":\"no duration\"}\n");
  test::spit(day, text + "{\"t\":\"2025-03-01T10:");
  ASSERT_TRUE(store.save_span(line(1), line(4), "A", "", SpanSource::User, std::nullopt, false));
  ASSERT_TRUE(store.delete_span(id(1)));
  EXPECT_EQ(file(), text + "{\"t\":\"2025-03-01T10:\n");
}

TEST_F(SpanEditTest, MovingEnds) {
  ASSERT_TRUE(store.open_span(line(1), "A", "", SpanSource::User, std::nullopt));
  auto appended = store.append_to_span(id(1), line(3));
  ASSERT_TRUE(appended.has_value());
  EXPECT_FALSE(appended->open);
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanResized);
  ASSERT_TRUE(store.append_to_span(id(1), line(5)));
  ASSERT_TRUE(store.append_to_span(id(1), line(2)));
  EXPECT_EQ(marker_count(id(1)), std::make_pair(1, 1));

  // Later up to and including the end line: the span shrinks and keeps its id.
  auto shrunk = store.prepend_to_span(id(1), line(2));
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_EQ(shrunk->id, id(1));
  EXPECT_EQ(shrunk->ts_start, line(2));

  // Onto the line that already holds the start: nothing is written and nobody is told.
  struct stat before {};
  ::stat(day.c_str(), &before);
  auto count = changes.size();
  auto same = store.prepend_to_span(id(1), line(2));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->ts_start, line(2));
  struct stat after {};
  ::stat(day.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(changes.size(), count);
}

TEST_F(SpanEditTest, EditNamesAnUntitledSpanOnlyWhenTheTitleChanges) {
  ASSERT_TRUE(store.save_span(line(1), line(3), "Untitled", "", SpanSource::User, std::nullopt, true));
  ASSERT_TRUE(store.edit_span(id(1), "Untitled", "some notes"));
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanEdited);
  EXPECT_TRUE(changes.back().untitled);
  EXPECT_FALSE(changes.back().title_changed);
  EXPECT_TRUE(changes.back().notes_changed);

  auto named = store.edit_span(id(1), "Review", "some notes");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->title, "Review");
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanNamed);
  EXPECT_FALSE(changes.back().untitled);
  EXPECT_TRUE(changes.back().title_changed);
  EXPECT_FALSE(changes.back().notes_changed);

  ASSERT_TRUE(store.edit_span(id(1), "Review 2", ""));
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanEdited);
}

TEST_F(SpanEditTest, DeleteRemovesMarkersAndKeepsLines) {
  EXPECT_EQ(store.delete_span("2025-03").value(), false);
  std::string before = file();
  EXPECT_EQ(store.delete_span(id(1)).value(), false);
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(changes.empty());

  ASSERT_TRUE(store.save_span(line(1), line(3), "Gone", "", SpanSource::User, std::nullopt, false));
  EXPECT_EQ(store.delete_span(id(1)).value(), true);
  EXPECT_EQ(changes.back().kind, StoreChangeKind::SpanDeleted);
  EXPECT_EQ(changes.back().title, "Gone");
  ASSERT_TRUE(changes.back().span.has_value());
  EXPECT_EQ(marker_count(id(1)), std::make_pair(0, 0));
  EXPECT_EQ(read_day_records(day).value().size(), 6u);
}

TEST_F(SpanEditTest, ZeroDurationEndLineEndsAtItsTime) {
  ASSERT_TRUE(store.append_line(at("2025-03-01T10:00:07+01:00"), 0, "blip", {}));
  auto span = store.save_span(line(1), at("2025-03-01T10:00:07+01:00"), "A", "", SpanSource::User, std::nullopt, false);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(format_rfc3339(span->ts_end), "2025-03-01T10:00:07+01:00");
}

TEST_F(SpanEditTest, RefusalsLeaveTheFileAndTellNobody) {
  ASSERT_TRUE(store.save_span(line(1), line(2), "A", "", SpanSource::User, std::nullopt, false));
  ASSERT_TRUE(store.open_span(line(3), "B", "", SpanSource::User, std::nullopt));
  // C starts on its end line, under an id made from the line before.
  ASSERT_TRUE(store.save_span(line(4), line(5), "C", "", SpanSource::User, std::nullopt, false));
  ASSERT_TRUE(store.prepend_to_span(id(4), line(5)));
  const std::string a = id(1), b = id(3), missing = "2025-03-01T100009.000";
  struct Case {
    const char* expected;
    std::function<Result<void>()> call;
  };
  auto discard = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const Case cases[] = {
      {"bad span id: 2025-03", [&] { return discard(store.close_span("2025-03", line(2))); }},
      {"bad span id: 2025-13-01T1", [&] { return discard(store.append_to_span("2025-13-01T1", line(2))); }},
      {"bad span id: 2025-03-0\xC3\xA9", [&] { return discard(store.edit_span("2025-03-0\xC3\xA9", "x", "")); }},
      {"no span 2025-03-01\xC3\xA9", [&] { return discard(store.prepend_to_span("2025-03-01\xC3\xA9", line(2))); }},
      {"end must stay within the span's local day",
       [&] { return discard(store.close_span(b, at("2025-03-02T10:00:00+01:00"))); }},
      {"end must stay within the span's local day",
       [&] { return discard(store.append_to_span(a, at("2025-02-28T23:30:00-01:00"))); }},
      {"start must stay within the span's local day",
       [&] { return discard(store.prepend_to_span(a, at("2025-02-28T10:00:00+01:00"))); }},
      {"end before start",
       [&] { return discard(store.save_span(line(2), line(1), "x", "", SpanSource::User, std::nullopt, false)); }},
      {"span must stay within one local day",
       [&] {
         return discard(store.save_span(line(1), at("2025-03-02T10:00:00+01:00"), "x", "", SpanSource::User,
                                        std::nullopt, false));
       }},
      {"no span 2025-03-01T100009.000", [&] { return discard(store.close_span(missing, line(5))); }},
      {"no span 2025-03-01T100009.000", [&] { return discard(store.edit_span(missing, "x", "")); }},
      {"span 2025-03-01T100001.000 is already closed", [&] { return discard(store.close_span(a, line(5))); }},
      {"end before span start", [&] { return discard(store.close_span(b, line(2))); }},
      {"end before span start", [&] { return discard(store.append_to_span(b, line(0))); }},
      {"start after span end", [&] { return discard(store.prepend_to_span(a, line(4))); }},
      {"no transcript line at 2025-03-01 10:00:07 +01:00",
       [&] { return discard(store.close_span(b, at("2025-03-01T10:00:07+01:00"))); }},
      {"no transcript line at 2025-03-01 10:00:00.250 +01:00",
       [&] { return discard(store.open_span(at("2025-03-01T10:00:00.250+01:00"), "x", "", SpanSource::User, {})); }},
      {"no transcript line at 2025-03-01 10:00:07 +01:00",
       [&] {
         return discard(store.save_span(line(0), at("2025-03-01T10:00:07+01:00"), "x", "", SpanSource::User,
                                        std::nullopt, false));
       }},
      {"another span already ends on that line", [&] { return discard(store.close_span(b, line(5))); }},
      {"another span already ends on that line", [&] { return discard(store.append_to_span(b, line(5))); }},
      {"another span already ends on that line",
       [&] { return discard(store.save_span(line(0), line(2), "x", "", SpanSource::User, std::nullopt, false)); }},
      {"another span already starts on that line",
       [&] { return discard(store.open_span(line(5), "x", "", SpanSource::User, {})); }},
      {"another span already starts on that line", [&] { return discard(store.prepend_to_span(b, line(1))); }},
      {"another span already starts on that line",
       [&] { return discard(store.save_span(line(5), line(5), "x", "", SpanSource::User, std::nullopt, false)); }},
  };
  const std::string before = file();
  const auto told = changes.size();
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.expected;
    EXPECT_EQ(result.error().what(), c.expected);
    EXPECT_EQ(file(), before) << c.expected;
  }
  EXPECT_EQ(changes.size(), told);
}

TEST_F(SpanEditTest, EveryEditIsRefusedDuringAPull) {
  ASSERT_TRUE(store.open_span(line(1), "A", "", SpanSource::User, std::nullopt));
  const std::string a = id(1);
  store.hold_writes();
  std::vector<Error> errors;
  auto collect = [&](auto result) {
    if (!result) errors.push_back(result.error());
  };
  collect(store.open_span(line(2), "x", "", SpanSource::User, {}));
  collect(store.save_span(line(2), line(3), "x", "", SpanSource::User, {}, false));
  collect(store.close_span(a, line(3)));
  collect(store.append_to_span(a, line(3)));
  collect(store.prepend_to_span(a, line(0)));
  collect(store.edit_span(a, "y", ""));
  collect(store.delete_span(a));
  collect(store.purge_range(line(0), line(1)));
  collect(store.move_storage(tmp.path() / "elsewhere"));
  ASSERT_EQ(errors.size(), 9u);
  for (const auto& e : errors) EXPECT_EQ(e.what(), kPullingMessage);
  EXPECT_EQ(std::string(kPullingMessage).size(), 81u);
  store.apply_held_lines();
  EXPECT_TRUE(store.close_span(a, line(3)).has_value());
}

TEST(StoreChangeKind, IndexesAreStable) {
  EXPECT_EQ(static_cast<int>(StoreChangeKind::SpanSaved), 0);
  EXPECT_EQ(static_cast<int>(StoreChangeKind::SpanNamed), 5);
  EXPECT_EQ(static_cast<int>(StoreChangeKind::TranscriptPurged), 7);
}

TEST(SpanId, FormatAndDay) {
  EXPECT_EQ(span_id(at("2025-03-01T09:30:15.250999+01:00")), "2025-03-01T093015.250");
  EXPECT_EQ(span_id(at("2025-03-01T23:59:59-05:00")), "2025-03-01T235959.000");
  EXPECT_EQ(span_id_day("2025-03-01"), test::date("2025-03-01"));
  EXPECT_EQ(span_id_day("2025-03-01anything"), test::date("2025-03-01"));
  EXPECT_FALSE(span_id_day("2025-3-1T1").has_value());
  EXPECT_FALSE(span_id_day("2025-02-30T1").has_value());
}

TEST(SpanDerivation, OpenClosedAndOverflow) {
  auto rec = [](const char* t, std::uint64_t d, std::optional<std::string> start, std::optional<std::string> end) {
    Record r{at(t), d, "x", {}, {}, std::move(end)};
    if (start) r.span_start = SpanStart{*start, "T", "", at(t), {}, {}, false};
    return r;
  };
  // An end marker above its start still ends it; the last end marker of an id wins; an end
  // without a start is ignored.
  std::vector<Record> records{rec("2025-03-01T10:00:00Z", 100, {}, "B"), rec("2025-03-01T10:00:01Z", 100, "A", {}),
                              rec("2025-03-01T10:00:02Z", 100, "B", "A"), rec("2025-03-01T10:00:03Z", 100, {}, "A"),
                              rec("2025-03-01T10:00:04Z", 100, {}, "X"), rec("2025-03-01T10:00:05+02:00", 250, {}, {})};
  auto spans = spans_from_records(records);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].id, "A");
  EXPECT_FALSE((*spans)[0].open);
  EXPECT_EQ(format_rfc3339((*spans)[0].ts_end), "2025-03-01T10:00:03.100Z");
  EXPECT_EQ((*spans)[1].id, "B");
  EXPECT_FALSE((*spans)[1].open);
  EXPECT_EQ(format_rfc3339((*spans)[1].ts_end), "2025-03-01T10:00:00.100Z");

  records.back().span_start = SpanStart{"C", "T", "", at("2025-03-01T10:00:00Z"), {}, {}, false};
  EXPECT_EQ(format_rfc3339(spans_from_records(records).value().back().ts_end), "2025-03-01T10:00:05.250+02:00");

  records.back().d = UINT64_MAX;
  auto overflow = spans_from_records(records);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().what(), "date overflow");
}

}  // namespace
}  // namespace quorvel
