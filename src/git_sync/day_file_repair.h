#pragma once
// Day files that git left with conflict markers (an autostash that did not apply cleanly, a merge
// done by hand). Such a file is no longer a list of transcript lines, and a line appended to it
// lands inside the conflict; so git sync mends it before the store writes to it again, and never
// commits it as it is.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::git {

// Whether any line of the text is a conflict marker ("<<<<<<< ", "=======", "||||||| ",
// ">>>>>>> ").
bool has_marker_lines(std::string_view text);
// Removes the marker lines and keeps every line of both sides once, ordered by time (a line that
// cannot be read stays after the line it followed). False when the file had no marker lines.
// Call it only while the store holds its writes.
Result<bool> repair_day_file(const std::filesystem::path& path);
// Whether the text ends in a line without its line feed that reads as no transcript line: the
// part of a line a crash or a full disk cut short.
bool has_torn_last_line(std::string_view text);
// Cuts such a line off the file, back to its last whole line; the number of bytes cut. Call it
// only while the store holds its writes.
Result<std::size_t> cut_torn_last_line(const std::filesystem::path& path);
// The same mending, with `extra` lines (as the lines of a day file, without line feeds) added
// where the file lacks them. False when the file needed no change.
Result<bool> merge_into_day_file(const std::filesystem::path& path, const std::vector<std::string>& extra);

}  // namespace quorvel::git
