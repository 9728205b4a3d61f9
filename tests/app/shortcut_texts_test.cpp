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
  EXPECT_EQ(tr("en", "no.such.key"), "no.such.key");
  EXPECT_EQ(tr_args("en", "transcript.pause.forMinutes", {{"min", "15"}}), "For 15 minutes");
  EXPECT_EQ(tr_args("en", "notification.spanBlocked.body", {{"title", "{title} {x}"}}),
            "{title} {x} is marked never-record, so the shortcut didn't start a meeting.");
  EXPECT_EQ(tr_args("en", "tray.quit", {{"unused", "x"}}), "Quit");
}

// A small store: German lacks a key and holds another as a number, Norwegian is Bokmål,
// Portuguese is broken, and only English knows the rest.
std::optional<std::string_view> fixture_catalogs(std::string_view code) {
  if (code == "en") return R"({"tray.quit": "Quit", "tray.pause": "Pause recording", "tray.resume": "Resume recording"})";
  if (code == "de") return R"({"tray.quit": "Beenden", "tray.pause": 3})";
  if (code == "nb") return R"({"tray.quit": "Avslutt"})";
  if (code == "pt") return R"({"tray.quit": "Sair",})";
  return std::nullopt;
}

TEST(Texts, AKeyACatalogueLacksIsEnglishAndOneNoCatalogueHasIsTheKey) {
  const struct {
    const char* code;
    const char* key;
    const char* text;
  } cases[] = {
      {"de", "tray.quit", "Beenden"},
      {"de", "tray.resume", "Resume recording"},  // missing
      {"de", "tray.pause", "Pause recording"},    // a number, not a text
      {"pt", "tray.quit", "Quit"},                // the file does not parse
      {"xx", "tray.quit", "Quit"},                // no such catalogue
      {"de", "no.such.key", "no.such.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr(c.code, c.key, fixture_catalogs), c.text) << c.code << " " << c.key;
  EXPECT_EQ(tr_args("de", "tray.quit", {{"x", "y"}}, fixture_catalogs), "Beenden");
}

TEST(Texts, TheChoiceFallsBackToTheSystemAndThenToEnglish) {
  const struct {
    const char* choice;
    std::optional<std::string> system;
    const char* code;
  } cases[] = {
      {"system", "de-AT", "de"},
      {"system", "ja-JP", "en"},
      {"system", std::nullopt, "en"},
      {"nn", "ja-JP", "nb"},
      {"PT_br", "de_AT.UTF-8", "pt"},  // a catalogue that does not parse still counts as there
      {"xx", "de-AT", "de"},
      {"xx", "ja-JP", "en"},
      {"", "nn_NO", "nb"},
      {"en", "de-AT", "en"},
  };
  for (const auto& c : cases) {
    UiLanguage language([&] { return c.system; }, fixture_catalogs);
    language.set(c.choice);
    EXPECT_EQ(language.current(), c.code) << c.choice << " on " << c.system.value_or("-");
  }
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
