#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <functional>

#include <gtest/gtest.h>

#include "store/day_file.h"
#include "store/store.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;
using test::date;
using test::slurp;
using test::spit;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_change_listener([this](StoreChange c) { changes.push_back(std::move(c)); });
  }
  Result<TranscriptLine> append(const char* t, const char* text, std::optional<std::string> lang = {}) {
    return store.append_line(at(t), 1000, text, std::move(lang));
  }
  std::vector<std::string> texts(const char* day) {
    std::vector<std::string> out;
    auto records = read_day_records(folder / (std::string(day) + ".jsonl")).value();
    for (const auto& r : records) out.push_back(r.text);
    return out;
  }

  test::TempDir tmp;
  fs::path folder = tmp.path() / "Transcripts";
  Store store{folder};
  std::vector<StoreChange> changes;
};

TEST_F(StoreTest, LanguageIsStoredOnlyWhenItChanges) {
  EXPECT_EQ(append("2025-03-01T10:00:00+01:00", "a", "en").value().lang, "en");
  EXPECT_EQ(append("2025-03-01T10:00:01+01:00", "b", "en").value().lang, std::nullopt);
  EXPECT_EQ(append("2025-03-01T10:00:02+01:00", "c").value().lang, std::nullopt);
  EXPECT_EQ(append("2025-03-01T10:00:03+01:00", "d", "de").value().lang, "de");
  EXPECT_EQ(append("2025-03-02T10:00:00+01:00", "other day", "de").value().lang, "de");
  auto records = read_day_records(folder / "2025-03-01.jsonl").value();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].lang, "en");
  EXPECT_EQ(records[1].lang, std::nullopt);
  EXPECT_EQ(records[3].lang, "de");

  // After a restart the day file is read once to find the last language.
  Store again{folder};
  EXPECT_EQ(again.append_line(at("2025-03-01T10:00:04+01:00"), 1, "e", "de").value().lang, std::nullopt);
  EXPECT_EQ(again.append_line(at("2025-03-01T10:00:05+01:00"), 1, "f", "en").value().lang, "en");
  EXPECT_TRUE(changes.empty());  // appends tell nobody
}

TEST_F(StoreTest, AnAppendNeverDependsOnReadingTheDay) {
  struct Case {
    const char* name;
    std::string old_line;
  };
  const Case cases[] = {
      {"a stray byte", "{\"t\":\"2025-03-01T09:00:00+01:00\",\"d\":1,\"text\":\"\xff\",\"lang\":\"en\"}"},
      {"an end past 2261", R"({"t":"2025-03-01T09:00:00+01:00","d":18446744073709551615,"text":"x","lang":"en"})"},
  };
  for (const auto& c : cases) {
    Store fresh{folder};
    const std::string before = c.old_line + "\n" + test::plain_line("2025-03-01T09:30:00+01:00", 1, "readable") + "\n";
    spit(folder / "2025-03-01.jsonl", before);
    auto line = fresh.append_line(at("2025-03-01T10:00:00+01:00"), 1000, "new", "en");
    ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().what();
    EXPECT_EQ(line->lang, "en") << c.name;  // the unreadable line's language does not count
    EXPECT_TRUE(slurp(folder / "2025-03-01.jsonl").starts_with(before)) << c.name;
    EXPECT_EQ(texts("2025-03-01"), (std::vector<std::string>{"readable", "new"})) << c.name;
    ASSERT_TRUE(fresh.save_span(at("2025-03-01T09:30:00+01:00"), at("2025-03-01T10:00:00+01:00"), "S", "",
                                SpanSource::User, {}, false))
        << c.name;
    EXPECT_TRUE(slurp(folder / "2025-03-01.jsonl").starts_with(c.old_line + "\n")) << c.name;
    EXPECT_EQ(fresh.list_spans().value().size(), 1u) << c.name;
  }

  // A duration that would put the line's end out of reach is refused before anything is written.
  auto far = store.append_line(at("2025-03-02T10:00:00+01:00"), UINT64_MAX, "x", std::nullopt);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().what(), "date overflow");
  EXPECT_FALSE(fs::exists(folder / "2025-03-02.jsonl"));
}

TEST_F(StoreTest, UpdateLineRewritesInPlace) {
  ASSERT_TRUE(append("2025-03-01T10:00:00+01:00", "first", "en"));
  ASSERT_TRUE(append("2025-03-01T10:00:01+01:00", "second"));
  ASSERT_TRUE(store.save_span(at("2025-03-01T10:00:00+01:00"), at("2025-03-01T10:00:01+01:00"), "S", "",
                              SpanSource::User, {}, false));
  changes.clear();
  auto updated = store.update_line(at("2025-03-01T09:00:00Z"), "first, merged", 2500);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->lang, "en");
  EXPECT_EQ(updated->d, 2500u);
  auto records = read_day_records(folder / "2025-03-01.jsonl").value();
  EXPECT_EQ(records[0].text, "first, merged");
  EXPECT_TRUE(records[0].span_start.has_value());
  EXPECT_EQ(records[1].text, "second");
  EXPECT_TRUE(changes.empty());

  std::string before = slurp(folder / "2025-03-01.jsonl");
  auto missing = store.update_line(at("2025-03-01T10:00:00.5+01:00"), "x", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "no transcript line at 2025-03-01 10:00:00.500 +01:00");
  EXPECT_EQ(slurp(folder / "2025-03-01.jsonl"), before);
}

TEST_F(StoreTest, HeldLinesWaitForTheApplyAndFollowThePulledContent) {
  ASSERT_TRUE(append("2025-03-01T10:00:00+01:00", "on disk", "en"));
  ASSERT_TRUE(append("2025-03-01T10:00:01+01:00", "to update"));
  store.hold_writes();
  std::string before = slurp(folder / "2025-03-01.jsonl");
  auto held = append("2025-03-01T10:00:02+01:00", "one", "en");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->lang, std::nullopt);  // decided at append time, against what was written
  ASSERT_TRUE(append("2025-03-01T10:00:03+01:00", "two", "de"));
  ASSERT_TRUE(append("2025-03-01T10:00:04+01:00", "three"));
  auto merged = store.update_line(at("2025-03-01T10:00:03+01:00"), "two, merged", 3000);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->lang, "de");
  auto older = store.update_line(at("2025-03-01T10:00:01+01:00"), "updated", 1500);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->lang, std::nullopt);
  store.hold_writes();  // a second hold keeps what is held

  EXPECT_EQ(slurp(folder / "2025-03-01.jsonl"), before);
  EXPECT_EQ(store.load_day(date("2025-03-01")).value().size(), 2u);

  // The pull brings a line from another machine.
  spit(folder / "2025-03-01.jsonl", before + test::plain_line("2025-03-01T09:59:00+01:00", 1, "pulled") + "\n");
  store.apply_held_lines();
  EXPECT_EQ(texts("2025-03-01"),
            (std::vector<std::string>{"on disk", "updated", "pulled", "one", "two, merged", "three"}));
  auto records = read_day_records(folder / "2025-03-01.jsonl").value();
  EXPECT_EQ(records[4].lang, "de");
  EXPECT_EQ(records[4].d, 3000u);

  store.apply_held_lines();  // nothing held: nothing happens
  EXPECT_EQ(texts("2025-03-01").size(), 6u);
  EXPECT_TRUE(changes.empty());
}

TEST_F(StoreTest, AHeldUpdateOfALineThePullRemovedIsLoggedAndDropped) {
  ASSERT_TRUE(append("2025-03-01T10:00:00+01:00", "old"));
  store.hold_writes();
  ASSERT_TRUE(store.update_line(at("2025-03-01T10:00:00+01:00"), "new", 1));
  ASSERT_TRUE(append("2025-03-01T10:00:05+01:00", "after"));
  spit(folder / "2025-03-01.jsonl", test::plain_line("2025-03-01T10:00:01+01:00", 1, "rebased") + "\n");
  test::LogCapture log;
  store.apply_held_lines();
  EXPECT_NE(log.text().find("could not apply a held line update at 2025-03-01 10:00:00 +01:00: "
                            "no transcript line at 2025-03-01 10:00:00 +01:00"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(texts("2025-03-01"), (std::vector<std::string>{"rebased", "after"}));
}

TEST_F(StoreTest, HeldLinesAreWrittenWhenTheProcessEndsDuringTheHold) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* leaked = new Store(folder);  // never destroyed, as in the application
    leaked->hold_writes();
    (void)leaked->append_line(at("2025-03-01T10:00:00+01:00"), 1, "held at exit", std::nullopt);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(texts("2025-03-01"), (std::vector<std::string>{"held at exit"}));

  {
    Store dropped{folder};
    dropped.hold_writes();
    ASSERT_TRUE(dropped.append_line(at("2025-03-01T10:00:01+01:00"), 1, "held at drop", std::nullopt));
  }
  EXPECT_EQ(texts("2025-03-01"), (std::vector<std::string>{"held at exit", "held at drop"}));
}

// The ways a transcripts folder stops taking lines, each with how it comes back.
struct Refusal {
  const char* name;
  // False: this machine cannot set it up (a tmpfs needs root).
  std::function<bool(const fs::path& folder)> refuse;
  std::function<void(const fs::path& folder)> restore;
};

std::vector<Refusal> refusals() {
  return {
      {"a drive that is gone",
       [](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".away");
         spit(folder, "not a folder");
         return true;
       },
       [](const fs::path& folder) {
         fs::remove(folder);
         fs::rename(folder.string() + ".away", folder);
       }},
      {"a full disk",
       [](const fs::path& folder) {
         // A small tmpfs over the folder, filled up, with the day file copied in. Its size is a
         // whole page (blank lines, which readers skip), or an append would still find room.
         std::string day = slurp(folder / "2025-03-01.jsonl");
         day.resize(4096, '\n');
         if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
         spit(folder / "2025-03-01.jsonl", day);
         std::string block(4096, 'x');
         int filler = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
         for (std::size_t size : {block.size(), std::size_t{1}}) {
           while (::write(filler, block.data(), size) == static_cast<ssize_t>(size)) {
           }
         }
         ::close(filler);
         return true;
       },
       [](const fs::path& folder) { fs::remove(folder / "filler"); }},
  };
}

TEST_F(StoreTest, LinesTheFolderRefusesAreKeptAndWrittenInOrderWhenItTakesWritesAgain) {
  for (const auto& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    test::TempDir data;
    folder = data.path() / "Transcripts";
    fs::path journal = data.path() / "unsaved-lines.jsonl";
    Store store{folder};
    store.set_unsaved_journal(journal);
    ASSERT_TRUE(store.append_line(at("2025-03-01T10:00:00+01:00"), 1, "before", "en"));
    if (!refusal.refuse(folder)) {
      GTEST_LOG_(INFO) << "skipped: " << refusal.name << " cannot be set up here";
      continue;
    }
    struct Unmount {
      fs::path folder;
      ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};

    for (const char* t : {"2025-03-01T10:00:01+01:00", "2025-03-01T10:00:02+01:00"}) {
      auto kept = store.append_line(at(t), 1, std::string("kept ") + t, "en");
      ASSERT_TRUE(kept.has_value()) << kept.error().what();
    }
    ASSERT_TRUE(store.update_line(at("2025-03-01T10:00:02+01:00"), "kept, merged", 2));
    ASSERT_TRUE(store.save_problem().has_value());
    EXPECT_NE(store.save_problem()->find(folder.string()), std::string::npos) << *store.save_problem();
    EXPECT_EQ(store.unsaved_line_count(), 2u);
    EXPECT_TRUE(store.write_unsaved_lines().has_value());
    // A start meanwhile finds the kept lines in the journal, and keeps them too.
    {
      Store restarted{folder};
      restarted.set_unsaved_journal(journal);
      EXPECT_EQ(restarted.unsaved_line_count(), 2u);
      EXPECT_TRUE(restarted.save_problem().has_value());
    }

    refusal.restore(folder);
    ASSERT_TRUE(store.append_line(at("2025-03-01T10:00:03+01:00"), 1, "after", "en"));
    EXPECT_EQ(store.save_problem(), std::nullopt);
    EXPECT_EQ(store.unsaved_line_count(), 0u);
    EXPECT_EQ(this->texts("2025-03-01"), (std::vector<std::string>{"before", "kept 2025-03-01T10:00:01+01:00", "kept, merged", "after"}));
    EXPECT_FALSE(fs::exists(journal));

    // A start after a crash in the middle of writing them writes none of them twice.
    Store again{folder};
    spit(journal, "{\"append\":" + test::plain_line("2025-03-01T10:00:01+01:00", 1, "kept twice?") + "}\n" +
                      "{\"append\":" + test::plain_line("2025-03-01T10:00:04+01:00", 1, "not yet written") + "}\n" +
                      "{\"append\":{\"t\":\"2025-03-01T1");
    again.set_unsaved_journal(journal);
    EXPECT_EQ(again.unsaved_line_count(), 0u);
    EXPECT_EQ(read_day_records(folder / "2025-03-01.jsonl").value().size(), 5u);
    EXPECT_EQ(read_day_records(folder / "2025-03-01.jsonl").value().back().text, "not yet written");
    EXPECT_FALSE(fs::exists(journal));
  }
}

TEST_F(StoreTest, RewritingADayFileKeepsItsMode) {
  for (fs::perms mode : {fs::perms(0664), fs::perms(0640), fs::perms(0600)}) {
    SCOPED_TRACE(static_cast<unsigned>(mode));
    fs::remove_all(folder);
    ASSERT_TRUE(append("2025-03-01T10:00:00+01:00", "first"));
    fs::permissions(folder / "2025-03-01.jsonl", mode);
    auto span = store.save_span(at("2025-03-01T10:00:00+01:00"), at("2025-03-01T10:00:00+01:00"), "S", "",
                                SpanSource::User, {}, false);
    ASSERT_TRUE(span);
    ASSERT_TRUE(store.edit_span(span->id, "T", "notes"));
    ASSERT_TRUE(store.update_line(at("2025-03-01T10:00:00+01:00"), "first, merged", 2));
    EXPECT_EQ(fs::status(folder / "2025-03-01.jsonl").permissions(), mode);
  }
}

TEST_F(StoreTest, PurgeRange) {
  auto inverted = store.purge_range(at("2025-03-02T10:00:00Z"), at("2025-03-01T10:00:00Z"));
  ASSERT_FALSE(inverted.has_value());
  EXPECT_EQ(inverted.error().what(), "purge range ends before it starts");

  ASSERT_TRUE(append("2025-03-02T10:00:00+01:00", "a", "en"));
  ASSERT_TRUE(append("2025-03-02T10:01:00+01:00", "b"));
  ASSERT_TRUE(append("2025-03-02T10:02:00+01:00", "c"));
  ASSERT_TRUE(append("2025-03-02T10:03:00+01:00", "d"));
  ASSERT_TRUE(store.save_span(at("2025-03-02T10:00:00+01:00"), at("2025-03-02T10:01:00+01:00"), "S1", "",
                              SpanSource::User, {}, false));
  ASSERT_TRUE(store.save_span(at("2025-03-02T10:03:00+01:00"), at("2025-03-02T10:03:00+01:00"), "S2", "",
                              SpanSource::User, {}, false));
  changes.clear();

  // Nothing in range: nothing written, nobody told.
  EXPECT_EQ(store.purge_range(at("2025-03-01T00:00:00+01:00"), at("2025-03-01T23:00:00+01:00")).value(), 0u);
  EXPECT_TRUE(changes.empty());

  // Three days, lines only on the middle one; the end equals a line's time. 150 s round to 3 minutes.
  auto removed = store.purge_range(at("2025-03-01T23:59:00+01:00"), at("2025-03-02T10:01:00+01:00") + std::chrono::seconds(0));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(texts("2025-03-02"), (std::vector<std::string>{"c", "d"}));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, StoreChangeKind::TranscriptPurged);
  EXPECT_EQ(changes[0].day, date("2025-03-02"));
  EXPECT_FALSE(changes[0].title.has_value());
  EXPECT_FALSE(changes[0].span.has_value());
  ASSERT_TRUE(changes[0].purge.has_value());
  EXPECT_EQ(changes[0].purge->spans, 1u);
  EXPECT_EQ(changes[0].purge->minutes, 602u);

  changes.clear();
  EXPECT_EQ(store.purge_range(at("2025-03-02T10:00:00+01:00"), at("2025-03-02T10:02:30+01:00")).value(), 1u);
  EXPECT_EQ(changes[0].purge->minutes, 3u);
  EXPECT_EQ(store.purge_range(at("2025-03-02T00:00:00+01:00"), at("2025-03-03T00:00:00+01:00")).value(), 1u);
  EXPECT_FALSE(fs::exists(folder / "2025-03-02.jsonl"));
  EXPECT_TRUE(store.list_days().value().empty());

  // The purged day's language is forgotten with its lines.
  EXPECT_EQ(append("2025-03-02T11:00:00+01:00", "again", "en").value().lang, "en");
}

}  // namespace
}  // namespace quorvel
