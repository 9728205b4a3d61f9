// The rules a pass decides by: commit messages, day ends, branches, push targets, which status
// entries are day files, agents' replies, and the mending of day files with conflict markers.

#include <gtest/gtest.h>

#include "common/files.h"
#include "git_sync/conflict_handoff.h"
#include "git_sync/day_file_repair.h"
#include "git_sync/git_outcome.h"
#include "git_sync/git_repo.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace quorvel::git;
using namespace std::chrono;

constexpr LocalDate kNewYear{year{2025}, month{1}, day{1}};

StoreChange notice(StoreChangeKind kind, std::optional<std::string> title) {
  StoreChange c;
  c.kind = kind;
  c.day = kNewYear;
  c.title = std::move(title);
  return c;
}

TEST(DayMessage, FillsTheTemplateAndTidiesWhatAnEmptyMeetingLeaves) {
  struct Case {
    const char* name;
    const char* template_text;
    std::vector<std::string> titles;
    const char* message;
  };
  const Case cases[] = {
      {"default day end", "Quorvel {date}: transcript of the day", {"Standup", "Retro"},
       "Quorvel 2025-01-01: transcript of the day"},
      {"meetings joined", "{date} \u2013 {meeting}", {"Standup", " Retro "}, "2025-01-01 \u2013 Standup, Retro"},
      {"no titles: the dash goes", "{date} \u2013 {meeting}", {}, "2025-01-01"},
      {"blank titles count as none", "Notes {date}:   {meeting}", {"  ", ""}, "Notes 2025-01-01"},
      {"{title} is {meeting}", "{title}", {"Standup"}, "Standup"},
      {"only the first line", "Quorvel {date}\nsecond line", {}, "Quorvel 2025-01-01"},
      {"empty first line gives the date", "\n{meeting}", {"x"}, "2025-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(day_message(c.template_text, kNewYear, c.titles), c.message) << c.name;
}

TEST(ChangesMessage, PicksOneTriggerForAGroupAndEachTitleOnce) {
  struct Case {
    const char* name;
    std::vector<StoreChange> notices;
    const char* message;
  };
  const Case cases[] = {
      {"saved and deleted: ended",
       {notice(StoreChangeKind::SpanSaved, "Standup"), notice(StoreChangeKind::SpanDeleted, "Retro")},
       "Quorvel 2025-01-01: Standup, Retro"},
      {"deleted and purged: changed",
       {notice(StoreChangeKind::SpanDeleted, "Retro"), notice(StoreChangeKind::TranscriptPurged, std::nullopt)},
       "Quorvel 2025-01-01: update Retro"},
      {"only purges", {notice(StoreChangeKind::TranscriptPurged, std::nullopt)},
       "Quorvel 2025-01-01: remove part of the transcript"},
      {"a title twice", {notice(StoreChangeKind::SpanEdited, "Standup"), notice(StoreChangeKind::SpanResized, "Standup")},
       "Quorvel 2025-01-01: update Standup"},
      {"named span ended", {notice(StoreChangeKind::SpanNamed, "Planning")}, "Quorvel 2025-01-01: Planning"},
  };
  for (const auto& c : cases) EXPECT_EQ(changes_message({}, kNewYear, c.notices), c.message) << c.name;

  CommitMessages custom;
  custom.meeting_deleted = "Dropped {meeting}";
  custom.meeting_ended = "   ";
  EXPECT_EQ(changes_message(custom, kNewYear, {notice(StoreChangeKind::SpanDeleted, "Retro")}), "Dropped Retro");
  EXPECT_EQ(changes_message(custom, kNewYear, {notice(StoreChangeKind::SpanClosed, "Retro")}),
            "Quorvel 2025-01-01: Retro");
}

TEST(DayHasEnded, FiveMinutesIntoTheNextDay) {
  auto at = [](const char* text) { return parse_rfc3339(text).value(); };
  const LocalDate new_years_eve{year{2024}, month{12}, day{31}};
  EXPECT_FALSE(day_has_ended(kNewYear, at("2025-01-02T00:04:59+01:00")));
  EXPECT_TRUE(day_has_ended(kNewYear, at("2025-01-02T00:05:00+01:00")));
  EXPECT_TRUE(day_has_ended(new_years_eve, at("2025-01-01T00:05:00-05:00")));
  EXPECT_FALSE(day_has_ended(new_years_eve, at("2024-12-31T23:59:00Z")));
}

TEST(BranchRules, WhichBranchMayTakeCommits) {
  struct Case {
    const char* name;
    BranchRule rule;
    const char* branch;
    std::vector<std::string> locals;
    bool allowed;
  };
  using K = BranchRule::Kind;
  const Case cases[] = {
      {"main", {K::Main, ""}, "main", {"main", "master"}, true},
      {"master beside main", {K::Main, ""}, "master", {"main", "master"}, false},
      {"master alone", {K::Main, ""}, "master", {"master", "x"}, true},
      {"unborn main", {K::Main, ""}, "main", {}, true},
      {"neither", {K::Main, ""}, "trunk", {"trunk"}, false},
      {"any", {K::Any, ""}, "trunk", {"trunk"}, true},
      {"specific, trimmed", {K::Specific, " main "}, "main", {"main"}, true},
      {"specific blank", {K::Specific, " "}, "main", {"main"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_allowed(c.rule, c.branch, c.locals), c.allowed) << c.name;
}

TEST(PushTargets, InTheOrderGitListsTheRemotes) {
  const std::vector<std::string> remotes{"backup", "mirror", "origin"};
  EXPECT_EQ(push_targets({PushRule::Kind::All, {}}, remotes), remotes);
  EXPECT_TRUE(push_targets({PushRule::Kind::Off, {}}, remotes).empty());
  EXPECT_EQ(push_targets({PushRule::Kind::Selected, {"origin", "nowhere", "backup", "origin"}}, remotes),
            (std::vector<std::string>{"backup", "origin"}));
  EXPECT_TRUE(push_targets({PushRule::Kind::Selected, {}}, remotes).empty());
}

TEST(StatusDayFiles, OnlyDayFilesDirectlyInTheFolder) {
  using namespace std::string_literals;
  const std::string status = "?? transcripts/2025-03-14.jsonl\0 M transcripts/notes.txt\0"
                             "?? transcripts/old/2025-03-13.jsonl\0?? other/2025-03-14.jsonl\0"
                             "R  transcripts/2025-03-15.jsonl\0transcripts/2025-03-12.jsonl\0"
                             "?? transcripts/2025-02-30.jsonl\0?? transcripts/2025-03-14.json\0 D x\0"s;
  EXPECT_EQ(day_files_in_status(status, "transcripts/"),
            (std::vector<std::string>{"2025-03-14.jsonl", "2025-03-15.jsonl"}));
  EXPECT_EQ(day_files_in_status("?? 2025-03-14.jsonl\0"s, ""), (std::vector<std::string>{"2025-03-14.jsonl"}));
}

TEST(AgentReply, TheLastVerdictLineWins) {
  struct Case {
    const char* reply;
    bool needs_human;
    const char* text;
  };
  const Case cases[] = {
      {"Working on it.\n**Done**: merged both edits", false, "merged both edits"},
      {"- needs_human: keep which title?", true, "keep which title?"},
      {"DONE: a\nNEEDS HUMAN: b", true, "b"},
      {"NEEDS HUMAN: b\n`done: a`", false, "a"},
      {"I fixed things.\nAll conflicts fixed.\n\n", false, "All conflicts fixed."},
      {"  \n", false, ""},
  };
  for (const auto& c : cases) {
    auto v = parse_agent_reply(c.reply);
    EXPECT_EQ(v.needs_human, c.needs_human) << c.reply;
    EXPECT_EQ(v.text, c.text) << c.reply;
  }
  EXPECT_EQ(kDefaultConflictPrompt.size(), 574u);
  auto prompt = conflict_prompt("Fix it.", "/r", 2, "main", "origin", "0123456789abcdef", {"a.jsonl", "b.jsonl"});
  EXPECT_EQ(prompt, "Fix it.\n\nRepository: /r\nRebasing 2 local commit(s) of main onto origin/main (0123456789).\n"
                    "Conflicted files:\n- a.jsonl\n- b.jsonl");
}

TEST(DayFileRepair, KeepsEveryLineOfBothSidesOnceInTimeOrder) {
  TempDir dir;
  auto path = dir.path() / "2025-03-01.jsonl";
  const std::string a = R"({"t":"2025-03-01T09:00:00Z","d":1,"text":"a"})";
  const std::string b = R"({"t":"2025-03-01T09:00:01Z","d":1,"text":"b"})";
  const std::string c = R"({"t":"2025-03-01T09:00:02Z","d":1,"text":"c"})";
  write_file_atomic(path, a + "\n<<<<<<< Updated upstream\n" + c + "\n" + b + "\n||||||| base\n=======\n" + b +
                              "\nnot json\n>>>>>>> Stashed changes\n")
      .value();
  ASSERT_TRUE(has_marker_lines(read_file(path).value()));
  auto repaired = repair_day_file(path);
  ASSERT_TRUE(repaired && *repaired);
  EXPECT_EQ(read_file(path).value(), a + "\n" + b + "\nnot json\n" + c + "\n");
  // A file without markers is left alone.
  repaired = repair_day_file(path);
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(*repaired);
}

}  // namespace
}  // namespace quorvel::test
