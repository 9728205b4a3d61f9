#pragma once
// The MCP usage spool: the stdio MCP process has no usage handle, so it appends its usage records
// to usage-mcp.jsonl in the data folder, and the desktop application takes the file over (renaming
// it first) once a minute and counts what it finds. The two processes share no lock.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace quorvel {

inline constexpr const char* kMcpSpoolFile = "usage-mcp.jsonl";
inline constexpr const char* kMcpSpoolDrainingFile = "usage-mcp.jsonl.draining";

// One line of the spool, tagged by "event".
struct SpoolConnected {
  std::string client;   // as the client announced it, unchecked
  std::string version;
  bool operator==(const SpoolConnected&) const = default;
};
struct SpoolTool {
  std::string name;
  bool operator==(const SpoolTool&) const = default;
};
using SpoolLine = std::variant<SpoolConnected, SpoolTool>;

// {"event":"connected","client":…,"version":…} or {"event":"tool","name":…}, compact.
std::string spool_line_text(const SpoolLine& line);
// One line of the file; nothing when it does not read as a SpoolLine.
std::optional<SpoolLine> parse_spool_line(std::string_view text);

// What the spool may hold: a desktop program that never runs must not let it grow without end.
inline constexpr std::size_t kMcpSpoolCap = 1 << 20;

// Appends one line; a failure is logged as a warning and otherwise ignored. A spool that would
// pass `cap` bytes first loses its oldest lines, down to half of it; how many is logged.
void spool_mcp_usage(const std::filesystem::path& data_dir, const SpoolLine& line, std::size_t cap = kMcpSpoolCap);
// Takes the spool over: renames it to usage-mcp.jsonl.draining, reads and deletes that file, and
// returns the lines that read, in file order. Without a spool, nothing is touched.
std::vector<SpoolLine> drain_mcp_spool(const std::filesystem::path& data_dir);

}  // namespace quorvel
