#include "app/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home().string())
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("XDG_DOCUMENTS_DIR", std::nullopt);
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path docs_default() const { return home() / "Documents" / "Quorvel"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(PathsTest, DataFolderFollowsXdg) {
  EXPECT_EQ(*app_data_dir(), home() / ".local/share/com.orbelmistra.quorvel");
  EXPECT_FALSE(path_exists(*app_data_dir()));  // computing creates nothing
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
  auto dir = ensure_app_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp_.path() / "xdg/com.orbelmistra.quorvel");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*agents_catalog_path(), *dir / "agents-catalog.json");
  // A relative XDG_DATA_HOME is ignored, as the convention says.
  env.set("XDG_DATA_HOME", "relative/dir");
  EXPECT_EQ(*app_data_dir(), home() / ".local/share/com.orbelmistra.quorvel");
}

TEST_F(PathsTest, DocumentsComeFromTheUserDirsFile) {
  EXPECT_EQ(*default_transcripts_dir(), docs_default());
  fs::create_directories(home() / ".config");
  ASSERT_TRUE(write_file_atomic(home() / ".config/user-dirs.dirs",
                                "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
  EXPECT_EQ(*default_transcripts_dir(), home() / "Dokumente" / "Quorvel");
}

TEST_F(PathsTest, ResolveTranscriptsFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    fs::path expected;
  };
  const fs::path custom = tmp_.path() / "custom";
  const Case cases[] = {
      {"absent", std::nullopt, docs_default()},
      {"empty", std::string(""), docs_default()},
      {"blanks", std::string(" \t "), docs_default()},
      {"custom", custom.string(), custom},
      {"trailing blank kept", custom.string() + " ", fs::path(custom.string() + " ")},
      // Leading blanks make the path relative: refused, so the default is used.
      {"leading blank", "  " + custom.string(), docs_default()},
  };
  for (const auto& c : cases) {
    auto r = resolve_transcripts_dir(c.configured);
    ASSERT_TRUE(r) << c.name << ": " << r.error().what();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_TRUE(fs::is_directory(*r)) << c.name;
  }
}

TEST_F(PathsTest, UnusableFolderFallsBackWithAWarning) {
  ASSERT_TRUE(write_file_atomic(tmp_.path() / "a-file", "x"));
  const std::string blocked = (tmp_.path() / "a-file" / "sub").string();

  // Without a filter only errors are written: the fall-back warning is not.
  log::install_with(log::Filter::parse("", log::Level::Error), log::Style::Never);
  testing::internal::CaptureStderr();
  auto quiet = resolve_transcripts_dir(blocked);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, docs_default());

  // Warnings for this target only: the fall-back warning is written.
  log::install_with(log::Filter::parse("quorvel_lib::paths=warn", log::Level::Error), log::Style::Never);
  testing::internal::CaptureStderr();
  auto r = resolve_transcripts_dir(blocked);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_NE(err.find("quorvel_lib::paths: transcripts directory " + blocked + " unavailable ("), std::string::npos)
      << err;
  EXPECT_NE(err.find("); falling back to " + docs_default().string()), std::string::npos) << err;
  log::install_with(log::Filter::parse("", log::Level::Error), log::Style::Never);
}

TEST_F(PathsTest, DefaultThatCannotBeCreatedIsAnError) {
  fs::create_directories(home());
  ASSERT_TRUE(write_file_atomic(home() / "Documents", "not a folder"));
  // Written with a trailing separator it is still the default: one error, no second attempt.
  auto r = resolve_transcripts_dir(docs_default().string() + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("(os error 20)"), std::string::npos) << r.error().what();
  // A custom folder that fails falls back to the default, whose error is the one returned.
  auto r2 = resolve_transcripts_dir((home() / "Documents" / "y").string());
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().what().find("(os error 20)"), std::string::npos) << r2.error().what();
}

TEST_F(PathsTest, ExistingFolderIsUsedUntouched) {
  auto existing = tmp_.path() / "mine";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0751);
  ASSERT_TRUE(write_file_atomic(existing / "note.txt", "keep"));
  auto r = resolve_transcripts_dir(existing.string());
  ASSERT_TRUE(r);
  struct stat st {};
  ::stat(existing.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_EQ(*read_file(existing / "note.txt"), "keep");
}

TEST(SameComponents, IgnoresRepeatedAndTrailingSeparators) {
  EXPECT_TRUE(same_components("/a/b", "/a//b/"));
  EXPECT_TRUE(same_components("/a/./b", "/a/b"));
  EXPECT_FALSE(same_components("/a/b", "a/b"));
  EXPECT_FALSE(same_components("/a/b/..", "/a"));
}

}  // namespace
}  // namespace quorvel
