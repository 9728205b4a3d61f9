// usage.json, the outbox and the MCP spool as a damaged disk or another version may leave them:
// what reads writes back, ASCII only, and reads equal.
#include "fuzz_target.h"
#include "usage/mcp_spool.h"
#include "usage/outbox.h"
#include "usage/usage_file.h"

using namespace quorvel;

namespace {

bool ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

QUORVEL_FUZZ_TARGET(usage_files) {
  const auto text = fuzz::as_text(data, size);
  if (auto file = usage::parse_usage_file(text)) {
    const std::string written = usage::usage_file_text(*file);
    FUZZ_CHECK(ascii(written));
    auto again = usage::parse_usage_file(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *file);
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    start = end + 1;
    if (auto outbox = usage::parse_outbox_line(line)) {
      const std::string written = usage::outbox_line_text(*outbox);
      FUZZ_CHECK(ascii(written));
      auto again = usage::parse_outbox_line(written);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->at_ms == outbox->at_ms && again->event == outbox->event);
    }
    if (auto spool = parse_spool_line(line)) {
      auto again = parse_spool_line(spool_line_text(*spool));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *spool);
    }
  }
  return 0;
}
