// The global shortcut's rule and label, and the backend's texts with their language fallback.

#include <gtest/gtest.h>

#include "app/shortcut.h"
#include "app/texts.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

TEST(Shortcut, NeedsControlAltOrSuperUnlessItsKeyIsF1ToF24) {
  for (const char* accepted : {"F9", "Shift+F24", "Super+KeyM", "Alt+Space", "Control+Alt+Shift+KeyM", "F1"}) {
    EXPECT_TRUE(check_accelerator(accepted)) << accepted;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"Shift+KeyA", "Shift+KeyA needs Control, Alt or Super"},
      {"KeyA", "KeyA needs Control, Alt or Super"},
      {"F25", "F25 needs Control, Alt or Super"},
      {"Control+Nope", "Control+Nope: Nope is not a key"},
  };
  for (const auto& [text, message] : refused) {
    auto checked = check_accelerator(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().what(), message);
  }
}

TEST(Shortcut, LabelsNameTheModifiersInAFixedOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+Shift+KeyM", "Ctrl+Alt+Shift+M"},
      {"Alt+Control+KeyK", "Ctrl+Alt+K"},
      {"Shift+Super+Digit1", "Super+Shift+1"},
      {"Control+F5", "Ctrl+F5"},
      {"Alt+Space", "Alt+Space"},
      {"Hyper+KeyQ", "Q"},
      {"", ""},
  };
  for (const auto& [accelerator, label] : cases) EXPECT_EQ(shortcut_label(accelerator), label) << accelerator;
}

TEST(Texts, FallBackToEnglishAndThenToTheKey) {
  const std::pair<const char*, const char*> tags[] = {
      {"pt-BR", "pt"}, {"nn_NO", "nb"}, {"no", "nb"}, {"DE", "de"}, {"PT_br", "pt"}, {"en", "en"}};
  for (const auto& [tag, code] : tags) EXPECT_EQ(normalize_language(tag), code) << tag;
  EXPECT_EQ(tr("de", "tray.quit"), "Quit");
  EXPECT_EQ(tr("en", "no.such.key"), "no.such.key");
  EXPECT_EQ(tr_args("en", "transcript.pause.forMinutes", {{"min", "15"}}), "For 15 minutes");
  EXPECT_EQ(tr_args("en", "notification.spanBlocked.body", {{"title", "{title} {x}"}}),
            "{title} {x} is marked never-record, so the shortcut didn't start a meeting.");
  EXPECT_EQ(tr_args("en", "tray.quit", {{"unused", "x"}}), "Quit");
}

TEST(Texts, TheChoiceFallsBackToTheSystemAndThenToEnglish) {
  std::optional<std::string> system = "de_AT.UTF-8";
  UiLanguage language([&] { return system; });
  // Only the English catalogue is built in so far: every choice lands on it.
  language.set("fr");
  EXPECT_EQ(language.current(), "en");
  language.set("en");
  EXPECT_EQ(language.current(), "en");
  language.set("system");
  system.reset();
  EXPECT_EQ(language.current(), "en");
  EXPECT_TRUE(has_language_catalog("uk"));
  EXPECT_FALSE(has_language_catalog("xx"));
}

TEST(Texts, TheSystemLanguageComesFromTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "de_AT.UTF-8", "de_AT"},
      {"fr_CA:fr:en", nullptr, "de_AT.UTF-8", "fr_CA"},
      {nullptr, "pt_BR.UTF-8", "de_AT.UTF-8", "pt_BR"},
      {"fr", "C", "de_AT.UTF-8", std::nullopt},
      {nullptr, nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  auto text = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("LANGUAGE", text(c.language)).set("LC_ALL", text(c.lc_all)).set("LC_MESSAGES", std::nullopt);
    env.set("LANG", text(c.lang));
    EXPECT_EQ(system_ui_language(), c.expected) << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace quorvel
