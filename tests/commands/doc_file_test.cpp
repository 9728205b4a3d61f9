// Review documents as files: the normalised text and its hash, which paths may be opened, and
// writes that never replace a version the page has not seen.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/doc_file.h"
#include "common/digest.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, bytes));
}

std::string bytes_of(const fs::path& path) { return read_file(path).value(); }

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DocText, NormalisesLineEndsAndNulAndHashesTheResult) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    bool crlf;
  };
  const Case cases[] = {
      {"empty", "", "", false},
      {"crlf and lone cr", "a\r\nb\rc", "a\nb\nc", true},
      {"lone cr only", "a\rb", "a\nb", false},
      {"mixed", "a\r\nb\nc\r", "a\nb\nc\n", true},
      {"cr cr lf", "a\r\r\nb", "a\n\nb", true},
      {"nul", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b", false},
      {"bom and trailing spaces stay", "\xEF\xBB\xBFx  ", "\xEF\xBB\xBFx  ", false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / "c.md";
    put(file, c.raw);
    auto read = load_doc(file);
    ASSERT_TRUE(read) << c.name << ": " << read.error().what();
    EXPECT_EQ(read->text, c.text) << c.name;
    EXPECT_EQ(read->crlf, c.crlf) << c.name;
    EXPECT_EQ(read->hash, sha256_hex(c.text)) << c.name;
    EXPECT_EQ(read->name, "c.md");
    EXPECT_EQ(read->path, file.string());
  }
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
}

TEST(DocText, RefusesTooLargeMissingAndNonUtf8Files) {
  TempDir tmp;
  const fs::path file = tmp.path() / "big.md";
  put(file, std::string(kMaxReviewBytes, 'x'));
  EXPECT_TRUE(load_doc(file));
  put(file, std::string(kMaxReviewBytes + 1, 'x'));
  EXPECT_EQ(load_doc(file).error().what(), "file too large to review: " + file.string());
  put(file, "caf\xE9");
  EXPECT_EQ(load_doc(file).error().what(), "stream did not contain valid UTF-8");
  EXPECT_EQ(load_doc(tmp.path() / "gone.md").error().what(), "file no longer exists: " + (tmp.path() / "gone.md").string());
}

TEST(DocText, PathsBecomeLossyText) {
  EXPECT_EQ(lossy_utf8("plain/ü.md"), "plain/ü.md");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A sequence cut short counts once.
  EXPECT_EQ(lossy_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
}

class DocPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    put(home() / "notes.md", "n");
    put(home() / "Notes.MD", "n");
    put(home() / "plan.Markdown", "p");
    put(home() / "notes.txt", "t");
    put(home() / "notes", "t");
    put(home() / ".md", "t");
    fs::create_directories(home() / "x.md");
    put(outside_.path() / "secret.md", "s");
    fs::create_symlink(outside_.path() / "secret.md", home() / "link-out.md");
    fs::create_symlink(home() / "notes.md", home() / "link-in.md");
    fs::create_symlink(home(), outside_.path() / "home-link");
  }
  fs::path home() const { return home_.path(); }
  Result<fs::path> open(const fs::path& p) const { return resolve_doc_path(p.string(), {home()}); }

  TempDir home_;
  TempDir outside_;
};

TEST_F(DocPaths, AcceptsMarkdownFilesInsideTheAllowedFolders) {
  for (const char* name : {"notes.md", "Notes.MD", "plan.Markdown"}) {
    auto r = open(home() / name);
    ASSERT_TRUE(r) << name << ": " << r.error().what();
    EXPECT_EQ(*r, fs::canonical(home() / name));
  }
  // Two spellings of one file share one handle: through a link inside, and through a linked folder
  // outside that leads back in.
  const std::string handle = doc_handle(*open(home() / "notes.md"));
  EXPECT_EQ(handle.size(), 20u);
  EXPECT_EQ(handle.substr(0, 4), "doc-");
  EXPECT_EQ(doc_handle(*open(home() / "link-in.md")), handle);
  EXPECT_EQ(doc_handle(*open(outside_.path() / "home-link" / "notes.md")), handle);
  EXPECT_EQ(doc_handle(*open(home() / "." / "notes.md")), handle);
}

TEST_F(DocPaths, RefusesWithTheGivenPath) {
  const auto given = [&](const char* rest) { return (home() / rest).string(); };
  const std::pair<std::string, std::string> cases[] = {
      {given("notes.txt"), "not a markdown file: "},
      {given("notes"), "not a markdown file: "},
      {given(".md"), "not a markdown file: "},
      {given("x.md/.."), "not a markdown file: "},
      {given("x.md"), "not a file: "},
      {given("missing.md"), "file no longer exists: "},
      {given("x.md/../notes.md"), "a document path may not climb out of its folder with ..: "},
      {given("link-out.md"), "not in your home, transcripts or agent folders, so Quorvel won't open it: "},
      {(outside_.path() / "secret.md").string(),
       "not in your home, transcripts or agent folders, so Quorvel won't open it: "},
  };
  for (const auto& [path, text] : cases) {
    auto r = resolve_doc_path(path, {home()});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().what(), text + path);
  }
  // A file outside is fine once its folder is one of the allowed places.
  EXPECT_TRUE(resolve_doc_path((outside_.path() / "secret.md").string(), {home(), outside_.path()}));
}

class DocWrites : public ::testing::Test {
 protected:
  void SetUp() override { put(file(), "one\r\ntwo\r\n"); }
  fs::path file() const { return tmp_.path() / "doc.md"; }
  std::string hash() const { return load_doc(file())->hash; }
  TempDir tmp_;
};

TEST_F(DocWrites, WritesLineEndsAsAskedAndAnswersTheGivenTextsHash) {
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  auto w = write_doc(file(), "x\ny\r\n", hash(), true);
  ASSERT_TRUE(w) << w.error().what();
  EXPECT_TRUE(w->written);
  EXPECT_EQ(w->hash, sha256_hex("x\ny\r\n"));
  EXPECT_EQ(bytes_of(file()), "x\r\ny\r\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folder_names(tmp_.path()), (std::vector<std::string>{"doc.md"}));

  w = write_doc(file(), "a\nb", hash(), false);
  ASSERT_TRUE(w);
  EXPECT_EQ(bytes_of(file()), "a\nb");
  EXPECT_EQ(w->hash, hash());
  EXPECT_EQ(json::compact(to_json(*w)), R"({"kind":"written","hash":")" + w->hash + "\"}");
}

TEST_F(DocWrites, AStaleOrDifferentlySpelledHashAnswersTheFileAsItIs) {
  const std::string seen = hash();
  put(file(), "changed elsewhere\n");
  for (std::string expected : {seen, std::string("0000"), [&] {
         std::string upper = hash();
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()}) {
    auto w = write_doc(file(), "mine\n", expected, false);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->written);
    EXPECT_EQ(w->text, "changed elsewhere\n");
    EXPECT_EQ(w->hash, hash());
    EXPECT_EQ(bytes_of(file()), "changed elsewhere\n");
  }
  EXPECT_EQ(json::compact(to_json(*write_doc(file(), "mine\n", seen, false))),
            R"({"kind":"conflict","text":"changed elsewhere\n","hash":")" + hash() + "\"}");
  // With the hash from the conflict the write goes through.
  EXPECT_TRUE(write_doc(file(), "mine\n", hash(), false)->written);
  EXPECT_EQ(bytes_of(file()), "mine\n");
}

TEST_F(DocWrites, AChangeLandingDuringTheWriteIsNeverReplaced) {
  auto w = write_doc(file(), "mine\n", hash(), false, [&] { put(file(), "saved meanwhile\n"); });
  ASSERT_TRUE(w) << w.error().what();
  EXPECT_FALSE(w->written);
  EXPECT_EQ(w->text, "saved meanwhile\n");
  EXPECT_EQ(bytes_of(file()), "saved meanwhile\n");
  EXPECT_EQ(folder_names(tmp_.path()), (std::vector<std::string>{"doc.md"}));

  // A touch that leaves the text as it was does not stop the write.
  w = write_doc(file(), "mine\n", hash(), false, [&] { put(file(), "saved meanwhile\n"); });
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->written);
  EXPECT_EQ(bytes_of(file()), "mine\n");
}

TEST_F(DocWrites, AFailedWriteLeavesTheDocumentAndNoTemporaryFile) {
  // The document turns into a folder after the new text was written: the rename cannot replace it.
  auto w = write_doc(file(), "mine\n", hash(), false, [&] {
    fs::remove(file());
    fs::create_directory(file());
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(folder_names(tmp_.path()), (std::vector<std::string>{"doc.md"}));
}

}  // namespace
}  // namespace quorvel::commands
