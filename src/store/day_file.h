#pragma once
// Reading and writing one day file. Appends add one flushed line; every other change replaces the
// file whole through "<day>.jsonl.tmp". A rewrite keeps every line it could not read exactly as it
// was, in its place, so that no edit ever drops what a user or another program wrote there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/records.h"

namespace quorvel {

struct DayLine {
  std::string raw;               // the line's bytes, without its line feed
  std::optional<Record> record;  // absent for blank and unreadable lines
  bool changed = false;          // the record was edited and is written anew
};

struct DayFile {
  std::vector<DayLine> lines;

  // The readable lines' records, in file order.
  std::vector<Record> records() const;
  // The first readable line whose time is the same instant as `t`.
  DayLine* line_at(const DateTime& t);
};

// line_at, failing with "no transcript line at <time>" when there is none.
Result<DayLine*> require_line_at(DayFile& file, const DateTime& t);

// Calls `fn(raw)` for every line of a day file's text, the last one even without a line feed.
// Lines are bytes: one that is not UTF-8 (a stray byte, an append torn inside a character) does not
// read as a record, so it stays one unreadable line and the lines around it are read as usual.
void split_day_lines(std::string_view text, const std::function<void(std::string_view)>& fn);
// A line's text without the carriage return of a CR LF ending.
std::string_view line_content(std::string_view raw);
// Every line of a day file's text as line_content gives it, for scans that parse only a few.
std::vector<std::string_view> day_line_contents(std::string_view text);
bool is_blank(std::string_view text);

// A missing file is a day without lines. Only a file that cannot be read at all fails, and the
// error names it.
Result<DayFile> read_day_file(const std::filesystem::path& path);
// The readable lines of a day, in file order.
Result<std::vector<Record>> read_day_records(const std::filesystem::path& path);

// Appends one record as a line and flushes it to disk. A file whose last line was torn gets a
// line feed first, so the new line never joins it. A write that fails part-way (a full disk) is
// cut back off, leaving the file as it was.
Result<void> append_record(const std::filesystem::path& folder, const std::filesystem::path& day_path,
                           const Record& record);
// Replaces the day file by the lines of `day`; on failure the old file stays as it was.
Result<void> rewrite_day_file(const std::filesystem::path& day_path, const DayFile& day);
// "<day>.jsonl.tmp" beside the day file.
std::filesystem::path rewrite_tmp_path(const std::filesystem::path& day_path);

// Removes the lines whose time lies within [from, to] and moves the span markers of the removed
// lines onto the nearest kept lines of their spans. Deletes the file when nothing is left.
// Returns the number of removed lines.
Result<std::uint64_t> purge_day(const std::filesystem::path& day_path, const DateTime& from,
                                const DateTime& to);
// The same, on the lines of the day file as already read.
Result<std::uint64_t> purge_day(const std::filesystem::path& day_path, DayFile day, const DateTime& from,
                                const DateTime& to);

}  // namespace quorvel
