#include "transcriber/language_setting.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Kind = LanguageSetting::Kind;

struct Case {
  const char* text;
  LanguageSetting expected;
};

TEST(LanguageSetting, ParsesTheSettingText) {
  const Case cases[] = {
      {"", {Kind::Auto, {}}},
      {" \t ", {Kind::Auto, {}}},
      {"auto", {Kind::Auto, {}}},
      {"de", {Kind::One, {"de"}}},
      {"de, fr", {Kind::Set, {"de", "fr"}}},
      {"fr,de", {Kind::Set, {"fr", "de"}}},
      {"de,de", {Kind::One, {"de"}}},
      {"de, fr, de", {Kind::Set, {"de", "fr"}}},
      {"de,auto", {Kind::Auto, {}}},
      {"auto,de,fr", {Kind::Auto, {}}},
      {"AUTO", {Kind::One, {"AUTO"}}},
      {"Auto, en", {Kind::Set, {"Auto", "en"}}},
      {",de,,", {Kind::One, {"de"}}},
      {",, ,", {Kind::Auto, {}}},
      {"\u00a0en\u3000", {Kind::One, {"en"}}},  // Unicode white space is trimmed too
      {"EN, en", {Kind::Set, {"EN", "en"}}},    // kept as written
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_language_setting(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorvel
