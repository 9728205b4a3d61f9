#include "agents/shell_writes.h"

#include <algorithm>

#include "common/unicode_text.h"
#include "platform/known_folders.h"

namespace quorvel::agents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "<<HEREDOC";

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The command with each here-document operator replaced by the marker and each body dropped.
std::string strip_heredocs(std::string_view cmd) {
  std::string out;
  std::vector<std::string> delimiters;
  std::size_t i = 0;
  const std::size_t n = cmd.size();
  while (i < n) {
    char c = cmd[i];
    if (c == '<' && i + 1 < n && cmd[i + 1] == '<' && (i + 2 >= n || cmd[i + 2] != '<') &&
        (i == 0 || cmd[i - 1] != '<')) {
      std::size_t j = i + 2;
      if (j < n && cmd[j] == '-') ++j;
      while (j < n && (cmd[j] == ' ' || cmd[j] == '\t')) ++j;
      char quote = 0;
      if (j < n && (cmd[j] == '\'' || cmd[j] == '"')) quote = cmd[j++];
      std::size_t word_start = j;
      while (j < n && word_char(cmd[j])) ++j;
      bool ok = j > word_start && j <= n;
      if (ok && quote != 0) {
        ok = j < n && cmd[j] == quote;
        if (ok) ++j;
      }
      if (ok) {
        delimiters.emplace_back(cmd.substr(word_start, (quote != 0 ? j - 1 : j) - word_start));
        out += kMarker;
        i = j;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c == '\n' && !delimiters.empty()) {
      for (const auto& d : delimiters) {
        bool found = false;
        while (i < n && !found) {
          auto nl = cmd.find('\n', i);
          std::string_view line = cmd.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
          i = nl == std::string_view::npos ? n : nl + 1;
          found = trim_white_space(line) == d;
        }
      }
      delimiters.clear();
    }
  }
  return out;
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t sep = 0;
    if (text[i] == '\n' || text[i] == ';') sep = 1;
    else if (i + 1 < text.size() && ((text[i] == '&' && text[i + 1] == '&') || (text[i] == '|' && text[i + 1] == '|'))) sep = 2;
    if (sep != 0) {
      out.push_back(text.substr(start, i - start));
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> redirection_targets(std::string_view seg) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '>') continue;
    std::size_t end = i + 1;
    if (end < seg.size() && seg[end] == '>') ++end;
    bool numbered = i > 0 && ((seg[i - 1] >= '0' && seg[i - 1] <= '9') || seg[i - 1] == '&');
    bool duplicate = end < seg.size() && seg[end] == '&';
    std::size_t next = end;
    if (numbered || duplicate) {
      i = end - 1;
      continue;
    }
    while (next < seg.size() && (seg[next] == ' ' || seg[next] == '\t')) ++next;
    std::size_t stop = next;
    if (next < seg.size() && (seg[next] == '"' || seg[next] == '\'')) {
      auto close = seg.find(seg[next], next + 1);
      stop = close == std::string_view::npos ? seg.size() : close + 1;
    } else {
      while (stop < seg.size() && std::string_view("\t\n\f\r &;<>|").find(seg[stop]) == std::string_view::npos) ++stop;
    }
    if (stop > next) out.push_back(seg.substr(next, stop - next));
    i = std::max(end, stop) - 1;
  }
  return out;
}

std::vector<std::string_view> tee_targets(std::string_view seg) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= seg.size()) {
    auto bar = seg.find('|', start);
    auto part = seg.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    auto w = split_white_space(part);
    if (!w.empty() && w[0] == "tee") {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k].starts_with('-')) continue;
        if (!w[k].starts_with('<') && !w[k].starts_with('>')) out.push_back(w[k]);
        break;
      }
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::optional<std::string> clean(std::string_view target) {
  if (target.size() >= 2 && (target.front() == '"' || target.front() == '\'') && target.back() == target.front()) {
    target = target.substr(1, target.size() - 2);
  }
  if (target.empty() || target == "-" || target.back() == '/') return std::nullopt;
  if (target.find_first_of("\"$&'*;<>?`|") != std::string_view::npos) return std::nullopt;
  if (target.starts_with("/dev/")) return std::nullopt;
  return std::string(target);
}

std::optional<std::string> normalise(const fs::path& p) {
  fs::path out;
  std::vector<fs::path> parts;
  bool rooted = p.has_root_directory();
  for (const auto& part : p.relative_path()) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out = p.root_path();
  for (const auto& part : parts) out /= part;
  if (out.empty()) return std::nullopt;
  return out.string();
}

std::optional<std::string> resolve(const std::string& target, const std::optional<fs::path>& cwd,
                                   const std::optional<fs::path>& home) {
  fs::path p;
  if (target.starts_with("~/")) {
    if (!home) return std::nullopt;
    p = *home / target.substr(2);
  } else if (target.starts_with('/')) {
    p = target;
  } else {
    if (!cwd) return std::nullopt;
    p = *cwd / target;
  }
  return normalise(p);
}

}  // namespace

std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd,
                                             const std::optional<fs::path>& home) {
  std::vector<std::string> result;
  if (command.find("<<") == std::string_view::npos) return result;
  std::string text = strip_heredocs(command);
  if (text.find(kMarker) == std::string::npos) return result;
  std::optional<fs::path> current;
  if (!cwd.empty()) current = fs::path(cwd);
  for (auto seg : split_segments(text)) {
    if (seg.find(kMarker) != std::string_view::npos) {
      auto targets = redirection_targets(seg);
      auto tees = tee_targets(seg);
      targets.insert(targets.end(), tees.begin(), tees.end());
      for (auto t : targets) {
        auto cleaned = clean(t);
        if (!cleaned) continue;
        auto path = resolve(*cleaned, current, home);
        if (path && std::find(result.begin(), result.end(), *path) == result.end()) result.push_back(*path);
      }
    }
    auto w = split_white_space(seg);
    if (!w.empty() && w[0] == "cd") {
      if (w.size() < 2) {
        current = home;
      } else {
        auto cleaned = clean(w[1]);
        if (cleaned && (cleaned->starts_with("~/") || cleaned->starts_with('/'))) {
          auto path = resolve(*cleaned, current, home);
          current = path ? std::optional<fs::path>(*path) : std::nullopt;
        } else {
          current.reset();
        }
      }
    }
  }
  return result;
}

std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd) {
  return detect_shell_writes(command, cwd, platform::home_dir());
}

}  // namespace quorvel::agents
