#include "usage/mcp_spool.h"

#include <unistd.h>

#include <system_error>

#include "common/files.h"
#include "common/log.h"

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

void spool_mcp_usage(const fs::path& data_dir, const SpoolLine& line) {
  std::string text = spool_line_text(line) + "\n";
  auto fd = open_append(data_dir / kMcpSpoolFile);
  if (!fd) {
    log::warn(kTarget, "could not spool MCP usage: {}", fd.error().what());
    return;
  }
  // One write call per line, so that lines of several stdio processes do not interleave.
  auto written = write_all(*fd, text);
  ::close(*fd);
  if (!written) log::warn(kTarget, "could not spool MCP usage: {}", written.error().what());
}

std::vector<SpoolLine> drain_mcp_spool(const fs::path& data_dir) {
  fs::path spool = data_dir / kMcpSpoolFile;
  fs::path draining = data_dir / kMcpSpoolDrainingFile;
  std::error_code ec;
  fs::rename(spool, draining, ec);
  if (ec) return {};

  std::vector<SpoolLine> lines;
  auto text = read_file(draining);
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
