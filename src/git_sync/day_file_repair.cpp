#include "git_sync/day_file_repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/files.h"
#include "store/day_file.h"

namespace quorvel::git {
namespace {

bool is_marker(std::string_view line) {
  for (std::string_view mark : {"<<<<<<< ", ">>>>>>> ", "||||||| "}) {
    if (line.substr(0, mark.size()) == mark) return true;
  }
  for (std::string_view bare : {"<<<<<<<", ">>>>>>>", "|||||||", "======="}) {
    if (line == bare) return true;
  }
  return false;
}

}  // namespace

bool has_marker_lines(std::string_view text) {
  bool found = false;
  (void)split_day_lines(text, [&found](std::string_view raw) {
    if (is_marker(line_content(raw))) found = true;
  });
  return found;
}

bool has_torn_last_line(std::string_view text) {
  if (text.empty() || text.back() == '\n') return false;
  const auto start = text.rfind('\n');
  const std::string_view last = line_content(text.substr(start == std::string_view::npos ? 0 : start + 1));
  return !is_blank(last) && !parse_record(last);
}

Result<std::size_t> cut_torn_last_line(const std::filesystem::path& path) {
  TRY(std::string text, read_file(path));
  if (!has_torn_last_line(text)) return std::size_t{0};
  const auto start = text.rfind('\n');
  const std::size_t keep = start == std::string::npos ? 0 : start + 1;
  TRY(UniqueFd file, open_regular(path, O_WRONLY));
  if (::ftruncate(file.get(), static_cast<off_t>(keep)) != 0 || ::fdatasync(file.get()) != 0) return fail_errno(errno);
  return text.size() - keep;
}

namespace {

// Every line of the file and then of `extra` once, markers and blank lines dropped, ordered by
// time; nothing is written when the file had no markers and `extra` added nothing.
Result<bool> mend(const std::filesystem::path& path, const std::vector<std::string>& extra) {
  TRY(DayFile file, read_day_file(path));
  for (const auto& raw : extra) {
    DayLine line{raw, std::nullopt, false};
    auto content = line_content(raw);
    if (!is_blank(content)) {
      if (auto record = parse_record(content)) line.record = std::move(*record);
    }
    file.lines.push_back(std::move(line));
  }
  const std::size_t own = file.lines.size() - extra.size();
  struct Kept {
    DayLine line;
    std::optional<DateTime> key;
  };
  std::vector<Kept> kept;
  std::set<std::string> seen;
  bool had_markers = false;
  bool added = false;
  std::optional<DateTime> previous;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    auto& line = file.lines[i];
    auto content = line_content(line.raw);
    if (is_marker(content)) {
      had_markers = true;
      continue;
    }
    // The two sides share nothing inside a conflict, but a line both sides wrote alike is kept
    // once; blank lines are dropped with the markers.
    if (is_blank(content) || !seen.insert(std::string(content)).second) continue;
    added = added || i >= own;
    if (line.record) previous = line.record->t;
    kept.push_back(Kept{std::move(line), previous});
  }
  if (!had_markers && !added) return false;
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (!a.key || !b.key) return a.key.has_value() < b.key.has_value() && !a.key;
    return *a.key < *b.key;
  });
  DayFile mended;
  for (auto& k : kept) mended.lines.push_back(std::move(k.line));
  TRY_VOID(rewrite_day_file(path, mended));
  return true;
}

}  // namespace

Result<bool> repair_day_file(const std::filesystem::path& path) { return mend(path, {}); }

Result<bool> merge_into_day_file(const std::filesystem::path& path, const std::vector<std::string>& extra) {
  return mend(path, extra);
}

}  // namespace quorvel::git
