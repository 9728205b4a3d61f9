#include "transcriber/output_filters.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(OutputFilters, CleansAnnotationsAndWhiteSpace) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"  Hello   world  ", "Hello world"},
      {"a\u00a0\u2003b\n\tc", "a b c"},
      {"[Music]", std::nullopt},
      {"(door slams) [applause] *sighs*", std::nullopt},
      {"Hello [noise] world", "Hello world"},
      {"Hello (coughs) there *sighs* friend", "Hello there friend"},
      {"Hello [unclosed rest of the text", "Hello"},
      {"So (this never closes", "So"},
      {"*one* two *three", "two"},
      {"a ] b ) c", "a ] b ) c"},        // closing characters on their own stay
      {"Hi (a [b) c]", "Hi c]"},         // no nesting: the first ")" closes
      {"\u266A la la la \u266A", std::nullopt},
      {"We agreed on the budget \u266B", std::nullopt},
      {"Ahoj, jak se máš?", "Ahoj, jak se máš?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_transcript_text(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(OutputFilters, FindsRepetition) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"the the the the the the", true},
      {"the the the the the", false},           // five words are never repetitive
      {"The the, THE the. the! the?", true},    // case and punctuation do not count
      {"a b a b a b", true},                    // 6 / 2 = 3
      {"one two three one two three", false},   // 6 / 3 = 2
      {"a b c d e a b c d e a b", true},        // 12 / 5 = 2.4 exactly
      {"a b c a b c a", false},                 // 7 / 3 = 2.33
      {"1 1 1 1 1 1", true},
      {"— — — ! ? …", false},                   // pieces without letters or digits are no words
      {"Ça ça ÇA ça ça ça", true},
      {"We reviewed the budget and agreed to meet again next week", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_repetitive(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(OutputFilters, FindsSubtitleCredits) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"Titulky vytvořil JohnyX", true},
      {"TITULKY PŘELOŽIL Honza", true},
      {"Titulky pro Netflix", true},
      {"Titulky: Jan Novák", true},
      {"www.titulky.com", true},
      {"Stáhněte si titulky.com", true},
      {"Přepis: Marie", true},
      {"Korektura: Petr", true},
      {"Subtitles by the Amara.org community", true},
      {"amara.org", true},
      {"Subtitle by Steve", true},
      {"Transcription by ESO. Translation by —", true},
      {"Captioned by Media Access Group at WGBH", true},
      {"Konec.", true},
      {"KONEC VIDEA!", true},
      {"Konec, videa", true},
      {"To je konec příběhu.", false},
      {"konec konec", false},
      {"The meeting is over, thanks everyone.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_subtitle_artifact(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorvel
