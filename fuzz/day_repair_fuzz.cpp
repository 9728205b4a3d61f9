// A day file as it arrives from a remote (conflict markers, lines of both sides, anything a hand
// edit left), mended with the lines a pull set aside. No line is lost: every line of either that is
// neither blank nor a marker is in the mended file, once; no marker is left; a mended file needs no
// second mending.
//
// The input is the file's text, then after the first NUL the lines set aside.
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "fuzz_target.h"
#include "git_sync/day_file_repair.h"
#include "store/day_file.h"

using namespace quorvel;

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_marker(std::string_view line) {
  for (std::string_view mark : {"<<<<<<< ", ">>>>>>> ", "||||||| "}) {
    if (line.starts_with(mark)) return true;
  }
  return line == "<<<<<<<" || line == ">>>>>>>" || line == "|||||||" || line == "=======";
}

}  // namespace

QUORVEL_FUZZ_TARGET(day_repair) {
  const auto input = fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const auto text = input.substr(0, nul);
  std::vector<std::string> extra;
  if (nul != std::string_view::npos) {
    for (auto line : day_line_contents(input.substr(nul + 1))) extra.emplace_back(line);
  }

  const auto day = fuzz::scratch_dir() / "2025-03-01.jsonl";
  fuzz::put_file(day, text);
  const bool had_markers = git::has_marker_lines(text);
  auto mended = git::merge_into_day_file(day, extra);
  FUZZ_CHECK(mended.has_value());
  if (had_markers) FUZZ_CHECK(*mended);
  const std::string after = file_text(day);
  if (!*mended) {
    FUZZ_CHECK(after == text);
    return 0;
  }

  std::multiset<std::string_view> kept;
  for (auto line : day_line_contents(after)) {
    FUZZ_CHECK(!is_marker(line));
    FUZZ_CHECK(!is_blank(line));
    kept.insert(line);
  }
  for (auto line : kept) FUZZ_CHECK(kept.count(line) == 1);
  std::vector<std::string_view> wanted = day_line_contents(text);
  for (const auto& line : extra) wanted.emplace_back(line_content(line));
  for (auto line : wanted) {
    if (!is_blank(line) && !is_marker(line)) FUZZ_CHECK(kept.count(line) == 1);
  }

  FUZZ_CHECK(!git::has_marker_lines(after));
  auto again = git::repair_day_file(day);
  FUZZ_CHECK(again.has_value() && !*again);
  return 0;
}
