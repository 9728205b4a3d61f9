// Review documents as files: the normalised text and its hash, which paths may be opened, and
// writes that never replace a version the page has not seen.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/doc_file.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/unique_fd.h"
#include "doc_crash_text.h"
#include "support/killed_child.h"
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
    // Links with a Markdown name to files that are not Markdown: a dotfile of the home folder, and
    // a text file through a second link.
    put(home() / ".profile", "export PATH=/bin\n");
    fs::create_symlink(home() / ".profile", home() / "dot.md");
    fs::create_symlink(home() / "notes.txt", home() / "text-link");
    fs::create_symlink(home() / "text-link", home() / "chain.markdown");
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
  // A NUL ends the name for every system call: "notes.txt\0.md" would open notes.txt.
  const std::string nul = given("notes.txt") + std::string(1, '\0') + ".md";
  auto r = resolve_doc_path(nul, {home()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "a document path may not hold a NUL character: " + given("notes.txt") + "\xEF\xBF\xBD.md");

  // A Markdown name that leads to a file that is not Markdown: the target would be shown, and the
  // idle write would put the reviewed text into it.
  for (const char* link : {"dot.md", "chain.markdown"}) {
    auto refused = resolve_doc_path(given(link), {home()});
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error().what(),
              "not a markdown file: " + given(link) + " (it leads to " + fs::canonical(given(link)).string() + ")");
  }
  EXPECT_EQ(bytes_of(home() / ".profile"), "export PATH=/bin\n");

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

TEST_F(DocWrites, WritesLineEndsAsAsked) {
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  auto w = write_doc(file(), "x\ny\r\n", hash(), true);
  ASSERT_TRUE(w) << w.error().what();
  EXPECT_TRUE(w->written);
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

TEST_F(DocWrites, LinesTheTextLeavesAloneKeepTheirBytes) {
  // Only the lines a write changes take the asked line ends and the normalised characters; every
  // other line is written back byte for byte, whatever its line end, a lone CR or a NUL in it.
  struct Case {
    const char* name;
    std::string raw;
    std::string text;  // the text the page writes, made on the read
    bool crlf;
    std::string bytes;
  };
  const std::string nul = std::string("n\0l", 3);
  const Case cases[] = {
      {"mixed ends, one line changed", "one\r\ntwo\nthree\r\n", "one\nTWO\nthree\n", true, "one\r\nTWO\r\nthree\r\n"},
      {"mixed ends, LF asked", "one\r\ntwo\nthree\r\n", "one\ntwo\nthree\nfour\n", false, "one\r\ntwo\nthree\r\nfour\n"},
      {"a lone CR elsewhere stays", "a\rb\nc\n", "a\nb\nC\n", false, "a\rb\nC\n"},
      {"a NUL elsewhere stays", nul + "\nx\n", "n\xEF\xBF\xBDl\nX\n", false, nul + "\nX\n"},
      {"a NUL on the changed line is normalised", nul + "\nx\n", "n\xEF\xBF\xBDl!\nx\n", false, "n\xEF\xBF\xBDl!\nx\n"},
      {"a line added at the end of a file without a final break", "a\r\nb", "a\nb\nc", true, "a\r\nb\r\nc"},
      {"nothing changed", "a\r\nb\nc\rd", "a\nb\nc\nd", true, "a\r\nb\nc\rd"},
      {"every line changed", "one\ntwo\n", "x\ny\n", true, "x\r\ny\r\n"},
  };
  for (const auto& c : cases) {
    put(file(), c.raw);
    auto w = write_doc(file(), c.text, hash(), c.crlf);
    ASSERT_TRUE(w) << c.name << ": " << w.error().what();
    ASSERT_TRUE(w->written) << c.name;
    EXPECT_EQ(json::compact(json::Json(bytes_of(file()))), json::compact(json::Json(c.bytes))) << c.name;
    EXPECT_EQ(w->hash, hash()) << c.name;
  }
}

TEST_F(DocWrites, NamesUpToTheSystemLimitAreWritten) {
  std::string accented;
  while (accented.size() + 2 <= 251) accented += "\xC3\xA9";
  for (const std::string& stem : {std::string(252, 'd'), std::string(234, 'd'), accented + "d"}) {
    const fs::path doc = tmp_.path() / (stem + ".md");
    SCOPED_TRACE(doc.filename().native().size());
    put(doc, "old\n");
    auto w = write_doc(doc, "new\n", load_doc(doc)->hash, false);
    ASSERT_TRUE(w) << w.error().what();
    EXPECT_TRUE(w->written);
    EXPECT_EQ(bytes_of(doc), "new\n");
    fs::remove(doc);
  }
  EXPECT_EQ(folder_names(tmp_.path()), (std::vector<std::string>{"doc.md"}));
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
  EXPECT_EQ(w.error().what(), "not a file: " + file().string());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(folder_names(tmp_.path()), (std::vector<std::string>{"doc.md"}));
}

TEST_F(DocWrites, AnswersTheDigestTheNextReadReports) {
  // A lone CR or a NUL in the text reads back changed: the answer is the digest of what a read
  // finds, so the page does not take its own write for somebody else's.
  const std::pair<std::string, bool> cases[] = {
      {"a\rb\n", false}, {"a\rb\n", true}, {"y\r\n", true}, {std::string("n\0l", 3), false}, {"plain\n", true}};
  for (const auto& [text, crlf] : cases) {
    auto w = write_doc(file(), text, hash(), crlf);
    ASSERT_TRUE(w) << w.error().what();
    ASSERT_TRUE(w->written);
    EXPECT_EQ(w->hash, hash()) << json::compact(json::Json(text)) << " crlf " << crlf;
  }
}

TEST_F(DocWrites, AReadOnlyFileIsRefusedAndLeftAlone) {
  ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
  auto w = write_doc(file(), "mine\n", hash(), false);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "the file is read-only, so Quorvel won't change it: " + file().string());
  EXPECT_EQ(bytes_of(file()), "one\r\ntwo\r\n");
  EXPECT_EQ(folder_names(tmp_.path()), (std::vector<std::string>{"doc.md"}));
  // Reading it is fine.
  EXPECT_TRUE(load_doc(file()));
}

TEST(DocNames, ANameAtTheSystemsLimitIsWritten) {
  // The temporary file's name carries the document's name and more: it must stay within the
  // 255 bytes a name may have, or a long name could be read but never saved.
  TempDir tmp;
  for (std::size_t length : {std::size_t{228}, std::size_t{240}, std::size_t{255}}) {
    std::string name;
    // Two-byte characters too, so that a cut could fall inside one.
    while (name.size() + 3 < length) name += name.size() % 7 == 0 && name.size() + 5 <= length ? "\xC3\xA9" : "x";
    name += ".md";
    ASSERT_EQ(name.size(), length);
    const fs::path doc = tmp.path() / name;
    std::ofstream(doc, std::ios::binary) << "start\n";
    auto w = write_doc(doc, "saved\n", load_doc(doc)->hash, false);
    ASSERT_TRUE(w) << length << ": " << w.error().what();
    EXPECT_TRUE(w->written);
    EXPECT_EQ(bytes_of(doc), "saved\n");
    EXPECT_EQ(folder_names(tmp.path()), (std::vector<std::string>{name}));
    fs::remove(doc);
  }
}

// A document opened for review may be swapped for something else before the next read or write:
// a FIFO, a link to a file elsewhere, or a link in place of one of its folders.
class DocSwaps : public ::testing::Test {
 protected:
  void SetUp() override {
    put(home_.path() / "work/plan.md", "mine\n");
    put(outside_.path() / "work/plan.md", "secret\n");
    auto r = resolve_doc_path((home_.path() / "work/plan.md").string(), {home_.path()});
    ASSERT_TRUE(r) << r.error().what();
    canonical_ = *r;
  }
  TempDir home_;
  TempDir outside_;
  fs::path canonical_;
};

TEST_F(DocSwaps, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string digest = load_doc(canonical_)->hash;
  fs::remove(canonical_);
  ASSERT_EQ(::mkfifo(canonical_.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return load_doc(canonical_); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck read go before failing, so the test ends.
    UniqueFd writer{::open(canonical_.c_str(), O_WRONLY | O_NONBLOCK)};
    FAIL() << "reading a FIFO blocked";
  }
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "not a file: " + canonical_.string());
  auto w = std::async(std::launch::async, [&] { return write_doc(canonical_, "x", digest, false); });
  if (w.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    UniqueFd writer{::open(canonical_.c_str(), O_WRONLY | O_NONBLOCK)};
    FAIL() << "writing over a FIFO blocked";
  }
  EXPECT_EQ(w.get().error().what(), "not a file: " + canonical_.string());
}

TEST_F(DocSwaps, ALinkInPlaceOfTheFileOrAFolderIsNeverFollowed) {
  const std::string digest = load_doc(canonical_)->hash;
  const std::string refusal = "the document's path now leads through a link, so Quorvel won't use it: " + canonical_.string();
  const fs::path secret = outside_.path() / "work/plan.md";
  const std::string secret_digest = sha256_hex("secret\n");

  // The file itself becomes a link to a file outside.
  fs::rename(canonical_, home_.path() / "work/kept.md");
  fs::create_symlink(secret, canonical_);
  EXPECT_EQ(load_doc(canonical_).error().what(), refusal);
  EXPECT_EQ(write_doc(canonical_, "overwritten\n", secret_digest, false).error().what(), refusal);
  EXPECT_EQ(bytes_of(secret), "secret\n");

  // Its folder becomes a link to a folder outside.
  fs::remove(canonical_);
  fs::rename(home_.path() / "work", home_.path() / "work-old");
  fs::create_directory_symlink(outside_.path() / "work", home_.path() / "work");
  EXPECT_EQ(load_doc(canonical_).error().what(), refusal);
  EXPECT_EQ(write_doc(canonical_, "overwritten\n", secret_digest, false).error().what(), refusal);
  EXPECT_EQ(bytes_of(secret), "secret\n");
  EXPECT_EQ(folder_names(outside_.path() / "work"), (std::vector<std::string>{"plan.md"}));

  // Back in place, the document reads and writes again.
  fs::remove(home_.path() / "work");
  fs::rename(home_.path() / "work-old", home_.path() / "work");
  fs::rename(home_.path() / "work/kept.md", canonical_);
  auto w = write_doc(canonical_, "mine, changed\n", digest, false);
  ASSERT_TRUE(w) << w.error().what();
  EXPECT_TRUE(w->written);
}

fs::path crash_child() {
  const char* build = std::getenv("QUORVEL_BUILD_DIR");
  if (build != nullptr) return fs::path(build) / "doc_crash_child";
  return fs::read_symlink("/proc/self/exe").parent_path() / "doc_crash_child";
}

// Starts the child writing `doc` from version `first`, lets it run `extra` after its first
// acknowledgement and kills it; answers the versions it acknowledged.
std::vector<long> write_and_kill(const fs::path& doc, long first, std::chrono::microseconds extra) {
  const test::KilledRun run = test::run_and_kill({crash_child().string(), doc.string(), std::to_string(first)}, extra);
  EXPECT_TRUE(run.started && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << "status " << run.status;
  std::vector<long> acked;
  for (const auto& line : run.lines) acked.push_back(std::stol(line));
  return acked;
}

TEST(DocCrash, AKilledWriteLeavesAWholeVersionAndNoLitter) {
  if (!fs::exists(crash_child())) GTEST_SKIP() << "doc_crash_child is not built at " << crash_child();
  TempDir tmp;
  const fs::path doc = tmp.path() / "doc.md";
  put(doc, "start\n");
  std::mt19937 random(20250303);
  std::uniform_int_distribution<int> extra_us(0, 30000);
  long next = 1;
  for (int i = 0; i < 40; ++i) {
    const std::vector<long> acked = write_and_kill(doc, next, std::chrono::microseconds(extra_us(random)));
    ASSERT_FALSE(acked.empty()) << "run " << i << " wrote nothing";
    // The file holds the last acknowledged version, or the one whose write the kill cut short.
    auto read = load_doc(doc);
    ASSERT_TRUE(read) << "run " << i << ": " << read.error().what();
    const long last = acked.back();
    const bool acknowledged = read->text == test::doc_crash_text(last);
    EXPECT_TRUE(acknowledged || read->text == test::doc_crash_text(last + 1))
        << "run " << i << " after version " << last << ": " << read->text.substr(0, 40);
    // Even versions are written with CR LF.
    EXPECT_EQ(read->crlf, ((acknowledged ? last : last + 1) % 2) == 0) << "run " << i;
    next = last + 2;
  }
  // The next write takes away what killed writers left behind.
  ASSERT_TRUE(write_doc(doc, "end\n", load_doc(doc)->hash, false)->written);
  EXPECT_EQ(folder_names(tmp.path()), (std::vector<std::string>{"doc.md"}));
}

}  // namespace
}  // namespace quorvel::commands
