#include "agents/prompt.h"

#include <fmt/format.h>

namespace quorvel::agents {

namespace {

constexpr std::size_t kLimit = 199'999;

json::Json resource_block(std::string uri, std::string_view text) {
  return json::Json{{"type", "resource"},
                    {"resource", json::Json{{"uri", std::move(uri)}, {"mimeType", "text/plain"}, {"text", text}}}};
}

}  // namespace

std::string transcript_excerpt(const SpanWithLines& span) {
  using namespace std::chrono;
  std::string out;
  for (const auto& line : span.lines) {
    auto local = line.t.local();
    hh_mm_ss<Nanos> tod{local - floor<days>(local)};
    std::string entry = fmt::format("{:02}:{:02}  {}", tod.hours().count(), tod.minutes().count(), line.text);
    if (out.size() + entry.size() > kLimit) {
      out += fmt::format("\n[transcript truncated \u2014 read the rest via Quorvel's MCP `read_span` tool, span id `{}`]",
                         span.span.id);
      break;
    }
    if (!out.empty()) out += '\n';
    out += entry;
  }
  return out;
}

json::Json prompt_blocks(std::string_view prompt, std::string_view meeting, std::string_view transcript,
                         std::string_view span_id) {
  return json::Json::array({json::Json{{"type", "text"}, {"text", prompt}},
                            resource_block(fmt::format("quorvel://span/{}/meeting.txt", span_id), meeting),
                            resource_block(fmt::format("quorvel://span/{}/transcript.txt", span_id), transcript)});
}

}  // namespace quorvel::agents
