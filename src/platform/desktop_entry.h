#pragma once
// Desktop entry files (.desktop) that name this program: the link-scheme handler and the autostart
// entry. Exec arguments are quoted by the desktop entry rules, so a program path with blanks,
// quotes or dollar signs starts the program it names and nothing else.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::platform {

struct DesktopEntry {
  std::string name;
  std::string comment;
  // The program and its arguments; a field code such as "%u" is written as given.
  std::vector<std::string> exec;
  std::string icon;
  std::vector<std::string> mime_types;
  std::string categories;  // "AudioVideo;Utility;"
  bool no_display = false;
  // Further "Key=value" lines, written as given.
  std::vector<std::string> extra;
  // Actions desktops offer beside starting the program (a launcher's menu): "[Desktop Action id]".
  struct Action {
    std::string id;
    std::string name;
    std::vector<std::string> exec;
  };
  std::vector<Action> actions;
};

// The file's text; fails when an argument holds a character no Exec line can carry (a line feed).
Result<std::string> desktop_entry_text(const DesktopEntry& entry);
// One Exec argument, quoted where the rules require it ("%" doubled, reserved characters quoted).
Result<std::string> exec_argument(std::string_view argument);

// The value of `key` in the [Desktop Entry] group of a file's text, unescaped; none when absent.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

}  // namespace quorvel::platform
