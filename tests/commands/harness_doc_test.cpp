// The document commands in the real program, driven through build/quorvel-harness as the page
// drives them.

#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "common/digest.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, bytes));
}

TEST(HarnessDocs, OpenReadStatWriteRevealClose) {
  TempDir home;
  TempDir outside;
  const fs::path doc = home.path() / "work/plan.md";
  put(doc, "# Plan\r\n\r\nShip it.\r\n");
  put(home.path() / "work/mixed.md", "a\r\nb\nc");
  put(home.path() / "work/limit.md", std::string(2'097'152, '.'));
  put(outside.path() / "elsewhere.md", "x");
  HarnessProcess h(home.path());

  auto opened = h.call("doc_open", {{"path", doc.string()}});
  ASSERT_TRUE(opened.ok) << opened.error << h.stderr_text();
  const std::string handle = opened.value;
  EXPECT_EQ(handle, "doc-" + sha256_hex(fs::canonical(doc).string()).substr(0, 16));
  // Another spelling of the same file registers the same handle.
  EXPECT_EQ(h.call("doc_open", {{"path", (home.path() / "work/./plan.md").string()}}).value, handle);

  auto read = h.call("doc_read", {{"handle", handle}});
  ASSERT_TRUE(read.ok) << read.error;
  const std::string hash = sha256_hex("# Plan\n\nShip it.\n");
  EXPECT_EQ(read.value, (Json{{"path", fs::canonical(doc).string()},
                              {"name", "plan.md"},
                              {"text", "# Plan\n\nShip it.\n"},
                              {"hash", hash},
                              {"crlf", true}}));
  EXPECT_EQ(h.call("doc_stat", {{"handle", handle}}).value, (Json{{"hash", hash}}));

  // Written with the hash it read, in the file's own line ends; the next stat agrees.
  auto written = h.call("doc_write", {{"handle", handle}, {"text", "# Plan\n\nShipped.\n"}, {"expectedHash", hash}, {"crlf", true}});
  ASSERT_TRUE(written.ok) << written.error;
  const std::string new_hash = sha256_hex("# Plan\n\nShipped.\n");
  EXPECT_EQ(written.value, (Json{{"kind", "written"}, {"hash", new_hash}}));
  EXPECT_EQ(read_file(doc).value(), "# Plan\r\n\r\nShipped.\r\n");
  EXPECT_EQ(h.call("doc_stat", {{"handle", handle}}).value["hash"], new_hash);

  // The old hash is stale now: the file on disk is answered and kept.
  auto stale = h.call("doc_write", {{"handle", handle}, {"text", "mine"}, {"expectedHash", hash}, {"crlf", false}});
  EXPECT_EQ(stale.value, (Json{{"kind", "conflict"}, {"text", "# Plan\n\nShipped.\n"}, {"hash", new_hash}}));
  EXPECT_EQ(read_file(doc).value(), "# Plan\r\n\r\nShipped.\r\n");

  // Mixed line ends read as CR LF; a write changes the line ends of the lines it changes only.
  auto mixed = h.call("doc_open", {{"path", (home.path() / "work/mixed.md").string()}}).value.get<std::string>();
  auto mixed_read = h.call("doc_read", {{"handle", mixed}});
  EXPECT_EQ(mixed_read.value["text"], "a\nb\nc");
  EXPECT_EQ(mixed_read.value["crlf"], true);
  EXPECT_EQ(h.call("doc_write", {{"handle", mixed}, {"text", "a\nB\nc"}, {"expectedHash", mixed_read.value["hash"]}, {"crlf", true}})
                .value["kind"],
            "written");
  EXPECT_EQ(read_file(home.path() / "work/mixed.md").value(), "a\r\nB\r\nc");

  // At the limit a file reads; one byte more is refused by every command that reads, not by open.
  auto limit = h.call("doc_open", {{"path", (home.path() / "work/limit.md").string()}}).value.get<std::string>();
  EXPECT_TRUE(h.call("doc_stat", {{"handle", limit}}).ok);
  put(home.path() / "work/limit.md", std::string(2'097'153, '.'));
  const std::string too_large = "file too large to review: " + fs::canonical(home.path() / "work/limit.md").string();
  EXPECT_EQ(h.call("doc_read", {{"handle", limit}}).error, too_large);
  EXPECT_EQ(h.call("doc_stat", {{"handle", limit}}).error, too_large);
  EXPECT_EQ(h.call("doc_write", {{"handle", limit}, {"text", ""}, {"expectedHash", ""}, {"crlf", false}}).error, too_large);

  EXPECT_EQ(h.call("doc_reveal", {{"handle", handle}}).value, nullptr);

  // A file that went away stays registered and says so.
  fs::remove(home.path() / "work/mixed.md");
  EXPECT_EQ(h.call("doc_read", {{"handle", mixed}}).error,
            "file no longer exists: " + fs::canonical(home.path() / "work").string() + "/mixed.md");

  const std::pair<Json, std::string> refused[] = {
      {Json{{"path", (home.path() / "work/missing.md").string()}}, "file no longer exists: "},
      {Json{{"path", (home.path() / "work/../work/plan.md").string()}}, "a document path may not climb out of its folder with ..: "},
      {Json{{"path", (outside.path() / "elsewhere.md").string()}},
       "not in your home, transcripts or agent folders, so Quorvel won't open it: "},
  };
  for (const auto& [args, text] : refused) {
    EXPECT_EQ(h.call("doc_open", args).error, text + args["path"].get<std::string>());
  }

  EXPECT_EQ(h.call("doc_close", {{"handle", handle}}).value, nullptr);
  EXPECT_EQ(h.call("doc_close", {{"handle", "doc-0000000000000000"}}).value, nullptr);
  for (const char* cmd : {"doc_read", "doc_stat", "doc_reveal"}) {
    EXPECT_EQ(h.call(cmd, {{"handle", handle}}).error, "no document open as " + handle) << cmd;
  }
  EXPECT_EQ(h.call("doc_write", {{"handle", handle}, {"text", ""}, {"expectedHash", ""}}).error,
            "invalid args `crlf` for command `doc_write`: command doc_write missing required key crlf");

  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  bool revealed = false;
  for (const auto& line : h.other_lines()) {
    if (line == Json{{"shell", "reveal"}, {"target", fs::canonical(doc).string()}}) revealed = true;
  }
  EXPECT_TRUE(revealed);
}

}  // namespace
}  // namespace quorvel::test
