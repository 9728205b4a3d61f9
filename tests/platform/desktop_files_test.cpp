// The plain pieces of the desktop layer: accelerators, desktop entries and their Exec quoting, the
// XDG autostart entry as a startup task, and the window-state file.

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/accelerator.h"
#include "platform/desktop_entry.h"
#include "platform/startup_task.h"
#include "platform/window_state.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(Accelerator, ReadsModifiersAndKeyCodesWithoutRegardToCase) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* code;
  };
  const Case cases[] = {
      {"Control+Alt+Shift+KeyM", kControl | kAlt | kShift, "KeyM"},
      {"ctrl+alt+m", kControl | kAlt, "KeyM"},
      {"CmdOrCtrl+Shift+Digit1", kControl | kShift, "Digit1"},
      {"Super+1", kSuper, "Digit1"},
      {"Meta+Option+F24", kSuper | kAlt, "F24"},
      {"F9", 0, "F9"},
      {"Alt+Space", kAlt, "Space"},
      {"Control+ArrowUp", kControl, "ArrowUp"},
      {"Control+numpad7", kControl, "Numpad7"},
      {"Control + Alt + KeyK", kControl | kAlt, "KeyK"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().what();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->code, c.code) << c.text;
    EXPECT_FALSE(keysym_name(parsed->code).empty()) << c.text;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"", "an accelerator is modifiers and one key joined by \"+\""},
      {"Control+", "an accelerator is modifiers and one key joined by \"+\""},
      {"Control+Alt", "an accelerator needs a key after its modifiers"},
      {"Control+Foo", "Foo is not a key"},
      {"Control+F36", "F36 is not a key"},
      {"Control+F0", "F0 is not a key"},
      {"KeyA+Control", "KeyA is not a modifier"},
      {"Control+Ctrl+KeyA", "Ctrl is named twice"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().what(), message) << text;
  }
  EXPECT_EQ(keysym_name("PageUp"), "Prior");
  EXPECT_EQ(keysym_name("KeyM"), "m");
}

TEST(DesktopEntry, QuotesExecArgumentsSoTheyStartExactlyThatProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/quorvel", "/usr/bin/quorvel"},
      {"%u", "%u"},
      {"/opt/My Apps/quorvel", "\"/opt/My Apps/quorvel\""},
      {"/opt/100%/quorvel", "/opt/100%%/quorvel"},
      {"/opt/$HOME/`id`/\"q\"", "\"/opt/\\$HOME/\\`id\\`/\\\"q\\\"\""},
      {"/opt/a\\b", "\"/opt/a\\\\b\""},
      {"", "\"\""},
  };
  for (const auto& [argument, quoted] : cases) {
    auto got = exec_argument(argument);
    ASSERT_TRUE(got) << argument;
    EXPECT_EQ(*got, quoted) << argument;
  }
  EXPECT_FALSE(exec_argument("/opt/line\nbreak"));

  DesktopEntry entry;
  entry.name = "Quorvel";
  entry.exec = {"/opt/a\\b c/quorvel", "%u"};
  entry.mime_types = {"x-scheme-handler/quorvel"};
  auto text = desktop_entry_text(entry);
  ASSERT_TRUE(text);
  // The Exec value is a string value too: the quoting's backslashes are escaped once more.
  EXPECT_EQ(desktop_entry_value(*text, "Exec"), "\"/opt/a\\\\b c/quorvel\" %u");
  EXPECT_NE(text->find("Exec=\"/opt/a\\\\\\\\b c/quorvel\" %u\n"), std::string::npos) << *text;
  EXPECT_EQ(desktop_entry_value(*text, "MimeType"), "x-scheme-handler/quorvel;");
  EXPECT_EQ(desktop_entry_value("[Other]\nExec=x\n[Desktop Entry]\nName = Q\\sR\n", "Name"), "Q R");
  EXPECT_EQ(desktop_entry_value("[Other]\nExec=x\n", "Exec"), std::nullopt);

  // An action's Exec is quoted the same way, in a group of its own after the entry's.
  entry.actions = {{"Quit", "Quit", {"/opt/a\\b c/quorvel", "--quit"}}};
  EXPECT_EQ(desktop_entry_text(entry).value_or(""),
            "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=\"/opt/a\\\\\\\\b c/quorvel\" %u\nTerminal=false\n"
            "MimeType=x-scheme-handler/quorvel;\nActions=Quit;\n"
            "\n[Desktop Action Quit]\nName=Quit\nExec=\"/opt/a\\\\\\\\b c/quorvel\" --quit\n");
}

TEST(XdgAutostart, ReadsTheUsersSwitchAndWritesOnlyWhenAsked) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "autostart/q.desktop";
  auto task = xdg_autostart(file, "[Desktop Entry]\nType=Application\nName=Q\nExec=/bin/q\n");
  EXPECT_EQ(task->state(), StartupState::Disabled);
  EXPECT_EQ(task->request_enable(), StartupState::Enabled);
  EXPECT_TRUE(fs::exists(file));
  // What a desktop's startup-applications settings write to switch the entry off.
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n", "X-GNOME-Autostart-enabled=False\n"}) {
    ASSERT_TRUE(write_file_atomic(file, std::string("[Desktop Entry]\nExec=/bin/q\n") + off));
    EXPECT_EQ(task->state(), StartupState::DisabledByUser) << off;
  }
  ASSERT_TRUE(task->disable());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(task->disable());
}

TEST(WindowState, KeepsEachWindowAndIgnoresWhatItCannotRead) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "window-state.json";
  EXPECT_EQ(read_window_state(file, "main"), std::nullopt);
  ASSERT_TRUE(write_window_state(file, "other", {1, 2, 300, 400, false}));
  ASSERT_TRUE(write_window_state(file, "main", {-20, 40, 1200, 800, true}));
  EXPECT_EQ(read_window_state(file, "main"), (WindowGeometry{-20, 40, 1200, 800, true}));
  EXPECT_EQ(read_window_state(file, "other"), (WindowGeometry{1, 2, 300, 400, false}));
  for (const char* bad : {"not json", R"({"main":{"x":0,"y":0,"width":0,"height":10}})",
                          R"({"main":{"x":0,"y":0,"width":"wide","height":10}})", R"({"main":[]})"}) {
    ASSERT_TRUE(write_file_atomic(file, bad));
    EXPECT_EQ(read_window_state(file, "main"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorvel::platform
