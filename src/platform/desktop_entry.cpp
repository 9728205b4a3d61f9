#include "platform/desktop_entry.h"

#include <fmt/format.h>

namespace quorvel::platform {

namespace {

// A value of type string or localestring: backslashes and line breaks escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_field_code(std::string_view argument) {
  return argument == "%u" || argument == "%U" || argument == "%f" || argument == "%F";
}

}  // namespace

Result<std::string> exec_argument(std::string_view argument) {
  if (is_field_code(argument)) return std::string(argument);
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string doubled;
  bool reserved = argument.empty();
  for (char c : argument) {
    if (c == '\n' || c == '\r') return failf("{} holds a line break, which no Exec line can carry", argument);
    if (kReserved.find(c) != std::string_view::npos) reserved = true;
    doubled += c;
    if (c == '%') doubled += '%';
  }
  if (!reserved) return doubled;
  std::string quoted = "\"";
  for (char c : doubled) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

// The Exec value is itself a string value: the quoting's backslashes are escaped once more.
Result<std::string> exec_value(const std::vector<std::string>& arguments) {
  std::string exec;
  for (const auto& argument : arguments) {
    TRY(std::string quoted, exec_argument(argument));
    if (!exec.empty()) exec += ' ';
    exec += quoted;
  }
  return escape_value(exec);
}

}  // namespace

Result<std::string> desktop_entry_text(const DesktopEntry& entry) {
  TRY(std::string exec, exec_value(entry.exec));
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += fmt::format("Name={}\n", escape_value(entry.name));
  if (!entry.comment.empty()) text += fmt::format("Comment={}\n", escape_value(entry.comment));
  text += fmt::format("Exec={}\n", exec);
  if (!entry.icon.empty()) text += fmt::format("Icon={}\n", escape_value(entry.icon));
  text += "Terminal=false\n";
  if (!entry.categories.empty()) text += fmt::format("Categories={}\n", entry.categories);
  if (!entry.mime_types.empty()) {
    text += "MimeType=";
    for (const auto& m : entry.mime_types) text += m + ";";
    text += "\n";
  }
  if (entry.no_display) text += "NoDisplay=true\n";
  for (const auto& line : entry.extra) text += line + "\n";
  if (!entry.actions.empty()) {
    text += "Actions=";
    for (const auto& action : entry.actions) text += action.id + ";";
    text += "\n";
  }
  for (const auto& action : entry.actions) {
    TRY(std::string action_exec, exec_value(action.exec));
    text += fmt::format("\n[Desktop Action {}]\nName={}\nExec={}\n", action.id, escape_value(action.name), action_exec);
  }
  return text;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    std::string_view raw = line.substr(eq + 1);
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value += raw[i];
        continue;
      }
      const char next = raw[++i];
      value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace quorvel::platform
