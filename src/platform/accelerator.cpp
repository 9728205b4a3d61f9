#include "platform/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quorvel::platform {

namespace {

struct KeyName {
  std::string_view code;
  std::string_view keysym;
};

constexpr KeyName kNamedKeys[] = {
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Prior"},
    {"PageDown", "Next"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Backquote", "grave"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"},
    {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEnter", "KP_Enter"},
    {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},
    {"AudioVolumeUp", "XF86AudioRaiseVolume"},
    {"AudioVolumeDown", "XF86AudioLowerVolume"},
    {"AudioVolumeMute", "XF86AudioMute"},
    {"MediaPlayPause", "XF86AudioPlay"},
    {"MediaStop", "XF86AudioStop"},
    {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"},
};

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint8_t> modifier_of(std::string_view part) {
  static constexpr std::pair<std::string_view, std::uint8_t> kModifiers[] = {
      {"Control", kControl}, {"Ctrl", kControl}, {"CommandOrControl", kControl}, {"CmdOrCtrl", kControl},
      {"Alt", kAlt},         {"Option", kAlt},   {"Shift", kShift},             {"Super", kSuper},
      {"Meta", kSuper},      {"Cmd", kSuper},    {"Command", kSuper},
  };
  for (const auto& [name, bit] : kModifiers) {
    if (same_text(part, name)) return bit;
  }
  return std::nullopt;
}

// The key's code name in the table's spelling, or nothing.
std::optional<std::string> code_of(std::string_view part) {
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  if (part.size() == 1 && std::isalpha(static_cast<unsigned char>(part[0]))) return "Key" + std::string(1, upper(part[0]));
  if (part.size() == 1 && std::isdigit(static_cast<unsigned char>(part[0]))) return "Digit" + std::string(part);
  if (part.size() == 4 && same_text(part.substr(0, 3), "Key") && std::isalpha(static_cast<unsigned char>(part[3]))) {
    return "Key" + std::string(1, upper(part[3]));
  }
  if (part.size() == 6 && same_text(part.substr(0, 5), "Digit") && std::isdigit(static_cast<unsigned char>(part[5]))) {
    return "Digit" + std::string(1, part[5]);
  }
  if (part.size() == 7 && same_text(part.substr(0, 6), "Numpad") && std::isdigit(static_cast<unsigned char>(part[6]))) {
    return "Numpad" + std::string(1, part[6]);
  }
  if (part.size() >= 2 && part.size() <= 3 && (part[0] == 'F' || part[0] == 'f') &&
      std::all_of(part.begin() + 1, part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(std::string(part.substr(1)));
    if (n >= 1 && n <= 35 && part[1] != '0') return fmt::format("F{}", n);
  }
  for (const auto& key : kNamedKeys) {
    if (same_text(part, key.code)) return std::string(key.code);
  }
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return fail("an accelerator is modifiers and one key joined by \"+\"");
    if (i + 1 < parts.size()) {
      auto bit = modifier_of(part);
      if (!bit) return failf("{} is not a modifier", part);
      if (out.modifiers & *bit) return failf("{} is named twice", part);
      out.modifiers |= *bit;
      continue;
    }
    auto code = code_of(part);
    if (!code) {
      if (modifier_of(part)) return fail("an accelerator needs a key after its modifiers");
      return failf("{} is not a key", part);
    }
    out.code = std::move(*code);
  }
  return out;
}

std::string_view keysym_name(std::string_view code) {
  static const std::array<std::string, 36> kLetters = [] {
    std::array<std::string, 36> names;
    for (int i = 0; i < 26; ++i) names[i] = std::string(1, static_cast<char>('a' + i));
    for (int i = 0; i < 10; ++i) names[26 + i] = std::string(1, static_cast<char>('0' + i));
    return names;
  }();
  static const std::array<std::string, 10> kKeypad = [] {
    std::array<std::string, 10> names;
    for (int i = 0; i < 10; ++i) names[i] = fmt::format("KP_{}", i);
    return names;
  }();
  if (code.size() == 4 && code.starts_with("Key")) return kLetters[code[3] - 'A'];
  if (code.size() == 6 && code.starts_with("Digit")) return kLetters[26 + (code[5] - '0')];
  if (code.size() == 7 && code.starts_with("Numpad")) return kKeypad[code[6] - '0'];
  if (code.size() >= 2 && code[0] == 'F' && std::isdigit(static_cast<unsigned char>(code[1]))) return code;
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.keysym;
  }
  return {};
}

}  // namespace quorvel::platform
