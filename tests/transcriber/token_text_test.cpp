#include "transcriber/token_text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

const Vocabulary kVocab{{
    "\u2581the",   // 0
    "\u2581cat",   // 1
    "page",        // 2
    "12",          // 3
    "a",           // 4
    "5",           // 5
    "B",           // 6
    " ",           // 7
    "7",           // 8
    "\u258112",    // 9
    "<unk>",       // 10
    "<pad>",       // 11
    "",            // 12
    "\u00e9t\u00e9",  // 13 été
    "x",           // 14
    "1.5",         // 15
    "<|nospeech|>",// 16
    "<blk>",       // 17
}};

struct TokenTextCase {
  const char* name;
  std::vector<std::int32_t> tokens;
  const char* text;
};

TEST(TokenText, AssemblesTokensIntoText) {
  const TokenTextCase cases[] = {
      {"word starts become spaces, trimmed", {0, 1}, "the cat"},
      {"number after a word", {2, 3}, "page 12"},
      {"number after the article a", {4, 5}, "a 5"},
      {"number after one capital letter", {6, 3}, "B12"},
      {"number after one other letter", {14, 3}, "x12"},
      {"number after a space", {2, 7, 8}, "page 7"},
      {"number with its own word start", {2, 9}, "page 12"},
      {"number after a number", {3, 5}, "125"},
      {"number after non-ASCII letters", {13, 5}, "\u00e9t\u00e9 5"},
      {"not only digits", {2, 15}, "page1.5"},
      {"number first", {3, 2}, "12page"},
      {"<unk> stays", {0, 10, 1}, "the<unk> cat"},
      {"other bracketed tokens vanish", {0, 11, 16, 17, 1}, "the cat"},
      {"an empty token after a word adds a space", {2, 12, 2}, "page page"},
      {"ids beyond the vocabulary are skipped", {0, 18, 1000, -1, 1}, "the cat"},
      {"nothing", {}, ""},
  };
  for (const TokenTextCase& c : cases) {
    EXPECT_EQ(tokens_to_text(kVocab, c.tokens), c.text) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
