#include "transcriber/vocabulary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

using Kind = ParakeetErrorKind;

struct Accepted {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

TEST(Vocabulary, ReadsTheFileFormat) {
  const Accepted cases[] = {
      {"one entry a line", "a 0\nb 1\n<blk> 2\n", {"a", "b", "<blk>"}},
      {"no final line feed", "a 0\nb 1", {"a", "b"}},
      {"CRLF endings", "a 0\r\nb 1\r\n", {"a", "b"}},
      {"lines without a space are skipped", "a 0\n\nnospace\nb 1\n", {"a", "b"}},
      {"ids in any order", "b 1\na 0\n", {"a", "b"}},
      {"a plus sign before the id", "a +0\n+b +1\n", {"a", "+b"}},
      {"split at the first space", " 0\n\u2581x 1\n", {"", "\u2581x"}},
      {"UTF-8 tokens", "\u2581\u00fcber 0\n\u3002 1\n", {"\u2581\u00fcber", "\u3002"}},
  };
  for (const Accepted& c : cases) {
    auto vocab = parse_vocabulary(c.text);
    ASSERT_TRUE(vocab) << c.name << ": " << vocab.error().display();
    EXPECT_EQ(vocab->tokens, c.tokens) << c.name;
  }
}

struct Refused {
  const char* name;
  std::string text;
  Kind kind;
  const char* display;
};

TEST(Vocabulary, RefusesBadIdsAndBrokenTables) {
  const Refused cases[] = {
      {"id followed by a space", "a 0 \n", Kind::ConfigError, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"two spaces", "a b 7\n", Kind::ConfigError, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"empty id", "a \n", Kind::ConfigError, "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
      {"lone plus", "a +\n", Kind::ConfigError, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"two plus signs", "a ++1\n", Kind::ConfigError, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"carriage return without line feed", "a 0\r", Kind::ConfigError, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"beyond 64 bits", "a 18446744073709551616\n", Kind::ConfigError,
       "Config error: Invalid token ID in vocab: number too large to fit in target type"},
      {"invalid UTF-8", "a 0\n\xff 1\n", Kind::ConfigError, "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
      {"negative id", "a 0\nb -1\n", Kind::ModelError, "Model error: Negative token ID in vocab: -1"},
      {"huge id", "a 0\nb 4000000000\n", Kind::ModelError,
       "Model error: Token ID 4000000000 in vocab is beyond its 2 entries (IDs must run from 0 without gaps)"},
      {"largest 64-bit id", "a 18446744073709551615\n", Kind::ModelError,
       "Model error: Token ID 18446744073709551615 in vocab is beyond its 1 entries (IDs must run from 0 without gaps)"},
      {"gap", "a 0\nb 2\n", Kind::ModelError,
       "Model error: Token ID 2 in vocab is beyond its 2 entries (IDs must run from 0 without gaps)"},
      {"duplicate", "a 0\nb 1\nc 1\n", Kind::ModelError, "Model error: Duplicate token ID in vocab: 1"},
      {"duplicate hiding a gap", "a 0\nb 0\nc 2\n", Kind::ModelError, "Model error: Duplicate token ID in vocab: 0"},
      {"no tokens", "\n\nabc\n", Kind::ModelError, "Model error: vocab.txt holds no tokens"},
  };
  for (const Refused& c : cases) {
    auto vocab = parse_vocabulary(c.text);
    ASSERT_FALSE(vocab) << c.name;
    EXPECT_EQ(vocab.error().kind, c.kind) << c.name;
    EXPECT_EQ(vocab.error().display(), c.display) << c.name;
  }
}

TEST(Vocabulary, ReadsFromDiskAndReportsSystemErrors) {
  test::TempDir dir;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "\u2581token" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
  test::write_text(dir.path() / "vocab.txt", big);  // longer than one read buffer
  auto vocab = read_vocabulary(dir.path() / "vocab.txt");
  ASSERT_TRUE(vocab) << vocab.error().display();
  ASSERT_EQ(vocab->size(), 3000u);
  EXPECT_EQ(vocab->tokens[2999], "\u2581token2999");

  auto missing = read_vocabulary(dir.path() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Config error: Failed to open vocab file: No such file or directory (os error 2)");

  auto folder = read_vocabulary(dir.path());
  ASSERT_FALSE(folder);
  // Refused at the open, as a FIFO is, which would otherwise hold the read for ever.
  EXPECT_EQ(folder.error().display(), "Config error: Failed to open vocab file: not a regular file");
}

}  // namespace
}  // namespace quorvel
