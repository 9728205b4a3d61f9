// Day files: every line that reads as a record writes back as a line that reads the same, and a
// rewrite that changes nothing keeps every line, readable or not, byte for byte.
#include <fstream>
#include <iterator>

#include "fuzz_scratch.h"
#include "fuzz_target.h"
#include "store/day_file.h"

using namespace quorvel;

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

QUORVEL_FUZZ_TARGET(day_file) {
  const auto text = fuzz::as_text(data, size);
  for (auto line : day_line_contents(text)) {
    auto record = parse_record(line);
    if (!record) continue;
    const std::string written = record_line(*record);
    auto again = parse_record(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(record_line(*again) == written);
  }
  const auto day = fuzz::scratch_dir() / "2025-03-01.jsonl";
  fuzz::put_file(day, text);
  auto read = read_day_file(day);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(rewrite_day_file(day, *read).has_value());
  const std::string rewritten = file_text(day);
  // The last line may gain the line feed it lacked.
  FUZZ_CHECK(rewritten == text || (rewritten.size() == text.size() + 1 && rewritten.starts_with(text) &&
                                   rewritten.back() == '\n'));
  return 0;
}
