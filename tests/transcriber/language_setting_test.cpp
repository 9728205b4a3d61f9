#include "transcriber/language_setting.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using SettingKind = LanguageSetting::Kind;

struct SettingCase {
  const char* text;
  LanguageSetting expected;
};

TEST(LanguageSetting, ParsesTheSettingText) {
  const SettingCase cases[] = {
      {"", {SettingKind::Auto, {}}},
      {" \t ", {SettingKind::Auto, {}}},
      {"auto", {SettingKind::Auto, {}}},
      {"de", {SettingKind::One, {"de"}}},
      {"de, fr", {SettingKind::Set, {"de", "fr"}}},
      {"fr,de", {SettingKind::Set, {"fr", "de"}}},
      {"de,de", {SettingKind::One, {"de"}}},
      {"de, fr, de", {SettingKind::Set, {"de", "fr"}}},
      {"de,auto", {SettingKind::Auto, {}}},
      {"auto,de,fr", {SettingKind::Auto, {}}},
      {"AUTO", {SettingKind::One, {"AUTO"}}},
      {"Auto, en", {SettingKind::Set, {"Auto", "en"}}},
      {",de,,", {SettingKind::One, {"de"}}},
      {",, ,", {SettingKind::Auto, {}}},
      {"\u00a0en\u3000", {SettingKind::One, {"en"}}},  // Unicode white space is trimmed too
      {"EN, en", {SettingKind::Set, {"EN", "en"}}},    // kept as written
  };
  for (const SettingCase& c : cases) {
    EXPECT_EQ(parse_language_setting(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorvel
