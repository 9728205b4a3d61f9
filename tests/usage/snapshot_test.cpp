// What the snapshot measures on disk and reads from the machine, over small fixtures.

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"
#include "usage/snapshot.h"

namespace quorvel::usage {
namespace {

namespace fs = std::filesystem;

TEST(UsageSnapshot, LanguageSettings) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "auto"}, {"auto", "auto"}, {"en,de", "en,de"}, {"eng", "eng"}, {"EN", "auto"}, {"en,", "auto"},
      {",en", "auto"}, {"en de", "auto"}, {"e", "auto"}, {"engl", "auto"}, {"en,auto", "auto"},
  };
  for (auto [setting, reported] : cases) EXPECT_EQ(normalize_languages(setting), reported) << setting;
}

TEST(UsageSnapshot, CountsDayFilesByTheirExactExtension) {
  test::TempDir tmp;
  for (const char* name : {"2024-05-01.jsonl", "notes.JSONL", "a.jsonl.tmp", ".jsonl", "2024-05-02.jsonl"}) {
    ASSERT_TRUE(write_file_atomic(tmp.path() / name, "x"));
  }
  fs::create_directory(tmp.path() / "old.jsonl");
  EXPECT_EQ(count_day_files(tmp.path()), 3u);
  EXPECT_EQ(count_day_files(tmp.path() / "missing"), 0u);
  EXPECT_EQ(count_day_files(""), 0u);
}

TEST(UsageSnapshot, GitRepositoryAndRemotesFromTheRepositoryFiles) {
  test::TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work / ".git");
  fs::create_directories(work / "transcripts");
  ASSERT_TRUE(write_file_atomic(work / ".git" / "config",
                                "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n[remote \"backup\"]\n\turl = y\n"));
  EXPECT_EQ(inspect_git_repo(work / "transcripts").remotes, 2u);
  EXPECT_TRUE(inspect_git_repo(work / "transcripts").repo);
  // A linked work tree points at the repository it belongs to.
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(linked);
  fs::create_directories(work / ".git" / "worktrees" / "linked");
  ASSERT_TRUE(write_file_atomic(linked / ".git", "gitdir: " + (work / ".git" / "worktrees" / "linked").string() + "\n"));
  ASSERT_TRUE(write_file_atomic(work / ".git" / "worktrees" / "linked" / "commondir", "../..\n"));
  EXPECT_EQ(inspect_git_repo(linked).remotes, 2u);
  EXPECT_FALSE(inspect_git_repo(tmp.path() / "elsewhere").repo || inspect_git_repo(tmp.path()).repo);
}

TEST(UsageSnapshot, TheStdioLinkMustPointAtThisProgram) {
  test::TempDir tmp;
  const fs::path exe = tmp.path() / "quorvel";
  ASSERT_TRUE(write_file_atomic(exe, "x"));
  fs::create_symlink(exe, tmp.path() / "link");
  ASSERT_TRUE(write_file_atomic(tmp.path() / "copy", "x"));
  EXPECT_TRUE(links_to(tmp.path() / "link", exe));
  EXPECT_FALSE(links_to(tmp.path() / "copy", exe));
  EXPECT_FALSE(links_to(tmp.path() / "missing", exe));
}

TEST(UsageSnapshot, MachineFactsFromTheirFiles) {
  EXPECT_EQ(os_release_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_name("NAME=x\n"), std::nullopt);
  EXPECT_EQ(cpu_model_name("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpu_model_name("processor\t: 0\n"), std::nullopt);
  EXPECT_EQ(ram_gb("MemTotal:       16303612 kB\nMemFree: 1 kB\n"), 16u);
  EXPECT_EQ(ram_gb("MemTotal: 900000 kB\n"), 1u);
  const std::tuple<const char*, const char*, const char*, const char*, std::optional<std::string>> locales[] = {
      {"de_CH:de", "", "", "en_US.UTF-8", "de-CH"},
      {"", "C", "fr_FR.UTF-8@euro", "en_US.UTF-8", "fr-FR"},
      {"", "", "", "C.UTF-8", std::nullopt},
      {"", "", "", "", std::nullopt},
  };
  for (const auto& [language, all, messages, lang, expected] : locales) {
    EXPECT_EQ(locale_name(language, all, messages, lang), expected) << language << all << messages << lang;
  }
  const SystemFacts facts = collect_system_facts();
  EXPECT_GE(facts.hw_cores, 1u);
  EXPECT_TRUE(facts.platform.starts_with("linux-"));
}

}  // namespace
}  // namespace quorvel::usage
