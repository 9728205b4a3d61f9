#include "usage/mcp_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "quorvel_lib::usage::stdio";

Result<SpoolLine> read_spool_line(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum SpoolLine"));
  auto tag = v.find("event");
  if (tag == v.end()) return fail(json::missing_field("event"));
  std::string event;
  TRY_VOID(json::read_value(*tag, event));
  if (event == "connected") {
    SpoolConnected out;
    TRY_VOID(json::read_struct<SpoolConnected>(
        v, "SpoolConnected",
        {json::field("client", &SpoolConnected::client, json::Presence::Required),
         json::field("version", &SpoolConnected::version, json::Presence::Required)},
        out));
    return out;
  }
  if (event == "tool") {
    SpoolTool out;
    TRY_VOID(json::read_struct<SpoolTool>(
        v, "SpoolTool", {json::field("name", &SpoolTool::name, json::Presence::Required)}, out));
    return out;
  }
  return fail(json::unknown_variant(event, {"connected", "tool"}));
}

}  // namespace

std::string spool_line_text(const SpoolLine& line) {
  json::Json j = json::Json::object();
  if (const auto* c = std::get_if<SpoolConnected>(&line)) {
    j["event"] = "connected";
    j["client"] = c->client;
    j["version"] = c->version;
  } else {
    j["event"] = "tool";
    j["name"] = std::get<SpoolTool>(line).name;
  }
  return json::compact(j);
}

std::optional<SpoolLine> parse_spool_line(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  auto line = read_spool_line(*parsed);
  if (!line) return std::nullopt;
  return std::move(*line);
}

namespace {

// Keeps the newest whole lines of the spool that fit in `keep` bytes; returns how many lines went.
// Runs under the spool's lock, rewriting the file in place: it keeps its inode, which other stdio
// processes may hold open (through a descriptor of its own, since writes to the appending one
// always land at the end).
Result<std::size_t> drop_oldest_lines(const fs::path& spool, std::size_t keep) {
  TRY(const std::string text, read_own_file(spool));
  std::size_t from = text.size() > keep ? text.size() - keep : 0;
  // Start at a line's beginning.
  if (from > 0) {
    auto nl = text.find('\n', from - 1);
    from = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::string_view kept = std::string_view(text).substr(from);
  const auto dropped = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
  TRY(UniqueFd file, open_regular(spool, O_WRONLY | O_NOFOLLOW));
  TRY_VOID(write_all(file.get(), kept));
  if (::ftruncate(file.get(), static_cast<off_t>(kept.size())) != 0) return fail_errno(errno);
  return dropped;
}

}  // namespace

void spool_mcp_usage(const fs::path& data_dir, const SpoolLine& line, std::size_t cap) {
  std::string text = spool_line_text(line) + "\n";
  const fs::path spool = data_dir / kMcpSpoolFile;
  auto fd = open_append(spool);
  if (!fd) {
    log::warn(kTarget, "could not spool MCP usage: {}", fd.error().what());
    return;
  }
  UniqueFd file{*fd};
  // Several stdio processes may spool at once: the trim and the append happen under one lock.
  while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) + text.size() > cap) {
    auto dropped = drop_oldest_lines(spool, cap / 2);
    if (!dropped) {
      log::warn(kTarget, "could not make room in the MCP usage spool: {}", dropped.error().what());
    } else {
      log::warn(kTarget, "the MCP usage spool reached {} bytes: dropped its {} oldest lines", cap, *dropped);
    }
  }
  // One write call per line (O_APPEND), so that a line is never split.
  auto written = write_all(file.get(), text);
  if (!written) log::warn(kTarget, "could not spool MCP usage: {}", written.error().what());
}

std::vector<SpoolLine> drain_mcp_spool(const fs::path& data_dir) {
  fs::path spool = data_dir / kMcpSpoolFile;
  fs::path draining = data_dir / kMcpSpoolDrainingFile;
  std::error_code ec;
  fs::rename(spool, draining, ec);
  if (ec) return {};

  std::vector<SpoolLine> lines;
  auto text = read_own_file(draining);
  if (text && is_valid_utf8(*text)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view one = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (one.ends_with('\r')) one.remove_suffix(1);
      if (auto parsed = parse_spool_line(one)) lines.push_back(std::move(*parsed));
    }
  }
  fs::remove(draining, ec);
  return lines;
}

}  // namespace quorvel
