#pragma once
// Global-shortcut accelerators: modifiers and one key joined by "+", as "Control+Alt+Shift+KeyM".
// Modifiers are Control (also Ctrl, CommandOrControl, CmdOrCtrl), Alt (also Option), Shift and
// Super (also Meta, Cmd, Command); keys are W3C UI Events key code names ("KeyM", "Digit1",
// "F5", "Space", "ArrowUp", "NumpadAdd", ...), a single letter or digit standing for its key.
// Names are matched without regard to case.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::platform {

enum Modifier : std::uint8_t { kControl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string code;  // the key's code name, as the table writes it ("KeyM")
  bool operator==(const Accelerator&) const = default;
};

// Parses an accelerator; the error is the parser's message alone ("Foo is not a key").
Result<Accelerator> parse_accelerator(std::string_view text);

// The X keysym name of a key code ("KeyM" -> "m", "PageUp" -> "Prior"); empty for none.
std::string_view keysym_name(std::string_view code);

}  // namespace quorvel::platform
